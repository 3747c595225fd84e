/*
 * Pins the exact text of the pairing payload, both indented and as one member of a larger compact
 * object. Key order and number types are part of the expected text. The agent version changes with
 * the build, so with_version fills it into the expected strings.
 */
#include <gtest/gtest.h>

#include "pairing/payload.h"
#include "unit/build_version.h"

namespace kelvaro {
namespace {

TEST(PairingPayload, PrettyAndCompactForms) {
  PairingPayload payload;
  // The quote has to be escaped in the output, while the UTF-8 bytes of the accented letter stay
  // as they are.
  payload.desktop.name = "Ana's \"PC\" \xC3\xA9";
  payload.desktop.platform = "windows";
  payload.connection = {"127.0.0.1", 8711};
  payload.pairing = {"0123456789abcdef0123456789abcdef", 1700000300000, 300};
  // app, v, kind and agentVersion are not set above, so the payload supplies them itself.
  EXPECT_EQ(payload.serialize_pretty(),
            build_version::with_version("{\n"
                                        "  \"app\": \"kelvaro\",\n"
                                        "  \"v\": 1,\n"
                                        "  \"kind\": \"pairing\",\n"
                                        "  \"desktop\": {\n"
                                        "    \"name\": \"Ana's \\\"PC\\\" \xC3\xA9\",\n"
                                        "    \"platform\": \"windows\",\n"
                                        "    \"agentVersion\": \"{version}\"\n"
                                        "  },\n"
                                        "  \"connection\": {\n"
                                        "    \"host\": \"127.0.0.1\",\n"
                                        "    \"port\": 8711\n"
                                        "  },\n"
                                        "  \"pairing\": {\n"
                                        "    \"token\": \"0123456789abcdef0123456789abcdef\",\n"
                                        "    \"expiresAt\": 1700000300000,\n"
                                        "    \"ttlSeconds\": 300\n"
                                        "  }\n"
                                        "}"));

  // ordered_json keeps insertion order, so the new entry has to follow "before". A plain json
  // object would sort its keys.
  nlohmann::ordered_json status;
  status["before"] = 1;
  serialize_pairing_payload_entry(status, "pairingPayload", payload);
  // The payload is nested as an object, not as a string of JSON. The literal is split because a
  // raw string does not interpret \x escapes, so the accented letter needs an ordinary one.
  EXPECT_EQ(
      status.dump(),
      build_version::with_version(
          R"({"before":1,"pairingPayload":{"app":"kelvaro","v":1,"kind":"pairing",)"
          R"("desktop":{"name":"Ana's \"PC\" )"
          "\xC3\xA9"
          R"(","platform":"windows","agentVersion":"{version}"},)"
          R"("connection":{"host":"127.0.0.1","port":8711},)"
          R"("pairing":{"token":"0123456789abcdef0123456789abcdef","expiresAt":1700000300000,"ttlSeconds":300}}})"));
}

}  // namespace
}  // namespace kelvaro
