/*
 * Runs the update commands against a real application state behind a recording host, and checks
 * the agent's updater settings on their own. The tests cover the restart that follows an update
 * after a delay, and the answers given while updates are switched off. The host is built by the
 * first call of host() or state(), so files the state reads at its start must be written before
 * that.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "server/asio.h"
#include "support/eventually.h"
#include "unit/build_version.h"
#include "unit/shell/shell_fixture.h"
#include "updates/commands.h"

namespace kelvaro {
namespace {

using testing_support::ShellTest;

TEST(AgentUpdater, IsConfiguredWithTheReleaseKeyAndTheHttpsFeed) {
  const UpdaterSettings settings = agent_updater_settings();
  ASSERT_EQ(settings.endpoints.size(), 1u);
  EXPECT_EQ(settings.endpoints[0], update_feed_url());
  // With start position 0, rfind can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(settings.endpoints[0].rfind("https://", 0), 0u);
  EXPECT_TRUE(settings.endpoints[0].ends_with("/Kelvaro/downloads/latest.json"));
  EXPECT_EQ(settings.pubkey.size(), 152u);
  EXPECT_EQ(settings.install_mode, "passive");
  // Creating it reads the key and touches no network.
  const UpdateWorker worker;
  const auto updater = agent_updater_factory(worker)();
  EXPECT_TRUE(updater) << updater.error();
}

TEST_F(ShellTest, RestartFollowsAQuarterSecondLater) {
  // A timer armed just before with a shorter delay expires first, so it runs
  // first on the control thread however late that thread gets to both.
  std::promise<int> early;
  net::steady_timer marker(host().runtime().io_context(), std::chrono::milliseconds(200));
  marker.async_wait([&](const boost::system::error_code&) { early.set_value(host().restart_count()); });
  restart_after_update(host());
  auto restarts_at_marker = early.get_future();
  ASSERT_EQ(restarts_at_marker.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The marker's handler reads the count after 200 ms, so 0 rules out a restart made at once.
  EXPECT_EQ(restarts_at_marker.get(), 0);
  EXPECT_TRUE(testing::eventually([&] { return host().restart_count() == 1; }));
  EXPECT_EQ(host().calls(), std::vector<std::string>{"restart"});
}

TEST_F(ShellTest, CommandsAnswerWithTheirRecordsWhenUpdatesAreOff) {
  DesktopSettings stored;
  stored.auto_update_enabled = false;
  // Must come before the first use of state(): the fixture creates the state once per test, and a
  // file written later misses its start.
  testing_support::write_file(data_dir() / "desktop_settings.json", stored.serialize_pretty());
  EXPECT_EQ(
      check_for_updates(host(), state()),
      build_version::with_version(
          R"({"ok":true,"updateAvailable":false,"currentVersion":"{version}","availableVersion":null,)"
          R"("notes":null,"date":null,"message":"automatic updates disabled"})"));
  EXPECT_EQ(install_available_update(host(), state()),
            R"({"ok":false,"installed":false,"version":null,"message":"automatic updates disabled"})");
  EXPECT_EQ(state().updates.status().status, "idle");
  EXPECT_EQ(host().restart_count(), 0);
}

}  // namespace
}  // namespace kelvaro
