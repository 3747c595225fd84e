/*
 * Pins the exact JSON text that server messages produce and how an adapter failure is turned into
 * an error reply. The first test calls the factory functions and compares serialized strings, so a
 * changed key order or a stray null breaks it. The second feeds failure texts, well formed or not,
 * to from_adapter_failure and checks the resulting code, message and details.
 */
#include "protocol/server_message.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

using nlohmann::json;

// The top-level keys come out in a fixed order, and an absent id, code or details is dropped
// instead of being written as null. An empty details object is still written, as {}.
TEST(ServerMessage, WireFormsKeepKeyOrderAndOmitAbsentKeys) {
  EXPECT_EQ(
      ServerMessage::ack("r1", "Command accepted", {{"message", "pong"}}).serialize(),
      R"({"v":1,"id":"r1","type":"ack","ok":true,"message":"Command accepted","details":{"message":"pong"}})");
  EXPECT_EQ(
      ServerMessage::error(std::nullopt, "invalid_message", "Bad \"frame\"").serialize(),
      R"({"v":1,"type":"error","ok":false,"code":"invalid_message","message":"Bad \"frame\""})");
  // Plain nlohmann::json sorts object keys, so the nested objects come out alphabetically whatever
  // order they are filled in: platform is set first here but follows name in the text.
  json desktop = {{"platform", "linux"}, {"name", "Desk"}};
  json connection = {{"port", 8711}, {"host", "192.168.1.2"}};
  EXPECT_EQ(
      ServerMessage::pair_response("p", "dev", "tok", desktop, connection).serialize(),
      R"({"v":1,"id":"p","type":"pair_response","ok":true,"message":"Pairing successful","deviceId":"dev",)"
      R"("authToken":"tok","desktop":{"name":"Desk","platform":"linux"},)"
      R"("connection":{"host":"192.168.1.2","port":8711}})");
  EXPECT_EQ(
      ServerMessage::pair_rejected("p", "pairing_disabled", "off").serialize(),
      R"({"v":1,"id":"p","type":"pair_response","ok":false,"code":"pairing_disabled","message":"off"})");
  // This message answers no request, so it carries a fixed id of its own.
  EXPECT_EQ(ServerMessage::text_input_focus_changed({{"focused", false}}).serialize(),
            R"({"v":1,"id":"desktop-text-input-focus","type":"text_input_focus_changed","ok":true,)"
            R"("message":"Text input focus changed","details":{"focused":false}})");
  EXPECT_EQ(
      ServerMessage::health_response(std::nullopt, json::object()).serialize(),
      R"({"v":1,"type":"health_response","ok":true,"message":"Health check passed","details":{}})");
  EXPECT_EQ(ServerMessage::diagnostics_response("d", json::object()).message,
            "Diagnostics complete");
}

TEST(ServerMessage, FromAdapterFailure) {
  const AdapterActionError error("native", "mouse_click", AdapterErrorCode::remote_input_disabled,
                                 "Remote input is disabled on this desktop.");
  // The code and message are copied up to the top level, while the whole failure object also stays
  // under details.
  EXPECT_EQ(
      ServerMessage::from_adapter_failure("c", adapter_failure_to_json(error)).serialize(),
      R"({"v":1,"id":"c","type":"error","ok":false,"code":"remote_input_disabled",)"
      R"("message":"Remote input is disabled on this desktop.","details":{"action":"mouse_click",)"
      R"("adapter":"native","code":"remote_input_disabled",)"
      R"("message":"Remote input is disabled on this desktop.","ok":false}})");

  // A payload that fails to parse is reported in the same shape as an adapter failure, with
  // "unknown" as its adapter, so one conversion serves both.
  EXPECT_EQ(invalid_payload_failure_json("keyboard_text", "missing field `text`"),
            R"({"action":"keyboard_text","adapter":"unknown","code":"invalid_payload",)"
            R"("message":"missing field `text`","ok":false})");
  const auto invalid = ServerMessage::from_adapter_failure(
      std::nullopt, invalid_payload_failure_json("keyboard_text", "missing field `text`"));
  EXPECT_EQ(invalid.code, "invalid_payload");
  EXPECT_EQ(invalid.message, "missing field `text`");

  struct Case {
    const char* failure;
    const char* code;
    const char* message;
    bool has_details;
  };
  // Text that is not JSON becomes the message itself and leaves no details. Valid JSON is kept as
  // details even when it is an array, and a missing or non-string code falls back to native_error.
  // The generic message appears only if no usable message was found.
  const Case cases[] = {
      {"not json", "native_error", "not json", false},
      {R"({"other":1})", "native_error", "Native adapter error.", true},
      {R"({"code":5,"message":"m"})", "native_error", "m", true},
      {R"([1])", "native_error", "Native adapter error.", true},
  };
  for (const auto& c : cases) {
    const auto m = ServerMessage::from_adapter_failure("x", c.failure);
    EXPECT_EQ(m.type, ServerMessageType::error);
    EXPECT_EQ(m.code, c.code) << c.failure;
    EXPECT_EQ(m.message, c.message) << c.failure;
    EXPECT_EQ(m.details.has_value(), c.has_details) << c.failure;
  }
}

}  // namespace
}  // namespace kelvaro
