/*
 * Tests the checking of mDNS service descriptions, the event channel, the recording responder used
 * as a test double, and the failure paths of the system responder. Fallible calls return a variant
 * of a value or an MdnsError, or an optional error where nullopt means success. Events pass
 * through a channel that is read until it yields nullopt, which marks it closed and drained. The
 * system tests change process-wide state around the creation call and undo that before judging the
 * result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/mdns/recording_responder.h"
#include "platform/mdns/responder.h"

namespace kelvaro {
namespace {

std::map<std::string, std::string> props(std::string key, std::string value) {
  return {{std::move(key), std::move(value)}};
}

TEST(MdnsServiceInfoCheck, AcceptsAGoodDescription) {
  const auto result = check_service_info("_kelvaro._tcp.local.", "Kelvaro PC", "kelvaro-pc.local.", "10.0.0.2", 8711,
                                         props("v", "1"), 30);
  // This must stop the test on failure, because std::get on the wrong alternative throws.
  ASSERT_TRUE(std::holds_alternative<MdnsServiceInfo>(result));
  const auto& info = std::get<MdnsServiceInfo>(result);
  // The full name is the instance, a dot and the type, with the type's trailing dot kept.
  EXPECT_EQ(info.full_name(), "Kelvaro PC._kelvaro._tcp.local.");
  EXPECT_EQ(info.port, 8711);
  EXPECT_TRUE(info.interface_addresses.empty());
}

// Each case spoils one part and leaves the others valid, so the refusal can be put down to the
// part its label names.
TEST(MdnsServiceInfoCheck, RefusesBadParts) {
  struct Case {
    const char* label;
    std::string type, instance, host, address;
    std::map<std::string, std::string> properties;
  };
  // A property is stored as key=value behind a one-byte length, so 255 bytes is the most it can
  // hold. With 250 bytes of value, the key "keyxy" makes 5 + 1 + 250 = 256 and is refused, while
  // "keyx" makes 255 and fits.
  const std::string long_value(250, 'x');
  const std::vector<Case> cases = {
      {"type without domain", "_kelvaro._tcp", "A", "h.local.", "10.0.0.2", {}},
      {"empty instance", "_kelvaro._tcp.local.", "", "h.local.", "10.0.0.2", {}},
      {"instance over the maximum", "_kelvaro._tcp.local.", std::string(31, 'a'), "h.local.", "10.0.0.2", {}},
      {"host outside .local.", "_kelvaro._tcp.local.", "A", "h.example.", "10.0.0.2", {}},
      {"address not IPv4", "_kelvaro._tcp.local.", "A", "h.local.", "fe80::1", {}},
      {"key with =", "_kelvaro._tcp.local.", "A", "h.local.", "10.0.0.2", props("a=b", "1")},
      {"non-ASCII key", "_kelvaro._tcp.local.", "A", "h.local.", "10.0.0.2", props("\xc3\xa9", "1")},
      {"empty key", "_kelvaro._tcp.local.", "A", "h.local.", "10.0.0.2", props("", "1")},
      {"property over 255 bytes", "_kelvaro._tcp.local.", "A", "h.local.", "10.0.0.2", props("keyxy", long_value)},
  };
  for (const auto& c : cases) {
    const auto result = check_service_info(c.type, c.instance, c.host, c.address, 8711, c.properties, 30);
    EXPECT_TRUE(std::holds_alternative<MdnsError>(result)) << c.label;
  }
  // 255 bytes exactly still fits.
  EXPECT_TRUE(std::holds_alternative<MdnsServiceInfo>(check_service_info(
      "_kelvaro._tcp.local.", "A", "h.local.", "10.0.0.2", 1, props("keyx", long_value), 30)));
}

TEST(MdnsEventChannel, DeliversInOrderThenEndsAfterClose) {
  MdnsEventChannel channel;
  channel.push(MdnsEvent::error("one"));
  channel.push(MdnsEvent::renamed("a", "b"));
  std::thread closer([&] { channel.close(); });
  // Joining first guarantees that the third push comes after the close. The two events queued
  // earlier must survive it.
  closer.join();
  channel.push(MdnsEvent::error("dropped after close"));
  EXPECT_EQ(channel.receive(), MdnsEvent::error("one"));
  EXPECT_EQ(channel.receive(), MdnsEvent::renamed("a", "b"));
  EXPECT_EQ(channel.receive(), std::nullopt);
}

TEST(MdnsEventChannel, CloseWakesABlockedReader) {
  MdnsEventChannel channel;
  // Starts out holding an event, so that the nullopt at the end can only have come from receive().
  std::optional<MdnsEvent> received = MdnsEvent{};
  std::thread reader([&] { received = channel.receive(); });
  // The close may come before or after the reader starts to wait; receive() has to return nullopt
  // either way, or the join below would hang.
  channel.close();
  reader.join();
  EXPECT_EQ(received, std::nullopt);
}

TEST(RecordingMdnsResponder, KeepsWhatIsRegisteredAndClosesChannelsOnShutdown) {
  RecordingMdnsFactory factory;
  // The first call returns the creation function, the second runs it.
  auto created = factory.factory()();
  ASSERT_TRUE(std::holds_alternative<MdnsResponderHandle>(created));
  auto responder = factory.created().at(0);
  auto info = std::get<MdnsServiceInfo>(
      responder->service_info("_k._tcp.local.", "A", "h.local.", "10.0.0.2", 1, props("v", "1")));
  EXPECT_EQ(responder->register_service(info), std::nullopt);
  EXPECT_THAT(responder->registered(), ::testing::SizeIs(1));
  // Nothing is pushed to this channel, so receive() returns below only because shutdown() closed
  // it.
  auto channel = std::get<std::shared_ptr<MdnsEventChannel>>(responder->monitor());
  responder->shutdown();
  EXPECT_EQ(channel->receive(), std::nullopt);
  EXPECT_THAT(responder->registered(), ::testing::IsEmpty());

  factory.fail_create("no daemon");
  EXPECT_EQ(std::get<MdnsError>(factory.factory()()).message, "no daemon");
  // The failed creation counts as an attempt too: one success and one failure.
  EXPECT_EQ(factory.create_attempts(), 2u);
}

TEST(SystemMdnsResponder, CreationFailsWithoutADaemon) {
  // A system bus that does not exist: the client cannot reach any daemon.
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvaro-test-bus", 1), 0);
  const auto created = create_system_mdns_responder();
  // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
  // bogus address to later tests.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(std::holds_alternative<MdnsError>(created));
  EXPECT_FALSE(std::get<MdnsError>(created).message.empty());
}

TEST(SystemMdnsResponder, CreationFailsCleanlyWhenOutOfDescriptors) {
  // Every descriptor taken: the responder's event loop cannot even be set up.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit is lowered. With the hard limit untouched, an unprivileged process may
  // raise the soft one again afterwards.
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  // Opens until the call fails, at which point no descriptor number below the limit of 64 is free.
  for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY)) taken.push_back(fd);
  const auto created = create_system_mdns_responder();
  // The descriptors and the limit are given back before the result is checked, so a failed
  // assertion cannot starve the rest of the test process.
  for (const int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(std::holds_alternative<MdnsError>(created));
  EXPECT_FALSE(std::get<MdnsError>(created).message.empty());
}

}  // namespace
}  // namespace kelvaro
