/*
 * Checks the operations that work by starting a process, namely opening a URL, launching an app
 * and locking the session, together with the URL check. The fixture puts two programs in place to
 * count as installed, and the functions receive a launcher that records commands and can be told
 * to fail for a given program. Tests compare the returned outcome with the commands started. A
 * refusal starts nothing, whereas a failed start reports the launcher's own error text.
 */
#include "native/process_actions.h"

#include <gtest/gtest.h>

#include "unit/native/catalog_fixture.h"

namespace kelvaro {
namespace {

AdapterActionError native_failure(std::string action, AdapterErrorCode code, std::string message) {
  return AdapterActionError("native", std::move(action), code, std::move(message));
}

// Actions that start a process expect false as the closing argument, while the injected input
// actions expect true.
AdapterActionResult native_success(std::string action, std::string message) {
  return AdapterActionResult("native", std::move(action), std::move(message), false);
}

TEST(ValidateOpenUrl, AcceptsOnlyAbsoluteHttpUrlsWithAHost) {
  const struct {
    const char* url;
    const char* refusal;  // nullptr: accepted
    const char* href;
  } cases[] = {
      {"example.com/page", "URL must be absolute.", nullptr},
      {"/relative/path", "URL must be absolute.", nullptr},
      {"", "URL must be absolute.", nullptr},
      {"http://", "URL must be absolute.", nullptr},
      {"ftp://example.com/", "Only http and https URLs are allowed.", nullptr},
      {"file:///etc/passwd", "Only http and https URLs are allowed.", nullptr},
      {"javascript:alert(1)", "Only http and https URLs are allowed.", nullptr},
      {"mailto:someone@example.com", "Only http and https URLs are allowed.", nullptr},
      {"HTTPS://Example.COM", nullptr, "https://example.com/"},
      {"  http://a.test:80/x?q#f ", nullptr, "http://a.test/x?q#f"},
  };
  for (const auto& c : cases) {
    const auto outcome = validate_open_url(c.url);
    if (c.refusal != nullptr) {
      EXPECT_EQ(std::get<AdapterActionError>(outcome),
                native_failure("open_url", AdapterErrorCode::invalid_payload, c.refusal))
          << c.url;
    } else {
      // Stops here on a refusal, because std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<Url>(outcome)) << c.url;
      // The accepted URL is the normalised one. In the last row the surrounding blanks and the
      // default port 80 disappear, while the query and fragment stay.
      EXPECT_EQ(std::get<Url>(outcome).href(), c.href);
    }
  }
}

class ProcessActionsTest : public testing::CatalogFixture {
 protected:
  // These initialisers run after the base fixture is built and before each test body. Edge and
  // Firefox get no such file, which the fallback rows below depend on.
  std::string chrome_ = program_files_.touch("Google/Chrome/Application/chrome.exe").string();
  std::string spotify_ = app_data_.touch("Spotify/Spotify.exe").string();
};

TEST_F(ProcessActionsTest, OpensUrlsInAnInstalledBrowserOrTheDefaultHandler) {
  const std::string url = "https://a.test/";
  // What is started when no installed browser matches: the URL travels as the second argument,
  // after the name of the handler function.
  const ProcessCommand handler{"rundll32", {"url.dll,FileProtocolHandler", url}};
  // The name is trimmed and compared without regard to case, but the message repeats it untouched.
  // So " chrome\t" starts Chrome and yields two blanks after "with". A missing name reads "default
  // browser", while an empty one leaves nothing before the full stop.
  const struct {
    std::optional<std::string_view> browser;
    ProcessCommand started;
    std::string message;
  } cases[] = {
      {"Chrome", {chrome_, {url}}, "Opened URL with Chrome."},
      {" chrome\t", {chrome_, {url}}, "Opened URL with  chrome\t."},
      {std::nullopt, handler, "Opened URL with default browser."},
      {"safari", handler, "Opened URL with safari."},
      {"default", handler, "Opened URL with default."},
      {"", handler, "Opened URL with ."},
      // Not installed: the default handler still names the browser asked for.
      {"firefox", handler, "Opened URL with firefox."},
  };
  for (const auto& c : cases) {
    launcher_->clear();
    EXPECT_EQ(open_url_windows(catalog(), *launcher_, c.browser, url),
              AdapterOutcome(native_success("open_url", c.message)));
    // Exactly one command per call: a browser that was found is not followed by the default
    // handler.
    EXPECT_EQ(launcher_->started(), std::vector<ProcessCommand>{c.started}) << c.message;
  }
}

TEST_F(ProcessActionsTest, BrowserStartFailureIsReportedWithoutFallback) {
  // The failure is tied to this program path, so an attempt with the default handler would still
  // have succeeded.
  launcher_->fail_start(chrome_, "Permission denied (os error 13)");
  EXPECT_EQ(open_url_windows(catalog(), *launcher_, "chrome", "https://a.test/"),
            AdapterOutcome(native_failure("open_url", AdapterErrorCode::native_error,
                                          "Permission denied (os error 13)")));
  // A failed start is recorded too. One entry therefore means that Chrome was tried and rundll32
  // was not.
  EXPECT_EQ(launcher_->started().size(), 1u);

  launcher_->fail_start("rundll32", "program not found");
  EXPECT_EQ(open_url_windows(catalog(), *launcher_, std::nullopt, "https://a.test/"),
            AdapterOutcome(native_failure("open_url", AdapterErrorCode::native_error, "program not found")));
}

TEST_F(ProcessActionsTest, LaunchesInstalledOrAllowListedApps) {
  // The message takes the display name if one is given, even an empty one, which yields "Launched
  // .". Without it, an installed app is called "selected app" and an allow-listed one goes by its
  // listed name, here Microsoft Edge.
  const struct {
    const char* app_id;
    std::optional<std::string_view> display_name;
    std::string program;
    std::string message;
  } cases[] = {
      {"installed:windows:spotify", std::nullopt, spotify_, "Launched selected app."},
      {"installed:windows:spotify", "Music", spotify_, "Launched Music."},
      {"chrome", std::nullopt, chrome_, "Launched selected app."},
      // Unknown to the installed lookup; the allow-list turns it into edge,
      // which is not installed, so its launch target is started by name.
      {"E.D.G.E", std::nullopt, "msedge.exe", "Launched Microsoft Edge."},
      {"E.D.G.E", "", "msedge.exe", "Launched ."},
  };
  for (const auto& c : cases) {
    launcher_->clear();
    EXPECT_EQ(launch_app_windows(catalog(), *launcher_, c.app_id, c.display_name),
              AdapterOutcome(native_success("launch_app", c.message)))
        << c.app_id;
    // Apps start without arguments, by full path when installed and by bare program name
    // otherwise.
    EXPECT_EQ(launcher_->started(), (std::vector<ProcessCommand>{{c.program, {}}})) << c.app_id;
  }
}

TEST_F(ProcessActionsTest, LaunchRefusalsAndStartFailures) {
  // This id is neither installed nor on the allow-list, so the call ends before the launcher is
  // used.
  EXPECT_EQ(launch_app_windows(catalog(), *launcher_, "notepad", std::nullopt),
            AdapterOutcome(native_failure("launch_app", AdapterErrorCode::unsupported_action,
                                          "App is not in the Kelvaro allowlist: notepad")));
  EXPECT_TRUE(launcher_->started().empty());

  // With Edge not installed, the bare name is what gets started, so the failure has to be set on
  // that name.
  launcher_->fail_start("msedge.exe", "program not found");
  EXPECT_EQ(launch_app_windows(catalog(), *launcher_, "edge", "Edge"),
            AdapterOutcome(native_failure("launch_app", AdapterErrorCode::native_error, "program not found")));
}

TEST_F(ProcessActionsTest, SystemActionsLockOnlyTheSession) {
  // No catalogue is passed in: the lock command is fixed and needs no lookup.
  EXPECT_EQ(system_action_windows(*launcher_, "lock"),
            AdapterOutcome(native_success("system_action", "Locked the Windows session.")));
  EXPECT_EQ(launcher_->started(), (std::vector<ProcessCommand>{{"rundll32", {"user32.dll,LockWorkStation"}}}));
  launcher_->clear();

  // Two kinds of refusal share one error code. Four names are recognised but not carried out;
  // others are echoed as unknown, with case taken into account, so "LOCK" does not lock.
  const struct {
    const char* action;
    const char* message;
  } refused[] = {
      {"sleep", "Not implemented for safety in this milestone."},
      {"restart", "Not implemented for safety in this milestone."},
      {"shutdown", "Not implemented for safety in this milestone."},
      {"monitor_off", "Not implemented for safety in this milestone."},
      {"LOCK", "Unsupported Windows system action: LOCK"},
      {"", "Unsupported Windows system action: "},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(system_action_windows(*launcher_, c.action),
              AdapterOutcome(native_failure("system_action", AdapterErrorCode::unsupported_action, c.message)));
  }
  // Checked once after the loop; the clear above it removed the lock command, so even one start by
  // a refused action would show.
  EXPECT_TRUE(launcher_->started().empty());

  // Locking can fail as well, and then the launcher's text becomes the message.
  launcher_->fail_start("rundll32", "program not found");
  EXPECT_EQ(system_action_windows(*launcher_, "lock"),
            AdapterOutcome(native_failure("system_action", AdapterErrorCode::native_error, "program not found")));
}

}  // namespace
}  // namespace kelvaro
