/*
 * Checks the adapter that prints what it is asked to do instead of doing it. The fixture gives it
 * a sink that appends each printed line to a vector, so a test calls an operation and then
 * compares two things: the returned outcome and the lines collected so far. Accepted operations
 * must leave one line and refused ones none. The last test uses no adapter: it points the
 * process's standard output at a socket and checks how write_to_stdout hands over a long line.
 */
#include "native/mock_adapter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

class MockAdapterTest : public ::testing::Test {
 protected:
  // Declared before mock_, so it is built first and destroyed last: the sink below writes into it
  // through this.
  std::vector<std::string> lines_;
  // The sink copies the view into a string, because nothing here guarantees that the viewed text
  // outlives the call. The first argument shows up in the line prefix as adapter:windows.
  MockAdapter mock_{"windows", [this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(MockAdapterTest, AcceptedActionsPrintOneLineAndSucceed) {
  // Each message is expected twice, in the outcome and inside the printed line. Numbers appear in
  // their short form, 12 rather than 12.0, and shortcut keys are joined exactly as given, so " c "
  // keeps its blanks.
  const struct {
    std::function<AdapterOutcome(const MockAdapter&)> run;
    const char* action;
    const char* message;
  } cases[] = {
      {[](const MockAdapter& m) { return m.mouse_move(12, 0, 1); }, "mouse_move",
       "Mock pointer move dx=12, dy=0, sensitivity=1"},
      {[](const MockAdapter& m) { return m.mouse_move(-3.5, 0.1, 0.1); }, "mouse_move",
       "Mock pointer move dx=-3.5, dy=0.1, sensitivity=0.1"},
      {[](const MockAdapter& m) { return m.mouse_click("side", "tap"); }, "mouse_click", "Mock mouse tap with side button"},
      {[](const MockAdapter& m) { return m.scroll(0, -1); }, "scroll", "Mock scroll dx=0, dy=-1"},
      {[](const MockAdapter& m) { return m.keyboard_text("a b"); }, "keyboard_text", "Mock keyboard text: a b"},
      {[](const MockAdapter& m) { return m.keyboard_shortcut({"Ctrl", " c "}, "mac"); }, "keyboard_shortcut",
       "Mock shortcut Ctrl+ c "},
      {[](const MockAdapter& m) { return m.keyboard_shortcut({}, std::nullopt); }, "keyboard_shortcut",
       "Mock shortcut "},
      {[](const MockAdapter& m) { return m.media_command("volume_up"); }, "media_command",
       "Mock media command: volume_up"},
      {[](const MockAdapter& m) { return m.browser_action("fullscreen"); }, "browser_action",
       "Mock browser action: fullscreen"},
      {[](const MockAdapter& m) { return m.open_url(std::nullopt, "HTTPS://Example.com"); }, "open_url",
       "Mock open URL in default: HTTPS://Example.com"},
      {[](const MockAdapter& m) { return m.open_url("Chrome", "https://a.test/x"); }, "open_url",
       "Mock open URL in Chrome: https://a.test/x"},
      {[](const MockAdapter& m) { return m.launch_app("edge", std::nullopt); }, "launch_app",
       "Mock launch app id=edge, display_name=Microsoft Edge"},
      {[](const MockAdapter& m) { return m.launch_app(" E.D.G.E", "Browser"); }, "launch_app",
       "Mock launch app id=edge, display_name=Browser"},
      {[](const MockAdapter& m) { return m.system_action("lock", true); }, "system_action",
       "Mock lock accepted; no native action executed."},
  };
  for (const auto& c : cases) {
    // The sink only appends, so without this the second row would be compared against two lines.
    lines_.clear();
    // The closing false holds for each row, also for the lock row that passes true to
    // system_action.
    EXPECT_EQ(c.run(mock_), AdapterOutcome(AdapterActionResult("mock", c.action, c.message, false)));
    // Comparing the whole vector checks the count as well as the text. The scroll row expects the
    // single entry "[kelvaro][adapter:windows] scroll: Mock scroll dx=0, dy=-1" plus a newline.
    EXPECT_EQ(lines_, std::vector<std::string>{std::string("[kelvaro][adapter:windows] ") + c.action + ": " +
                                               c.message + "\n"});
  }
}

TEST_F(MockAdapterTest, PhoneTextInTheConsoleLineIsEscapedAndBounded) {
  // A real newline followed by text shaped like another log entry: printed raw, it would read as a
  // second line on the console.
  const std::string forged = "x\n[kelvaro][auth] Accepted auth for device=me token=****";
  const AdapterOutcome typed = mock_.keyboard_text(forged);
  // The reply keeps the text as typed; only the console line is escaped.
  EXPECT_EQ(std::get<AdapterActionResult>(typed).message, "Mock keyboard text: " + forged);
  ASSERT_EQ(lines_.size(), 1U);
  // The typed newline comes out as a backslash and an n, so the one real newline is the
  // terminator.
  EXPECT_EQ(lines_[0],
            "[kelvaro][adapter:windows] keyboard_text: Mock keyboard text: x\\n[kelvaro][auth] "
            "Accepted auth for device=me token=****\n");
  lines_.clear();
  mock_.keyboard_text(std::string(200000, 'a'));
  ASSERT_EQ(lines_.size(), 1U);
  // 200000 typed characters must shrink to a line under 1200 bytes, prefix and terminator
  // included.
  EXPECT_LT(lines_[0].size(), 1200U);
  // The cut has to be visible in the line. Only the beginning of the marker is compared, so the
  // text after the plus sign is not pinned down here.
  EXPECT_NE(lines_[0].find("\u2026(+"), std::string::npos);
}

TEST_F(MockAdapterTest, RefusalsPrintNothing) {
  const auto unsupported = [](const char* action, const std::string& message) {
    return AdapterOutcome(AdapterActionError("mock", action, AdapterErrorCode::unsupported_action, message));
  };
  // Names match by exact case, hence the refusals of "Next" and "LOCK". A recognised but
  // unavailable action such as "shutdown" gets a different message from an unknown one.
  const struct {
    std::function<AdapterOutcome(const MockAdapter&)> run;
    AdapterOutcome expected;
  } cases[] = {
      {[](const MockAdapter& m) { return m.media_command("volume_mute"); },
       unsupported("media_command", "Unsupported media command: volume_mute")},
      {[](const MockAdapter& m) { return m.media_command("Next"); },
       unsupported("media_command", "Unsupported media command: Next")},
      {[](const MockAdapter& m) { return m.browser_action("reload"); },
       unsupported("browser_action", "Unsupported browser action: reload")},
      {[](const MockAdapter& m) { return m.launch_app("installed:windows:edge", std::nullopt); },
       unsupported("launch_app", "App is not in the Kelvaro allowlist: installed:windows:edge")},
      {[](const MockAdapter& m) { return m.system_action("shutdown", false); },
       unsupported("system_action", "Not implemented for safety in this milestone.")},
      {[](const MockAdapter& m) { return m.system_action("LOCK", false); },
       unsupported("system_action", "Unsupported mock system action: LOCK")},
      // The URL check names the native adapter even here.
      {[](const MockAdapter& m) { return m.open_url(std::nullopt, "example.com/page"); },
       AdapterOutcome(
           AdapterActionError("native", "open_url", AdapterErrorCode::invalid_payload, "URL must be absolute."))},
      {[](const MockAdapter& m) { return m.open_url("edge", "ftp://example.com/"); },
       AdapterOutcome(AdapterActionError("native", "open_url", AdapterErrorCode::invalid_payload,
                                         "Only http and https URLs are allowed."))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(mock_), c.expected);
  // The lines are never cleared between rows, so this one check covers every refusal above.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(MockAdapterTest, AnswersUnknownPermission) {
  EXPECT_EQ(mock_.permission_status(), PermissionStatus::unknown);
}

// Standard output on a record socket: each write call arrives as one record,
// so a line split over several writes shows up as a short first record.
TEST(WriteToStdout, WritesALongLineInOneCall) {
  // The first end stands in for standard output, the second is where the test reads.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  // Output still buffered from earlier would otherwise be flushed into the socket and arrive as
  // the first record.
  std::fflush(stdout);
  // Keeps the real standard output reachable so it can be put back. The assertions that can end
  // the test early come before the redirection.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(pair[0], STDOUT_FILENO);

  const std::string line = std::string(20000, 'x') + "\n";
  write_to_stdout(line);

  // Must run before the descriptor is restored: bytes left in the stdio buffer then go to the
  // socket rather than to the real output.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // One byte more than the line, so an overlong record gives a count of 20002 instead of being cut
  // to the expected 20001.
  std::string record(line.size() + 1, '\0');
  // Without MSG_DONTWAIT the test would hang if nothing had been written; with it recv returns -1
  // and the comparison below fails.
  const ssize_t n = ::recv(pair[1], record.data(), record.size(), MSG_DONTWAIT);
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(n, static_cast<ssize_t>(line.size()));
}

}  // namespace
}  // namespace kelvaro
