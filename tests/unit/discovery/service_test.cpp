/*
 * Drives the discovery service against a recording responder and a fake network, and checks the
 * three things a caller can observe: the returned status, the log lines and the ordered calls that
 * reach the responder. The fixture feeds in a computer name and a changeable LAN address, so a
 * test can alter the address and see what the service does next. A monitor thread, started along
 * with the responder, also writes to the log and the status. Tests that send it events therefore
 * wait for its subscription first and then poll with a deadline.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "discovery/service.h"
#include "platform/mdns/recording_responder.h"

namespace kelvaro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The instance name joined to the service type. The responder registers and unregisters under this
// full name, while the status shows the instance part alone.
constexpr const char* kFullName = "Kelvaro DESKTOP-4K2J9._kelvaro._tcp.local.";

// Builds a fresh service for each test, wired to the fakes below. Nothing is started by the
// constructor, so a test may set failures or change the address before its first start.
class DiscoveryServiceTest : public ::testing::Test {
 protected:
  DiscoveryServiceTest() : service_(logs_, dependencies()) {}

  DiscoveryDependencies dependencies() {
    DiscoveryDependencies deps;
    auto env = std::make_shared<MapEnvironment>();
    env->set("COMPUTERNAME", "DESKTOP-4K2J9");
    deps.environment = env;
    // The lambda holds its own copy of the shared pointer, not of the string. A test that assigns
    // to *address_ thus changes what the next enumeration returns.
    deps.enumerate_interfaces = [address = address_] {
      std::array<std::uint8_t, 4> ip{};
      parse_ipv4(*address, ip);
      return InterfaceEnumeration(std::vector<InterfaceAddress>{InterfaceAddress::v4("Wi-Fi", ip)});
    };
    deps.create_responder = mdns_.factory();
    return deps;
  }

  // "level message" of every entry so far.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : logs_.recent()) {
      lines.push_back(std::string(log_level_name(entry.level)) + " " + entry.message);
    }
    return lines;
  }

  // The monitor logs from its own thread: wait until `count` lines exist.
  std::vector<std::string> wait_for_lines(std::size_t count) const {
    // The deadline keeps a missing line from hanging the run: after 30 seconds the lines present
    // are returned, and the caller's comparison fails showing them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (logs_.recent().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return log_lines();
  }

  // Gives the responder with that creation index, or null if none was created yet. Index 1 exists
  // after a stop followed by a new start, since the stop shuts the first one down.
  std::shared_ptr<RecordingMdnsResponder> responder(std::size_t index = 0) const {
    const auto created = mdns_.created();
    return index < created.size() ? created[index] : nullptr;
  }

  // Calls without the monitor's subscription, which races with the test.
  std::vector<std::string> calls(std::size_t index = 0) const {
    // The responder with this index must exist already, as it is dereferenced without a check.
    std::vector<std::string> result;
    for (auto& call : responder(index)->calls()) {
      if (call != "monitor") result.push_back(call);
    }
    return result;
  }

  // The order of these members matters. The constructor passes logs_ to the service, and
  // dependencies() reads mdns_ and address_, so all three must be initialised before service_.
  // Destruction runs the other way, which keeps the log alive until the service is gone.
  LogStore logs_;
  RecordingMdnsFactory mdns_;
  std::shared_ptr<std::string> address_ = std::make_shared<std::string>("192.168.1.20");
  DiscoveryService service_;
};

TEST_F(DiscoveryServiceTest, StartsStoppedWithoutResponderOrLog) {
  const DiscoveryStatus status = service_.status();
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.state, DiscoveryState::stopped);
  // The LAN address is known before any start, so the status can show a host while nothing is
  // advertised yet.
  EXPECT_EQ(status.service.host, "192.168.1.20");
  EXPECT_EQ(status.service.service_name, "Kelvaro DESKTOP-4K2J9");
  EXPECT_EQ(status.service.device_name, "DESKTOP-4K2J9");
  EXPECT_EQ(status.service.platform, "windows");
  EXPECT_EQ(status.service.pairing, "disabled");
  EXPECT_THAT(status.txt_records, IsEmpty());
  EXPECT_EQ(status.error_message, std::nullopt);
  // The responder is made by the first advertisement, not by the constructor.
  EXPECT_EQ(mdns_.create_attempts(), 0u);
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(DiscoveryServiceTest, StartRegistersTheServiceOnTheLanInterface) {
  service_.set_pairing_state(true, 1700000300000ULL);
  *address_ = "10.0.0.7";  // read again by the advertisement
  const DiscoveryStatus status = service_.start();

  EXPECT_EQ(status.state, DiscoveryState::running);
  EXPECT_EQ(status.service.host, "10.0.0.7");
  EXPECT_EQ(status.service.pairing_expires_at, 1700000300000ULL);
  // Eight fixed records plus the expiry make nine, because pairing was enabled with a time before
  // the start.
  ASSERT_EQ(status.txt_records.size(), 9u);
  EXPECT_EQ(status.txt_records.front().key, "agentVersion");
  EXPECT_EQ(status.txt_records[4], (DiscoveryTxtRecord{"pairingExpiresAt", "1700000300000"}));
  EXPECT_EQ(status.txt_records.back().key, "v");
  EXPECT_EQ(status.error_message, std::nullopt);

  // The length limit has to reach the new responder before any service info is built, and the info
  // must be built before it can be registered.
  EXPECT_THAT(calls(), ElementsAre("set_service_name_len_max 30", "service_info Kelvaro DESKTOP-4K2J9",
                                   std::string("register ") + kFullName));
  const MdnsServiceInfo info = responder()->registrations().at(0);
  EXPECT_EQ(info.service_type, "_kelvaro._tcp.local.");
  EXPECT_EQ(info.host_name, "kelvaro-desktop-4k2j9.local.");
  EXPECT_EQ(info.address, "10.0.0.7");
  EXPECT_EQ(info.port, 8711);
  // The service is bound to the one LAN interface address, the same as the advertised address.
  EXPECT_THAT(info.interface_addresses, ElementsAre("10.0.0.7"));
  EXPECT_EQ(info.properties.size(), 9u);
  EXPECT_EQ(info.properties.at("deviceName"), "DESKTOP-4K2J9");
  EXPECT_THAT(log_lines(), ElementsAre("info mDNS discovery advertising _kelvaro._tcp.local. on 10.0.0.7:8711."));
}

TEST_F(DiscoveryServiceTest, StartTwiceReRegistersTheSameNameWithOneResponder) {
  service_.start();
  service_.start();
  EXPECT_EQ(mdns_.create_attempts(), 1u);
  // The length limit appears once, since it belongs to creating the responder. The second start
  // repeats the info and the registration, with no unregister between them because the name is
  // unchanged.
  EXPECT_THAT(calls(), ElementsAre("set_service_name_len_max 30", "service_info Kelvaro DESKTOP-4K2J9",
                                   std::string("register ") + kFullName, "service_info Kelvaro DESKTOP-4K2J9",
                                   std::string("register ") + kFullName));
  EXPECT_EQ(log_lines().size(), 2u);
}

TEST_F(DiscoveryServiceTest, DisabledStartStaysStoppedSilently) {
  // Turning the flag off this way writes no log line, so the empty log below also proves that the
  // refused start is silent.
  service_.stop_with_enabled(false);
  const DiscoveryStatus status = service_.start();
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.state, DiscoveryState::stopped);
  EXPECT_EQ(mdns_.create_attempts(), 0u);
  EXPECT_THAT(log_lines(), IsEmpty());
}

// Walks through the three steps that can fail, in the order an advertisement takes them: creating
// the responder, building the service info and registering it. Each failure has its own message
// prefix, and the same text goes to the status and to the log.
TEST_F(DiscoveryServiceTest, FailuresAreRecordedInStatusAndLog) {
  mdns_.fail_create("Daemon not running");
  DiscoveryStatus status = service_.start();
  EXPECT_EQ(status.state, DiscoveryState::error);
  EXPECT_EQ(status.error_message, "mDNS discovery failed to start: Daemon not running");
  EXPECT_EQ(status.txt_records.size(), 8u);

  mdns_.fail_create(std::nullopt);
  status = service_.start();  // the next advertisement creates the responder
  EXPECT_EQ(status.state, DiscoveryState::running);
  // The failed creation counts as an attempt too, which makes two attempts but a single created
  // responder.
  EXPECT_EQ(mdns_.create_attempts(), 2u);

  responder()->fail_service_info("bad key");
  status = service_.start();
  EXPECT_EQ(status.state, DiscoveryState::error);
  EXPECT_EQ(status.error_message, "mDNS discovery service info error: bad key");

  responder()->fail_service_info(std::nullopt);
  responder()->fail_register("refused");
  status = service_.start();
  EXPECT_EQ(status.state, DiscoveryState::error);
  EXPECT_EQ(status.error_message, "mDNS discovery registration failed: refused");
  // An error status still carries the records and host that were meant to be advertised. There are
  // eight because pairing is off and no expiry is added.
  EXPECT_EQ(status.txt_records.size(), 8u);
  EXPECT_EQ(status.service.host, "192.168.1.20");

  // The responder survives failures: no second one was created.
  EXPECT_EQ(mdns_.created().size(), 1u);
  EXPECT_THAT(log_lines(), ElementsAre("error mDNS discovery failed to start: Daemon not running",
                                       "info mDNS discovery advertising _kelvaro._tcp.local. on 192.168.1.20:8711.",
                                       "error mDNS discovery service info error: bad key",
                                       "error mDNS discovery registration failed: refused"));

  // A status read by the page rebuilds an error as stopped.
  status = service_.set_pairing_state(false, std::nullopt);
  // The service was not running, so the pairing call has nothing to re-advertise and builds a
  // plain stopped status, which drops the message and the records.
  EXPECT_EQ(status.state, DiscoveryState::stopped);
  EXPECT_EQ(status.error_message, std::nullopt);
  EXPECT_THAT(status.txt_records, IsEmpty());
}

TEST_F(DiscoveryServiceTest, StopShutsDownAndAlwaysLogs) {
  // Nothing was started, yet the line is written all the same.
  service_.stop();
  EXPECT_THAT(log_lines(), ElementsAre("info mDNS discovery stopped."));

  service_.start();
  const DiscoveryStatus status = service_.stop();
  EXPECT_EQ(status.state, DiscoveryState::stopped);
  EXPECT_THAT(status.txt_records, IsEmpty());
  const auto all = calls();
  ASSERT_GE(all.size(), 2u);
  // The name is withdrawn before the shutdown, because a responder that has been shut down could
  // no longer do it.
  EXPECT_EQ(all[all.size() - 2], std::string("unregister ") + kFullName);
  EXPECT_EQ(all.back(), "shutdown");

  // A responder that was shut down is not used again. The next start creates a second one, which
  // gets its length limit set anew.
  service_.start();
  EXPECT_EQ(mdns_.created().size(), 2u);
  EXPECT_THAT(calls(1), ElementsAre("set_service_name_len_max 30", "service_info Kelvaro DESKTOP-4K2J9",
                                    std::string("register ") + kFullName));
}

TEST_F(DiscoveryServiceTest, StopWithEnabledKeepsTheFlagAndLogsNothing) {
  service_.start();
  // Drops the line written by the start, so that the check below sees just what the stop adds.
  logs_.clear();
  DiscoveryStatus status = service_.stop_with_enabled(true);
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.state, DiscoveryState::stopped);
  EXPECT_TRUE(responder()->is_shut_down());
  EXPECT_THAT(log_lines(), IsEmpty());

  status = service_.start();
  EXPECT_EQ(status.state, DiscoveryState::running);
  // Staying enabled lets the next start go through, but it needs a new responder because the stop
  // shut the first one down.
  EXPECT_EQ(mdns_.created().size(), 2u);
}

TEST_F(DiscoveryServiceTest, SetEnabledStartsOrStops) {
  DiscoveryStatus status = service_.set_enabled(true);
  EXPECT_EQ(status.state, DiscoveryState::running);
  status = service_.set_enabled(false);
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.state, DiscoveryState::stopped);
  EXPECT_TRUE(responder()->is_shut_down());
  // Disabling through set_enabled does log, unlike stop_with_enabled(false).
  EXPECT_EQ(log_lines().back(), "info mDNS discovery stopped.");
}

TEST_F(DiscoveryServiceTest, PairingStateWhileStoppedIsStoredForTheNextStart) {
  DiscoveryStatus status = service_.set_pairing_state(true, 42);
  EXPECT_EQ(status.state, DiscoveryState::stopped);
  EXPECT_EQ(status.service.pairing, "enabled");
  EXPECT_EQ(status.service.pairing_expires_at, 42u);
  // While stopped, the change shows in the status but reaches no responder and leaves no log line.
  EXPECT_EQ(mdns_.create_attempts(), 0u);
  EXPECT_THAT(log_lines(), IsEmpty());

  service_.start();
  EXPECT_EQ(responder()->registrations().at(0).properties.at("pairingExpiresAt"), "42");
}

TEST_F(DiscoveryServiceTest, PairingStateWhileRunningReAdvertisesOnlyOnChange) {
  service_.set_pairing_state(true, 42);
  service_.start();
  logs_.clear();

  // The same flag and the same expiry as before: the running service sees no change and registers
  // nothing.
  service_.set_pairing_state(true, 42);
  EXPECT_EQ(responder()->registrations().size(), 1u);
  EXPECT_THAT(log_lines(), IsEmpty());

  // An expiry passed along with disabled pairing is discarded, so it must be missing from both the
  // status and the new registration.
  const DiscoveryStatus status = service_.set_pairing_state(false, 42);
  EXPECT_EQ(status.state, DiscoveryState::running);
  EXPECT_EQ(status.service.pairing, "disabled");
  EXPECT_EQ(status.service.pairing_expires_at, std::nullopt);
  const auto registrations = responder()->registrations();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].properties.at("pairing"), "disabled");
  EXPECT_EQ(registrations[1].properties.count("pairingExpiresAt"), 0u);
  // rfind with position 0 tests for a prefix. New TXT records replace the old ones under the same
  // name, so the service must not be withdrawn in between.
  for (const auto& call : calls()) EXPECT_NE(call.rfind("unregister", 0), 0u) << call;
  EXPECT_THAT(log_lines(), ElementsAre("info mDNS discovery pairing TXT records updated.",
                                       "info mDNS discovery advertising _kelvaro._tcp.local. on 192.168.1.20:8711."));
}

TEST_F(DiscoveryServiceTest, ServiceNameOverride) {
  DiscoveryStatus status = service_.set_service_name_override("  Lab PC ");
  EXPECT_EQ(status.state, DiscoveryState::stopped);
  // An override is trimmed and prefixed just like a device name.
  EXPECT_EQ(status.service.service_name, "Kelvaro Lab PC");
  EXPECT_EQ(mdns_.create_attempts(), 0u);

  // Clears the override so that the start registers the name made from the computer name. The
  // later change then has an old name to withdraw.
  service_.set_service_name_override(std::nullopt);
  service_.start();
  logs_.clear();
  status = service_.set_service_name_override("Lab PC");
  EXPECT_EQ(status.service.service_name, "Kelvaro Lab PC");
  const auto all = calls();
  ASSERT_GE(all.size(), 3u);
  // The new info is built first, then the old name is withdrawn, and the new name is registered
  // last. Re-registering alone would leave both names announced, because the responder keeps
  // registrations by full name.
  EXPECT_THAT(std::vector<std::string>(all.end() - 3, all.end()),
              ElementsAre("service_info Kelvaro Lab PC", std::string("unregister ") + kFullName,
                          "register Kelvaro Lab PC._kelvaro._tcp.local."));
  EXPECT_EQ(log_lines().size(), 1u);

  // An override of nothing but blanks counts as none, and the name goes back to the one made from
  // the computer name.
  status = service_.set_service_name_override(" \t ");
  EXPECT_EQ(status.service.service_name, "Kelvaro DESKTOP-4K2J9");
  // One entry is left, which shows that the overriding name was withdrawn as well.
  EXPECT_THAT(responder()->registered(), ::testing::SizeIs(1));
  EXPECT_EQ(responder()->registered().begin()->first, kFullName);
}

// The argument says whether the server is running. The steps build on each other, because each
// refresh compares the current address with the one stored by the step before.
TEST_F(DiscoveryServiceTest, RefreshLanAddress) {
  service_.start();
  logs_.clear();
  const std::size_t registered = responder()->registrations().size();

  // Unchanged: nothing happens.
  EXPECT_EQ(service_.refresh_lan_address(true).state, DiscoveryState::running);
  EXPECT_EQ(responder()->registrations().size(), registered);

  // Changed while the server is down: stored, stopped, responder untouched.
  *address_ = "192.168.1.21";
  // The responder stays alive although the status says stopped, so the next refresh can advertise
  // through it without creating another.
  DiscoveryStatus status = service_.refresh_lan_address(false);
  EXPECT_EQ(status.state, DiscoveryState::stopped);
  EXPECT_EQ(status.service.host, "192.168.1.21");
  EXPECT_FALSE(responder()->is_shut_down());
  EXPECT_THAT(log_lines(), IsEmpty());

  // Changed while the server runs: logged and re-advertised.
  *address_ = "192.168.1.22";
  status = service_.refresh_lan_address(true);
  EXPECT_EQ(status.state, DiscoveryState::running);
  EXPECT_EQ(responder()->registrations().back().address, "192.168.1.22");
  // The line names .21 as the old address, which proves that the silent refresh before it did
  // store its value.
  EXPECT_THAT(log_lines(),
              ElementsAre("info LAN address changed from 192.168.1.21 to 192.168.1.22; refreshing mDNS discovery.",
                          "info mDNS discovery advertising _kelvaro._tcp.local. on 192.168.1.22:8711."));

  // Changed while disabled: stopped, no log.
  service_.stop_with_enabled(false);
  logs_.clear();
  *address_ = "192.168.1.23";
  status = service_.refresh_lan_address(true);
  EXPECT_EQ(status.state, DiscoveryState::stopped);
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(DiscoveryServiceTest, MonitorLogsRenamesAndErrors) {
  service_.start();
  // Wait for the monitor thread to subscribe before delivering events.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The monitor's subscription is recorded as the call "monitor". The service starts that thread
  // on its own, so the call may come some time after start() has returned.
  auto subscribed = [&] {
    const auto all = responder()->calls();
    return std::find(all.begin(), all.end(), "monitor") != all.end();
  };
  while (!subscribed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  responder()->emit(MdnsEvent::renamed(kFullName, "Kelvaro DESKTOP-4K2J9 #2._kelvaro._tcp.local."));
  responder()->emit(MdnsEvent::error("Local name collision"));
  // A default-built event is accepted and adds nothing to the three expected lines.
  responder()->emit(MdnsEvent{});
  const auto lines = wait_for_lines(3);
  // The two dots are intended: the full name ends with one and the sentence adds its own.
  EXPECT_THAT(lines, ElementsAre("info mDNS discovery advertising _kelvaro._tcp.local. on 192.168.1.20:8711.",
                                 std::string("warn mDNS discovery renamed service from ") + kFullName +
                                     " to Kelvaro DESKTOP-4K2J9 #2._kelvaro._tcp.local..",
                                 "error mDNS discovery error: Local name collision"));
  // The rename does not change what the service believes it registered.
  EXPECT_EQ(service_.status().service.service_name, "Kelvaro DESKTOP-4K2J9");
  // The new override withdraws the name the service registered itself, not the "#2" name from the
  // rename event.
  service_.set_service_name_override("Other");
  EXPECT_THAT(calls(), ::testing::Contains(std::string("unregister ") + kFullName));
}

TEST_F(DiscoveryServiceTest, StatusFollowsTheDaemonGoingAwayAndComingBack) {
  service_.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto subscribed = [&] {
    const auto all = responder()->calls();
    return std::find(all.begin(), all.end(), "monitor") != all.end();
  };
  while (!subscribed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Polls the status up to the deadline shared by the whole test and returns the last one read, so
  // a timeout shows up as a failed check instead of a hang.
  const auto wait_for_state = [&](DiscoveryState state) {
    while (service_.status().state != state && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return service_.status();
  };
  // Removes the line of the start. The line counts used below begin from here.
  logs_.clear();

  // The fake needs both steps: the stored error is what the service meets when it advertises
  // again, and the event is what wakes the monitor.
  responder()->set_daemon_error("Daemon connection failed");
  responder()->emit(MdnsEvent::daemon_lost("Daemon connection failed"));
  // Once the line is there, so is the status that goes with it.
  ASSERT_EQ(wait_for_lines(1).size(), 1u);
  DiscoveryStatus status = service_.status();
  EXPECT_EQ(status.state, DiscoveryState::error);
  EXPECT_EQ(status.error_message, "mDNS discovery error: Daemon connection failed");
  EXPECT_EQ(status.service.service_name, "Kelvaro DESKTOP-4K2J9");

  // A TXT change while the daemon is away is registered for later; the status
  // stays an error instead of turning into "stopped" or "running".
  status = service_.set_pairing_state(true, 1'700'000'000'000);
  EXPECT_EQ(status.state, DiscoveryState::error);
  // The registration is kept even though the daemon is away, so the new pairing state is in place
  // when it returns.
  EXPECT_EQ(responder()->registered().at(kFullName).properties.at("pairing"), "enabled");

  // The stored error has to be cleared before the event, so that the service finds a working
  // daemon when it reacts.
  responder()->set_daemon_error(std::nullopt);
  responder()->emit(MdnsEvent::daemon_back());
  status = wait_for_state(DiscoveryState::running);
  EXPECT_EQ(status.state, DiscoveryState::running);
  EXPECT_EQ(status.error_message, std::nullopt);
  EXPECT_EQ(status.service.pairing, "enabled");
  // Four lines: one from the loss, two from the pairing change made while the daemon was away, and
  // one from its return. Waiting is needed because the running state can be seen before the last
  // line is written.
  const auto lines = wait_for_lines(4);
  EXPECT_THAT(lines, ElementsAre("error mDNS discovery error: Daemon connection failed",
                                 "info mDNS discovery pairing TXT records updated.",
                                 "error mDNS discovery error: Daemon connection failed",
                                 "info mDNS discovery advertising _kelvaro._tcp.local. on 192.168.1.20:8711."));

  // Events of a responder that was stopped meanwhile change nothing.
  const auto old = responder();
  service_.stop();
  old->emit(MdnsEvent::daemon_lost("Daemon connection failed"));
  EXPECT_EQ(service_.status().state, DiscoveryState::stopped);
}

TEST(DiscoveryMonitor, SubscriptionFailureWarnsOnce) {
  LogStore logs;
  auto responder = std::make_shared<RecordingMdnsResponder>();
  responder->fail_monitor("no");
  // Runs on the test's own thread, so the call has to return by itself once the subscription
  // fails. The reason "no" is not part of the message.
  run_discovery_monitor(responder, logs);
  ASSERT_EQ(logs.recent().size(), 1u);
  EXPECT_EQ(logs.recent()[0].level, LogLevel::warn);
  EXPECT_EQ(logs.recent()[0].message, "mDNS discovery monitor could not be started.");
}

// No service is involved here, so the monitor's subscription is the first call recorded and a
// non-empty list means that the thread is listening.
TEST(DiscoveryMonitor, EndsWhenTheChannelCloses) {
  LogStore logs;
  auto responder = std::make_shared<RecordingMdnsResponder>();
  std::thread monitor([&] { run_discovery_monitor(responder, logs); });
  while (responder->calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Shutting down closes the event channel, which ends the monitor's loop. If it did not, join()
  // would block forever.
  responder->shutdown();
  monitor.join();
  EXPECT_THAT(logs.recent(), IsEmpty());
}

// After the poisoning, calls that take the lock throw instead of working on state that may be half
// changed. Starting and merely reading the status are both covered.
TEST_F(DiscoveryServiceTest, PoisonedLockEndsTheCaller) {
  service_.poison_for_test();
  try {
    service_.start();
    FAIL() << "expected an exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "discovery lock poisoned");
  }
  EXPECT_THROW(service_.status(), std::logic_error);
}

}  // namespace
}  // namespace kelvaro
