#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/caught_up.h"
#include "support/eventually.h"
#include "unit/shell/shell_fixture.h"

namespace kelvaro {
namespace {

using testing_support::ShellTest;

// The messages among `messages` that belong to `wanted`, in their order.
std::vector<std::string> only(const std::vector<std::string>& messages, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    const bool listed = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& prefix) {
      return message.rfind(prefix, 0) == 0;
    });
    if (listed) out.push_back(message);
  }
  return out;
}

const std::vector<std::string> kSetupLines = {"Desktop agent initialized.", "Adapter mode switched to",
                                              "Remote input", "Autostart", "Could not apply autostart",
                                              "Startup diagnostics"};

TEST_F(ShellTest, SetupAppliesLogsBuildsTheTrayAndStartsTheTasks) {
  // No start-up update check: it would reach for the release feed.
  DesktopSettings stored;
  stored.auto_update_enabled = false;
  testing_support::write_file(data_dir() / "desktop_settings.json", stored.serialize_pretty());
  state().logs.clear();
  ASSERT_TRUE(setup(host()));
  const auto lines = only(log_messages(), kSetupLines);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(log_messages());
  EXPECT_EQ(lines[0], "Desktop agent initialized.");
  EXPECT_EQ(lines[1], "Adapter mode switched to native.");
  EXPECT_EQ(lines[2], "Remote input enabled.");
  EXPECT_EQ(lines[3], "Autostart enabled.");
  EXPECT_EQ(lines[4].rfind("Startup diagnostics", 0), 0u) << lines[4];
  EXPECT_EQ(only(log_messages(), {"Tray icon", "No tray host"}),
            std::vector<std::string>{std::string(kTrayShownLine)});

  // Autostart written, the tray built, the window kept hidden (startHidden).
  const std::vector<std::string> expected{"autostart enable", "autostart is_enabled",
                                          "tray build kelvaro-tray", "window main hide"};
  EXPECT_EQ(host().calls(), expected);
  const auto look = host().tray_look();
  ASSERT_TRUE(look);
  EXPECT_EQ(look->tooltip, "Kelvaro Desktop");
  EXPECT_EQ(look->icon_png, std::string(default_window_icon_png()));
  // Discovery waits for the server; the pairing state is already in its record.
  EXPECT_TRUE(state().discovery.status().enabled);
  EXPECT_EQ(state().discovery.status().service.pairing, "enabled");
  // The server task binds 127.0.0.1 on its own.
  EXPECT_TRUE(testing::eventually([&] { return state().server.running->load(); }));
}

TEST_F(ShellTest, SetupShowsTheWindowWhenNotStartHidden) {
  DesktopSettings stored;
  stored.start_hidden = false;
  stored.autostart_enabled = false;
  stored.auto_update_enabled = false;
  testing_support::write_file(data_dir() / "desktop_settings.json", stored.serialize_pretty());
  ASSERT_TRUE(setup(host()));
  EXPECT_EQ(host().calls(), (std::vector<std::string>{"autostart disable", "autostart is_enabled",
                                                      "tray build kelvaro-tray", "window main show",
                                                      "window main set_focus"}));
  EXPECT_TRUE(host().recorded_window("main")->visible());
  EXPECT_FALSE(state().updates.status().enabled);
}

const std::vector<std::string> kTrayLines = {std::string(kTrayShownLine), std::string(kNoTrayLine),
                                             std::string(kTrayHostCameLine), std::string(kTrayHostWentLine)};

// Without a tray host the window is shown whatever startHidden says, once the
// start has waited for one in vain, and the start-up log says so (with a host
// it says that instead, see above).
TEST_F(ShellTest, SetupShowsTheWindowWhenNoTrayHostShowsTheIcon) {
  DesktopSettings stored;
  stored.start_hidden = true;
  stored.autostart_enabled = false;
  stored.auto_update_enabled = false;
  testing_support::write_file(data_dir() / "desktop_settings.json", stored.serialize_pretty());
  host().set_tray_shown(false);
  state().logs.clear();
  ASSERT_TRUE(setup(host()));
  EXPECT_FALSE(host().recorded_window("main")->visible());
  EXPECT_EQ(host().waiting_tasks(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000)});
  host().pass_time(std::chrono::milliseconds(5000));
  EXPECT_TRUE(host().recorded_window("main")->visible());
  EXPECT_EQ(host().calls().back(), "window main set_focus");
  EXPECT_EQ(only(log_messages(), kTrayLines), std::vector<std::string>{std::string(kNoTrayLine)});

  // A host appearing later, or going, is logged once each. The server task
  // started by setup logs on its own thread meanwhile: only the tray's lines count.
  state().logs.clear();
  host().set_tray_shown(true);
  host().set_tray_shown(false);
  EXPECT_EQ(only(log_messages(), kTrayLines),
            (std::vector<std::string>{std::string(kTrayHostCameLine), std::string(kTrayHostWentLine)}));
}

// At login the desktop's panel may register its tray host a few seconds
// after the agent has started: one that answers within 5 s of the start counts
// as there from the start, and a window started hidden stays hidden. The times
// are the desktop's, not the constant's. Steps: the host's answer at setup,
// then for each step the time passed and what happens then: the host answers
// (told to the watcher, or not, as an embedding tray is not) or a second start
// brings the window forward. `focused`: how often the window took the focus
// after setup, 5 s and more later.
TEST_F(ShellTest, SetupWaitsFiveSecondsForATrayHostBeforeDecidingTheCase) {
  using std::chrono::milliseconds;
  struct Step {
    milliseconds after;
    std::function<void(RecordingShellHost&)> act;
  };
  const auto host_answers = [](bool shown, bool told = true) {
    return [=](RecordingShellHost& app) { app.set_tray_shown(shown, told); };
  };
  const auto second_start = [](RecordingShellHost& app) { on_second_instance(app, {"kelvaro"}, "/"); };
  const auto closed = [](RecordingShellHost& app) {
    WindowEvent close{WindowEvent::Kind::close_requested};
    on_window_event(app, *app.recorded_window("main"), close);
  };
  const milliseconds login_wait{5000};
  const struct {
    const char* name;
    bool start_hidden;
    bool shown_at_setup;
    std::vector<Step> steps;
    bool visible;
    int focused;
    std::vector<std::string> lines;
  } cases[] = {
      {"host at once", true, true, {}, false, 0, {std::string(kTrayShownLine)}},
      {"host after 1 s", true, false, {{milliseconds(1000), host_answers(true)}}, false, 0,
       {std::string(kTrayShownLine)}},
      {"host after 4 s", true, false, {{milliseconds(4000), host_answers(true)}}, false, 0,
       {std::string(kTrayShownLine)}},
      {"host just before 5 s", true, false, {{milliseconds(4999), host_answers(true)}}, false, 0,
       {std::string(kTrayShownLine)}},
      {"host comes and goes within the wait",
       true,
       false,
       {{milliseconds(1000), host_answers(true)}, {milliseconds(10), host_answers(false)}},
       false,
       0,
       {std::string(kTrayShownLine), std::string(kTrayHostWentLine)}},
      {"embedding tray found when the time is up", true, false, {{milliseconds(3000), host_answers(true, false)}},
       false, 0, {std::string(kTrayShownLine)}},
      {"host after 5 s", true, false, {{login_wait, host_answers(true)}}, true, 1,
       {std::string(kNoTrayLine), std::string(kTrayHostCameLine)}},
      {"none", true, false, {}, true, 1, {std::string(kNoTrayLine)}},
      // A window on screen stays as the person has it: not focused again.
      {"none, not started hidden", false, false, {}, true, 0, {std::string(kNoTrayLine)}},
      {"none, brought forward by a second start", true, false, {{milliseconds(2000), second_start}}, true, 1,
       {std::string(kNoTrayLine)}},
      {"none, not started hidden, a second start", false, false, {{milliseconds(2000), second_start}}, true, 1,
       {std::string(kNoTrayLine)}},
      // Closed to the tray by the person: hidden by choice, not since the start.
      {"none, not started hidden, closed", false, false, {{milliseconds(2000), closed}}, false, 0,
       {std::string(kNoTrayLine)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store([&](DesktopSettingsPatch& p) {
      p.start_hidden = c.start_hidden;
      p.close_to_tray = true;
    });
    // A fresh shell each time over the same services.
    RecordingShellHost app(state().clone());
    app.set_tray_shown(c.shown_at_setup);
    state().logs.clear();

    show_window_at_start(app, app.state());
    // Decided at setup only with a host; without one the window waits hidden.
    EXPECT_EQ(app.recorded_window("main")->visible(), !c.start_hidden);
    app.clear_calls();
    milliseconds passed{0};
    for (const Step& step : c.steps) {
      app.pass_time(step.after);
      passed += step.after;
      step.act(app);
    }
    app.pass_time(login_wait - std::min(passed, login_wait));
    EXPECT_EQ(app.recorded_window("main")->visible(), c.visible);
    const auto calls = app.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "window main set_focus"), c.focused)
        << ::testing::PrintToString(calls);
    EXPECT_EQ(only(log_messages(), kTrayLines), c.lines);
    EXPECT_TRUE(app.waiting_tasks().empty());
  }
}

// Tests that start agents without a tray host shorten the wait; anything but
// a whole number of milliseconds within the limit leaves it as it is.
TEST(TrayHostWait, TakenFromTheEnvironmentOnlyWhenItIsAWholeNumberOfMillisecondsWithinTheLimit) {
  using std::chrono::milliseconds;
  const struct {
    std::optional<std::string> value;
    milliseconds wait;
  } cases[] = {
      {std::nullopt, milliseconds(5000)}, {"", milliseconds(5000)},       {"0", milliseconds(0)},
      {"250", milliseconds(250)},         {"60000", milliseconds(60000)}, {"60001", milliseconds(5000)},
      {"-1", milliseconds(5000)},         {"1.5", milliseconds(5000)},    {" 10", milliseconds(5000)},
      {"10s", milliseconds(5000)},        {"99999999999999999999", milliseconds(5000)},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    if (c.value) env.set(std::string(kTrayHostWaitVariable), *c.value);
    EXPECT_EQ(tray_host_wait(env), c.wait) << c.value.value_or("(unset)");
  }
}

TEST_F(ShellTest, TrayFailureStopsSetupAfterTheDiagnosticsLine) {
  host().fail("tray build", "no tray host");
  const Status result = setup(host());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no tray host");
  EXPECT_EQ(only(log_messages(), kSetupLines).back().rfind("Startup diagnostics", 0), 0u);
  EXPECT_EQ(host().calls().back(), "tray build kelvaro-tray");
  // Had setup spawned the server, it would have claimed it by now.
  ASSERT_TRUE(testing::control_context_caught_up(host().runtime()));
  EXPECT_FALSE(state().server.running->load());
  EXPECT_FALSE(state().server.starting->load());
}

TEST_F(ShellTest, AutostartOutcomesOfApplyingTheSettings) {
  const struct {
    const char* failing;
    const char* line;
    AutostartStatus status;
  } cases[] = {
      {nullptr, "Autostart enabled.", {true, std::nullopt}},
      // The entry was written but its state cannot be read back.
      {"autostart is_enabled", "Autostart disabled.", {false, "query failed"}},
      {"autostart enable", "Could not apply autostart setting: query failed", {false, std::nullopt}},
  };
  for (const auto& c : cases) {
    host().autostart().disable();
    if (c.failing) host().fail(c.failing, "query failed");
    apply_runtime_settings(host(), state(), DesktopSettings{});
    EXPECT_EQ(log_messages().back(), c.line);
    EXPECT_EQ(state().logs.recent().back().level, c.failing && std::string(c.failing) == "autostart enable"
                                                       ? LogLevel::warn
                                                       : LogLevel::info);
    EXPECT_EQ(autostart_status(host()), c.status);
    if (c.failing) host().fail(c.failing, std::nullopt);
  }
  std::string out = "{";
  write_autostart_status_compact(out, "autostart", AutostartStatus{false, "query \"failed\""});
  EXPECT_EQ(out, R"({"autostart":{"enabled":false,"errorMessage":"query \"failed\""})");
}

TEST_F(ShellTest, TrayMenuAndItems) {
  ASSERT_TRUE(build_tray(host()));
  const TrayMenu menu = host().tray_menu();
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].id, "show");
  EXPECT_EQ(menu[0].text, "Kelvaro Göster");
  EXPECT_EQ(menu[1].id, "settings");
  EXPECT_EQ(menu[1].text, "Ayarlar");
  EXPECT_TRUE(menu[2].separator);
  EXPECT_FALSE(menu[2].id);
  EXPECT_EQ(menu[3].id, "quit");
  EXPECT_EQ(menu[3].text, "Çıkış");

  const struct {
    const char* item;
    std::vector<std::string> calls;
  } cases[] = {
      {"show",
       {"window main show", "window main set_focus", "window main set_size 560x560", "window main center",
        "emit kelvaro://open-tab \"dashboard\"", "tray menu kelvaro-tray"}},
      {"settings",
       {"window main show", "window main set_focus", "window main set_size 720x640", "window main center",
        "emit kelvaro://open-tab \"settings\"", "tray menu kelvaro-tray"}},
      {"Show", {"tray menu kelvaro-tray"}},
      {"quit", {"exit 0", "tray menu kelvaro-tray"}},
  };
  RecordingWindow* window = host().recorded_window("main");
  window->set_minimized(true);
  for (const auto& c : cases) {
    host().clear_calls();
    ASSERT_TRUE(host().click_tray_item(c.item));
    EXPECT_EQ(host().calls(), c.calls) << c.item;
  }
  // The tray shows but never unminimises.
  EXPECT_TRUE(window->minimized());
  EXPECT_EQ(host().exit_status(), 0);

  // Failing window steps are ignored; without a window the event still goes out.
  host().clear_calls();
  host().fail("window main show", "gone");
  open_main_window_tab(host(), "dashboard", 560, 560);
  EXPECT_EQ(host().calls().size(), 5u);
  host().set_window("main", false);
  host().clear_calls();
  open_main_window_tab(host(), "settings", 720, 640);
  EXPECT_EQ(host().calls(), std::vector<std::string>{"emit kelvaro://open-tab \"settings\""});
  EXPECT_EQ(host().events().back(), (RecordingShellHost::Event{"kelvaro://open-tab", "\"settings\""}));
}

TEST_F(ShellTest, WindowEventsFollowTheTraySettings) {
  (void)state();
  const std::string hidden_on_close = "Window hidden to tray on close.";
  const struct {
    bool tray_shown;
    bool minimize_to_tray;
    bool close_to_tray;
    WindowEvent::Kind kind;
    bool minimized;
    bool refused;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  } cases[] = {
      {true,
       true,
       true,
       WindowEvent::Kind::resized,
       true,
       false,
       {"window main is_minimized", "window main hide"},
       {"Window hidden to tray on minimize."}},
      {true,
       true,
       true,
       WindowEvent::Kind::resized,
       false,
       false,
       {"window main is_minimized"},
       {}},
      {true, false, true, WindowEvent::Kind::resized, true, false, {}, {}},
      {true,
       true,
       true,
       WindowEvent::Kind::close_requested,
       false,
       true,
       {"window main hide"},
       {hidden_on_close}},
      {true, true, false, WindowEvent::Kind::close_requested, false, false, {}, {}},
      {true, true, true, WindowEvent::Kind::other, true, false, {}, {}},
      // No tray host: a minimise stays a minimise; a close still follows the
      // setting and says how to get the window back.
      {false, true, true, WindowEvent::Kind::resized, true, false, {}, {}},
      {false,
       true,
       true,
       WindowEvent::Kind::close_requested,
       false,
       true,
       {"window main hide"},
       {hidden_on_close, std::string(kNoTrayWayBackLine)}},
      {false, true, false, WindowEvent::Kind::close_requested, false, false, {}, {}},
  };
  RecordingWindow& window = *host().recorded_window("main");
  for (const auto& c : cases) {
    host().set_tray_shown(c.tray_shown);
    store([&](DesktopSettingsPatch& p) {
      p.minimize_to_tray = c.minimize_to_tray;
      p.close_to_tray = c.close_to_tray;
    });
    window.set_minimized(c.minimized);
    state().logs.clear();
    host().clear_calls();
    WindowEvent event{c.kind};
    on_window_event(host(), window, event);
    EXPECT_EQ(event.close_refused, c.refused);
    EXPECT_EQ(host().calls(), c.calls);
    EXPECT_EQ(log_messages(), c.lines);
  }
  // A minimised state that cannot be read changes nothing.
  host().set_tray_shown(true);
  host().fail("window main is_minimized", "unknown");
  host().clear_calls();
  WindowEvent resized{WindowEvent::Kind::resized};
  on_window_event(host(), window, resized);
  EXPECT_EQ(host().calls(), std::vector<std::string>{"window main is_minimized"});
}

TEST_F(ShellTest, SecondLaunchActivatesTheWindow) {
  (void)state();
  state().logs.clear();
  host().recorded_window("main")->set_minimized(true);
  on_second_instance(host(), {"kelvaro", "--settings"}, "/tmp");
  EXPECT_EQ(host().calls(), (std::vector<std::string>{"window main show", "window main unminimize",
                                                      "window main set_focus"}));
  EXPECT_EQ(log_messages(),
            std::vector<std::string>{"Secondary launch detected; existing Kelvaro window activated."});
  EXPECT_TRUE(host().events().empty());
  EXPECT_FALSE(host().recorded_window("main")->minimized());
}

}  // namespace
}  // namespace kelvaro
