#include "settings/desktop_settings.h"

#include <array>

#include "json/reader.h"
#include "json/value_reader.h"
#include "util/text.h"

namespace kelvaro {

std::string_view adapter_mode_name(AdapterMode mode) {
  return mode == AdapterMode::mock ? "mock" : "native";
}

std::string_view user_experience_mode_name(UserExperienceMode mode) {
  switch (mode) {
    case UserExperienceMode::simple:
      return "simple";
    case UserExperienceMode::advanced:
      return "advanced";
    case UserExperienceMode::internalQa:
      return "internalQa";
  }
  return "simple";
}

namespace {

// Invalid UTF-8 must not make the writer throw; it is replaced instead.
std::string dump(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

nlohmann::ordered_json DesktopSettings::to_json() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["schemaVersion"] = schema_version;
  object["userExperienceMode"] = user_experience_mode_name(user_experience_mode);
  object["adapterMode"] = adapter_mode_name(adapter_mode);
  object["remoteInputEnabled"] = remote_input_enabled;
  object["discoveryEnabled"] = discovery_enabled;
  object["autoUpdateEnabled"] = auto_update_enabled;
  object["autostartEnabled"] = autostart_enabled;
  object["startHidden"] = start_hidden;
  object["firstLaunchCompleted"] = first_launch_completed;
  object["minimizeToTray"] = minimize_to_tray;
  object["closeToTray"] = close_to_tray;
  object["serverPort"] = server_port;
  object["serviceNameOverride"] = service_name_override
                                      ? nlohmann::ordered_json(*service_name_override)
                                      : nlohmann::ordered_json();
  object["lastSelectedTab"] = last_selected_tab;
  object["nativeModeWarningAccepted"] = native_mode_warning_accepted;
  nlohmann::ordered_json window_object = nlohmann::ordered_json::object();
  window_object["rememberWindowState"] = window.remember_window_state;
  object["window"] = std::move(window_object);
  return object;
}

std::string DesktopSettings::serialize_pretty() const { return dump(to_json(), 2); }

std::string DesktopSettings::serialize_compact() const { return dump(to_json(), -1); }

std::string serialize_window_field(const SettingsWindowBehavior& window) {
  return std::string("\"window\":{\"rememberWindowState\":") +
         (window.remember_window_state ? "true" : "false") + "}";
}

namespace {

bool is_tab_id(std::string_view tab) {
  for (std::string_view id :
       {"logs", "pairing", "devices", "settings", "dashboard", "diagnostics"}) {
    if (tab == id) return true;
  }
  return false;
}

template <class T>
void take(const std::optional<T>& from, T& into) {
  if (from) into = *from;
}

}  // namespace

void DesktopSettings::apply_patch(const DesktopSettingsPatch& patch) {
  take(patch.user_experience_mode, user_experience_mode);
  take(patch.adapter_mode, adapter_mode);
  take(patch.remote_input_enabled, remote_input_enabled);
  take(patch.discovery_enabled, discovery_enabled);
  take(patch.auto_update_enabled, auto_update_enabled);
  take(patch.autostart_enabled, autostart_enabled);
  take(patch.start_hidden, start_hidden);
  take(patch.first_launch_completed, first_launch_completed);
  take(patch.minimize_to_tray, minimize_to_tray);
  take(patch.close_to_tray, close_to_tray);
  // Taken verbatim: an empty text stays an empty override.
  if (patch.service_name_override) service_name_override = *patch.service_name_override;
  // Unknown tab names are dropped silently; the record keeps its tab.
  if (patch.last_selected_tab && is_tab_id(*patch.last_selected_tab)) {
    last_selected_tab = *patch.last_selected_tab;
  }
  take(patch.native_mode_warning_accepted, native_mode_warning_accepted);
  take(patch.remember_window_state, window.remember_window_state);
  schema_version = kSettingsSchemaVersion;
  server_port = kSettingsServerPort;
}

DesktopSettings DesktopSettings::sanitized() const {
  DesktopSettings copy = *this;
  if (copy.service_name_override) {
    std::string_view trimmed = trim(*copy.service_name_override);
    if (trimmed.empty()) {
      copy.service_name_override.reset();
    } else {
      copy.service_name_override = std::string(trimmed);
    }
  }
  return copy;
}

}  // namespace kelvaro

// --- Readers -----------------------------------------------------------------

namespace kelvaro {

namespace {

using json::Field;
using json::Presence;

constexpr std::array<std::string_view, 2> kAdapterModeNames{"mock", "native"};
constexpr std::array<std::string_view, 3> kUserExperienceModeNames{"simple", "advanced",
                                                                   "internalQa"};

constexpr std::array<Field, 16> kSettingsFields{{
    {"schemaVersion", Presence::required},
    {"userExperienceMode", Presence::defaulted},
    {"adapterMode", Presence::required},
    {"remoteInputEnabled", Presence::required},
    {"discoveryEnabled", Presence::required},
    {"autoUpdateEnabled", Presence::defaulted},
    {"autostartEnabled", Presence::required},
    {"startHidden", Presence::required},
    {"firstLaunchCompleted", Presence::defaulted},
    {"minimizeToTray", Presence::required},
    {"closeToTray", Presence::required},
    {"serverPort", Presence::required},
    {"serviceNameOverride", Presence::optional},
    {"lastSelectedTab", Presence::required},
    {"nativeModeWarningAccepted", Presence::required},
    {"window", Presence::required},
}};

constexpr std::array<Field, 1> kWindowFields{{{"rememberWindowState", Presence::required}}};

SettingsWindowBehavior read_window(json::Reader& reader) {
  SettingsWindowBehavior window;
  std::array<bool, kWindowFields.size()> seen{};
  reader.read_record(
      "SettingsWindowBehavior", kWindowFields,
      [&](std::size_t) { window.remember_window_state = reader.read_bool(); }, seen);
  return window;
}

DesktopSettings read_settings(json::Reader& reader) {
  DesktopSettings settings;
  // A file without the key has not completed the first launch.
  settings.first_launch_completed = false;
  auto& s = settings;
  std::array<bool, kSettingsFields.size()> seen{};
  const auto read_field = [&](std::size_t index) {
    switch (index) {
      case 0:
        s.schema_version = static_cast<std::uint16_t>(reader.read_unsigned(0xFFFF, "u16"));
        break;
      case 1:
        s.user_experience_mode =
            static_cast<UserExperienceMode>(reader.read_unit_variant(kUserExperienceModeNames));
        break;
      case 2:
        s.adapter_mode = static_cast<AdapterMode>(reader.read_unit_variant(kAdapterModeNames));
        break;
      case 3:
        s.remote_input_enabled = reader.read_bool();
        break;
      case 4:
        s.discovery_enabled = reader.read_bool();
        break;
      case 5:
        s.auto_update_enabled = reader.read_bool();
        break;
      case 6:
        s.autostart_enabled = reader.read_bool();
        break;
      case 7:
        s.start_hidden = reader.read_bool();
        break;
      case 8:
        s.first_launch_completed = reader.read_bool();
        break;
      case 9:
        s.minimize_to_tray = reader.read_bool();
        break;
      case 10:
        s.close_to_tray = reader.read_bool();
        break;
      case 11:
        s.server_port = static_cast<std::uint16_t>(reader.read_unsigned(0xFFFF, "u16"));
        break;
      case 12:
        s.service_name_override = reader.read_optional_string();
        break;
      case 13:
        s.last_selected_tab = reader.read_string();
        break;
      case 14:
        s.native_mode_warning_accepted = reader.read_bool();
        break;
      default:
        s.window = read_window(reader);
    }
  };
  reader.read_record("DesktopSettings", kSettingsFields, read_field, seen);
  return settings;
}

constexpr std::array<Field, 14> kPatchFields{{
    {"userExperienceMode", Presence::optional},
    {"adapterMode", Presence::optional},
    {"remoteInputEnabled", Presence::optional},
    {"discoveryEnabled", Presence::optional},
    {"autoUpdateEnabled", Presence::optional},
    {"autostartEnabled", Presence::optional},
    {"startHidden", Presence::optional},
    {"firstLaunchCompleted", Presence::optional},
    {"minimizeToTray", Presence::optional},
    {"closeToTray", Presence::optional},
    {"serviceNameOverride", Presence::optional},
    {"lastSelectedTab", Presence::optional},
    {"nativeModeWarningAccepted", Presence::optional},
    {"rememberWindowState", Presence::optional},
}};

constexpr std::size_t kPatchServiceNameOverride = 10;

// Reads one patch field; null leaves it unset, except the override, which null removes.
void read_patch_field(DesktopSettingsPatch& p, std::size_t index, const nlohmann::json& value) {
  if (value.is_null()) {
    if (index == kPatchServiceNameOverride) p.service_name_override.emplace(std::nullopt);
    return;
  }
  switch (index) {
    case 0:
      p.user_experience_mode = static_cast<UserExperienceMode>(
          json::value_unit_variant(value, kUserExperienceModeNames));
      return;
    case 1:
      p.adapter_mode = static_cast<AdapterMode>(json::value_unit_variant(value, kAdapterModeNames));
      return;
    case 2:
      p.remote_input_enabled = json::value_bool(value);
      return;
    case 3:
      p.discovery_enabled = json::value_bool(value);
      return;
    case 4:
      p.auto_update_enabled = json::value_bool(value);
      return;
    case 5:
      p.autostart_enabled = json::value_bool(value);
      return;
    case 6:
      p.start_hidden = json::value_bool(value);
      return;
    case 7:
      p.first_launch_completed = json::value_bool(value);
      return;
    case 8:
      p.minimize_to_tray = json::value_bool(value);
      return;
    case 9:
      p.close_to_tray = json::value_bool(value);
      return;
    case kPatchServiceNameOverride:
      p.service_name_override.emplace(json::value_string(value));
      return;
    case 11:
      p.last_selected_tab = json::value_string(value);
      return;
    case 12:
      p.native_mode_warning_accepted = json::value_bool(value);
      return;
    default:
      p.remember_window_state = json::value_bool(value);
  }
}

ParseResult<DesktopSettingsPatch> read_patch(const nlohmann::json& value) {
  return json::read_from_value<DesktopSettingsPatch>([&] {
    DesktopSettingsPatch patch;
    std::array<bool, kPatchFields.size()> seen{};
    json::value_record(
        value, "DesktopSettingsPatch", kPatchFields,
        [&](std::size_t index, const nlohmann::json& field) {
          read_patch_field(patch, index, field);
        },
        seen, json::Surplus::record_length);
    return patch;
  });
}

}  // namespace

ParseResult<DesktopSettings> DesktopSettings::deserialize(std::string_view text) {
  return json::read_document<DesktopSettings>(text, read_settings);
}

ParseResult<DesktopSettingsPatch> DesktopSettingsPatch::visit_map(const nlohmann::json& object) {
  if (!object.is_object()) return from_value(object);
  return read_patch(object);
}

ParseResult<DesktopSettingsPatch> DesktopSettingsPatch::visit_seq(const nlohmann::json& array) {
  if (!array.is_array()) return from_value(array);
  return read_patch(array);
}

ParseResult<DesktopSettingsPatch> DesktopSettingsPatch::from_value(const nlohmann::json& value) {
  return read_patch(value);
}

}  // namespace kelvaro
