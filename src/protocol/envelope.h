#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kelvaro {

inline constexpr std::uint8_t kProtocolVersion = 1;

// The sixteen command kinds; the number is the wire order below.
enum class CommandKind : std::uint8_t {
  pair_request = 0,
  diagnostics_request,
  health_check,
  ping,
  pointer_move,
  mouse_click,
  scroll,
  keyboard_text,
  keyboard_shortcut,
  media_command,
  browser_action,
  open_url,
  launch_app,
  request_apps,
  system_action,
  remote_input_set_enabled,
};

inline constexpr std::size_t kCommandKindCount = 16;

// The wire name ("pair_request", ...).
std::string_view command_kind_as_str(CommandKind kind);
// Exact, case-sensitive match of a wire name.
std::optional<CommandKind> command_kind_from_str(std::string_view name);

// One frame as received, before validation.
struct RawCommandEnvelope {
  std::uint8_t v = kProtocolVersion;
  std::optional<std::string> id;
  std::string type;
  std::optional<std::string> device_id;
  std::optional<std::string> auth_token;
  nlohmann::json payload;  // null when missing
};

// A validated frame. Blank texts are absent; others are kept as received.
struct CommandEnvelope {
  std::optional<std::string> id;
  std::optional<std::string> device_id;
  std::optional<std::string> auth_token;
  CommandKind kind = CommandKind::ping;
  nlohmann::json payload;
};

// Why a frame was refused.
struct EnvelopeParseError {
  enum class Kind { MalformedJson, UnsupportedVersion, UnsupportedCommand };

  Kind kind = Kind::MalformedJson;
  std::string json_error;    // MalformedJson: "{description} at line {} column {}"
  std::uint8_t version = 0;  // UnsupportedVersion
  std::string command;       // UnsupportedCommand: the `type` as received

  static EnvelopeParseError malformed_json(std::string error);
  static EnvelopeParseError unsupported_version(std::uint8_t version);
  static EnvelopeParseError unsupported_command(std::string type);

  // The text that is both logged and sent back.
  std::string display() const;
};

using EnvelopeParseResult = std::variant<CommandEnvelope, EnvelopeParseError>;

// Reads one frame's text; pure, no side effects.
EnvelopeParseResult parse_command_envelope(std::string_view text);

}  // namespace kelvaro
