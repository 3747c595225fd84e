/*
 * Checks that the native adapter hands each operation to the right collaborator. Input operations
 * must appear as events in the recording injector, while URLs, app launches and locking must
 * appear as commands in the recording launcher. The last test gets its adapters from the factory
 * and drives them through an AdapterManager, which answers with the mock until set_mode switches
 * it.
 */
#include "native/native_adapter.h"

#include <gtest/gtest.h>

#include "native/adapter_factory.h"
#include "platform/input/recording_injector.h"
#include "unit/native/catalog_fixture.h"

namespace kelvaro {
namespace {

// The native adapter over a recording injector and a recording launcher.
class NativeAdapterTest : public testing::CatalogFixture {
 protected:
  // Shared with the adapter, so the test can read the events and provoke failures. It has to stand
  // before adapter_, whose initialiser uses it.
  std::shared_ptr<RecordingInjector> injector_ = std::make_shared<RecordingInjector>();
  NativeAdapter adapter_{injector_, launcher_, env_};
};

TEST_F(NativeAdapterTest, InputOperationsGoThroughTheInjector) {
  EXPECT_EQ(adapter_.permission_status(), PermissionStatus::granted);

  // The sensitivity is already in the deltas; the adapter does not use it.
  EXPECT_EQ(adapter_.mouse_move(2.5, -2.5, 5),
            AdapterOutcome(AdapterActionResult("native", "mouse_move", "Moved mouse by dx=2.5, dy=-2.5.", true)));
  // Halves round away from zero, so 2.5 and -2.5 become 3 and -3, while the message above keeps
  // the fractions.
  EXPECT_EQ(injector_->events(), std::vector<InputEvent>{InputEvent::mouse(3, -3, 0, MOUSEEVENTF_MOVE)});

  injector_->clear();
  EXPECT_TRUE(outcome_ok(adapter_.keyboard_shortcut({"ctrl", "c"}, "mac")));
  EXPECT_TRUE(outcome_ok(adapter_.browser_action("fullscreen")));
  // Ctrl+C gives four events, two presses and two releases, and the single fullscreen key gives
  // two more.
  EXPECT_EQ(injector_->events().size(), 6u);

  injector_->fail_all(true);
  // A refused send is reported under "keyboard", not under the name of the operation that was
  // called.
  EXPECT_EQ(adapter_.keyboard_text("a"), AdapterOutcome(AdapterActionError("native", "keyboard",
                                                                           AdapterErrorCode::native_error,
                                                                           "SendInput failed.")));
  EXPECT_TRUE(launcher_->calls().empty());
}

TEST_F(NativeAdapterTest, OpensTheSerialisedUrl) {
  EXPECT_EQ(adapter_.open_url(std::nullopt, "HTTPS://Example.COM"),
            AdapterOutcome(AdapterActionResult("native", "open_url", "Opened URL with default browser.", false)));
  // The command receives the normalised address: scheme and host in lower case and a slash added
  // as the path.
  EXPECT_EQ(launcher_->started(),
            (std::vector<ProcessCommand>{{"rundll32", {"url.dll,FileProtocolHandler", "https://example.com/"}}}));

  launcher_->clear();
  EXPECT_EQ(adapter_.open_url("edge", "ftp://example.com/"),
            AdapterOutcome(AdapterActionError("native", "open_url", AdapterErrorCode::invalid_payload,
                                              "Only http and https URLs are allowed.")));
  EXPECT_TRUE(launcher_->calls().empty());
}

TEST_F(NativeAdapterTest, LaunchesAndLocksThroughTheLauncher) {
  // Puts the program where the installed-app lookup finds it; the same path must come back as the
  // started command.
  const auto spotify = local_app_data_.touch("Microsoft/WindowsApps/Spotify.exe").string();
  EXPECT_EQ(adapter_.launch_app("installed:windows:spotify", std::nullopt),
            AdapterOutcome(AdapterActionResult("native", "launch_app", "Launched selected app.", false)));
  EXPECT_EQ(adapter_.system_action("lock", false),
            AdapterOutcome(AdapterActionResult("native", "system_action", "Locked the Windows session.", false)));
  // The launcher was not cleared between the two calls, so both commands are listed in call order.
  EXPECT_EQ(launcher_->started(),
            (std::vector<ProcessCommand>{{spotify, {}}, {"rundll32", {"user32.dll,LockWorkStation"}}}));
  EXPECT_TRUE(injector_->events().empty());
}

TEST_F(NativeAdapterTest, FactoryMakesANewInstancePerCall) {
  std::vector<std::string> lines;
  // Adapters of either mode write to these same recorders, which is how their effects can be told
  // apart below.
  const AdapterFactory factory =
      adapter_factory({injector_, launcher_, env_, [&lines](std::string_view line) { lines.emplace_back(line); }});
  for (const AdapterMode mode : {AdapterMode::mock, AdapterMode::native}) {
    const AdapterSelection first = factory(mode);
    const AdapterSelection second = factory(mode);
    // Two calls with one mode must not share an adapter, although name and availability agree.
    EXPECT_NE(first.adapter, second.adapter);
    EXPECT_EQ(first.name, second.name);
    EXPECT_EQ(first.name, adapter_mode_name(mode));
    EXPECT_TRUE(first.native_available);
    EXPECT_EQ(first.error, std::nullopt);
  }

  // A manager over the factory: the mock prints, the native adapter injects.
  const AdapterManager manager(LogStore(), factory);
  EXPECT_TRUE(outcome_ok(manager.mouse_move(12, 0, 1)));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[kelvaro][adapter:windows] mouse_move: Mock pointer move dx=12, dy=0, sensitivity=1\n"});
  manager.set_mode(AdapterMode::native);
  EXPECT_TRUE(outcome_ok(manager.mouse_move(12, 0, 1)));
  // A single event also shows that the earlier move, answered by the mock, never reached the
  // injector.
  EXPECT_EQ(injector_->events(), std::vector<InputEvent>{InputEvent::mouse(12, 0, 0, MOUSEEVENTF_MOVE)});
}

}  // namespace
}  // namespace kelvaro
