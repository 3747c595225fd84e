#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "unit/shell/shell_fixture.h"
#include "updates/commands.h"

namespace kelvaro {
namespace {

using testing_support::ShellTest;

TEST(AgentUpdater, IsConfiguredWithTheReleaseKeyAndTheHttpsFeed) {
  const UpdaterSettings settings = agent_updater_settings();
  ASSERT_EQ(settings.endpoints.size(), 1u);
  EXPECT_EQ(settings.endpoints[0], update_feed_url());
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
  const auto start = std::chrono::steady_clock::now();
  restart_after_update(host());
  EXPECT_EQ(host().restart_count(), 0);
  for (int i = 0; i < 1000 && host().restart_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host().restart_count(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(host().calls(), std::vector<std::string>{"restart"});
}

TEST_F(ShellTest, CommandsAnswerWithTheirRecordsWhenUpdatesAreOff) {
  DesktopSettings stored;
  stored.auto_update_enabled = false;
  testing_support::write_file(data_dir() / "desktop_settings.json", stored.serialize_pretty());
  EXPECT_EQ(check_for_updates(host(), state()),
            R"({"ok":true,"updateAvailable":false,"currentVersion":"0.1.2","availableVersion":null,)"
            R"("notes":null,"date":null,"message":"automatic updates disabled"})");
  EXPECT_EQ(install_available_update(host(), state()),
            R"({"ok":false,"installed":false,"version":null,"message":"automatic updates disabled"})");
  EXPECT_EQ(state().updates.status().status, "idle");
  EXPECT_EQ(host().restart_count(), 0);
}

}  // namespace
}  // namespace kelvaro
