/*
 * Sends frames through the message handler over the fixture's services and checks the reply, the
 * log lines and, for actions, the mock adapter's console. The helpers work as a chain: pair()
 * stores credentials in the test object, command() builds frames from them, and send() returns the
 * parsed reply. Tests that compare a complete list of log lines clear the log first, because
 * pairing and earlier frames leave lines behind. Overwriting token after pair() is how a test
 * presents wrong credentials.
 */
#include "server/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fixture.h"
#include "util/text.h"

namespace kelvaro {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ServerFixture;

class Handler : public ::testing::Test {
 protected:
  // Handles one frame and returns the reply as the phone reads it.
  nlohmann::ordered_json send(const std::string& text) {
    return nlohmann::ordered_json::parse(
        handle_client_message(text, f.context, f.pairing, f.adapters, f.logs).serialize());
  }
  // A bare string literal would convert equally well to either overload and fail to compile, so
  // raw frames are passed as std::string.
  nlohmann::ordered_json send(const nlohmann::json& frame) { return send(frame.dump()); }

  // Pairs through the service instead of a frame, then clears the log so that a test starts with
  // no lines from the setup. A failed ASSERT_TRUE leaves only this helper, not the test that
  // called it.
  void pair() {
    auto paired =
        f.pairing.pair_device("Pixel Phone", "android", f.pairing.current_session().token);
    ASSERT_TRUE(paired);
    device_id = paired->device.device_id;
    token = paired->auth_token;
    f.logs.clear();
  }
  // Before pair() has run, the credentials are empty strings, which the handler treats as missing.
  // A null payload leaves the key out, so a frame with an explicit null payload has to be built by
  // hand.
  nlohmann::json command(const std::string& type, nlohmann::json payload = nullptr,
                         const std::string& id = "c1") {
    nlohmann::json frame = {
        {"v", 1}, {"id", id}, {"type", type}, {"deviceId", device_id}, {"authToken", token}};
    if (!payload.is_null()) frame["payload"] = std::move(payload);
    return frame;
  }
  std::vector<std::string> lines() const { return f.log_lines(); }
  static std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
  }

  ServerFixture f;
  std::string device_id;
  std::string token;
};

// The id is not echoed even where the frame had a readable one, because the envelope as a whole
// was refused. An unknown type has a code of its own; the other refusals share invalid_message. In
// "not json" the n could begin null, so the error falls on the o at column 2.
TEST_F(Handler, RefusedEnvelopesAnswerWithoutIdAndLogTheDisplayText) {
  struct Case {
    std::string frame;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"not json", "invalid_message", "Malformed JSON message: expected ident at line 1 column 2"},
      {R"({"v":2,"id":"a","type":"nope"})", "invalid_message", "Unsupported protocol version: 2"},
      {R"({"v":1,"id":"a","type":"Ping"})", "unsupported_command", "Unsupported command: Ping"},
  };
  for (const Case& c : cases) {
    f.logs.clear();
    const auto reply = send(c.frame);
    EXPECT_EQ(
        reply,
        (nlohmann::ordered_json{
            {"v", 1}, {"type", "error"}, {"ok", false}, {"code", c.code}, {"message", c.message}}))
        << c.frame;
    EXPECT_THAT(lines(), ElementsAre("websocket warn Rejected malformed message: " + c.message));
  }
}

// Credentials are checked in steps: device id present, token present, then the pair against the
// store. The id is echoed in these replies because the envelope itself was readable.
TEST_F(Handler, MissingOrRefusedCredentialsKeepTheIdAndLogMaskedValues) {
  pair();
  struct Case {
    nlohmann::json frame;
    std::string code;
    std::string message;
    std::vector<std::string> log;
  };
  // The pointer_move row expects no "Incoming command" line: that command skips the routine line,
  // but its refusal is still logged. A token of two spaces counts as missing. An unknown device
  // and a wrong token get the same code, so the reply does not tell which of them was wrong.
  // Masking keeps four characters at each end of the 16-character id, and hides the five of
  // "wrong" completely.
  const Case cases[] = {
      {{{"id", "m1"}, {"type", "pointer_move"}, {"payload", {{"dx", 1}, {"dy", 1}}}},
       "missing_device_id",
       "Command requires a trusted device id.",
       {"auth warn Rejected command id=m1 type=pointer_move validation=missing_device_id"}},
      {{{"type", "ping"}, {"deviceId", device_id}, {"authToken", "  "}},
       "missing_auth_token",
       "Command requires a trusted device auth token.",
       {"websocket info Incoming command id=<none> type=ping",
        "auth warn Rejected command id=<none> type=ping validation=missing_auth_token"}},
      {{{"id", "x"}, {"type", "ping"}, {"deviceId", "0123456789abcdef"}, {"authToken", token}},
       "invalid_auth_token",
       "Invalid trusted device auth token.",
       {"websocket info Incoming command id=x type=ping",
        "auth warn Rejected invalid auth for device_id=0123...cdef auth_token=" +
            mask_token(token)}},
      {{{"id", "x"}, {"type", "ping"}, {"deviceId", device_id}, {"authToken", "wrong"}},
       "invalid_auth_token",
       "Invalid trusted device auth token.",
       {"websocket info Incoming command id=x type=ping",
        "auth warn Rejected invalid auth for device_id=" + mask_for_log(device_id) +
            " auth_token=****"}},
  };
  for (const Case& c : cases) {
    f.logs.clear();
    const auto reply = send(c.frame);
    EXPECT_EQ(reply["code"], c.code) << c.frame;
    EXPECT_EQ(reply["message"], c.message);
    // A frame without an id gets a reply without the key, not one with null.
    EXPECT_EQ(reply.contains("id"), c.frame.contains("id"));
    if (c.frame.contains("id")) {
      EXPECT_EQ(reply["id"], c.frame["id"]);
    }
    EXPECT_EQ(lines(), c.log) << c.frame;
  }

  // The credentials are still the right ones, so this shows that revocation is reported under its
  // own code and not as a bad token.
  ASSERT_TRUE(f.pairing.store().revoke(device_id));
  f.logs.clear();
  const auto revoked = send(command("ping"));
  EXPECT_EQ(revoked["code"], "revoked_device");
  EXPECT_EQ(revoked["message"], "Device was revoked.");
  EXPECT_THAT(lines(), Contains("auth warn Rejected revoked device id=" + mask_for_log(device_id)));

  // A failing store is answered with its error text and logged at error level, not as a refusal of
  // the phone. The store stays poisoned, so this has to be the last step of the test.
  f.pairing.store().poison_for_test();
  const auto broken = send(command("ping"));
  EXPECT_EQ(broken["code"], "invalid_message");
  EXPECT_THAT(lines(), Contains("auth error Trusted device store error: " +
                                broken["message"].get<std::string>()));
}

// The pairing token in the payload is what counts here, so the made-up deviceId and authToken must
// neither block the request nor come back in the reply.
TEST_F(Handler, PairsByTokenIgnoringCredentialsInTheFrame) {
  const std::string pairing_token = f.pairing.current_session().token;
  f.logs.clear();
  const auto reply =
      send(nlohmann::json{{"v", 1},
                          {"id", "p1"},
                          {"type", "pair_request"},
                          {"deviceId", "ignored"},
                          {"authToken", "ignored"},
                          {"payload",
                           {{"pairingToken", pairing_token},
                            {"mobileDevice", {{"name", "Anna's Phone"}, {"platform", "ios"}}}}}});
  // The order is part of the check, and there is no code or details key on success.
  EXPECT_THAT(keys(reply), ElementsAre("v", "id", "type", "ok", "message", "deviceId", "authToken",
                                       "desktop", "connection"));
  EXPECT_EQ(reply["type"], "pair_response");
  EXPECT_EQ(reply["message"], "Pairing successful");
  EXPECT_EQ(reply["desktop"],
            (nlohmann::ordered_json{{"name", "test-desktop"}, {"platform", "windows"}}));
  EXPECT_EQ(reply["connection"],
            (nlohmann::ordered_json{{"host", "192.168.1.23"}, {"port", 8711}}));
  const std::string new_device = reply["deviceId"];
  const std::string new_token = reply["authToken"];
  // The returned credentials must be the stored ones; a reply with the right shape alone would not
  // prove that.
  EXPECT_TRUE(f.pairing.authenticate_device(new_device, new_token));
  // The frame names no app version, so the log shows the default 0.1.0.
  EXPECT_THAT(
      lines(),
      ElementsAre("websocket info Incoming command id=p1 type=pair_request",
                  "pairing info Pair request accepted for device Anna's Phone app_version=0.1.0 "
                  "using pairing token " +
                      mask_token(pairing_token) + "."));
  // The new auth token belongs in the reply only; in the log it must not appear in full.
  for (const auto& line : lines()) EXPECT_THAT(line, Not(HasSubstr(new_token)));
}

// Refused pairings keep the type pair_response with ok false, so a phone can match the answer to
// its request. Wrong manual codes are counted, and the count leads to a temporary lock.
TEST_F(Handler, PairingRefusalsAndTheManualCodeLimit) {
  auto pair_with = [&](nlohmann::json payload) {
    return send(nlohmann::json{
        {"v", 1}, {"id", "p"}, {"type", "pair_request"}, {"payload", std::move(payload)}});
  };
  auto bad = pair_with({{"mobileDevice", {{"name", "x"}}}});
  EXPECT_EQ(bad["type"], "pair_response");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["code"], "invalid_message");
  EXPECT_EQ(bad["message"], "missing field `pairingToken`");
  EXPECT_THAT(lines(),
              Contains("pairing warn Rejected pair_request payload: missing field `pairingToken`"));

  const std::string code = f.pairing.current_session().manual_code;
  // Picks a six-digit code that is sure to differ from the real one: 111111 is used only when the
  // real code is 000000.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  const nlohmann::json phone = {{"name", "p"}};
  std::vector<std::string> codes;
  // Four wrong codes get the plain refusal. The fifth reaches the limit and is itself answered
  // with the rate-limit code.
  for (int i = 0; i < 5; ++i)
    codes.push_back(pair_with({{"pairingToken", wrong}, {"mobileDevice", phone}})["code"]);
  EXPECT_THAT(codes,
              ElementsAre("invalid_pairing_token", "invalid_pairing_token", "invalid_pairing_token",
                          "invalid_pairing_token", "pairing_rate_limited"));
  // While the lock holds, even the right code is refused; otherwise guessing could simply go on.
  const auto locked = pair_with({{"pairingToken", code}, {"mobileDevice", phone}});
  EXPECT_EQ(locked["message"], "too many manual pairing attempts; try again in one minute");
  EXPECT_THAT(lines(),
              Contains("pairing warn Pair request rejected code=pairing_rate_limited token=****"));

  // After the lock-out the right code, typed in groups, pairs.
  f.clock->advance(std::chrono::seconds(61));
  // Spaces around the code and a dash inside it are ignored: a code of 123456 is sent here as "
  // 123-456 ".
  const auto ok = pair_with({{"pairingToken", " " + code.substr(0, 3) + "-" + code.substr(3) + " "},
                             {"mobileDevice", phone}});
  EXPECT_EQ(ok["ok"], true) << ok;
}

// One valid frame per action has to reach the mock adapter exactly once and come back as an ack.
// The third column is only a part of the console line, because the mock words its lines
// differently for different actions.
TEST_F(Handler, EveryActionRunsThroughTheAdapterManager) {
  pair();
  struct Case {
    std::string type;
    nlohmann::json payload;
    std::string console;
  };
  const Case cases[] = {
      {"pointer_move", {{"dx", 3}, {"dy", -2.5}}, "mouse_move"},
      {"mouse_click", {{"button", "left"}}, "mouse_click"},
      {"scroll", {{"dy", 1}}, "scroll"},
      {"keyboard_text", {{"text", "hello"}}, "Mock keyboard text: hello"},
      {"keyboard_shortcut", {{"keys", {"ctrl", "c"}}}, "keyboard_shortcut"},
      {"media_command", {{"command", "play_pause"}}, "media_command"},
      {"browser_action", {{"action", "back"}}, "browser_action"},
      {"open_url", {{"url", "https://example.com/"}}, "https://example.com/"},
      {"launch_app", {{"appId", "chrome"}}, "launch_app"},
      {"system_action", {{"action", "lock"}}, "system_action"},
  };
  for (const Case& c : cases) {
    f.logs.clear();
    f.console->lines.clear();
    // The type doubles as the id, so a log line from the wrong row is easy to spot.
    const auto reply = send(command(c.type, c.payload, c.type));
    EXPECT_EQ(reply["type"], "ack") << c.type << " " << reply;
    EXPECT_EQ(reply["message"], "Command accepted");
    EXPECT_EQ(reply["details"]["adapter"], "mock") << reply;
    EXPECT_THAT(keys(reply["details"]),
                ElementsAre("action", "adapter", "message", "nativeInjection", "ok"));
    // Stops the test if the count is wrong, so the index on the next line cannot run past the end
    // of an empty list.
    ASSERT_EQ(f.console->lines.size(), 1U) << c.type;
    EXPECT_THAT(f.console->lines[0], HasSubstr(c.console));
    // Successful pointer and scroll commands leave no log lines, not even the one for accepted
    // credentials, while the other actions leave four in a fixed order.
    if (c.type == "pointer_move" || c.type == "scroll") {
      EXPECT_THAT(lines(), IsEmpty()) << c.type;
    } else {
      EXPECT_THAT(
          lines(),
          ElementsAre("websocket info Incoming command id=" + c.type + " type=" + c.type,
                      "auth info Accepted auth for device=Pixel Phone token=" + mask_token(token),
                      "websocket info Accepted command id=" + c.type + " type=" + c.type,
                      "adapter info Adapter result: " + nlohmann::json(reply["details"]).dump()));
    }
  }
}

// A refusal can come from the payload parser or from the adapter manager. Both send a failure
// object with the same five keys as details, with its code and message repeated at the top level.
TEST_F(Handler, RefusedActionsCarryTheFailureObject) {
  pair();
  // The empty object lacks text, so the command is refused before an adapter is involved and the
  // failure names the adapter "unknown".
  const auto invalid = send(command("keyboard_text", nlohmann::json::object(), "k"));
  EXPECT_EQ(invalid["code"], "invalid_payload");
  EXPECT_EQ(invalid["message"], "missing field `text`");
  EXPECT_EQ(invalid["id"], "k");
  EXPECT_EQ(
      invalid["details"].dump(),
      R"({"action":"keyboard_text","adapter":"unknown","code":"invalid_payload","message":"missing field `text`","ok":false})");

  f.adapters.set_remote_input_enabled(false);
  f.logs.clear();
  // A refused pointer_move is logged although a successful one is not. The log keeps the failure
  // text as it was produced, with ok first, while the reply's details list the same keys
  // alphabetically.
  const auto refused = send(command("pointer_move", {{"dx", 1}, {"dy", 1}}, "m"));
  EXPECT_EQ(refused["code"], "remote_input_disabled");
  EXPECT_THAT(keys(refused["details"]), ElementsAre("action", "adapter", "code", "message", "ok"));
  ASSERT_EQ(lines().size(), 1U);
  EXPECT_THAT(
      lines()[0],
      HasSubstr("websocket warn Rejected command id=m type=pointer_move reason={\"ok\":false"));

  // ping needs no adapter and is answered while remote input is off.
  const auto pong = send(command("ping", nullptr, "p"));
  EXPECT_EQ(pong, (nlohmann::ordered_json{{"v", 1},
                                          {"id", "p"},
                                          {"type", "ack"},
                                          {"ok", true},
                                          {"message", "Command accepted"},
                                          {"details", {{"message", "pong"}}}}));
}

// Whether a frame shows its phone to be known: a pairing that succeeds, or
// valid credentials, even when the desktop then refuses the action.
TEST_F(Handler, FrameIsAuthenticatedByPairingOrValidCredentialsWhateverTheOutcome) {
  // handle_client_frame returns the authenticated flag beside the reply; handle_client_message,
  // used by send(), gives the reply only.
  const auto authenticated = [&](const nlohmann::json& frame) {
    return handle_client_frame(frame.dump(), f.context, f.pairing, f.adapters, f.logs)
        .authenticated;
  };
  const nlohmann::json pair_with = {
      {"type", "pair_request"},
      {"payload",
       {{"pairingToken", f.pairing.current_session().token}, {"mobileDevice", {{"name", "P"}}}}}};
  // A copy with only the token changed, so the different outcome can come from nothing else. One
  // wrong try does not use up the session: pair_with succeeds further down.
  nlohmann::json wrong_pair = pair_with;
  wrong_pair["payload"]["pairingToken"] = "wrong-token";
  EXPECT_FALSE(authenticated(wrong_pair));
  EXPECT_FALSE(authenticated(command("ping")));  // no credentials yet
  EXPECT_FALSE(
      handle_client_frame("not json", f.context, f.pairing, f.adapters, f.logs).authenticated);
  EXPECT_TRUE(authenticated(pair_with));
  // Fills in the credentials for command() by pairing a second device; the one paired just above
  // is not used again.
  pair();
  EXPECT_TRUE(authenticated(command("ping")));
  f.adapters.set_remote_input_enabled(false);
  // The switch is off, so this is refused, yet the credentials were valid and the frame still
  // counts. The next line does the same with a payload that lacks its text.
  EXPECT_TRUE(authenticated(command("pointer_move", {{"dx", 1}, {"dy", 1}})));
  EXPECT_TRUE(authenticated(command("keyboard_text", nlohmann::json::object())));
  // command() reads this member, so frames from here on carry the right device id with a wrong
  // token.
  token = "wrong-token";
  EXPECT_FALSE(authenticated(command("ping")));
}

// The switch lives in two places, the saved settings and the running adapter manager, and a frame
// has to change both. If saving fails, the running switch still changes and the phone still gets
// its ack.
TEST_F(Handler, RemoteInputSwitchIsSavedAndAFailedSaveStillAcks) {
  pair();
  auto reply = send(command("remote_input_set_enabled", {{"enabled", false}}));
  EXPECT_EQ(reply["type"], "ack");
  EXPECT_FALSE(f.settings.snapshot().remote_input_enabled);
  EXPECT_FALSE(f.adapters.status().remote_input_enabled);

  // A folder in place of the file makes every save fail.
  std::filesystem::remove(f.settings.path());
  // The file has to be removed first, because a directory cannot be created under a name that a
  // file holds.
  std::filesystem::create_directory(f.settings.path());
  f.logs.clear();
  reply = send(command("remote_input_set_enabled", {{"enabled", true}}));
  EXPECT_EQ(reply["type"], "ack");
  // Set back to true to show that the change took effect without the save: the switch was false
  // just before.
  EXPECT_TRUE(f.adapters.status().remote_input_enabled);
  const auto all = lines();
  // Exactly one warning is expected. It is matched by its beginning only, since the rest depends
  // on the operating system's error text; rfind with position 0 tests for a prefix.
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& l) {
                            return l.rfind("settings warn Could not persist remote input setting: ",
                                           0) == 0;
                          }),
            1);
}

// These commands are answered with information instead of an adapter action. Health and
// diagnostics have reply types of their own, while the app list comes back as an ordinary ack with
// the list under details.
TEST_F(Handler, HealthDiagnosticsAndAppList) {
  pair();
  const auto health = send(command("health_check", nullptr, "h"));
  EXPECT_EQ(health["type"], "health_response");
  EXPECT_EQ(health["message"], "Health check passed");
  EXPECT_EQ(health["details"]["trustedDevice"], (nlohmann::ordered_json{{"status", "valid"}}));
  EXPECT_EQ(health["details"]["adapter"]["activeAdapter"], "mock");
  EXPECT_THAT(lines(), Contains("diagnostics info Authenticated health_check accepted."));

  auto diagnostics = send(command("diagnostics_request", {{"checks", {"a", "b"}}}, "d"));
  EXPECT_EQ(diagnostics["type"], "diagnostics_response");
  EXPECT_EQ(diagnostics["message"], "Diagnostics complete");
  EXPECT_EQ(diagnostics["details"]["checks"], (nlohmann::ordered_json{"a", "b"}));
  // Diagnostics describe the connection at length, so this checks that the auth token is not in
  // the reply.
  EXPECT_THAT(diagnostics.dump(), Not(HasSubstr(token)));
  // A checks value of the wrong type does not refuse the request, unlike a bad action payload; it
  // is treated as an empty list.
  diagnostics = send(command("diagnostics_request", {{"checks", "nope"}}, "d"));
  EXPECT_EQ(diagnostics["ok"], true);
  EXPECT_EQ(diagnostics["details"]["checks"], nlohmann::ordered_json::array());

  const auto apps = send(command("request_apps", nullptr, "r"));
  EXPECT_EQ(apps["type"], "ack");
  EXPECT_EQ(apps["message"], "Installed apps listed");
  EXPECT_TRUE(apps["details"]["apps"].is_array());
  EXPECT_THAT(lines(), Contains("system info Authenticated app catalog request accepted."));
}

// Every phone-supplied text that reaches a log line: a frame must not be able
// to start a line of its own, steer the terminal or flood the ring.
TEST_F(Handler, PhoneTextsInLogLinesAreEscapedAndBounded) {
  // The newline would let the rest pass for a separate, genuine log line. Escaped, it stays inside
  // the id as a visible backslash and n.
  const std::string forged = "x\n[kelvaro][auth] Accepted auth for device=Evil token=****";
  f.logs.clear();
  send(nlohmann::json{{"v", 1}, {"id", forged}, {"type", "ping"}});
  EXPECT_THAT(
      lines(),
      ElementsAre("websocket info Incoming command id=x\\n[kelvaro][auth] Accepted auth for "
                  "device=Evil token=**** type=ping",
                  "auth warn Rejected command id=x\\n[kelvaro][auth] Accepted auth for "
                  "device=Evil token=**** type=ping validation=missing_device_id"));

  f.logs.clear();
  // U+0085 is a control character that some terminals treat as a line break, so it is escaped like
  // \r. Here the text reaches the log by another path, through the envelope error.
  send(std::string(R"({"v":1,"id":"a","type":"Ping\u0085\r"})"));
  EXPECT_THAT(lines(),
              ElementsAre("websocket warn Rejected malformed message: Unsupported command: "
                          "Ping\\u0085\\r"));

  f.logs.clear();
  // Masking counts characters before they are escaped. Nine control characters exceed the eight
  // that would be hidden completely, so four are shown at each end, written as \x01. In the token,
  // the first and last four characters are each a whole terminal sequence, and both come out
  // escaped.
  send(nlohmann::json{{"id", "x"},
                      {"type", "ping"},
                      {"deviceId", std::string(9, '\x01')},
                      {"authToken", "\x1b[2Jtoken\x1b[0m"}});
  EXPECT_THAT(lines(), Contains("auth warn Rejected invalid auth for "
                                "device_id=\\x01\\x01\\x01\\x01...\\x01\\x01\\x01\\x01 "
                                "auth_token=\\x1b[2J...\\x1b[0m"));

  f.logs.clear();
  const std::string pairing_token = f.pairing.current_session().token;
  const auto paired = send(nlohmann::json{
      {"v", 1},
      {"id", "p"},
      {"type", "pair_request"},
      {"payload",
       {{"pairingToken", pairing_token},
        {"mobileDevice", {{"name", "Evil\r\n\u009b31m"}, {"appVersion", "1\n2"}}}}}});
  ASSERT_EQ(paired["ok"], true) << paired;
  device_id = paired["deviceId"];
  token = paired["authToken"];
  EXPECT_THAT(lines(),
              Contains("pairing info Pair request accepted for device Evil\\r\\n\\u009b31m "
                       "app_version=1\\n2 using pairing token " +
                       mask_token(pairing_token) + "."));
  f.logs.clear();
  // The device name was stored as the phone sent it, so it has to be escaped again when a later
  // frame logs it.
  send(command("ping"));
  EXPECT_THAT(lines(), Contains("auth info Accepted auth for device=Evil\\r\\n\\u009b31m token=" +
                                mask_token(token)));

  // Long values are cut with a marker; the reply still carries them whole.
  f.logs.clear();
  const std::string long_id(300000, 'i');
  const auto reply = send(command("keyboard_text", {{"text", std::string(300000, 't')}}, long_id));
  EXPECT_EQ(reply["id"], long_id);
  // The expected id is its first kLogValueLimit bytes, an ellipsis and the number of bytes cut,
  // which is 300,000 minus the limit.
  const std::string cut_id = std::string(kLogValueLimit, 'i') + "\u2026(+" +
                             std::to_string(long_id.size() - kLogValueLimit) + " bytes)";
  EXPECT_THAT(lines(),
              Contains("websocket info Accepted command id=" + cut_id + " type=keyboard_text"));
  // This command is refused, which sends the long id through the warning path as well, beside the
  // failure text given as the reason.
  send(command("media_command", {{"command", std::string(300000, 'u')}}, long_id));
  EXPECT_THAT(lines(), Contains(HasSubstr("websocket warn Rejected command id=" + cut_id +
                                          " type=media_command reason={")));
  // A line may hold several values that were cut separately plus fixed wording, so the bound is
  // four times the limit for one value.
  for (const auto& line : lines()) EXPECT_LT(line.size(), 4 * kLogValueLimit) << line.substr(0, 80);
}

// Eight characters or fewer are hidden completely, since showing four at each end would reveal the
// whole value; nine is the first length that shows its ends. The count is in characters, not
// bytes: the accented text has nine characters in 18 bytes, and cutting after four bytes would
// show only two letters.
TEST(MaskForLog, MasksByCharacters) {
  EXPECT_EQ(mask_for_log("12345678"), "****");
  EXPECT_EQ(mask_for_log("123456789"), "1234...6789");
  EXPECT_EQ(mask_for_log("äöüßéèêëï"), "äöüß...èêëï");
  EXPECT_EQ(mask_for_log(""), "****");
}

}  // namespace
}  // namespace kelvaro
