/*
 * Drives an AdapterManager against recording fake adapters, then compares the returned outcomes,
 * the status snapshot, the calls that reached the adapter and the log lines. The fixture gives its
 * tests a manager that starts in mock mode, a clock they can set and a factory whose adapters stay
 * reachable after a mode switch. One table of action cases feeds three tests, for normal running,
 * remote input off and poisoned state, so a new row is checked under all three. The concurrency
 * test uses its own blocking adapter and depends on a strict order: enter the action, switch the
 * mode, then release.
 */
#include "native/adapter_manager.h"

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "unit/native/fake_adapter.h"

namespace kelvaro {
namespace {

using testing::FakeAdapterFactory;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Members are built in declaration order: logs_ takes clock_, and manager_ takes the other three,
// so manager_ has to stay last. Copies of factory_ share one list of adapters, which lets a test
// reach the manager's current adapter through factory_.last().
class AdapterManagerTest : public ::testing::Test {
 protected:
  // Keeps only the message text, so expectations depend neither on the clock nor on other fields
  // of a log entry.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    for (const auto& entry : logs_.recent()) messages.push_back(entry.message);
    return messages;
  }

  FakeAdapterFactory factory_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  LogStore logs_{clock_};
  AdapterManager manager_{logs_, factory_, clock_};
};

TEST_F(AdapterManagerTest, FreshStatusAndModeSwitch) {
  EXPECT_EQ(serialize_adapter_status(manager_.status()),
            R"({"requestedAdapterMode":"mock","activeAdapter":"mock","nativeAvailable":true,)"
            R"("permissionStatus":"unknown","remoteInputEnabled":true,"nativeControlEnabled":false,)"
            R"("lastAdapterError":null,"lastNativeAction":null,"lastNativeError":null,)"
            R"("keyboardTextLastResult":null,"browserActionLastResult":null,"launcherLastResult":null,)"
            R"("pointerMoveReceived":0,"pointerMoveDropped":0,"lastPointerMoveAt":null})");

  // The status returned by the switch must equal one read afterwards, so callers need no second
  // query. The granted permission comes from the fake the factory builds for native mode.
  const AdapterStatus native = manager_.set_mode(AdapterMode::native);
  EXPECT_EQ(native.requested_adapter_mode, AdapterMode::native);
  EXPECT_EQ(native.active_adapter, "native");
  EXPECT_EQ(native.permission_status, PermissionStatus::granted);
  EXPECT_TRUE(native.native_control_enabled);
  EXPECT_EQ(manager_.status(), native);
  EXPECT_EQ(log_messages(), std::vector<std::string>{"Adapter mode switched to native."});
}

TEST_F(AdapterManagerTest, ConstructionFromSettingsAppliesModeThenFlag) {
  DesktopSettings settings;
  settings.adapter_mode = AdapterMode::native;
  settings.remote_input_enabled = false;
  // Shares logs_ with the fixture's manager_. The exact two-line list below therefore also shows
  // that building manager_ in mock mode wrote nothing.
  const AdapterManager manager(logs_, settings, factory_, clock_);
  const AdapterStatus status = manager.status();
  EXPECT_EQ(status.active_adapter, "native");
  EXPECT_FALSE(status.remote_input_enabled);
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"Adapter mode switched to native.", "Remote input disabled."}));
}

TEST_F(AdapterManagerTest, ShapesPointerMovesBeforeTheAdapter) {
  // Each row pairs raw input with the call the adapter should receive. A non-finite sensitivity
  // becomes 1, a finite one is held to 0.1 through 5, and each scaled delta is held to -250
  // through 250. For example, 10 at sensitivity 7 gives 10 * 5 = 50, and -80 at 4 gives -320, cut
  // to -250. In the 1e308 row the product overflows to infinity but must end at 250, while an
  // infinite input delta becomes 0, so finiteness has to be judged before scaling.
  const struct {
    double dx, dy, sensitivity;
    const char* received;
  } cases[] = {
      {1, 1, kNaN, "mouse_move 1 1 1"},
      {1, 1, kInf, "mouse_move 1 1 1"},
      {1, 1, -kInf, "mouse_move 1 1 1"},
      {10, 0, 0, "mouse_move 1 0 0.1"},
      {10, 0, -3, "mouse_move 1 0 0.1"},
      {10, 0, 7, "mouse_move 50 0 5"},
      {10, -2, 2.5, "mouse_move 25 -5 2.5"},
      {100, 0, 5, "mouse_move 250 0 5"},
      {-80, 0, 4, "mouse_move -250 0 4"},
      {1e308, -1e308, 5, "mouse_move 250 -250 5"},
      {kInf, kNaN, 1, "mouse_move 0 0 1"},
      {-kInf, 0.001, 1, "mouse_move 0 0.001 1"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(outcome_ok(manager_.mouse_move(c.dx, c.dy, c.sensitivity)));
    // The adapter sees the limited sensitivity as well as the scaled deltas, so the third number
    // in the recorded call is not always the one passed in.
    EXPECT_EQ(factory_.last().calls().back(), c.received);
  }
}

TEST_F(AdapterManagerTest, CountsReceivedAndDroppedMoves) {
  clock_->set_millis(1'700'000'000'123);
  manager_.mouse_move(0, kNaN, 1);     // both zero: dropped, still passed on
  manager_.mouse_move(0.001, 0, 1);    // tiny but not zero
  manager_.mouse_move(0, -3, 1);       // only dx zero: a move, not dropped
  // This time lies 456.999999 ms past the second. The status must report 456, so the conversion to
  // milliseconds cuts off the rest and does not round up to 457.
  clock_->set(SystemTime{std::chrono::nanoseconds(1'700'000'000'456'999'999)});
  // Zero deltas make this move a dropped one whatever the sensitivity, and the NaN reaches the
  // adapter as 1.
  manager_.mouse_move(0, 0, kNaN);
  const AdapterStatus status = manager_.status();
  // All four moves count as received, and the first and last also count as dropped. The timestamp
  // matches the fourth call, so a dropped move updates it too.
  EXPECT_EQ(status.pointer_move_received, 4u);
  EXPECT_EQ(status.pointer_move_dropped, 2u);
  EXPECT_EQ(status.last_pointer_move_at, 1'700'000'000'456u);
  EXPECT_EQ(factory_.last().calls(),
            (std::vector<std::string>{"mouse_move 0 0 1", "mouse_move 0.001 0 1", "mouse_move 0 -3 1",
                                      "mouse_move 0 0 1"}));
}

// Every action method, with the call the adapter should see.
struct ActionCase {
  // Name expected in the outcome and in last_native_action. It also forms the fake's "did ..."
  // message.
  const char* action;
  // Takes the manager by const reference, so an action method has to be const to be listed here.
  std::function<AdapterOutcome(const AdapterManager&)> run;
  // Full text the fake records: the operation name, then its arguments, with "-" for an absent
  // optional one.
  const char* call;
};

// The mouse_move row uses values that shaping leaves alone, so its call text equals its input. The
// remote-input test counts on exactly one mouse_move row, and a second would change its expected
// total of 2.
std::vector<ActionCase> action_cases() {
  return {
      {"mouse_move", [](const AdapterManager& m) { return m.mouse_move(2, 3, 1); }, "mouse_move 2 3 1"},
      {"mouse_click", [](const AdapterManager& m) { return m.mouse_click("left", "click"); },
       "mouse_click left click"},
      {"scroll", [](const AdapterManager& m) { return m.scroll(-1, 2.5); }, "scroll -1 2.5"},
      {"keyboard_text", [](const AdapterManager& m) { return m.keyboard_text("hi"); }, "keyboard_text hi"},
      {"keyboard_shortcut", [](const AdapterManager& m) { return m.keyboard_shortcut({"ctrl", "c"}, "mac"); },
       "keyboard_shortcut ctrl+c mac"},
      {"media_command", [](const AdapterManager& m) { return m.media_command("next"); }, "media_command next"},
      {"browser_action", [](const AdapterManager& m) { return m.browser_action("back"); }, "browser_action back"},
      {"open_url", [](const AdapterManager& m) { return m.open_url(std::nullopt, "https://a/"); },
       "open_url - https://a/"},
      {"launch_app", [](const AdapterManager& m) { return m.launch_app("edge", "Edge"); }, "launch_app edge Edge"},
      {"system_action", [](const AdapterManager& m) { return m.system_action("lock", true); },
       "system_action lock confirm"},
  };
}

TEST_F(AdapterManagerTest, PassesArgumentsThroughAndReturnsTheOutcome) {
  for (const auto& c : action_cases()) {
    // The true at the end is the fake's native injection flag. A mock result that carries it shows
    // that the manager hands the outcome back unchanged and does not work the flag out from the
    // mode.
    EXPECT_EQ(c.run(manager_), AdapterOutcome(AdapterActionResult("mock", c.action, std::string("did ") + c.action,
                                                                   true)));
    EXPECT_EQ(factory_.last().calls().back(), c.call);
    EXPECT_EQ(manager_.status().last_native_action, c.action);
  }
  // Actions write no log lines of their own.
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(AdapterManagerTest, RemoteInputOffRefusesEveryActionButStillCountsMoves) {
  // Switching to native first means the refusals below must carry the name of the active adapter,
  // since "mock" would no longer match.
  manager_.set_mode(AdapterMode::native);
  const AdapterOutcome switched = manager_.remote_input_set_enabled(false);
  EXPECT_EQ(switched, AdapterOutcome(AdapterActionResult("native", "remote_input_set_enabled",
                                                         "Remote input disabled.", false)));
  // Turning the switch is not itself recorded as an action, so the field is still empty before the
  // loop.
  EXPECT_EQ(manager_.status().last_native_action, std::nullopt);

  for (const auto& c : action_cases()) {
    EXPECT_EQ(c.run(manager_), AdapterOutcome(AdapterActionError("native", c.action,
                                                                 AdapterErrorCode::remote_input_disabled,
                                                                 "Remote input is disabled on this desktop.")));
  }
  // The latest adapter is the native one made by set_mode. Its empty call list proves the refusal
  // happens before the adapter is reached.
  EXPECT_TRUE(factory_.last().calls().empty());

  // Second refused move, after the one in the table, which gives the count of 2 below. Being the
  // latest action, it also sets last_native_action although it was refused.
  manager_.mouse_move(1, 1, 1);
  const AdapterStatus status = manager_.status();
  EXPECT_EQ(status.pointer_move_received, 2u);
  EXPECT_TRUE(status.last_pointer_move_at.has_value());
  EXPECT_EQ(status.last_native_action, "mouse_move");
  // Status fields hold an error as its code name, a colon and its message. The keyboard and
  // launcher fields still show the text from the loop, since the later move does not touch them.
  const std::string text = "remote_input_disabled: Remote input is disabled on this desktop.";
  EXPECT_EQ(status.last_adapter_error, text);
  EXPECT_EQ(status.last_native_error, text);
  EXPECT_EQ(status.keyboard_text_last_result, text);
  EXPECT_EQ(status.launcher_last_result, text);

  // Switching back on takes effect at once on the same adapter, with no mode change needed.
  EXPECT_TRUE(outcome_ok(manager_.remote_input_set_enabled(true)));
  EXPECT_TRUE(outcome_ok(manager_.mouse_click("left", "click")));
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"Adapter mode switched to native.", "Remote input disabled.",
                                                      "Remote input enabled."}));
}

TEST_F(AdapterManagerTest, RecordsTheLatestOutcomePerResultField) {
  // The error names its action "keyboard" while the method is keyboard_text. Its text must still
  // land in keyboard_text_last_result, so the field follows the method called and not the name
  // inside the error.
  factory_.last().fail("keyboard_text",
                       AdapterActionError("mock", "keyboard", AdapterErrorCode::native_error, "SendInput failed."));
  factory_.last().fail("launch_app", AdapterActionError("mock", "launch_app", AdapterErrorCode::unsupported_action,
                                                        "App is not in the Kelvaro allowlist: x"));
  manager_.keyboard_text("a");
  AdapterStatus status = manager_.status();
  EXPECT_EQ(status.last_adapter_error, "native_error: SendInput failed.");
  EXPECT_EQ(status.last_native_error, "native_error: SendInput failed.");

  manager_.mouse_click("left", "click");
  manager_.browser_action("refresh");
  manager_.open_url("chrome", "https://a/");
  // Fails after several successes, so launcher_last_result must show this outcome and not an
  // earlier one.
  manager_.launch_app("x", std::nullopt);
  // A success straight after the launch failure. It has to clear both general error fields while
  // the per-feature results stay as they were.
  manager_.scroll(0, 1);
  status = manager_.status();
  EXPECT_EQ(status.last_native_action, "scroll");
  EXPECT_EQ(status.last_adapter_error, std::nullopt);
  EXPECT_EQ(status.last_native_error, std::nullopt);
  EXPECT_EQ(status.keyboard_text_last_result, "native_error: SendInput failed.");
  // Still the browser_action text although open_url ran later, so opening a URL must not write to
  // this field.
  EXPECT_EQ(status.browser_action_last_result, "ok: did browser_action");
  EXPECT_EQ(status.launcher_last_result, "unsupported_action: App is not in the Kelvaro allowlist: x");
}

TEST_F(AdapterManagerTest, SwitchingToTheSameModeMakesANewAdapterAndKeepsCounters) {
  factory_.last().fail("scroll", AdapterActionError("mock", "scroll", AdapterErrorCode::native_error, "x"));
  // A zero move raises the received and the dropped counter to 1 each, giving both something to
  // keep across the switch.
  manager_.mouse_move(0, 0, 1);
  manager_.scroll(0, 1);
  ASSERT_TRUE(manager_.status().last_adapter_error.has_value());

  // Comparing addresses is sound because the factory keeps the old adapter alive, so the new one
  // cannot be given the same address.
  const auto* before = &factory_.last();
  const AdapterStatus status = manager_.set_mode(AdapterMode::mock);
  EXPECT_NE(&factory_.last(), before);
  // The switch clears last_adapter_error but keeps last_native_error, so the two fields have
  // different lifetimes even though a failed action sets both.
  EXPECT_EQ(status.last_adapter_error, std::nullopt);
  EXPECT_EQ(status.last_native_error, "native_error: x");
  EXPECT_EQ(status.pointer_move_received, 1u);
  EXPECT_EQ(status.pointer_move_dropped, 1u);
  EXPECT_EQ(log_messages(), std::vector<std::string>{"Adapter mode switched to mock."});

  // New actions go to the new instance.
  manager_.keyboard_text("b");
  EXPECT_EQ(factory_.last().calls(), std::vector<std::string>{"keyboard_text b"});
}

// A mock-named adapter whose click waits until the test lets it finish.
class BlockingAdapter final : public InputAdapter {
 public:
  // Mutable because mouse_click is const. A promise can be set only once, so a second click on the
  // same adapter would throw.
  mutable std::promise<void> entered;
  // Must be given a valid future before the first click, since waiting on an empty one is
  // undefined behaviour.
  std::shared_future<void> release;

  PermissionStatus permission_status() const override { return PermissionStatus::unknown; }
  AdapterOutcome mouse_move(double, double, double) const override { return done("mouse_move"); }
  // Signals that the action has begun, then blocks. Between the two the test knows that a manager
  // call is in progress.
  AdapterOutcome mouse_click(std::string_view, std::string_view) const override {
    entered.set_value();
    release.wait();
    return done("mouse_click");
  }
  AdapterOutcome scroll(double, double) const override { return done("scroll"); }
  AdapterOutcome keyboard_text(std::string_view) const override { return done("keyboard_text"); }
  AdapterOutcome keyboard_shortcut(const std::vector<std::string>&, std::optional<std::string_view>) const override {
    return done("keyboard_shortcut");
  }
  AdapterOutcome media_command(std::string_view) const override { return done("media_command"); }
  AdapterOutcome browser_action(std::string_view) const override { return done("browser_action"); }
  AdapterOutcome open_url(std::optional<std::string_view>, std::string_view) const override {
    return done("open_url");
  }
  AdapterOutcome launch_app(std::string_view, std::optional<std::string_view>) const override {
    return done("launch_app");
  }
  AdapterOutcome system_action(std::string_view, bool) const override { return done("system_action"); }

 private:
  // The "old adapter" message and the false flag tell these results apart from a FakeAdapter's,
  // which says "did ..." with true.
  static AdapterOutcome done(const char* action) { return AdapterActionResult("mock", action, "old adapter", false); }
};

TEST(AdapterManagerConcurrency, ActionRunsUnlockedAndFinishesOnTheAdapterItCopied) {
  auto blocking = std::make_shared<BlockingAdapter>();
  std::promise<void> release;
  blocking->release = release.get_future().share();
  FakeAdapterFactory fakes;
  bool first = true;
  const AdapterManager manager(LogStore(), [&](AdapterMode mode) {
    // The exchange yields true only on the first call, made while the manager is constructed, so
    // that one gets the blocking adapter. Later calls go to the recording fakes.
    if (!std::exchange(first, false)) return fakes(mode);
    return AdapterSelection{"mock", blocking, true, std::nullopt};
  });

  // The async policy is required. A deferred task would not start until click.get(), and the wait
  // on the next line would never end.
  auto click = std::async(std::launch::async, [&] { return manager.mouse_click("left", "click"); });
  blocking->entered.get_future().wait();
  // The manager stays usable while the action runs.
  EXPECT_EQ(manager.set_mode(AdapterMode::native).active_adapter, "native");
  // Would hang if the manager held its lock during an action, because the click is released only
  // afterwards. These checks are EXPECT and not ASSERT for a similar reason: returning early would
  // leave the destructor of click waiting for a release that never comes.
  EXPECT_TRUE(outcome_ok(manager.keyboard_text("x")));
  release.set_value();

  EXPECT_EQ(click.get(), AdapterOutcome(AdapterActionResult("mock", "mouse_click", "old adapter", false)));
  // The click started first but finished last, and it is the one reported, so the action is
  // recorded on completion and not at the start.
  EXPECT_EQ(manager.status().last_native_action, "mouse_click");
  EXPECT_EQ(fakes.last().calls(), std::vector<std::string>{"keyboard_text x"});
}

TEST_F(AdapterManagerTest, PoisonedStateFallsBackWithoutStopping) {
  // From here on, reads must give a fixed fallback and actions must return errors, with no
  // exception or crash.
  manager_.poison_for_test();
  AdapterStatus fallback;
  fallback.active_adapter = "mock";
  fallback.last_adapter_error = "adapter manager lock poisoned";
  fallback.last_native_error = "adapter manager lock poisoned";
  EXPECT_EQ(manager_.status(), fallback);

  for (const auto& c : action_cases()) {
    // The adapter name is "unknown" here, while the fallback status says "mock".
    EXPECT_EQ(c.run(manager_), AdapterOutcome(AdapterActionError("unknown", c.action, AdapterErrorCode::native_error,
                                                                 "adapter manager lock poisoned")));
  }
  EXPECT_TRUE(factory_.last().calls().empty());

  // Both setters return the fallback and not the requested state, yet the log check at the end
  // expects a line from each of them.
  EXPECT_EQ(manager_.set_mode(AdapterMode::native), fallback);
  EXPECT_EQ(manager_.set_remote_input_enabled(false), fallback);
  // Unlike the actions, this call still reports success, under the fallback name "mock".
  EXPECT_EQ(manager_.remote_input_set_enabled(true),
            AdapterOutcome(AdapterActionResult("mock", "remote_input_set_enabled", "Remote input enabled.", false)));
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"Adapter mode switched to native.", "Remote input disabled.",
                                                      "Remote input enabled."}));
}

}  // namespace
}  // namespace kelvaro
