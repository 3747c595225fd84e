/*
 * Sends page commands by name to the shell and compares their answers, mostly byte for byte, along
 * with the effects they leave behind. The fixture's ok and error give back the reply or error text
 * of a command, while call also tells on which thread and when the reply came. Effects are read
 * from the services behind state(), from the settings file in the data folder and from the list of
 * calls recorded by host(). That list grows until it is cleared, so where a step's own calls are
 * compared, clear_calls comes shortly before it. Within a test many steps build on what earlier
 * ones stored, so they cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "shell/commands.h"
#include "unit/build_version.h"
#include "unit/shell/shell_fixture.h"

namespace kelvaro {
namespace {

using testing_support::ShellTest;

// Splices the settings text in unchanged, so its key order and spacing must already be those of
// the reply. The autostart part has a fixed null errorMessage, so this fits only replies where the
// host's autostart state could be read.
std::string settings_reply(const std::string& settings, bool autostart) {
  return R"({"settings":)" + settings + R"(,"autostart":{"enabled":)" + (autostart ? "true" : "false") +
         R"(,"errorMessage":null}})";
}

// The settings object as replies carry it, on one line and in reply order. It serves both a fresh
// shell and the state after a reset, so a changed default or a new field must be entered here at
// its exact place.
constexpr const char* kDefaultSettings =
    R"({"schemaVersion":3,"userExperienceMode":"simple","adapterMode":"native",)"
    R"("remoteInputEnabled":true,"discoveryEnabled":true,"autoUpdateEnabled":true,)"
    R"("autostartEnabled":true,"startHidden":true,"firstLaunchCompleted":true,"minimizeToTray":true,)"
    R"("closeToTray":true,"serverPort":8711,"serviceNameOverride":null,"lastSelectedTab":"dashboard",)"
    R"("nativeModeWarningAccepted":true,"window":{"rememberWindowState":true}})";

TEST_F(ShellTest, TheTwentyEightCommandsAndWhereTheyRun) {
  // The update commands then answer without reaching the network.
  store([](DesktopSettingsPatch& p) { p.auto_update_enabled = false; });
  // Filled in table order and compared as a list below, so moving one of the four asynchronous
  // entries within page_commands() fails the test just as adding one does.
  std::vector<std::string> async;
  for (const PageCommand& command : page_commands()) {
    if (command.thread != CommandThread::main) async.emplace_back(command.name);
  }
  EXPECT_EQ(page_commands().size(), 28u);
  EXPECT_EQ(async, (std::vector<std::string>{"check_for_updates", "install_available_update",
                                             "start_server", "start_mock_server"}));
  // The commands run in table order against one shell, so what one of them changes, such as
  // cleared logs or reset settings, is still in force for the next.
  for (const PageCommand& command : page_commands()) {
    // Raw bytes reach only commands that read no argument, which reply all the same.
    const bool reads_args = command.name == "revoke_trusted_device" ||
                            command.name == "remove_trusted_device" ||
                            command.name == "set_discovery_enabled" || command.name == "set_adapter_mode" ||
                            command.name == "set_remote_input_enabled" ||
                            command.name == "update_desktop_settings" ||
                            command.name == "set_last_selected_tab" || command.name == "test_adapter_action";
    // A new command that reads an argument has to join the list above. Otherwise it is called with
    // a bytes payload and answers with the "expected a value for key" error that
    // ArgumentErrorsChangeNothing pins down.
    if (reads_args) continue;
    // std::nullopt stands for a raw bytes payload, as opposed to JSON text such as "{}".
    const Answer answer = call(std::string(command.name), std::nullopt);
    EXPECT_TRUE(answer.reply.ok) << command.name << ": " << answer.reply.error;
    EXPECT_EQ(answer.same_thread, command.thread == CommandThread::main) << command.name;
    // Main-thread commands must have replied by the time the call returns. For the others the
    // moment of the reply is left open, because it depends on the other thread.
    if (command.thread == CommandThread::main) {
      EXPECT_TRUE(answer.replied_before_return) << command.name;
    }
  }
}

TEST_F(ShellTest, ReplyBytesOfTheReadingCommands) {
  // The autostart flag in the desktop_settings reply comes from the host, not from the stored
  // autostartEnabled. Without this line the expected true would be false, as the diagnostics test
  // sees it.
  host().autostart().enable();
  // Taken before any command runs, so the commands have to hand out this existing session rather
  // than open another one.
  const PairingSessionView session = state().pairing.current_session();
  const std::string pairing = serialize_pairing_session_view(session);
  EXPECT_EQ(pairing.substr(0, 10), R"({"token":")");
  // The order of the rows matters: clear_logs stands before server_logs, whose expected empty list
  // also requires that clearing writes no log line of its own.
  const struct {
    const char* command;
    std::string expected;
  } cases[] = {
      {"pairing_code", pairing},
      {"trusted_devices", "[]"},
      {"clear_logs", "null"},
      {"server_logs", "[]"},
      {"open_accessibility_settings", "null"},
      {"open_local_network_settings", "null"},
      {"desktop_settings", settings_reply(kDefaultSettings, true)},
      {"update_status",
       build_version::with_version(
           R"({"supported":true,"configured":true,"enabled":true,)"
           R"("endpoint":"https://updates.example.test/Kelvaro/downloads/latest.json",)"
           R"("currentVersion":"{version}","lastCheckedAt":null,"updateAvailable":false,)"
           R"("availableVersion":null,"status":"idle","errorMessage":null})")},
      {"adapter_status",
       R"({"requestedAdapterMode":"native","activeAdapter":"native","nativeAvailable":true,)"
       R"("permissionStatus":"unknown","remoteInputEnabled":true,"nativeControlEnabled":true,)"
       R"("lastAdapterError":null,"lastNativeAction":null,"lastNativeError":null,)"
       R"("keyboardTextLastResult":null,"browserActionLastResult":null,"launcherLastResult":null,)"
       R"("pointerMoveReceived":0,"pointerMoveDropped":0,"lastPointerMoveAt":null})"},
  };
  for (const auto& c : cases) {
    // Unknown keys, even with nested values, are ignored by commands that take no argument.
    EXPECT_EQ(ok(c.command, R"({"extra":[1,{"x":null}]})"), c.expected) << c.command;
  }
  // The same session again until it expires; the status reads it too.
  EXPECT_EQ(ok("pairing_code"), pairing);
  const std::string status = ok("server_status");
  // The expected text is built anew from the same two services, so the command may add nothing of
  // its own to the status.
  EXPECT_EQ(status, build_server_status(state().server, state().pairing).serialize());
  // rfind with position 0 looks only at the start of the text, which makes it a prefix test. The
  // prefix stops after the key "port", so the port's value is left open.
  EXPECT_EQ(status.rfind(R"({"running":false,"bindAddress":"127.0.0.1:0","host":"127.0.0.1","port")", 0), 0u);
  EXPECT_NE(status.find(R"("pairingToken":")" + session.token + "\""), std::string::npos);
  EXPECT_EQ(ok("server_status", R"({"anything":true})"), status);
}

TEST_F(ShellTest, ArgumentErrorsChangeNothing) {
  // Each row gives the payload and the tail of the error. A key that is absent, differs in case or
  // sits in a payload that is an array counts as missing, whereas a null value counts as a wrong
  // type. In the last row the payload {"patch":{ is 10 characters long and ends too early, hence
  // column 10.
  const struct {
    const char* command;
    const char* key;
    std::optional<std::string> args;
    const char* detail;
  } cases[] = {
      {"revoke_trusted_device", "deviceId", "{}",
       "command revoke_trusted_device missing required key deviceId"},
      {"revoke_trusted_device", "deviceId", R"({"deviceId":null})",
       "invalid type: null, expected a string"},
      {"revoke_trusted_device", "deviceId", R"({"DeviceId":"a"})",
       "command revoke_trusted_device missing required key deviceId"},
      {"remove_trusted_device", "deviceId", R"({"deviceId":5})",
       "invalid type: integer `5`, expected a string"},
      {"remove_trusted_device", "deviceId", std::nullopt,
       "command remove_trusted_device expected a value for key deviceId but the IPC call used a bytes payload"},
      {"set_discovery_enabled", "enabled", R"({"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"set_discovery_enabled", "enabled", R"({"enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"set_remote_input_enabled", "enabled", R"({"enabled":null})",
       "invalid type: null, expected a boolean"},
      {"set_remote_input_enabled", "enabled", "[true]",
       "command set_remote_input_enabled missing required key enabled"},
      {"set_adapter_mode", "adapterMode", R"({"adapterMode":{"mock":null}})",
       "invalid type: map, expected a string"},
      {"set_last_selected_tab", "tab", R"({"tab":["logs"]})",
       "invalid type: sequence, expected a string"},
      {"test_adapter_action", "action", R"({"action":1.5})",
       "invalid type: floating point `1.5`, expected a string"},
      {"update_desktop_settings", "patch", R"({"patch":"x"})",
       "invalid type: string \"x\", expected struct DesktopSettingsPatch"},
      {"update_desktop_settings", "patch", R"({"patch":null})",
       "invalid type: null, expected struct DesktopSettingsPatch"},
      {"update_desktop_settings", "patch", R"({"patch":{"adapterMode":"Mock"}})",
       "unknown variant `Mock`, expected `mock` or `native`"},
      {"update_desktop_settings", "patch", R"({"patch":{"closeToTray":"no"}})",
       "invalid type: string \"no\", expected a boolean"},
      {"update_desktop_settings", "patch", R"({"patch":[null,null,null,null,null,null,null,null,null,null,null,null,null]})",
       "invalid length 13, expected struct DesktopSettingsPatch with 14 elements"},
      {"update_desktop_settings", "patch", R"({"patch":{)",
       "EOF while parsing an object at line 1 column 10"},
  };
  (void)state();
  // Both snapshots are taken before the loop and compared once after it, so a single refused
  // command that stored or switched something would show up.
  const std::string settings_file = testing_support::read_file(data_dir() / "desktop_settings.json");
  const auto adapter = state().adapters.status();
  for (const auto& c : cases) {
    // The detail is wrapped with the key and the command. For {"deviceId":null} the whole text is:
    // invalid args `deviceId` for command `revoke_trusted_device`: invalid type: null, expected a
    // string.
    EXPECT_EQ(error(c.command, c.args),
              std::string("invalid args `") + c.key + "` for command `" + c.command + "`: " + c.detail)
        << c.command;
  }
  EXPECT_EQ(testing_support::read_file(data_dir() / "desktop_settings.json"), settings_file);
  EXPECT_EQ(state().adapters.status(), adapter);
  // The list has not been cleared in this test, so this also requires that obtaining state() makes
  // no recorded host call.
  EXPECT_TRUE(host().calls().empty());
}

TEST_F(ShellTest, UnknownNamesAndTheAccessCheck) {
  // Names are matched exactly, with no trimming and no folding of case. "plugin" without a colon
  // is treated as an ordinary unknown name and not as a plugin command.
  for (const char* name : {"Server_status", " server_status", "server_status ", "", "plugin", "serverStatus"}) {
    EXPECT_EQ(error(name), std::string("Command ") + name + " not found");
  }
  // Command, window label and origin all have to match for a call to pass. The check comes before
  // the lookup: no_such_command from a foreign origin is told "not allowed by ACL", not "not
  // found", so such a page cannot learn which names exist.
  const struct {
    const char* command;
    const char* window;
    const char* origin;
    std::optional<std::string> reply;  // nothing: refused by the check
  } cases[] = {
      {"plugin:event|listen", "main", "kelvaro://localhost", "null"},
      {"plugin:event|unlisten", "main", "kelvaro://localhost", "null"},
      {"plugin:window|title", "main", "kelvaro://localhost", "\"Kelvaro\""},
      {"plugin:app|version", "main", "kelvaro://localhost", "\"" + build_version::kText + "\""},
      {"plugin:app|identifier", "main", "kelvaro://localhost", "\"com.kelvaro.desktop\""},
      {"plugin:window|set_title", "main", "kelvaro://localhost", std::nullopt},
      {"plugin:window|show", "main", "kelvaro://localhost", std::nullopt},
      {"plugin:webview|print", "main", "kelvaro://localhost", std::nullopt},
      {"plugin:autostart|enable", "main", "kelvaro://localhost", std::nullopt},
      {"plugin:updater|check", "main", "kelvaro://localhost", std::nullopt},
      {"plugin:window|Title", "main", "kelvaro://localhost", std::nullopt},
      {"plugin:event|listen", "second", "kelvaro://localhost", std::nullopt},
      {"plugin:event|listen", "Main", "kelvaro://localhost", std::nullopt},
      {"plugin:event|listen", "main", "https://example.test", std::nullopt},
      {"server_status", "main", "https://example.test", std::nullopt},
      {"server_status", "second", "kelvaro://localhost", std::nullopt},
      {"no_such_command", "main", "http://localhost:1420", std::nullopt},
  };
  for (const auto& c : cases) {
    const PageReply reply = call(c.command, "{}", c.window, c.origin).reply;
    if (c.reply) {
      EXPECT_TRUE(reply.ok) << c.command << ": " << reply.error;
      EXPECT_EQ(reply.json, *c.reply) << c.command;
    } else {
      EXPECT_FALSE(reply.ok) << c.command;
      EXPECT_EQ(reply.error, std::string("Command ") + c.command + " not allowed by ACL") << c.command;
    }
  }
  // Granted, but not one this shell provides.
  EXPECT_EQ(error("plugin:menu|popup"), "Command plugin:menu|popup not found");
}

TEST_F(ShellTest, SettingsCommandsStoreApplyRefreshAndReply) {
  (void)state();
  // Reads the file anew at each call, so that the text before and after a command can be compared.
  const auto settings_file = [&] { return testing_support::read_file(data_dir() / "desktop_settings.json"); };

  // An empty patch stores, re-applies (autostart written again) and refreshes the tray.
  host().clear_calls();
  EXPECT_EQ(ok("update_desktop_settings", R"({"patch":{}})"), settings_reply(kDefaultSettings, true));
  // Applying the settings writes autostart and reads it back once, and the second query fills the
  // autostart part of the reply. No tray menu entry appears because no tray has been built in this
  // test.
  EXPECT_EQ(host().calls(), (std::vector<std::string>{"autostart enable", "autostart is_enabled",
                                                      "autostart is_enabled"}));

  // Mock is stored as native; a foreign tab keeps the old one; the override is set, emptied, removed.
  std::string reply = ok("update_desktop_settings",
                         R"({"patch":{"adapterMode":"mock","lastSelectedTab":"Logs","serviceNameOverride":" Den ","autostartEnabled":false}})");
  EXPECT_NE(reply.find(R"("adapterMode":"native")"), std::string::npos);
  EXPECT_NE(reply.find(R"("lastSelectedTab":"dashboard")"), std::string::npos);
  EXPECT_NE(reply.find(R"("serviceNameOverride":" Den ")"), std::string::npos);
  EXPECT_NE(reply.find(R"("autostartEnabled":false)"), std::string::npos);
  EXPECT_NE(reply.find(R"("autostart":{"enabled":false,"errorMessage":null})"), std::string::npos);
  // The patch reached the host as well as the file: the entry itself is gone.
  EXPECT_FALSE(host().autostart_enabled());
  // The override is stored with its spaces, " Den ", but they are stripped when the service name
  // is formed, giving "Kelvaro Den".
  EXPECT_EQ(state().discovery.status().service.service_name, "Kelvaro Den");
  // An empty override is kept as an empty string and is not turned into null.
  EXPECT_NE(ok("update_desktop_settings", R"({"patch":{"serviceNameOverride":""}})")
                .find(R"("serviceNameOverride":"")"),
            std::string::npos);
  // The patch names only the tab. Finding both fields in one piece shows that an absent key leaves
  // the override at "", unlike the explicit null in the next step, which removes it.
  EXPECT_NE(ok("update_desktop_settings", R"({"patch":{"lastSelectedTab":"logs"}})")
                .find(R"("serviceNameOverride":"","lastSelectedTab":"logs")"),
            std::string::npos);
  EXPECT_NE(ok("update_desktop_settings", R"({"patch":{"serviceNameOverride":null}})")
                .find(R"("serviceNameOverride":null)"),
            std::string::npos);
  // The array form, fourteen fields in order.
  EXPECT_NE(ok("update_desktop_settings",
               R"({"patch":[null,null,null,null,null,null,null,null,null,false,null,null,null,null]})")
                .find(R"("closeToTray":false)"),
            std::string::npos);

  // set_adapter_mode: exact names only; mock is stored as it is until the next start.
  EXPECT_EQ(error("set_adapter_mode", R"({"adapterMode":"Native"})"), "unsupported adapter mode: Native");
  host().clear_calls();
  // This command replies with the adapter status, not the settings. It also differs from the patch
  // above: there "mock" became "native", here it is switched to at once and stored as given.
  reply = ok("set_adapter_mode", R"({"adapterMode":"mock"})");
  EXPECT_NE(reply.find(R"("requestedAdapterMode":"mock","activeAdapter":"mock")"), std::string::npos);
  EXPECT_NE(ok("desktop_settings").find(R"("adapterMode":"mock")"), std::string::npos);
  // Without a tray there is no menu to refresh.
  EXPECT_EQ(host().calls(), std::vector<std::string>{"autostart is_enabled"});

  // The native-mode warning guard, against the stored acceptance.
  store([](DesktopSettingsPatch& p) { p.native_mode_warning_accepted = false; });
  // Read after the acceptance has been withdrawn, so the comparison below covers just the two
  // refused patches.
  const std::string before = settings_file();
  EXPECT_EQ(error("update_desktop_settings", R"({"patch":{"adapterMode":"native","nativeModeWarningAccepted":false}})"),
            "native_mode_warning_required");
  // This patch leaves the acceptance out, so the stored false decides, with the same result as an
  // explicit false.
  EXPECT_EQ(error("update_desktop_settings", R"({"patch":{"adapterMode":"native"}})"),
            "native_mode_warning_required");
  // The guard has to refuse before anything is saved, not store first and report afterwards.
  EXPECT_EQ(settings_file(), before);
  // An acceptance in the same patch is enough: the guard looks at the value the patch would leave
  // behind, so mode and acceptance need not be sent separately.
  EXPECT_NE(ok("update_desktop_settings", R"({"patch":{"adapterMode":"native","nativeModeWarningAccepted":true}})")
                .find(R"("adapterMode":"native")"),
            std::string::npos);
  EXPECT_EQ(state().adapters.status().active_adapter, "native");

  // set_last_selected_tab stores ids only, and replies null either way.
  EXPECT_EQ(ok("set_last_selected_tab", R"({"tab":"logs"})"), "null");
  EXPECT_EQ(ok("set_last_selected_tab", R"({"tab":"Settings"})"), "null");
  EXPECT_EQ(state().settings.snapshot().last_selected_tab, "logs");

  // Reset stores the defaults, also over internalQa.
  store([](DesktopSettingsPatch& p) { p.user_experience_mode = UserExperienceMode::internalQa; });
  // Autostart was switched off on the host by an earlier patch, and the reply reads it from there.
  // The expected true therefore shows that a reset also applies the defaults, not just stores
  // them.
  EXPECT_EQ(ok("reset_desktop_settings"), settings_reply(kDefaultSettings, true));
  EXPECT_EQ(settings_file(), testing_support::kDefaultSettingsFile);
}

TEST_F(ShellTest, LiveSwitchesComeBeforeTheirStore) {
  (void)state();
  host().clear_calls();
  std::string reply = ok("set_remote_input_enabled", R"({"enabled":false})");
  EXPECT_NE(reply.find(R"("remoteInputEnabled":false)"), std::string::npos);
  EXPECT_FALSE(state().settings.snapshot().remote_input_enabled);
  EXPECT_EQ(host().calls(), std::vector<std::string>{});  // no tray yet: nothing to refresh
  // From here on a refresh is visible as "tray menu kelvaro-tray". Building the tray records calls
  // of its own, which is why the list is cleared right after.
  ASSERT_TRUE(build_tray(host()));
  host().clear_calls();

  // A settings file that cannot be written: the switch holds, the failure is logged.
  // A folder in the file's place makes every save fail (permissions do not stop root).
  const auto file = data_dir() / "desktop_settings.json";
  // The file has to go first, since a folder cannot be created under a path that is a regular
  // file. The child then keeps the folder from being empty, because std::filesystem::remove would
  // delete an empty one and so clear the way.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocker");
  reply = ok("set_remote_input_enabled", R"({"enabled":true})");
  EXPECT_NE(reply.find(R"("remoteInputEnabled":true)"), std::string::npos);
  EXPECT_TRUE(state().adapters.status().remote_input_enabled);
  // Only the start of the line is compared, as the rest is the error's own text. Using back() also
  // requires that nothing is logged after the failure.
  EXPECT_EQ(log_messages().back().rfind("Could not persist remote input setting: ", 0), 0u)
      << log_messages().back();
  // A failed save does not cut the command short: the tray menu is still refreshed, because the
  // live state did change.
  EXPECT_EQ(host().calls(), std::vector<std::string>{"tray menu kelvaro-tray"});

  // set_adapter_mode switches first and replies the store's error.
  const std::string failed = error("set_adapter_mode", R"({"adapterMode":"mock"})");
  // The text comes from the failed save, so it is checked only for being there.
  EXPECT_FALSE(failed.empty());
  EXPECT_EQ(state().adapters.status().active_adapter, "mock");
  // The list has not been cleared since the previous check. Still one entry means that this
  // command returned its error before reaching the tray refresh.
  EXPECT_EQ(host().calls(), std::vector<std::string>{"tray menu kelvaro-tray"});

  // set_discovery_enabled logs a failed save and still switches.
  reply = ok("set_discovery_enabled", R"({"enabled":false})");
  // The length is that of the expected prefix: 17 characters for {"enabled":false, then 8 for
  // "state": and 10 for "stopped", make 35. With true in place of false it is 34.
  EXPECT_EQ(reply.substr(0, 35), R"({"enabled":false,"state":"stopped",)");
  EXPECT_EQ(log_messages().back().rfind("Could not persist discovery setting: ", 0), 0u);
}

TEST_F(ShellTest, DiscoveryCommands) {
  (void)state();
  // Enabled while the server is stopped: recorded, not advertised.
  EXPECT_EQ(ok("set_discovery_enabled", R"({"enabled":true})").substr(0, 34),
            R"({"enabled":true,"state":"stopped",)");
  // The switch is stored even though nothing was being advertised, as the snapshot below confirms.
  EXPECT_EQ(ok("set_discovery_enabled", R"({"enabled":false})").substr(0, 35),
            R"({"enabled":false,"state":"stopped",)");
  EXPECT_FALSE(state().settings.snapshot().discovery_enabled);
  const auto messages = log_messages();
  // Switching off what was not running must not claim a stop in the log. This zero is also the
  // base for the count of one further down.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "mDNS discovery stopped."), 0);
  // Restart with the server stopped: the stored flag, still stopped.
  EXPECT_EQ(ok("restart_discovery").substr(0, 35), R"({"enabled":false,"state":"stopped",)");

  // With the server running, a restart stops (logged) and advertises.
  state().server.running->store(true);
  store([](DesktopSettingsPatch& p) { p.discovery_enabled = true; });
  // Setting the running flag is enough for discovery to start advertising; no server has been
  // started in this test.
  EXPECT_EQ(ok("set_discovery_enabled", R"({"enabled":true})").substr(0, 34),
            R"({"enabled":true,"state":"running",)");
  EXPECT_EQ(ok("restart_discovery").substr(0, 34), R"({"enabled":true,"state":"running",)");
  const auto after = log_messages();
  // The one line comes from restart_discovery, which found discovery running. The switch before it
  // went from stopped to running and logged no stop.
  EXPECT_EQ(std::count(after.begin(), after.end(), "mDNS discovery stopped."), 1);
  state().server.running->store(false);
}

TEST_F(ShellTest, DeviceAndLogCommands) {
  // The session's token is needed twice: to pair the device below, and later to show that rotation
  // has replaced it.
  const PairingSessionView session = state().pairing.current_session();
  const auto paired = state().pairing.pair_device("Phone", "android", session.token);
  ASSERT_TRUE(paired);
  const std::string id = paired->device.device_id;
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  // Device ids are compared with their case, so the same id in capitals is an unknown device.
  EXPECT_EQ(error("revoke_trusted_device", R"({"deviceId":")" + upper + "\"}"), "trusted device not found");
  EXPECT_EQ(ok("revoke_trusted_device", R"({"deviceId":")" + id + "\"}"), "null");
  // Revoking keeps the device in the list with a flag; it disappears only once it is removed.
  EXPECT_NE(ok("trusted_devices").find(R"("revoked":true)"), std::string::npos);
  // Removing an unknown id succeeds quietly, whereas revoking one is an error.
  EXPECT_EQ(ok("remove_trusted_device", R"({"deviceId":"00000000-0000-0000-0000-000000000000"})"), "null");
  EXPECT_EQ(ok("remove_trusted_device", R"({"deviceId":")" + id + "\"}"), "null");
  EXPECT_EQ(ok("trusted_devices"), "[]");

  // Rotation replaces the session and publishes it.
  const std::string rotated = ok("rotate_pairing_code");
  EXPECT_EQ(rotated.find(session.token), std::string::npos);
  // The same bytes again: the session in the rotation's reply has become the current one, so later
  // readers see it too.
  EXPECT_EQ(ok("pairing_code"), rotated);

  // Clearing keeps the id count going.
  const std::uint64_t last_id = state().logs.recent().back().id;
  EXPECT_EQ(ok("clear_logs"), "null");
  EXPECT_EQ(ok("server_logs"), "[]");
  state().logs.info(LogCategory::system, "next");
  // For example, if the last id before clearing was 7, this entry gets 8. It is the only entry, so
  // neither clear_logs nor server_logs may write a line in between.
  EXPECT_EQ(state().logs.recent().front().id, last_id + 1);
}

TEST_F(ShellTest, AdapterTestActions) {
  EXPECT_EQ(error("test_adapter_action", R"({"action":"Mouse_move"})"),
            "unsupported adapter test action: Mouse_move");
  const std::string moved = ok("test_adapter_action", R"({"action":"mouse_move"})");
  // A free object: keys sorted.
  EXPECT_EQ(moved.substr(0, 10), R"({"action":)");
  // With sorted keys "action" comes first and "ok" last, so this piece includes the closing brace.
  EXPECT_NE(moved.find(R"(,"ok":true})"), std::string::npos);
  // The test action goes through the same counter as real pointer input; the refused "Mouse_move"
  // before it was not counted.
  EXPECT_EQ(state().adapters.status().pointer_move_received, 1u);

  ASSERT_TRUE(ok("set_remote_input_enabled", R"({"enabled":false})").size() > 0);
  // Here the error text is itself a JSON object, with its keys in a fixed order rather than
  // sorted. An unknown action, by contrast, gives a plain sentence.
  EXPECT_EQ(error("test_adapter_action", R"({"action":"keyboard_text"})"),
            R"({"ok":false,"adapter":"native","action":"keyboard_text","code":"remote_input_disabled",)"
            R"("message":"Remote input is disabled on this desktop."})");
}

TEST_F(ShellTest, DiagnosticsSummaryAndExport) {
  (void)state();
  // Clears what starting up has logged, so that the searches below see the lines written by these
  // two commands.
  state().logs.clear();
  const std::string summary = ok("diagnostics_summary");
  EXPECT_EQ(summary.front(), '{');
  EXPECT_NE(summary.find(R"("autostartStatus":{"enabled":false,"errorMessage":null})"), std::string::npos);
  // The command logs its line before it gathers the logs, so the summary contains the record of
  // its own request.
  EXPECT_NE(summary.find("Desktop diagnostics summary requested."), std::string::npos);

  const std::string exported = ok("export_diagnostics_bundle");
  ASSERT_EQ(exported.front(), '"');
  // The reply is a JSON string whose content is the bundle as text. Parsing once removes the
  // quoting and gives that text, which is indented by two spaces.
  const auto text = nlohmann::json::parse(exported).get<std::string>();
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  const auto summary_line = text.find("Desktop diagnostics summary requested.");
  const auto export_line = text.find("Desktop diagnostics bundle exported.");
  // Only the export line needs this check. std::string::npos is the largest possible position, so
  // a missing summary line would fail the comparison below by itself.
  ASSERT_NE(export_line, std::string::npos);
  // Newest first: the summary's line stands before the export's.
  EXPECT_LT(summary_line, export_line);
}

TEST_F(ShellTest, AsynchronousCommandsReplyFromTheRunTime) {
  const Answer first = call("start_server");
  const Answer second = call("start_mock_server");
  EXPECT_FALSE(first.same_thread);
  EXPECT_TRUE(first.reply.ok);
  // Whether the server already runs at this moment depends on timing, so the value after "running"
  // is left open.
  EXPECT_EQ(first.reply.json.rfind(R"({"running":)", 0), 0u);
  EXPECT_TRUE(second.reply.ok);
  // Starting through start_mock_server does not change the requested adapter mode.
  EXPECT_EQ(state().adapters.status().requested_adapter_mode, AdapterMode::native);

  // With automatic updates off the update commands stay off the network.
  store([](DesktopSettingsPatch& p) { p.auto_update_enabled = false; });
  const Answer check = call("check_for_updates", std::nullopt);
  EXPECT_FALSE(check.same_thread);
  // Switched-off updates count as a successful check with nothing found, so "ok" is true. The
  // installation below reports the same reason with "ok" false, because nothing was installed.
  EXPECT_EQ(
      check.reply.json,
      build_version::with_version(
          R"({"ok":true,"updateAvailable":false,"currentVersion":"{version}","availableVersion":null,)"
          R"("notes":null,"date":null,"message":"automatic updates disabled"})"));
  const Answer install = call("install_available_update");
  EXPECT_EQ(install.reply.json,
            R"({"ok":false,"installed":false,"version":null,"message":"automatic updates disabled"})");
}

TEST_F(ShellTest, APoisonedServiceLockBecomesTheCallsErrorReply) {
  state().pairing.poison_session_for_test();
  EXPECT_EQ(error("pairing_code"), "pairing token lock poisoned");
  // The status includes the pairing token, so it fails with the same text instead of leaving the
  // token out.
  EXPECT_EQ(error("server_status"), "pairing token lock poisoned");
  // Services that fall back answer as usual.
  state().logs.poison_for_test();
  // The log service still answers after its lock was poisoned, so the command succeeds, here with
  // an empty list.
  EXPECT_EQ(ok("server_logs"), "[]");
}

}  // namespace
}  // namespace kelvaro
