/*
 * Builds the frames sent to a phone and writes them as JSON text. The static factories go through
 * make for the members that every frame has, directly or by way of error, and then set the
 * optional members that belong to their kind. serialize writes an optional key exactly when its
 * member is set, so the factories decide what appears on the wire. The two functions at the end
 * produce failure texts of the sort from_adapter_failure takes apart again.
 */
#include "protocol/server_message.h"

#include <array>

#include "json/compact_writer.h"
#include "json/reader.h"

namespace kelvaro {

namespace {

// Indexed by the number of ServerMessageType, so the order must match that enumeration.
constexpr std::array<std::string_view, 6> kTypeNames{"ack",
                                                     "error",
                                                     "pair_response",
                                                     "diagnostics_response",
                                                     "health_response",
                                                     "text_input_focus_changed"};

// In the dump call, -1 asks for a single line without indentation and false leaves non-ASCII
// characters unescaped; invalid bytes become U+FFFD.
template <class Json>
std::string compact(const Json& value) {
  // Invalid UTF-8 from a peer must not make the writer throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What is not set here keeps its initialiser: version 1 and no optional keys.
ServerMessage make(std::optional<std::string> id, ServerMessageType type, bool ok,
                   std::string message) {
  ServerMessage m;
  m.id = std::move(id);
  m.type = type;
  m.ok = ok;
  m.message = std::move(message);
  return m;
}

}  // namespace

std::string_view server_message_type_name(ServerMessageType type) {
  return kTypeNames.at(static_cast<std::size_t>(type));
}

// Passing a null details value still sets the optional, so the frame then carries "details":null
// instead of omitting the key.
ServerMessage ServerMessage::ack(std::optional<std::string> id, std::string message,
                                 nlohmann::json details) {
  ServerMessage m = make(std::move(id), ServerMessageType::ack, true, std::move(message));
  m.details = std::move(details);
  return m;
}

ServerMessage ServerMessage::error(std::optional<std::string> id, std::string code,
                                   std::string message) {
  ServerMessage m = make(std::move(id), ServerMessageType::error, false, std::move(message));
  m.code = std::move(code);
  return m;
}

ServerMessage ServerMessage::pair_response(std::optional<std::string> id, std::string device_id,
                                           std::string auth_token, nlohmann::json desktop,
                                           nlohmann::json connection) {
  ServerMessage m =
      make(std::move(id), ServerMessageType::pair_response, true, "Pairing successful");
  m.device_id = std::move(device_id);
  m.auth_token = std::move(auth_token);
  m.desktop = std::move(desktop);
  m.connection = std::move(connection);
  return m;
}

// A refusal keeps the pair_response type and differs by ok being false and a code being set; it
// carries no device id and no token.
ServerMessage ServerMessage::pair_rejected(std::optional<std::string> id, std::string code,
                                           std::string message) {
  ServerMessage m =
      make(std::move(id), ServerMessageType::pair_response, false, std::move(message));
  m.code = std::move(code);
  return m;
}

ServerMessage ServerMessage::health_response(std::optional<std::string> id,
                                             nlohmann::json details) {
  ServerMessage m =
      make(std::move(id), ServerMessageType::health_response, true, "Health check passed");
  m.details = std::move(details);
  return m;
}

ServerMessage ServerMessage::diagnostics_response(std::optional<std::string> id,
                                                  nlohmann::json details) {
  ServerMessage m =
      make(std::move(id), ServerMessageType::diagnostics_response, true, "Diagnostics complete");
  m.details = std::move(details);
  return m;
}

// This frame answers no request, so it has a fixed id in place of an echoed one.
ServerMessage ServerMessage::text_input_focus_changed(nlohmann::json details) {
  ServerMessage m =
      make(std::string(kTextInputFocusMessageId), ServerMessageType::text_input_focus_changed, true,
           "Text input focus changed");
  m.details = std::move(details);
  return m;
}

// A failure of {"code":"a","message":"b"} gives code a, message b and the whole object as details.
// Valid JSON that is not an object, such as 42, gives both fallback texts and details 42. Text
// that is not JSON becomes the message under code native_error, without details.
ServerMessage ServerMessage::from_adapter_failure(std::optional<std::string> id,
                                                  std::string_view failure) {
  auto parsed =
      json::read_document<nlohmann::json>(failure, [](json::Reader& r) { return r.read_value(); });
  if (!parsed) return error(std::move(id), "native_error", std::string(failure));
  const nlohmann::json& value = *parsed;
  // Falls back for each key on its own, also when the key exists but does not hold a string.
  const auto member = [&](const char* key, const char* fallback) {
    if (value.is_object()) {
      const auto it = value.find(key);
      if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
  };
  ServerMessage m = error(std::move(id), member("code", "native_error"),
                          member("message", "Native adapter error."));
  // Must come last: value refers to the same JSON, and member has to copy its texts out before it
  // is moved away.
  m.details = std::move(*parsed);
  return m;
}

// Written piece by piece because a default nlohmann::json object would sort the keys. Each key
// text brings its own leading comma, which works because "v" is always written first. An ack with
// id 7, message "ok" and empty details becomes
// {"v":1,"id":"7","type":"ack","ok":true,"message":"ok","details":{}}.
std::string ServerMessage::serialize() const {
  std::string out = "{\"v\":" + std::to_string(v);
  // Absent optional keys are left out of the reply.
  const auto text_field = [&out](const char* key, const std::optional<std::string>& value) {
    if (!value) return;
    out += key;
    json::append_compact_string(out, *value);
  };
  const auto value_field = [&out](const char* key, const std::optional<nlohmann::json>& value) {
    if (!value) return;
    out += key;
    json::append_compact(out, *value);
  };
  text_field(",\"id\":", id);
  out += ",\"type\":\"";
  out += server_message_type_name(type);
  // Both literals begin with the quote that closes the type name.
  out += ok ? "\",\"ok\":true" : "\",\"ok\":false";
  text_field(",\"code\":", code);
  out += ",\"message\":";
  json::append_compact_string(out, message);
  text_field(",\"deviceId\":", device_id);
  text_field(",\"authToken\":", auth_token);
  value_field(",\"desktop\":", desktop);
  value_field(",\"connection\":", connection);
  value_field(",\"details\":", details);
  out += '}';
  return out;
}

std::string adapter_failure_to_json(const AdapterActionError& error) {
  return serialize_adapter_action_error(error);
}

std::string invalid_payload_failure_json(std::string_view kind, std::string_view error) {
  // The pairs form an object whose keys are sorted by name on output, whatever their order here.
  nlohmann::json object = {{"action", kind},
                           {"adapter", "unknown"},
                           {"code", "invalid_payload"},
                           {"message", error},
                           {"ok", false}};
  return compact(object);
}

}  // namespace kelvaro
