/*
 * Runs raw frame texts through the envelope parser and flattens the outcome into one line, so a
 * table row can pin the kind, the optional strings and the payload, or the exact error wording,
 * with one comparison. Accepted and refused frames sit in separate tables. The remaining tests
 * build deeply nested frames by repetition and walk the command kinds to check their wire names.
 * No state is shared, so the tests can run in any order.
 */
#include "protocol/envelope.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

// "ok kind id|device|token payload" or the display text of the error.
std::string parse(std::string_view text) {
  // The result holds either an error or an envelope, so once the error is ruled out std::get below
  // cannot throw.
  auto result = parse_command_envelope(text);
  if (auto* error = std::get_if<EnvelopeParseError>(&result)) return error->display();
  const auto& e = std::get<CommandEnvelope>(result);
  // Brackets mark a present string, so [ d ] proves that spaces were kept; an absent string prints
  // as -.
  const auto opt = [](const std::optional<std::string>& s) {
    return s ? "[" + *s + "]" : std::string("-");
  };
  return "ok " + std::string(command_kind_as_str(e.kind)) + " " + opt(e.id) + "|" +
         opt(e.device_id) + "|" + opt(e.auth_token) + " " + e.payload.dump();
}

struct Case {
  std::string text;
  std::string expected;
};

// Blank ids and tokens, even a lone no-break space, become absent, while " d " stays untrimmed.
// Inside the payload the last duplicate wins and dumping sorts the keys: dy 2, dx 1, dx 5 gives
// {"dx":5,"dy":2}. The array form lists v, id, type, deviceId, authToken, payload, and the payload
// may be left off.
TEST(CommandEnvelope, AcceptedFrames) {
  const Case cases[] = {
      {R"({"type":"ping"})", "ok ping -|-|- null"},
      {" \r\n\t{\"type\":\"ping\"} \n", "ok ping -|-|- null"},
      {R"({"v":1,"id":"a","type":"pointer_move","deviceId":"d","authToken":"t","payload":{"dy":2,"dx":1,"dx":5}})",
       R"(ok pointer_move [a]|[d]|[t] {"dx":5,"dy":2})"},
      {R"({"id":null,"deviceId":null,"authToken":null,"type":"scroll","payload":[1.5,-2]})",
       "ok scroll -|-|- [1.5,-2]"},
      {R"({"id":"   ","deviceId":" d ","authToken":"\u00a0","type":"ping"})",
       "ok ping -|[ d ]|- null"},
      {R"({"type":"ping","extra":{"a":[[],[{"b":null}]]}})", "ok ping -|-|- null"},
      {R"([1,null,"ping",null,null])", "ok ping -|-|- null"},
      {R"([1,"i","health_check","d","t",{"x":true}])", R"(ok health_check [i]|[d]|[t] {"x":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

// Duplicate envelope keys are refused even if the first value was null. For short arrays the
// message gives the position of the first element that cannot be left out: [] says 1 because v has
// a default. The version is judged before the type, so v 2 with type nope reports the version.
TEST(CommandEnvelope, RefusedFrames) {
  const Case cases[] = {
      {"", "Malformed JSON message: EOF while parsing a value at line 1 column 0"},
      {R"({"type":"ping"}x)", "Malformed JSON message: trailing characters at line 1 column 16"},
      {"5",
       "Malformed JSON message: invalid type: integer `5`, expected struct RawCommandEnvelope at "
       "line 1 column 1"},
      {R"({"type":"ping","type":"ping"})",
       "Malformed JSON message: duplicate field `type` at line 1 column 21"},
      {R"({"id":null,"id":"x","type":"ping"})",
       "Malformed JSON message: duplicate field `id` at line 1 column 15"},
      {R"({"v":1})", "Malformed JSON message: missing field `type` at line 1 column 7"},
      {R"({"v":"1","type":"ping"})",
       "Malformed JSON message: invalid type: string \"1\", expected u8 at line 1 column 8"},
      {R"({"v":256,"type":"ping"})",
       "Malformed JSON message: invalid value: integer `256`, expected u8 at line 1 column 8"},
      {R"({"v":null,"type":"ping"})",
       "Malformed JSON message: invalid type: null, expected u8 at line 1 column 9"},
      {R"({"type":null})",
       "Malformed JSON message: invalid type: null, expected a string at line 1 column 12"},
      {R"({"type":"ping","id":7})",
       "Malformed JSON message: invalid type: integer `7`, expected a string at line 1 column 21"},
      {"[]",
       "Malformed JSON message: invalid length 1, expected struct RawCommandEnvelope with 6 "
       "elements at line 1 column 2"},
      {"[1,null,\"ping\",null]",
       "Malformed JSON message: invalid length 4, expected struct RawCommandEnvelope with 6 "
       "elements at line 1 column "
       "20"},
      {"[1,null,\"ping\",null,null,null,1]",
       "Malformed JSON message: trailing characters at line 1 column 31"},
      {"[1,null,\"ping\",null,null,null,]",
       "Malformed JSON message: trailing comma at line 1 column 31"},
      {R"({"v":2,"type":"nope"})", "Unsupported protocol version: 2"},
      // A number without fraction or exponent is an integer, -0 too.
      {R"({"v":-0,"type":"ping"})", "Unsupported protocol version: 0"},
      {R"({"type":"Ping"})", "Unsupported command: Ping"},
      {R"({"type":" ping"})", "Unsupported command:  ping"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

// The envelope object is level 1, so 126 brackets reach level 127 and still pass. The text before
// the brackets is 25 characters long, which puts the 127th bracket at column 152.
TEST(CommandEnvelope, NestingLimitCountsTheEnvelope) {
  const auto frame = [](const std::string& key, int depth) {
    return R"({"type":"ping",")" + key + "\":" + std::string(depth, '[') + std::string(depth, ']') +
           "}";
  };
  EXPECT_EQ(parse(frame("payload", 126)).substr(0, 7), "ok ping");
  // The 127th bracket of the payload opens the 128th level.
  EXPECT_EQ(parse(frame("payload", 127)),
            "Malformed JSON message: recursion limit exceeded at line 1 column 152");
  // The value of an unknown key is skipped without the depth limit, so 500 levels do no harm.
  EXPECT_EQ(parse(frame("unknown", 500)), "ok ping -|-|- null");
}

// The cast assumes that the enumerators run from 0 to kCommandKindCount - 1 without gaps.
TEST(CommandKind, WireNamesRoundTrip) {
  for (std::size_t k = 0; k < kCommandKindCount; ++k) {
    const auto kind = static_cast<CommandKind>(k);
    EXPECT_EQ(command_kind_from_str(command_kind_as_str(kind)), kind);
  }
  // A name misspelled the same way in both directions would survive the round trip, so two names
  // are also compared with literals.
  EXPECT_EQ(command_kind_as_str(CommandKind::remote_input_set_enabled), "remote_input_set_enabled");
  EXPECT_EQ(command_kind_as_str(CommandKind::pair_request), "pair_request");
}

}  // namespace
}  // namespace kelvaro
