#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.h"
#include "config/app_config.h"
#include "platform/mdns/recording_responder.h"
#include "shell/shell.h"
#include "shell/testing/recording_host.h"
#include "unit/pairing/test_support.h"

namespace kelvaro::testing_support {

inline constexpr std::uint64_t kShellStart = 1'700'000'000'000;

// A real application state in a temporary data folder, with silent adapters,
// a recording mDNS responder and no network interfaces, behind a recording
// shell host. The server, when started, listens on 127.0.0.1 only.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    clock->set_millis(kShellStart);
    env->set("APPDATA", (dir.path() / "roaming").string());
    options.clock = clock;
    options.env = env;
    options.random = random;
    options.update_feed = "https://updates.example.test/Kelvaro/downloads/latest.json";
  }

  std::filesystem::path data_dir() const { return dir.path() / "roaming" / "Kelvaro"; }

  // The host, built on first use so a test can prepare the files first.
  RecordingShellHost& host() {
    if (!host_) {
      ::testing::internal::CaptureStdout();
      AppState state = AppState::create(options);
      ::testing::internal::GetCapturedStdout();
      state.server.bind_address = BindAddress{{127, 0, 0, 1}, 0};
      host_ = std::make_unique<RecordingShellHost>(std::move(state));
    }
    return *host_;
  }
  const AppState& state() { return host().state(); }

  struct Answer {
    PageReply reply;
    bool same_thread = false;
    bool replied_before_return = false;
  };

  // One invocation through the page channel, waiting for its one reply.
  Answer call(const std::string& command, std::optional<std::string> args = "{}",
              std::string window = "main", std::string origin = std::string(kPageOrigin)) {
    auto promise = std::make_shared<std::promise<std::pair<PageReply, std::thread::id>>>();
    auto future = promise->get_future();
    auto replies = std::make_shared<std::atomic<int>>(0);
    PageInvocation invocation{command, std::move(args), std::move(window), std::move(origin),
                              [promise, replies](PageReply reply) {
                                if (replies->fetch_add(1) == 0) {
                                  promise->set_value({std::move(reply), std::this_thread::get_id()});
                                }
                              }};
    handle_page_invocation(host(), std::move(invocation));
    const bool before = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " never replied";
      return {};
    }
    auto [reply, thread] = future.get();
    // A second reply would show here: give a stray one a moment to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(replies->load(), 1) << command;
    return Answer{std::move(reply), thread == std::this_thread::get_id(), before};
  }

  // The reply's JSON text; a failure when the command replied an error.
  std::string ok(const std::string& command, std::optional<std::string> args = "{}") {
    PageReply reply = call(command, std::move(args)).reply;
    EXPECT_TRUE(reply.ok) << command << ": " << reply.error;
    return reply.json;
  }
  // The error text; a failure when the command succeeded.
  std::string error(const std::string& command, std::optional<std::string> args = "{}",
                    std::string window = "main", std::string origin = std::string(kPageOrigin)) {
    PageReply reply = call(command, std::move(args), std::move(window), std::move(origin)).reply;
    EXPECT_FALSE(reply.ok) << command << ": " << reply.json;
    return reply.error;
  }

  // Stores a patch made by `change` straight through the settings store.
  template <class Change>
  void store(Change&& change) {
    DesktopSettingsPatch patch;
    change(patch);
    EXPECT_TRUE(state().settings.update(patch));
  }

  std::vector<std::string> log_messages() {
    std::vector<std::string> messages;
    for (const LogEntry& entry : state().logs.recent()) messages.push_back(entry.message);
    return messages;
  }

  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MapEnvironment> env = std::make_shared<MapEnvironment>();
  std::shared_ptr<SequenceRandom> random = std::make_shared<SequenceRandom>();
  RecordingMdnsFactory mdns;
  AppStateOptions options = isolated_state_options(mdns);

 private:
  std::unique_ptr<RecordingShellHost> host_;
};

}  // namespace kelvaro::testing_support
