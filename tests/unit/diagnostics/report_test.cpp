/*
 * Checks the diagnostics report and its neighbours, the health-check details and the startup log
 * line. Inputs supplies the snapshots and Host the clock, environment, arguments and data path;
 * page_report and phone_details pass both to the two report builders, and pretty and compact turn
 * a page report into text. The tests change a few snapshot fields, build a report, then compare
 * typed fields, JSON values or text. Exact-text expectations depend on the defaults set in Inputs
 * and Host, so changing a default there shifts results far from it.
 */
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics/builder.h"
#include "diagnostics/service.h"
#include "pairing/settings_store.h"
#include "unit/build_version.h"
#include "unit/pairing/test_support.h"
#include "util/digest.h"

namespace kelvaro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The pairing token and manual code are planted in the server and pairing snapshots. The auth
// token appears only inside log and error texts, so hiding it cannot depend on comparing with a
// snapshot field.
constexpr char kPairingToken[] = "5b1f0c2e9a4d4e7f8a6b3c2d1e0f9a8b";
constexpr char kManualCode[] = "482913";
constexpr char kAuthToken[] = "9ff3bcff2243182040e21a35f4d81590";

// Severity is derived from the level so the two cannot disagree. The id becomes the unpadded
// fraction of the timestamp: 201 gives ".201Z" and 1 gives ".1Z", so the times do not sort like
// the ids and list position alone carries the order.
LogEntry log_entry(std::uint64_t id, LogCategory category, LogLevel level, std::string message) {
  LogEntry e;
  e.id = id;
  e.timestamp = "2026-12-17T03:00:00." + std::to_string(id) + "Z";
  e.category = category;
  e.level = level;
  e.severity = severity_of(level);
  e.message = std::move(message);
  return e;
}

// One set of snapshots as the page or a phone would hand them over: server
// running, discovery running, mock adapter, default settings, active session.
struct Inputs {
  ServerStatus server;
  DiscoveryStatus discovery;
  AdapterStatus adapter;
  DesktopSettings settings;
  UpdateDiagnostics updates;
  AutostartStatus autostart{true, std::nullopt};
  PairingSessionView pairing;
  std::vector<TrustedDeviceView> devices;
  std::vector<LogEntry> logs;

  Inputs() {
    server.running = true;
    server.host = "192.168.1.20";
    server.port = 8711;
    // The token and code must match the ones in the pairing snapshot below; a test that swaps the
    // token changes both places.
    server.pairing_token = kPairingToken;
    server.manual_pairing_code = kManualCode;
    server.pairing_payload.desktop.name = "Desk";
    server.connected_client_count = 2;

    discovery.enabled = true;
    discovery.state = DiscoveryState::running;
    discovery.service.service_type = "_kelvaro._tcp.local.";
    discovery.service.service_name = "Kelvaro Desk";
    // The middle record carries the live token, so a correct report lists two records out of these
    // three.
    discovery.txt_records = {{"app", "kelvaro"}, {"token", kPairingToken}, {"pairing", "enabled"}};

    // Asking for native while the mock is active is what produces the "mock_adapter_active" status
    // in the reports.
    adapter.requested_adapter_mode = AdapterMode::native;
    adapter.active_adapter = "mock";
    adapter.permission_status = PermissionStatus::granted;
    adapter.remote_input_enabled = true;
    adapter.pointer_move_received = 7;

    // A blank override must count as none. It is set before sanitized() runs, since sanitizing
    // earlier would leave the blanks untouched.
    settings.service_name_override = "   ";
    settings = settings.sanitized();

    updates = UpdateDiagnostics::initial(
        "https://updates.example.test/Kelvaro/downloads/latest.json", true);

    pairing.token = kPairingToken;
    pairing.manual_code = kManualCode;
    pairing.masked_token = "5b1f...9a8b";
    // Lies 299,877 ms after the Host clock, so the active session has not yet run out when the
    // report is made.
    pairing.expires_at = 1'800'000'300'000;
    pairing.ttl_seconds = 300;
    pairing.state = PairingState::active;
  }
};

// Fixed surroundings for a report. Clock and environment are shared pointers, so a copied Host
// still points at the same two objects, while the arguments are copied with it.
struct Host {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MapEnvironment> env = std::make_shared<MapEnvironment>();
  std::vector<std::string> arguments = {"/usr/bin/kelvaro"};

  Host() {
    clock->set_millis(1'800'000'000'123);
    env->set("HOME", "/home/demo");
    // The surrounding blanks are deliberate: the report is expected to show "release" without
    // them.
    env->set("KELVARO_BUILD_CHANNEL", " release ");
  }
  // Captures the arguments by value, so the result does not depend on this Host staying alive; a
  // later change to arguments needs another get().
  DiagnosticsHost get() const {
    return DiagnosticsHost{clock, env, [args = arguments] { return args; },
                           [] { return std::filesystem::path("/home/demo/.local/share/Kelvaro"); }};
  }
};

// Takes the snapshots by value and moves from that copy, which lets a test pass the same Inputs to
// several reports. Calling host.get() here picks up the arguments as they stand at each call.
DiagnosticsReport page_report(Inputs in, const Host& host = Host()) {
  return diagnostics_summary_report(
      std::move(in.server), std::move(in.discovery), std::move(in.adapter), std::move(in.settings),
      std::move(in.updates), std::move(in.autostart), std::move(in.pairing), std::move(in.devices),
      std::move(in.logs), host.get());
}

// Fixes the device status text at "valid"; a test that needs another status has to call the
// builder itself.
nlohmann::json phone_details(Inputs in, std::vector<std::string> checks = {},
                             const Host& host = Host()) {
  return diagnostics_request_details(
      std::move(in.server), std::move(in.discovery), std::move(in.adapter), std::move(in.settings),
      std::move(in.updates), std::move(in.autostart), std::move(in.pairing), std::move(in.devices),
      std::move(in.logs), "valid", std::move(checks), host.get());
}

// std::get throws if the writer returned something other than text, which fails the test instead
// of comparing an empty string.
std::string pretty(const DiagnosticsReport& report) {
  return std::get<std::string>(report.write_pretty());
}
std::string compact(const DiagnosticsReport& report) {
  return std::get<std::string>(report.write_compact());
}

TEST(DiagnosticsReport, DerivesEverySectionFromTheSnapshots) {
  Inputs in;
  // The revoked device comes first and has the higher last number, 30 against 20, so finding
  // "Pixel" as the latest valid device proves that revoked ones are skipped but still counted.
  in.devices = {{"d-2", "Newest (revoked)", "ios", 1, 30, true},
                {"d-1", "Pixel", "android", 1, 20, false}};
  const DiagnosticsReport r = page_report(in);

  EXPECT_EQ(r.created_at, 1'800'000'000'123u);
  EXPECT_EQ(r.desktop.name, "Desk");
  EXPECT_TRUE(r.server.websocket_running);
  EXPECT_EQ(r.server.connected_client_count, 2u);
  EXPECT_EQ(r.trusted_devices.count, 2u);
  EXPECT_EQ(r.trusted_devices.revoked_count, 1u);
  EXPECT_EQ(r.trusted_devices.latest_valid_device, "Pixel");
  // The page report is given no phone status, hence unknown here, whereas the phone report carries
  // the status it was passed.
  EXPECT_EQ(r.trusted_device.status, TrustedDeviceDiagnosticStatus::unknown);

  // Mock active although native was requested.
  EXPECT_FALSE(r.adapter.native_injection_enabled);
  EXPECT_EQ(r.adapter.status, "mock_adapter_active");
  EXPECT_EQ(r.adapter.requested_adapter_mode, "native");
  EXPECT_EQ(r.adapter.pointer_move_received, 7u);

  EXPECT_EQ(r.settings.service_name_override, std::nullopt);
  EXPECT_EQ(r.settings.adapter_mode, "native");
  EXPECT_EQ(r.settings.autostart_status, (AutostartStatus{true, std::nullopt}));

  // The token record is gone and the remaining two keep their original order.
  ASSERT_EQ(r.discovery.txt_records.size(), 2u);
  EXPECT_EQ(r.discovery.txt_records[0].key, "app");
  EXPECT_EQ(r.discovery.txt_records[1].key, "pairing");
  EXPECT_TRUE(r.discovery.running);

  // HOME is /home/demo, so the user name is cut to its first letter plus three asterisks wherever
  // the path appears.
  EXPECT_EQ(r.lifecycle.app_data_path, "/home/d***/.local/share/Kelvaro");
  EXPECT_EQ(r.lifecycle.settings_path, "/home/d***/.local/share/Kelvaro/desktop_settings.json");
  EXPECT_EQ(r.lifecycle.trusted_devices_path,
            "/home/d***/.local/share/Kelvaro/trusted_devices.json");
  EXPECT_EQ(r.lifecycle.build_channel, "release");
  EXPECT_EQ(r.lifecycle.installer_channel, "release");
  EXPECT_TRUE(r.warnings.empty());
}

// Devices and logs are already empty in Inputs. Without HOME the user name in the path stays
// unmasked, and without a channel variable the build channel falls back to "internal".
TEST(DiagnosticsReport, EmptyInputsGiveEmptySectionsNotErrors) {
  Inputs in;
  in.discovery.txt_records.clear();
  Host host;
  host.env->unset("HOME");
  host.env->unset("KELVARO_BUILD_CHANNEL");
  // A clock five seconds before the epoch must give 0, not a negative or wrapped number of
  // milliseconds.
  host.clock->set(SystemTime{} - std::chrono::seconds(5));
  const DiagnosticsReport r = page_report(in, host);
  EXPECT_EQ(r.created_at, 0u);
  EXPECT_EQ(r.trusted_devices.count, 0u);
  EXPECT_EQ(r.trusted_devices.latest_valid_device, std::nullopt);
  EXPECT_TRUE(r.recent_logs.empty());
  EXPECT_TRUE(r.qa.latest_command_error_codes.empty());
  EXPECT_EQ(r.qa.latest_pairing_error, std::nullopt);
  EXPECT_EQ(r.qa.latest_discovery_error, std::nullopt);
  EXPECT_EQ(r.lifecycle.app_data_path, "/home/demo/.local/share/Kelvaro");
  EXPECT_EQ(r.lifecycle.build_channel, "internal");
}

TEST(DiagnosticsReport, PairingAndDiscoveryFlagsFollowTheirStates) {
  struct Case {
    PairingState pairing;
    DiscoveryState discovery;
    bool discovery_enabled;
    bool pairing_enabled, pairing_expired, discovery_running;
    std::vector<std::string> page_warnings;
  };
  // A disabled pairing raises no warning, an expired one does. In the last case discovery is both
  // switched off and in error, yet only "discovery_disabled" is reported, so being disabled takes
  // precedence over not running. The vectors are compared in order, discovery before pairing.
  const Case cases[] = {
      {PairingState::active, DiscoveryState::running, true, true, false, true, {}},
      {PairingState::disabled,
       DiscoveryState::stopped,
       true,
       false,
       false,
       false,
       {"discovery_not_running"}},
      {PairingState::expired,
       DiscoveryState::error,
       false,
       false,
       true,
       false,
       {"discovery_disabled", "pairing_code_expired"}},
  };
  for (const auto& c : cases) {
    Inputs in;
    in.pairing.state = c.pairing;
    in.discovery.state = c.discovery;
    in.discovery.enabled = c.discovery_enabled;
    const DiagnosticsReport r = page_report(in);
    EXPECT_EQ(r.pairing.enabled, c.pairing_enabled);
    EXPECT_EQ(r.pairing.expired, c.pairing_expired);
    EXPECT_EQ(r.discovery.running, c.discovery_running);
    EXPECT_EQ(r.warnings, c.page_warnings);
  }
}

TEST(DiagnosticsReport, LaunchModeComesFromTheSettingOrTheExactArgument) {
  Inputs in;
  // Turned off so that the arguments alone decide the mode; the default setting already gives
  // "start_hidden".
  in.settings.start_hidden = false;
  Host host;
  EXPECT_EQ(page_report(in, host).lifecycle.launch_mode, "normal");
  // The flag is matched case-sensitively, so the upper-case spelling leaves the mode at "normal".
  host.arguments = {"/usr/bin/kelvaro", "--START-HIDDEN"};
  EXPECT_EQ(page_report(in, host).lifecycle.launch_mode, "normal");
  host.arguments = {"/usr/bin/kelvaro", "--start-hidden"};
  EXPECT_EQ(page_report(in, host).lifecycle.launch_mode, "start_hidden");
  // The reverse check: the setting is enough without any argument.
  in.settings.start_hidden = true;
  host.arguments = {"/usr/bin/kelvaro"};
  EXPECT_EQ(page_report(in, host).lifecycle.launch_mode, "start_hidden");
}

TEST(DiagnosticsReport, KeepsTheHundredNewestLogsNewestFirstAndMinesThem) {
  Inputs in;
  for (std::uint64_t id = 1; id <= 298; ++id) {
    in.logs.push_back(
        log_entry(id, LogCategory::websocket, LogLevel::info, "line " + std::to_string(id)));
  }
  // Holds a code to mine and two camel-case names, which the report rewrites to auth_token and
  // pairing_token.
  in.logs.push_back(
      log_entry(299, LogCategory::pairing, LogLevel::warn,
                "Pair request rejected code=expired_pairing_token authToken pairingToken"));
  in.logs.push_back(
      log_entry(300, LogCategory::discovery, LogLevel::error, "mDNS failed reason=socket_closed"));
  const DiagnosticsReport r = page_report(in);

  ASSERT_EQ(r.recent_logs.size(), 100u);
  EXPECT_EQ(r.recent_logs.front().message, "mDNS failed reason=socket_closed");
  EXPECT_EQ(r.recent_logs.front().category, "discovery");
  EXPECT_EQ(r.recent_logs.front().severity, "error");
  EXPECT_EQ(r.recent_logs[1].message,
            "Pair request rejected code=expired_pairing_token auth_token pairing_token");
  EXPECT_EQ(r.recent_logs[1].severity, "warning");
  EXPECT_EQ(r.recent_logs.back().message, "line 201");
  EXPECT_EQ(r.recent_logs.back().ts, "2026-12-17T03:00:00.201Z");
  // Codes are taken from both "code=" and "reason=" and listed newest first, so the value from id
  // 300 precedes the one from id 299.
  EXPECT_THAT(r.qa.latest_command_error_codes,
              ElementsAre("socket_closed", "expired_pairing_token"));
  // A warning is enough to count as the latest pairing error, and the text is the rewritten one,
  // not the raw message.
  EXPECT_EQ(r.qa.latest_pairing_error,
            "Pair request rejected code=expired_pairing_token auth_token pairing_token");
  EXPECT_EQ(r.qa.latest_discovery_error, "mDNS failed reason=socket_closed");
}

TEST(DiagnosticsReport, NoSecretLeavesInAnyFormWhateverTheLogsHold) {
  Inputs in;
  // The digest is a secret too, although it matches no snapshot value and differs from the token
  // it was made from.
  const std::string digest = sha256_hex(kAuthToken);
  // Puts secrets in different settings: in plain prose, after "reason=", after the word "hash" and
  // after "token=". The "reason=" entry matters twice, because its value could also surface as a
  // mined error code.
  in.logs = {
      log_entry(1, LogCategory::pairing, LogLevel::warn,
                std::string("Manual code ") + kManualCode + " failed"),
      log_entry(2, LogCategory::auth, LogLevel::error,
                std::string("Rejected reason=") + kAuthToken),
      log_entry(3, LogCategory::auth, LogLevel::warn, "stored hash " + digest),
      log_entry(4, LogCategory::pairing, LogLevel::error, std::string("token=") + kPairingToken),
  };
  in.adapter.last_adapter_error = std::string("failed for ") + kAuthToken;

  DiagnosticsReport page = page_report(in);
  const nlohmann::json phone = phone_details(in);
  // Covers both text writers and the phone JSON, since a secret removed from one form could still
  // remain in another.
  for (const std::string& text : {compact(page), pretty(page), phone.dump()}) {
    for (const std::string& secret :
         {std::string(kPairingToken), std::string(kManualCode), std::string(kAuthToken), digest}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
    // Only the secret is replaced, by four asterisks whatever its length, here six digits; the
    // words around it stay readable.
    EXPECT_THAT(text, HasSubstr("Manual code **** failed"));
  }
  // Masking keeps every mined code in code form.
  for (const auto& code : page.qa.latest_command_error_codes)
    EXPECT_EQ(trim_to_code_chars(code), code);
}

TEST(DiagnosticsReport, AShortDevelopmentTokenIsMaskedInFreeTextsOnly) {
  Inputs in;
  // A one-character token also occurs in ports, paths, timestamps and versions, so replacing it
  // across the finished text would ruin fields that hold no secret.
  in.server.pairing_token = "1";
  in.pairing.token = "1";
  // The value equals the token, but under the key "v" it must stay as it is; only the log sentence
  // gets masked.
  in.discovery.txt_records = {{"app", "kelvaro"}, {"v", "1"}};
  in.logs = {log_entry(1, LogCategory::pairing, LogLevel::warn, "Pairing with token 1 failed")};
  const DiagnosticsReport page = page_report(in);
  const std::string text = compact(page);
  for (const char* fixed : {R"("agentVersion":"{version}")", R"("appVersion":"{version}")",
                            R"({"key":"v","value":"1"})", R"("trustedDevicesPath":)"}) {
    EXPECT_THAT(text, HasSubstr(build_version::with_version(fixed)));
  }
  // The server host has a 1 directly before a dot, so masking that field by mistake would leave
  // exactly this pattern.
  EXPECT_THAT(text, Not(HasSubstr("****.")));
  EXPECT_THAT(text, HasSubstr("Pairing with token **** failed"));
  const nlohmann::json phone = phone_details(in);
  EXPECT_EQ(phone["agentVersion"], build_version::kText);
  EXPECT_EQ(phone["lifecycle"]["appVersion"], build_version::kText);
}

TEST(DiagnosticsReport, InvalidUtf8InALogMessageIsReplacedNotFatal) {
  Inputs in;
  // Both bytes are invalid in UTF-8 and each becomes one U+FFFD, written as EF BF BD. The JSON
  // library's dump() throws on invalid UTF-8 by default, so the phone details must already be
  // repaired when they are dumped. The blank after \xfe ends the escape; a "b" right behind it
  // would be read as another hex digit.
  in.logs = {log_entry(1, LogCategory::system, LogLevel::info, "bad \xff\xfe bytes")};
  const DiagnosticsReport r = page_report(in);
  EXPECT_THAT(compact(r), HasSubstr("bad \xef\xbf\xbd\xef\xbf\xbd bytes"));
  EXPECT_THAT(pretty(r), HasSubstr("bad \xef\xbf\xbd\xef\xbf\xbd bytes"));
  EXPECT_THAT(phone_details(in).dump(), HasSubstr("bad \xef\xbf\xbd\xef\xbf\xbd bytes"));
}

// Pins the whole compact text, so adding, removing or reordering a member breaks it. Absent values
// are written as null rather than left out. launchMode is "start_hidden" although no argument was
// given, because the default setting is on.
TEST(DiagnosticsForms, CompactWritesEveryKeyInDeclarationOrderWithNulls) {
  Inputs in;
  in.logs = {log_entry(1, LogCategory::diagnostics, LogLevel::info,
                       "Desktop diagnostics summary requested.")};
  const std::string text = compact(page_report(in));
  // with_version fills in the {version} marks, which keeps the expected text valid when the build
  // version changes.
  EXPECT_EQ(
      text,
      build_version::with_version(
          R"({"app":"kelvaro","agentVersion":"{version}","createdAt":1800000000123,"platform":"windows","ok":true,)"
          R"("desktop":{"name":"Desk","platform":"windows","agentVersion":"{version}"},)"
          R"("server":{"websocketRunning":true,"host":"192.168.1.20","port":8711,"connectedClientCount":2,)"
          R"("errorCode":null,"errorMessage":null,"portConflict":false},)"
          R"("pairing":{"enabled":true,"expiresAt":1800000300000,"expired":false,"state":"active"},)"
          R"("discovery":{"enabled":true,"running":true,"state":"running","serviceType":"_kelvaro._tcp.local.",)"
          R"("serviceName":"Kelvaro Desk","errorMessage":null,)"
          R"("txtRecords":[{"key":"app","value":"kelvaro"},{"key":"pairing","value":"enabled"}]},)"
          R"("trustedDevices":{"count":0,"revokedCount":0,"latestValidDevice":null},)"
          R"("trustedDevice":{"status":"unknown"},)"
          R"("permissions":{"windowsInputPlaceholder":"not_checked_mock_adapter",)"
          R"("macosAccessibilityPlaceholder":"not_checked_mock_adapter",)"
          R"("localNetworkNote":"LAN access depends on OS firewall and local network permissions."},)"
          R"("adapter":{"nativeInjectionEnabled":false,"status":"mock_adapter_active","requestedAdapterMode":"native",)"
          R"("activeAdapter":"mock","nativeAvailable":false,"permissionStatus":"granted","remoteInputEnabled":true,)"
          R"("nativeControlEnabled":false,"lastAdapterError":null,"lastNativeAction":null,"lastNativeError":null,)"
          R"("keyboardTextLastResult":null,"browserActionLastResult":null,"launcherLastResult":null,)"
          R"("pointerMoveReceived":7,"pointerMoveDropped":0,"lastPointerMoveAt":null},)"
          R"("settings":{"userExperienceMode":"simple","adapterMode":"native","remoteInputEnabled":true,)"
          R"("discoveryEnabled":true,"autoUpdateEnabled":true,"autostartEnabled":true,)"
          R"("autostartStatus":{"enabled":true,"errorMessage":null},"startHidden":true,"firstLaunchCompleted":true,)"
          R"("minimizeToTray":true,"closeToTray":true,"serverPort":8711,"serviceNameOverride":null,)"
          R"("lastSelectedTab":"dashboard","nativeModeWarningAccepted":true,"rememberWindowState":true},)"
          R"("updates":{"supported":true,"configured":true,"enabled":true,)"
          R"("endpoint":"https://updates.example.test/Kelvaro/downloads/latest.json","currentVersion":"{version}",)"
          R"("lastCheckedAt":null,"updateAvailable":false,"availableVersion":null,"status":"idle","errorMessage":null},)"
          R"("lifecycle":{"buildMode":"release","devMode":false,"buildChannel":"release","cpuArch":"x86_64",)"
          R"("appVersion":"{version}","bundleIdentifier":"com.kelvaro.desktop",)"
          R"("appDataPath":"/home/d***/.local/share/Kelvaro",)"
          R"("settingsPath":"/home/d***/.local/share/Kelvaro/desktop_settings.json",)"
          R"("trustedDevicesPath":"/home/d***/.local/share/Kelvaro/trusted_devices.json",)"
          R"("launchMode":"start_hidden","singleInstance":"enabled","portConflict":false,"installerChannel":"release"},)"
          R"("qa":{"latestCommandErrorCodes":[],"latestPairingError":null,"latestDiscoveryError":null,)"
          R"("latestAdapterError":null},"warnings":[],)"
          R"("recentLogs":[{"ts":"2026-12-17T03:00:00.1Z","category":"diagnostics","severity":"info",)"
          R"("message":"Desktop diagnostics summary requested."}]})"));
}

// Pretty text indents by two blanks, keeps an empty list as [] on one line, spreads a filled list
// over several lines and ends at the closing brace with no newline.
TEST(DiagnosticsForms, PrettyLayoutOfListsAndTheThreeFormsAgree) {
  Inputs in;
  in.logs = {log_entry(1, LogCategory::diagnostics, LogLevel::info, "one")};
  const DiagnosticsReport r = page_report(in);
  const std::string text = pretty(r);
  EXPECT_TRUE(text.starts_with(build_version::with_version(
      "{\n  \"app\": \"kelvaro\",\n  \"agentVersion\": \"{version}\",\n")))
      << text;
  EXPECT_THAT(text, HasSubstr("\n  \"warnings\": [],\n"));
  EXPECT_THAT(text, HasSubstr("\n    \"latestCommandErrorCodes\": [],\n"));
  EXPECT_THAT(text,
              HasSubstr("\n  \"recentLogs\": [\n    {\n      \"ts\": \"2026-12-17T03:00:00.1Z\",\n"
                        "      \"category\": \"diagnostics\",\n      \"severity\": \"info\",\n"
                        "      \"message\": \"one\"\n    }\n  ]\n}"));
  EXPECT_THAT(text, HasSubstr("\n    \"autostartStatus\": {\n      \"enabled\": true,\n"
                              "      \"errorMessage\": null\n    },\n"));
  EXPECT_THAT(text, HasSubstr("\n    \"txtRecords\": [\n      {\n        \"key\": \"app\",\n"));
  EXPECT_EQ(text.back(), '}');

  const auto value = std::get<nlohmann::json>(r.to_value());
  // JSON objects compare equal regardless of key order, so this checks content only; the order of
  // keys is covered by the text checks.
  EXPECT_EQ(nlohmann::json::parse(text), value);
  EXPECT_EQ(nlohmann::json::parse(compact(r)), value);

  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so the value form lists them alphabetically while
  // both text forms follow declaration order. Nested objects do the same: "category" comes first
  // here, "ts" in the text.
  for (const auto& item : value.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("adapter", "agentVersion", "app", "createdAt", "desktop",
                                "discovery", "lifecycle", "ok", "pairing", "permissions",
                                "platform", "qa", "recentLogs", "server", "settings",
                                "trustedDevice", "trustedDevices", "updates", "warnings"));
  EXPECT_EQ(
      value["recentLogs"][0].dump(),
      R"({"category":"diagnostics","message":"one","severity":"info","ts":"2026-12-17T03:00:00.1Z"})");
}

TEST(DiagnosticsRequestDetails, PhoneReportIsValidWithWarningsAndEchoedChecks) {
  Inputs in;
  // Two stopped parts give two warnings, the server's first. The page report must give the same
  // pair.
  in.server.running = false;
  in.discovery.state = DiscoveryState::stopped;
  const nlohmann::json details = phone_details(in, {"adapter", "server"});

  EXPECT_EQ(details["checks"], nlohmann::json::parse(R"(["adapter","server"])"));
  EXPECT_EQ(details["trustedDevice"]["status"], "valid");
  EXPECT_EQ(details["warnings"],
            nlohmann::json::parse(R"(["websocket_server_stopped","discovery_not_running"])"));
  EXPECT_TRUE(details.dump().starts_with(
      R"({"adapter":{"activeAdapter":"mock","browserActionLastResult":null,)"));
  std::vector<std::string> keys;
  for (const auto& item : details.items()) keys.push_back(item.key());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "checks") - keys.begin(),
            3);  // between "app" and "createdAt"

  // With no checks requested the key is still present and holds an empty array, not null.
  EXPECT_EQ(phone_details(Inputs{})["checks"], nlohmann::json::array());
  EXPECT_EQ(page_report(in).warnings,
            (std::vector<std::string>{"websocket_server_stopped", "discovery_not_running"}));
}

TEST(DiagnosticsRequestDetails, StatusTextMapsByWholeExactText) {
  const std::pair<std::string, std::string> cases[] = {
      {"valid", "valid"},   {"missing", "missing"}, {"invalid", "invalid"}, {"revoked", "revoked"},
      {"Valid", "unknown"}, {"valid ", "unknown"},  {"", "unknown"},
  };
  for (const auto& [text, status] : cases) {
    // Built anew for each case because the call below moves every snapshot out of it. The builder
    // is called directly since phone_details cannot vary the status text.
    Inputs in;
    const nlohmann::json details = diagnostics_request_details(
        std::move(in.server), std::move(in.discovery), std::move(in.adapter),
        std::move(in.settings), std::move(in.updates), std::move(in.autostart),
        std::move(in.pairing), std::move(in.devices), std::move(in.logs), text, {}, Host().get());
    EXPECT_EQ(details["trustedDevice"]["status"], status) << text;
  }
}

TEST(HealthCheckDetails, RepeatsTheAdapterAndSettingsMembersWithoutPointerOrAutostart) {
  Inputs in;
  const nlohmann::json details = health_check_details("valid", in.adapter, in.settings);
  EXPECT_EQ(details["trustedDevice"], nlohmann::json::parse(R"({"status":"valid"})"));
  // The full report has 17 adapter members; dropping the two pointer counters and the last pointer
  // time leaves 14.
  EXPECT_EQ(details["adapter"].size(), 14u);
  EXPECT_EQ(details["adapter"]["status"], "mock_adapter_active");
  EXPECT_EQ(details["adapter"]["nativeInjectionEnabled"], false);
  EXPECT_FALSE(details["adapter"].contains("pointerMoveReceived"));
  EXPECT_FALSE(details["adapter"].contains("lastPointerMoveAt"));
  // One fewer than the 16 settings members of the full report, because autostartStatus is left
  // out.
  EXPECT_EQ(details["settings"].size(), 15u);
  EXPECT_TRUE(details["settings"]["serviceNameOverride"].is_null());
  EXPECT_EQ(details["settings"]["serverPort"], 8711);
  EXPECT_FALSE(details["settings"].contains("autostartStatus"));
  EXPECT_EQ(details.size(), 3u);
}

TEST(StartupLine, ReportsTheSettingsAndTheRealLaunchMode) {
  DesktopSettings settings;
  settings.start_hidden = false;
  settings.adapter_mode = AdapterMode::mock;
  settings.close_to_tray = false;
  EXPECT_EQ(startup_diagnostics_line(settings, {"/usr/bin/kelvaro"}),
            "Startup diagnostics launchMode=normal startHidden=false firstLaunchCompleted=true "
            "autostartEnabled=true autoUpdateEnabled=true minimizeToTray=true closeToTray=false "
            "adapterMode=mock "
            "remoteInputEnabled=true discoveryEnabled=true");
  // The two values may differ: launchMode reflects the argument as well, startHidden only the
  // stored setting.
  EXPECT_THAT(startup_diagnostics_line(settings, {"/usr/bin/kelvaro", "--start-hidden"}),
              HasSubstr("launchMode=start_hidden startHidden=false "));
}

TEST(StartupLine, IsLoggedFromAFreshSettingsSnapshot) {
  testing_support::TempDir dir;
  LogStore log;
  const MapEnvironment env;
  // The directory is new and holds no settings file, so the store starts without saved values.
  const SettingsStore store = SettingsStore::load(dir.path() / "desktop_settings.json", log, env);
  DesktopSettingsPatch patch;
  patch.start_hidden = false;
  // Stops here on failure, since the checks below would otherwise run against settings that never
  // changed.
  ASSERT_TRUE(store.update(patch));
  log_startup_diagnostics(store, log, {"kelvaro"});
  // Reads the last entry because the store was given the same log and may have written to it
  // earlier.
  const LogEntry last = log.recent().back();
  EXPECT_EQ(last.category, LogCategory::system);
  EXPECT_EQ(last.level, LogLevel::info);
  EXPECT_EQ(last.message, startup_diagnostics_line(store.snapshot(), {"kelvaro"}));
  EXPECT_THAT(last.message, HasSubstr("launchMode=normal startHidden=false "));
}

}  // namespace
}  // namespace kelvaro
