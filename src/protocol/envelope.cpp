/*
 * Turns the text of one frame into either a validated CommandEnvelope or the reason it was
 * refused. parse_command_envelope has read_raw fill a raw record, checks the protocol version,
 * looks the type up in the name table and then moves the texts across, dropping blank ones. The
 * first check that fails ends the parse, so a frame yields one error at most. The payload is
 * handed on with no look at its content, and nothing is remembered between calls.
 */
#include "protocol/envelope.h"

#include "json/reader.h"
#include "util/text.h"

namespace kelvaro {

namespace {

// Position is the link to CommandKind: entry k is the wire name of the kind numbered k, so both
// lists must change together.
constexpr std::array<std::string_view, kCommandKindCount> kCommandNames{
    "pair_request",      "diagnostics_request", "health_check",   "ping",
    "pointer_move",      "mouse_click",         "scroll",         "keyboard_text",
    "keyboard_shortcut", "media_command",       "browser_action", "open_url",
    "launch_app",        "request_apps",        "system_action",  "remote_input_set_enabled",
};

using json::Field;
using json::Presence;

// read_raw switches on the position in this table, so reordering entries means reordering its
// cases; payload, at index 5, takes the default branch.
constexpr std::array<Field, 6> kEnvelopeFields{{
    {"v", Presence::defaulted},
    {"id", Presence::optional},
    {"type", Presence::required},
    {"deviceId", Presence::optional},
    {"authToken", Presence::optional},
    {"payload", Presence::defaulted},
}};

RawCommandEnvelope read_raw(json::Reader& reader) {
  RawCommandEnvelope raw;
  std::array<bool, kEnvelopeFields.size()> seen{};
  reader.read_record(
      "RawCommandEnvelope", kEnvelopeFields,
      [&](std::size_t index) {
        switch (index) {
          case 0:
            // 0xFF is the largest value the cast to an 8-bit number keeps unchanged.
            raw.v = static_cast<std::uint8_t>(reader.read_unsigned(0xFF, "u8"));
            break;
          case 1:
            raw.id = reader.read_optional_string();
            break;
          case 2:
            raw.type = reader.read_string();
            break;
          case 3:
            raw.device_id = reader.read_optional_string();
            break;
          case 4:
            raw.auth_token = reader.read_optional_string();
            break;
          default:
            raw.payload = reader.read_value();
        }
      },
      seen);
  return raw;
}

std::optional<std::string> unless_blank(std::optional<std::string> text) {
  if (text && is_blank(*text)) return std::nullopt;
  return text;
}

}  // namespace

std::string_view command_kind_as_str(CommandKind kind) {
  // at() throws for a number outside the table, which a cast integer could hold, instead of
  // reading past the end.
  return kCommandNames.at(static_cast<std::size_t>(kind));
}

// The index where the name is found is itself the kind: "ping" sits at index 3 and gives
// CommandKind::ping.
std::optional<CommandKind> command_kind_from_str(std::string_view name) {
  for (std::size_t k = 0; k < kCommandNames.size(); ++k) {
    if (kCommandNames[k] == name) return static_cast<CommandKind>(k);
  }
  return std::nullopt;
}

EnvelopeParseError EnvelopeParseError::malformed_json(std::string error) {
  EnvelopeParseError e;
  e.kind = Kind::MalformedJson;
  e.json_error = std::move(error);
  return e;
}

EnvelopeParseError EnvelopeParseError::unsupported_version(std::uint8_t version) {
  EnvelopeParseError e;
  e.kind = Kind::UnsupportedVersion;
  e.version = version;
  return e;
}

EnvelopeParseError EnvelopeParseError::unsupported_command(std::string type) {
  EnvelopeParseError e;
  e.kind = Kind::UnsupportedCommand;
  e.command = std::move(type);
  return e;
}

std::string EnvelopeParseError::display() const {
  switch (kind) {
    case Kind::MalformedJson:
      return "Malformed JSON message: " + json_error;
    case Kind::UnsupportedVersion:
      return "Unsupported protocol version: " + std::to_string(version);
    case Kind::UnsupportedCommand:
      break;
  }
  return "Unsupported command: " + command;
}

EnvelopeParseResult parse_command_envelope(std::string_view text) {
  auto raw = json::read_document<RawCommandEnvelope>(text, read_raw);
  if (!raw) return EnvelopeParseError::malformed_json(raw.error());
  // The version is checked before the type.
  if (raw->v != kProtocolVersion) return EnvelopeParseError::unsupported_version(raw->v);
  const auto kind = command_kind_from_str(raw->type);
  // The type is moved into the error, which is fine only because raw is not used again on this
  // path.
  if (!kind) return EnvelopeParseError::unsupported_command(std::move(raw->type));
  CommandEnvelope envelope;
  envelope.id = unless_blank(std::move(raw->id));
  envelope.device_id = unless_blank(std::move(raw->device_id));
  envelope.auth_token = unless_blank(std::move(raw->auth_token));
  envelope.kind = *kind;
  envelope.payload = std::move(raw->payload);
  return envelope;
}

}  // namespace kelvaro
