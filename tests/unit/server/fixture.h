/*
 * The members form a chain in which later services are built from earlier ones, and C++
 * initializes them in declaration order, so moving a member can hand a service something not yet
 * constructed. Several lambdas capture this, so a copied or moved fixture would leave them
 * pointing at the old object.
 */
#pragma once

// The agent's real services over a temporary data directory, a manual clock,
// a fixed environment, a recording mDNS responder and a mock adapter whose
// console lines are kept, for tests of the server context and the handler.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "native/mock_adapter.h"
#include "platform/mdns/recording_responder.h"
#include "platform/random/system_random.h"
#include "server/context.h"
#include "util/clock.h"
#include "util/env.h"
#include "support/temp_dir.h"

namespace kelvaro::testing {

using TempDir = testing_support::TempDir;

// Console lines of the mock adapter.
struct ConsoleLines {
  // Guards lines only inside add; a test that touches lines directly must do so while no adapter
  // call is running.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
};

inline constexpr std::uint64_t kFixtureStartMillis = 1'700'000'000'000;

struct ServerFixture {
  // Declared first and so destroyed last, which keeps the directory alive longer than the services
  // that hold paths in it.
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MapEnvironment> env = [] {
    auto e = std::make_shared<MapEnvironment>();
    e->set("HOSTNAME", "test-desktop");
    return e;
  }();
  // Read through this when an enumeration is asked for, so a test can change the network after
  // construction.
  std::vector<InterfaceAddress> interfaces{InterfaceAddress::v4("eth0", {192, 168, 1, 23})};
  LogStore logs{clock};
  std::shared_ptr<ConsoleLines> console = std::make_shared<ConsoleLines>();
  SettingsStore settings = SettingsStore::load(dir.path() / "desktop_settings.json", logs, *env);
  PairingService pairing{dir.path() / "trusted_devices.json",
                         PairingEnvironment{clock, system_random(), env}};
  RecordingMdnsFactory mdns;
  DiscoveryService discovery{
      logs, DiscoveryDependencies{env, [this] { return InterfaceEnumeration(interfaces); },
                                  mdns.factory()}};
  // The callback holds its own shared pointer to the console instead of this, so the lines live as
  // long as an adapter that writes to them. The "windows" given here is the desktop platform that
  // the tests expect.
  AdapterManager adapters{
      logs, AdapterMode::mock, true, [console = console](AdapterMode) {
        return AdapterSelection{
            "mock",
            std::make_shared<MockAdapter>("windows",
                                          [console](std::string_view line) { console->add(line); }),
            true, std::nullopt};
      }};
  ServerContext context{
      pairing,  discovery,
      adapters, settings,
      logs,     ServerHostEnvironment{env, [this] { return InterfaceEnumeration(interfaces); }}};

  // This runs after the members are built, so a service that reads the clock in its constructor
  // sees the earlier value.
  ServerFixture() { clock->set_millis(kFixtureStartMillis); }

  // Flattens an entry to category, level and message, for example "auth warn Rejected ...".
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& entry : logs.recent()) {
      out.push_back(std::string(log_category_name(entry.category)) + " " +
                    std::string(log_level_name(entry.level)) + " " + entry.message);
    }
    return out;
  }
};

}  // namespace kelvaro::testing
