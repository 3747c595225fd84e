/*
 * Declares plain value records for the command arguments and, for each, a function that builds it
 * from a JSON value. The member initialisers double as protocol defaults, because parsing starts
 * from a default-constructed record and overwrites what the message supplies. Changing an
 * initialiser of a key that may be missing therefore changes how existing messages are understood.
 * Where such a key maps to a std::optional, absence stays visible to the caller; elsewhere it
 * cannot be told from a message that sends the default.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/parse_result.h"

namespace kelvaro {

// The argument records of the commands. Parsing checks the JSON shape only
// (keys and JSON types); texts, ranges and words are checked where acted on.

struct DiagnosticsRequestPayload {
  // Empty when the key is missing, so no list and an empty list look alike.
  std::vector<std::string> checks;
  bool operator==(const DiagnosticsRequestPayload&) const = default;
};

struct MobileDevicePayload {
  std::string name;
  // Used when the phone names no platform.
  std::string platform = "unknown";
  // Stands in for a missing appVersion, so finding this value does not prove that the phone
  // reported it.
  std::string app_version = "0.1.0";
  bool operator==(const MobileDevicePayload&) const = default;
};

struct PairRequestPayload {
  std::string pairing_token;
  MobileDevicePayload mobile_device;
  bool operator==(const PairRequestPayload&) const = default;
};

struct PointerMovePayload {
  double dx = 0;
  double dy = 0;
  // Applies when the key is missing; the parser does not limit the range of a number that is sent.
  double sensitivity = 1.0;
  bool operator==(const PointerMovePayload&) const = default;
};

struct MouseClickPayload {
  std::string button;
  // A message with only a button means a click.
  std::string action = "click";
  bool operator==(const MouseClickPayload&) const = default;
};

struct ScrollPayload {
  // A missing axis counts as no movement: {"dy":3} gives dx 0 and dy 3.
  double dx = 0;
  double dy = 0;
  bool operator==(const ScrollPayload&) const = default;
};

struct KeyboardTextPayload {
  std::string text;
  bool operator==(const KeyboardTextPayload&) const = default;
};

struct KeyboardShortcutPayload {
  std::vector<std::string> keys;
  std::optional<std::string> platform_hint;
  bool operator==(const KeyboardShortcutPayload&) const = default;
};

struct MediaCommandPayload {
  std::string command;
  bool operator==(const MediaCommandPayload&) const = default;
};

struct BrowserActionPayload {
  std::string action;
  bool operator==(const BrowserActionPayload&) const = default;
};

struct OpenUrlPayload {
  // nullopt when the message names no browser.
  std::optional<std::string> browser;
  std::string url;
  bool operator==(const OpenUrlPayload&) const = default;
};

struct LaunchAppPayload {
  std::string app_id;
  std::optional<std::string> display_name;
  bool operator==(const LaunchAppPayload&) const = default;
};

struct SystemActionPayload {
  std::string action;
  // False also when the message does not mention it.
  bool requires_confirmation = false;
  bool operator==(const SystemActionPayload&) const = default;
};

struct RemoteInputSetEnabledPayload {
  // Not a protocol default: the key is required, so a successful parse replaces this value.
  bool enabled = false;
  bool operator==(const RemoteInputSetEnabledPayload&) const = default;
};

// Each returns the record or the first error text, e.g. "missing field `url`"
// or "invalid type: null, expected struct ScrollPayload".
ParseResult<DiagnosticsRequestPayload> parse_diagnostics_request_payload(
    const nlohmann::json& value);
ParseResult<PairRequestPayload> parse_pair_request_payload(const nlohmann::json& value);
ParseResult<PointerMovePayload> parse_pointer_move_payload(const nlohmann::json& value);
ParseResult<MouseClickPayload> parse_mouse_click_payload(const nlohmann::json& value);
ParseResult<ScrollPayload> parse_scroll_payload(const nlohmann::json& value);
ParseResult<KeyboardTextPayload> parse_keyboard_text_payload(const nlohmann::json& value);
ParseResult<KeyboardShortcutPayload> parse_keyboard_shortcut_payload(const nlohmann::json& value);
ParseResult<MediaCommandPayload> parse_media_command_payload(const nlohmann::json& value);
ParseResult<BrowserActionPayload> parse_browser_action_payload(const nlohmann::json& value);
ParseResult<OpenUrlPayload> parse_open_url_payload(const nlohmann::json& value);
ParseResult<LaunchAppPayload> parse_launch_app_payload(const nlohmann::json& value);
ParseResult<SystemActionPayload> parse_system_action_payload(const nlohmann::json& value);
ParseResult<RemoteInputSetEnabledPayload> parse_remote_input_set_enabled_payload(
    const nlohmann::json& value);

}  // namespace kelvaro
