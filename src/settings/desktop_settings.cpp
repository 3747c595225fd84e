#include "settings/desktop_settings.h"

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
  object["serviceNameOverride"] =
      service_name_override ? nlohmann::ordered_json(*service_name_override) : nlohmann::ordered_json();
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
  for (std::string_view id : {"logs", "pairing", "devices", "settings", "dashboard", "diagnostics"}) {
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
