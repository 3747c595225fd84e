/*
 * Checks when a change of text input focus is announced and which replies mark a connection as
 * ready. The focus tests carry one optional value from call to call, and it decides whether the
 * next poll produces a message.
 */
#include "server/connection.h"

#include <gtest/gtest.h>

#include "server/text_input_focus.h"

namespace kelvaro {
namespace {

TEST(TextInputFocus, AnnouncesOnlyChangesStartingWithTheFirstTick) {
  // Empty means nothing has been announced yet, so the first poll reports even a focus of false.
  std::optional<bool> announced;
  const auto first = poll_text_input_focus(announced);
  ASSERT_TRUE(first);
  EXPECT_EQ(
      first->serialize(),
      R"({"v":1,"id":"desktop-text-input-focus","type":"text_input_focus_changed","ok":true,)"
      R"("message":"Text input focus changed","details":{"focused":false,"permissionStatus":"unknown",)"
      R"("role":null,"source":"unsupported_platform","subrole":null,"supported":false}})");
  EXPECT_EQ(announced, false);
  // The first call stored false in announced, so an equal state stays silent.
  EXPECT_FALSE(poll_text_input_focus(announced));

  TextInputFocusState focused;
  focused.focused = true;
  focused.role = "textbox";
  const auto change = poll_text_input_focus(announced, focused);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->details->at("role"), "textbox");
  EXPECT_FALSE(poll_text_input_focus(announced, focused));
}

// A rejected pairing has the same message type as a successful one, so the type alone cannot
// decide; ok must be true as well.
TEST(TextInputFocus, OnlySuccessfulRepliesOfFourKindsMakeTheConnectionReady) {
  nlohmann::json details = nlohmann::json::object();
  EXPECT_TRUE(marks_connection_ready(ServerMessage::ack("a", "Command accepted", details)));
  EXPECT_TRUE(
      marks_connection_ready(ServerMessage::pair_response("a", "d", "t", details, details)));
  EXPECT_TRUE(marks_connection_ready(ServerMessage::health_response("a", details)));
  EXPECT_TRUE(marks_connection_ready(ServerMessage::diagnostics_response("a", details)));
  EXPECT_FALSE(marks_connection_ready(ServerMessage::error("a", "invalid_message", "x")));
  EXPECT_FALSE(
      marks_connection_ready(ServerMessage::pair_rejected("a", "invalid_pairing_token", "x")));
  EXPECT_FALSE(marks_connection_ready(ServerMessage::text_input_focus_changed(details)));
}

}  // namespace
}  // namespace kelvaro
