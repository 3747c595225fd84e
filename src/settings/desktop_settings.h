#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/parse_result.h"

namespace kelvaro {

inline constexpr std::uint16_t kSettingsSchemaVersion = 3;
inline constexpr std::uint16_t kSettingsServerPort = 8711;

enum class AdapterMode : std::uint8_t { mock = 0, native = 1 };
enum class UserExperienceMode : std::uint8_t { simple = 0, advanced = 1, internalQa = 2 };

// "mock" / "native".
std::string_view adapter_mode_name(AdapterMode mode);
// "simple" / "advanced" / "internalQa".
std::string_view user_experience_mode_name(UserExperienceMode mode);

struct SettingsWindowBehavior {
  bool remember_window_state = true;

  bool operator==(const SettingsWindowBehavior&) const = default;
};

// The record of changes sent by the page (and built by one-switch commands).
// Unset fields leave the record as it is.
struct DesktopSettingsPatch {
  std::optional<UserExperienceMode> user_experience_mode;
  std::optional<AdapterMode> adapter_mode;
  std::optional<bool> remote_input_enabled;
  std::optional<bool> discovery_enabled;
  std::optional<bool> auto_update_enabled;
  std::optional<bool> autostart_enabled;
  std::optional<bool> start_hidden;
  std::optional<bool> first_launch_completed;
  std::optional<bool> minimize_to_tray;
  std::optional<bool> close_to_tray;
  // Set to a text: that override; set to nothing (JSON null): no override.
  std::optional<std::optional<std::string>> service_name_override;
  std::optional<std::string> last_selected_tab;
  std::optional<bool> native_mode_warning_accepted;
  std::optional<bool> remember_window_state;

  bool operator==(const DesktopSettingsPatch&) const = default;

  // Patch argument given as a JSON object: absent and null keys stay unset
  // (but a null serviceNameOverride removes the override), unknown keys are skipped.
  static ParseResult<DesktopSettingsPatch> visit_map(const nlohmann::json& object);
  // Patch argument given as a JSON array of exactly fourteen values in field
  // order, null for an unset field.
  static ParseResult<DesktopSettingsPatch> visit_seq(const nlohmann::json& array);
  // An object or an array as above; any other value is a type error naming
  // "struct DesktopSettingsPatch".
  static ParseResult<DesktopSettingsPatch> from_value(const nlohmann::json& value);
};

// The desktop user's settings. The default constructor gives the default record.
struct DesktopSettings {
  std::uint16_t schema_version = kSettingsSchemaVersion;
  UserExperienceMode user_experience_mode = UserExperienceMode::simple;
  AdapterMode adapter_mode = AdapterMode::native;
  bool remote_input_enabled = true;
  bool discovery_enabled = true;
  bool auto_update_enabled = true;
  bool autostart_enabled = true;
  bool start_hidden = true;
  bool first_launch_completed = true;
  bool minimize_to_tray = true;
  bool close_to_tray = true;
  std::uint16_t server_port = kSettingsServerPort;
  std::optional<std::string> service_name_override;
  std::string last_selected_tab = "dashboard";
  bool native_mode_warning_accepted = true;
  SettingsWindowBehavior window;

  bool operator==(const DesktopSettings&) const = default;

  // The sixteen keys in declared order ("window" nested); the file and page forms.
  nlohmann::ordered_json to_json() const;
  // File form: two-space indentation, no line feed after the final brace.
  std::string serialize_pretty() const;
  // Page form: same keys, no white space.
  std::string serialize_compact() const;

  // File reader; errors are the reader's texts with line and column.
  static ParseResult<DesktopSettings> deserialize(std::string_view text);

  void apply_patch(const DesktopSettingsPatch& patch);
  // Copy for diagnostics: the override trimmed, and none when blank.
  DesktopSettings sanitized() const;
};

// `"window":{"rememberWindowState":<bool>}` without white space: the last key
// of the compact settings reply.
std::string serialize_window_field(const SettingsWindowBehavior& window);

}  // namespace kelvaro
