#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(LanAddressWatch, IntervalTickerSleepsOnePeriodAndSkipsMissedTicks) {
  using namespace std::chrono;
  std::vector<steady_clock::time_point> sleeps;
  auto tick = interval_ticker(hours(1), [&](steady_clock::time_point until) { sleeps.push_back(until); });
  const auto before = steady_clock::now();
  EXPECT_TRUE(tick());  // due at once
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(tick());
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GE(sleeps[0], before + hours(1));
  EXPECT_LE(sleeps[0], steady_clock::now() + hours(1));
}

}  // namespace
}  // namespace kelvaro
