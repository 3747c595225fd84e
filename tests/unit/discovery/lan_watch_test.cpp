#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/lan_watch.h"
#include "platform/mdns/recording_responder.h"

namespace kelvaro {
namespace {

TEST(LanAddressWatch, FirstTickIsConsumedThenEachTickRefreshes) {
  LogStore logs;
  RecordingMdnsFactory mdns;
  auto address = std::make_shared<std::array<std::uint8_t, 4>>(std::array<std::uint8_t, 4>{192, 168, 1, 20});
  auto enumerations = std::make_shared<int>(0);
  DiscoveryDependencies deps;
  deps.environment = std::make_shared<MapEnvironment>();
  deps.create_responder = mdns.factory();
  deps.enumerate_interfaces = [address, enumerations] {
    ++*enumerations;
    return InterfaceEnumeration(std::vector<InterfaceAddress>{InterfaceAddress::v4("eth0", *address)});
  };
  DiscoveryService discovery(logs, deps);
  discovery.start();
  logs.clear();
  const int after_start = *enumerations;

  // Tick 1 (due at once): nothing. Tick 2: unchanged address. Tick 3: new address.
  int ticks = 0;
  bool running = true;
  run_lan_address_watch(
      discovery, [&] { return running; },
      [&] {
        ++ticks;
        if (ticks == 1) return true;
        if (ticks == 2) {
          EXPECT_EQ(*enumerations, after_start);  // no refresh for the first tick
          return true;
        }
        if (ticks == 3) {
          *address = {192, 168, 1, 30};
          return true;
        }
        return false;
      });
  EXPECT_EQ(ticks, 4);
  std::vector<std::string> messages;
  for (const auto& entry : logs.recent()) messages.push_back(entry.message);
  EXPECT_THAT(messages,
              ::testing::ElementsAre("LAN address changed from 192.168.1.20 to 192.168.1.30; refreshing mDNS discovery.",
                                     "mDNS discovery advertising _kelvaro._tcp.local. on 192.168.1.30:8711."));
}

TEST(LanAddressWatch, IntervalTickerKeepsThePeriodAndSkipsMissedTicks) {
  using namespace std::chrono;
  const steady_clock::time_point t0{};
  steady_clock::time_point clock = t0;
  std::vector<steady_clock::duration> sleeps;
  auto tick = interval_ticker(
      seconds(5),
      [&](steady_clock::time_point until) {
        sleeps.push_back(until - t0);
        clock = std::max(clock, until);
      },
      [&] { return clock; });

  EXPECT_TRUE(tick());  // due at once, no sleep
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(tick());
  clock += seconds(1);  // a refresh took one second: the next tick stays on the grid
  EXPECT_TRUE(tick());
  // A refresh blocked past two ticks (15 and 20): only the latest fires, at
  // once, and the grid goes on at 25.
  clock += seconds(12);
  EXPECT_TRUE(tick());
  EXPECT_EQ(clock - t0, seconds(22));
  EXPECT_TRUE(tick());
  EXPECT_THAT(sleeps, ::testing::ElementsAre(seconds(5), seconds(10), seconds(20), seconds(25)));
}

}  // namespace
}  // namespace kelvaro
