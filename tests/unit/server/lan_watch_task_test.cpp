/*
 * Checks that the address watch notices a changed LAN address while the server is marked as
 * running, and logs that it is refreshing discovery.
 */
#include "server/lan_watch_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "fixture.h"

namespace kelvaro {
namespace {

using testing::eventually;
using testing::ServerFixture;

TEST(LanWatchTask, ReadvertisesAChangedAddressWhileTheServerRuns) {
  ServerFixture f;
  f.context.running->store(true);
  f.discovery.start();
  f.interfaces = {InterfaceAddress::v4("wlan0", {10, 0, 0, 5})};
  Runtime runtime{1};
  spawn_lan_address_watch(runtime, f.discovery, f.context, std::chrono::milliseconds(20));
  EXPECT_TRUE(eventually([&] {
    auto lines = f.log_lines();
    return std::find(lines.begin(), lines.end(),
                     "discovery info LAN address changed from 192.168.1.23 to 10.0.0.5; refreshing "
                     "mDNS discovery.") != lines.end();
  }));
  runtime.stop();
}

}  // namespace
}  // namespace kelvaro
