#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "native/adapter.h"

namespace kelvaro {

enum class ServerMessageType : std::uint8_t {
  ack = 0,
  error,
  pair_response,
  diagnostics_response,
  health_response,
  text_input_focus_changed,
};

// "ack", "error", "pair_response", ...
std::string_view server_message_type_name(ServerMessageType type);

inline constexpr std::string_view kTextInputFocusMessageId = "desktop-text-input-focus";

// One frame sent to a phone. Absent optional keys are left out of the wire
// form; `desktop`, `connection` and `details` are free values (sorted keys).
struct ServerMessage {
  std::uint8_t v = 1;
  std::optional<std::string> id;
  ServerMessageType type = ServerMessageType::ack;
  bool ok = true;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> device_id;
  std::optional<std::string> auth_token;
  std::optional<nlohmann::json> desktop;
  std::optional<nlohmann::json> connection;
  std::optional<nlohmann::json> details;

  bool operator==(const ServerMessage&) const = default;

  static ServerMessage ack(std::optional<std::string> id, std::string message,
                           nlohmann::json details);
  static ServerMessage error(std::optional<std::string> id, std::string code, std::string message);
  static ServerMessage pair_response(std::optional<std::string> id, std::string device_id,
                                     std::string auth_token, nlohmann::json desktop,
                                     nlohmann::json connection);
  static ServerMessage pair_rejected(std::optional<std::string> id, std::string code,
                                     std::string message);
  static ServerMessage health_response(std::optional<std::string> id, nlohmann::json details);
  static ServerMessage diagnostics_response(std::optional<std::string> id, nlohmann::json details);
  static ServerMessage text_input_focus_changed(nlohmann::json details);
  // An "error" built from a failure text (see adapter_failure_to_json and
  // invalid_payload_failure_json); a text that is not JSON becomes the message.
  static ServerMessage from_adapter_failure(std::optional<std::string> id,
                                            std::string_view failure);

  // Compact JSON, keys in field order.
  std::string serialize() const;
};

// The error's JSON text in declared key order: ok, adapter, action, code, message.
std::string adapter_failure_to_json(const AdapterActionError& error);
// {"action":kind,"adapter":"unknown","code":"invalid_payload","message":error,"ok":false}.
std::string invalid_payload_failure_json(std::string_view kind, std::string_view error);

}  // namespace kelvaro
