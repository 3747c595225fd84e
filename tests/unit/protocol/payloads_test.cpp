/*
 * Checks how payload values turn into typed records, with the payload first passing through the
 * envelope parser. One table pins the error text of bad payloads, and a second test checks the
 * defaults and the object and array forms that are accepted. Both depend on phone_payload, which
 * wraps a JSON fragment in a frame and hands back the payload it carried.
 */
#include "protocol/payloads.h"

#include "protocol/envelope.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

using nlohmann::json;

// The payload value exactly as a phone's frame delivers it: read by the
// envelope reader phones go through, not by the JSON library's own parser.
json phone_payload(const char* text) {
  // The fragment is pasted in unquoted, so it must be valid JSON itself. The type can stay ping
  // for payloads of other commands because the envelope parser does not match the payload against
  // the kind.
  const auto frame = std::string(R"({"v":1,"type":"ping","payload":)") + text + "}";
  auto parsed = parse_command_envelope(frame);
  const auto* envelope = std::get_if<CommandEnvelope>(&parsed);
  if (envelope == nullptr) {
    // ADD_FAILURE records the failure and carries on, which a function with a return value needs:
    // the fatal ASSERT macros only work in functions returning void. The null returned next keeps
    // the caller running.
    ADD_FAILURE() << "frame refused: " << std::get<EnvelopeParseError>(parsed).display();
    return json();
  }
  return envelope->payload;
}

// Record is deduced from the function pointer, so a caller just names the parser. Success
// collapses to "ok", which lets good and bad payloads share one table.
template <class Record>
std::string error_of(ParseResult<Record> (*parse)(const json&), const char* text) {
  auto result = parse(phone_payload(text));
  return result ? "ok" : result.error();
}

TEST(Payloads, ErrorTexts) {
  struct Case {
    // The parsers return different record types, so each is wrapped in a lambda to give the table
    // one signature.
    std::function<std::string(const char*)> parse;
    const char* payload;
    std::string expected;
  };
  const auto pointer = [](const char* t) { return error_of(parse_pointer_move_payload, t); };
  // Elements and keys are checked as they are read, and missing fields only afterwards:
  // [1,2,"x",4] reports the string, not the extra element, and {"sensitivity":"x"} reports the
  // string, not the missing dx. Keys are case-sensitive, so DY does not fill dy. An empty array
  // says length 1 for open_url, whose leading browser is optional, but length 0 for pair_request,
  // whose first element is required.
  const Case cases[] = {
      {[](const char* t) { return error_of(parse_scroll_payload, t); }, "null",
       "invalid type: null, expected struct ScrollPayload"},
      {pointer, "[1]", "invalid length 1, expected struct PointerMovePayload with 3 elements"},
      {pointer, "[1,2,3,4]", "invalid length 4, expected fewer elements in array"},
      {pointer, R"([1,2,"x",4])", "invalid type: string \"x\", expected f64"},
      {pointer, R"({"dy":2})", "missing field `dx`"},
      {pointer, R"({"dx":1,"DY":2})", "missing field `dy`"},
      {pointer, R"({"sensitivity":"x"})", "invalid type: string \"x\", expected f64"},
      {pointer, R"({"dx":true,"dy":1})", "invalid type: boolean `true`, expected f64"},
      {pointer, R"({"dx":1,"dy":2,"extra":true})", "ok"},
      {[](const char* t) { return error_of(parse_keyboard_text_payload, t); }, R"({"text":5})",
       "invalid type: integer `5`, expected a string"},
      {[](const char* t) { return error_of(parse_keyboard_text_payload, t); }, "[]",
       "invalid length 0, expected struct KeyboardTextPayload with 1 element"},
      {[](const char* t) { return error_of(parse_keyboard_shortcut_payload, t); },
       R"({"keys":"ctrl"})", "invalid type: string \"ctrl\", expected a sequence"},
      {[](const char* t) { return error_of(parse_keyboard_shortcut_payload, t); },
       R"({"keys":["a",1]})", "invalid type: integer `1`, expected a string"},
      {[](const char* t) { return error_of(parse_open_url_payload, t); }, "[]",
       "invalid length 1, expected struct OpenUrlPayload with 2 elements"},
      {[](const char* t) { return error_of(parse_system_action_payload, t); },
       R"({"action":"lock","requiresConfirmation":null})",
       "invalid type: null, expected a boolean"},
      {[](const char* t) { return error_of(parse_remote_input_set_enabled_payload, t); },
       R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {[](const char* t) { return error_of(parse_pair_request_payload, t); }, "[]",
       "invalid length 0, expected struct PairRequestPayload with 2 elements"},
      {[](const char* t) { return error_of(parse_pair_request_payload, t); },
       R"({"pairingToken":"t","mobileDevice":null})",
       "invalid type: null, expected struct MobileDevicePayload"},
      {[](const char* t) { return error_of(parse_pair_request_payload, t); },
       R"({"pairingToken":"t","mobileDevice":{"platform":"ios"}})", "missing field `name`"},
      {[](const char* t) { return error_of(parse_launch_app_payload, t); },
       R"({"displayName":"x"})", "missing field `appId`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.payload), c.expected) << c.payload;
}

TEST(Payloads, DefaultsAndForms) {
  EXPECT_EQ(*parse_scroll_payload(phone_payload("{}")), (ScrollPayload{0, 0}));
  // Two elements are enough here: the left-out sensitivity becomes 1.
  EXPECT_EQ(*parse_pointer_move_payload(phone_payload("[3,-2]")), (PointerMovePayload{3, -2, 1}));
  EXPECT_EQ(*parse_pointer_move_payload(phone_payload(R"({"dx":1,"dy":2.5,"sensitivity":2})")),
            (PointerMovePayload{1, 2.5, 2}));
  EXPECT_EQ(parse_mouse_click_payload(phone_payload(R"({"button":"left"})"))->action, "click");
  const auto shortcut = parse_keyboard_shortcut_payload(phone_payload(R"({"keys":[]})"));
  EXPECT_TRUE(shortcut->keys.empty());
  EXPECT_FALSE(shortcut->platform_hint);
  // A null browser counts as absent. That is not a general rule: a null requiresConfirmation is
  // refused in the table above, although leaving it out gives false.
  EXPECT_EQ(*parse_open_url_payload(phone_payload(R"({"url":"x","browser":null})")),
            (OpenUrlPayload{std::nullopt, "x"}));
  // In the array form the optional browser comes before the url.
  EXPECT_EQ(*parse_open_url_payload(phone_payload(R"(["edge","x"])")),
            (OpenUrlPayload{"edge", "x"}));
  EXPECT_FALSE(
      parse_system_action_payload(phone_payload(R"({"action":"lock"})"))->requires_confirmation);
  // An empty array and an empty object both mean that no checks were named.
  EXPECT_TRUE(parse_diagnostics_request_payload(phone_payload("[]"))->checks.empty());
  EXPECT_TRUE(parse_diagnostics_request_payload(phone_payload("{}"))->checks.empty());

  // The frames below give only the name; "unknown" and "0.1.0" are the defaults for platform and
  // app version.
  const PairRequestPayload expected{"tok", {"Phone", "unknown", "0.1.0"}};
  EXPECT_EQ(*parse_pair_request_payload(
                phone_payload(R"({"pairingToken":"tok","mobileDevice":{"name":"Phone"}})")),
            expected);
  // The nested device record takes the array form too, and a one-element array supplies just the
  // name.
  EXPECT_EQ(*parse_pair_request_payload(
                phone_payload(R"({"pairingToken":"tok","mobileDevice":["Phone"]})")),
            expected);
}

}  // namespace
}  // namespace kelvaro
