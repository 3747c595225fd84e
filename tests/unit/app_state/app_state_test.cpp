/*
 * Builds a whole AppState from injected options and checks how its services behave together
 * against files in a temporary directory. The fixture supplies a manual clock, a map-backed
 * environment, mock adapters and a recording mDNS factory, so time, paths and side effects stay
 * under the test's control. Files and environment variables must be in place before create(),
 * because the state reads them while it is being built. A second create() on the same fixture
 * plays a restart: directory, clock and environment carry over, and the new state has to load the
 * rest from disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app_state/app_state.h"
#include "native/mock_adapter.h"
#include "platform/mdns/recording_responder.h"
#include "unit/pairing/test_support.h"

namespace kelvaro {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

// Milliseconds. Starting from a fixed instant lets expiry and last-seen times be compared exactly
// instead of against the wall clock.
constexpr std::uint64_t kStart = 1'700'000'000'000;

class AppStateTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so dir, clock and env can be used here.
  // Pointing APPDATA at "roaming" inside the temporary directory is what makes data_dir() the
  // folder the state writes to.
  AppStateTest() {
    clock->set_millis(kStart);
    env->set("APPDATA", (dir.path() / "roaming").string());
    options.clock = clock;
    options.env = env;
    options.update_feed = "https://updates.example.test/Kelvaro/downloads/latest.json";
    // Every mode gets a silent mock so no test touches the real desktop.
    options.adapter_factory = [](AdapterMode mode) {
      // Both modes get the same kind of mock and differ only in the reported name, so a test can
      // see native selected without running native code. The empty callback discards whatever the
      // mock reports.
      return AdapterSelection{mode == AdapterMode::native ? "native" : "mock",
                              std::make_shared<MockAdapter>("windows", [](std::string_view) {}), true,
                              std::nullopt};
    };
    options.discovery.create_responder = mdns.factory();
    // An empty enumeration keeps the host's real network interfaces out of the results.
    options.discovery.enumerate_interfaces = [] { return InterfaceEnumeration{}; };
  }
  std::filesystem::path data_dir() const { return dir.path() / "roaming" / "Kelvaro"; }
  // Construction already logs, so both streams are captured around it and kept for the tests to
  // compare. gtest allows one active capture per stream, so both must be ended before the next
  // call. Each call overwrites the two strings, which then describe the latest state only.
  AppState create() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto state = AppState::create(options);
    stderr_text = ::testing::internal::GetCapturedStderr();
    stdout_text = ::testing::internal::GetCapturedStdout();
    return state;
  }
  std::string stdout_text;
  std::string stderr_text;
  // Declared before options and therefore destroyed after it, so the factory stored there does not
  // outlive this recorder.
  RecordingMdnsFactory mdns;

  TempDir dir;
  // The fixture keeps its own handle to the clock it passes in, so moving it after create()
  // changes the time a running state sees.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MapEnvironment> env = std::make_shared<MapEnvironment>();
  AppStateOptions options;
};

TEST_F(AppStateTest, FirstStartWritesDefaultSettingsOnly) {
  const auto state = create();
  EXPECT_EQ(read_file(data_dir() / "desktop_settings.json"), testing_support::kDefaultSettingsFile);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "trusted_devices.json"));
  EXPECT_TRUE(state.pairing.store().list().empty());
  EXPECT_EQ(state.pairing.store().path(), data_dir() / "trusted_devices.json");
  EXPECT_EQ(state.updates.status(),
            UpdateDiagnostics::initial("https://updates.example.test/Kelvaro/downloads/latest.json",
                                       true));
  const auto entries = state.logs.recent();
  // Entries are listed oldest first, which is why id 1 stands at index 0. The size is asserted
  // first because the lines below index into the result.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, 1u);
  EXPECT_EQ(entries[0].message, "Using default desktop settings: No such file or directory");
  // The whole text is compared, so the settings notice found in the log above must not appear on
  // standard output.
  EXPECT_EQ(stdout_text,
            "[kelvaro][adapter] Adapter mode switched to native.\n"
            "[kelvaro][adapter] Remote input enabled.\n");
  // Building the state starts nothing.
  EXPECT_FALSE(state.server.running->load());
  EXPECT_TRUE(mdns.created().empty());
}

TEST_F(AppStateTest, RemoteInputOffIsRefusedFromTheFirstMoment) {
  // An output file stream does not create missing directories, so the folder has to exist before
  // the settings are written.
  std::filesystem::create_directories(data_dir());
  DesktopSettings stored;
  stored.remote_input_enabled = false;
  {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when create() reads it.
    std::ofstream(data_dir() / "desktop_settings.json") << stored.serialize_pretty();
  }
  const auto state = create();
  EXPECT_NE(stdout_text.find("[kelvaro][adapter] Remote input disabled.\n"), std::string::npos);
  EXPECT_FALSE(state.adapters.status().remote_input_enabled);
  const auto outcome = state.adapters.mouse_click("left", "click");
  // This must hold before std::get below, which throws when the variant carries another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<AdapterActionError>(outcome));
  EXPECT_EQ(std::get<AdapterActionError>(outcome).message, "Remote input is disabled on this desktop.");
}

TEST_F(AppStateTest, UpdateFlagAndDevTokenComeFromTheStart) {
  // The blanks around the value are deliberate: the session token at the end is expected without
  // them.
  env->set("KELVARO_DEV_PAIRING_TOKEN", " dev-pairing-token ");
  {
    // The first state exists only inside this block. The flag can reach the second state only
    // through the settings file that update() wrote.
    const auto state = create();
    DesktopSettingsPatch patch;
    patch.auto_update_enabled = false;
    ASSERT_TRUE(state.settings.update(patch));
  }
  const auto state = create();
  EXPECT_FALSE(state.updates.status().enabled);
  EXPECT_EQ(state.pairing.current_session().token, "dev-pairing-token");
}

// Follows one session through pairing, lock-out, expiry, renewal and restart. The steps build on
// each other, so moving one changes the clock, the failure count or the device list that later
// checks rely on.
TEST_F(AppStateTest, PairingRoundAgainstRealFiles) {
  const auto state = create();
  const auto session = state.pairing.current_session();

  // Pairing with the QR token and with the typed code, from two phones.
  auto by_token = state.pairing.pair_device("Ana's phone", "ios", session.token);
  ASSERT_TRUE(by_token);
  // The typed code is sent in two groups, so 123456 goes in as "123 456" and must still match.
  auto by_code = state.pairing.pair_device(
      "Tablet", "android", session.manual_code.substr(0, 3) + " " + session.manual_code.substr(3));
  ASSERT_TRUE(by_code);
  EXPECT_TRUE(state.pairing.authenticate_device(by_code->device.device_id, by_code->auth_token));

  // Five wrong codes lock the code out; the token still pairs.
  const std::string wrong = session.manual_code == "000000" ? "000001" : "000000";
  // Failures one to four report invalid_token; the fifth, after the loop, is the one that answers
  // rate_limited.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(state.pairing.verify_pairing_token(wrong).error().kind,
              PairingError::Kind::invalid_token);
  }
  EXPECT_EQ(state.pairing.verify_pairing_token(wrong).error().kind,
            PairingError::Kind::rate_limited);
  // Even the correct code is refused now, so this result cannot be mistaken for one more wrong
  // guess.
  EXPECT_EQ(state.pairing.pair_device("Late", "ios", session.manual_code).error().kind,
            PairingError::Kind::rate_limited);
  EXPECT_TRUE(state.pairing.verify_pairing_token(session.token));

  // Expiry refuses both secrets until a reader renews the session, which
  // also clears the lock-out.
  clock->set_millis(session.expires_at);
  // The clock stands exactly on expires_at, so that millisecond already counts as expired.
  EXPECT_EQ(state.pairing.verify_pairing_token(session.token).error().kind,
            PairingError::Kind::expired);
  const auto renewed = state.pairing.current_session();
  EXPECT_NE(renewed.token, session.token);
  // Renewal happens exactly at the old expiry, so the difference between the two expiries is the
  // full session length of 300,000 ms, or five minutes.
  EXPECT_EQ(renewed.expires_at, session.expires_at + 300'000);
  EXPECT_TRUE(state.pairing.pair_device("Third", "windows", renewed.manual_code));

  // The last-seen refresh, a revocation and a restart all go through the file.
  clock->set_millis(session.expires_at + 30'000);
  // A successful authentication moves last_seen_at to the current clock, here 30 seconds after the
  // old expiry; the restarted state must read that value back.
  ASSERT_TRUE(state.pairing.authenticate_device(by_token->device.device_id, by_token->auth_token));
  ASSERT_TRUE(state.pairing.store().revoke(by_code->device.device_id));

  const auto restarted = create();
  const auto devices = restarted.pairing.store().list();
  // Revoking keeps the record: Ana's phone, the tablet and the third device are all still listed.
  // That is why the tablet is later refused as revoked.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].device_id, by_token->device.device_id);
  EXPECT_EQ(devices[0].last_seen_at, session.expires_at + 30'000);
  EXPECT_EQ(restarted.pairing.authenticate_device(by_code->device.device_id, by_code->auth_token)
                .error()
                .kind,
            DeviceAuthError::Kind::revoked);
  EXPECT_TRUE(
      restarted.pairing.authenticate_device(by_token->device.device_id, by_token->auth_token));
  const auto file = read_file(data_dir() / "trusted_devices.json");
  // The restarted state has just accepted this token, yet the file must not contain it in plain
  // form.
  EXPECT_EQ(file.find(by_token->auth_token), std::string::npos);
}

// Changes are made through one object and read through the other, in both directions. A clone that
// copied a service instead of sharing it would show the old value.
TEST_F(AppStateTest, ClonesShareEveryService) {
  const auto state = create();
  const AppState copy = state.clone();
  const auto paired =
      state.pairing.pair_device("Phone", "ios", state.pairing.current_session().token);
  ASSERT_TRUE(paired);
  EXPECT_EQ(copy.pairing.store().list().size(), 1u);

  DesktopSettingsPatch patch;
  patch.last_selected_tab = "logs";
  ASSERT_TRUE(copy.settings.update(patch));
  EXPECT_EQ(state.settings.snapshot().last_selected_tab, "logs");

  copy.updates.mark_checking();
  EXPECT_EQ(state.updates.status().status, "checking");

  ::testing::internal::CaptureStdout();
  // Captured only to keep the line out of the test output; the check reads the shared log, whose
  // newest entry is last.
  copy.logs.info(LogCategory::system, "from the copy");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(state.logs.recent().back().message, "from the copy");
}

}  // namespace
}  // namespace kelvaro
