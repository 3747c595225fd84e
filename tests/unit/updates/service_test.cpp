/*
 * Follows the status record of UpdateService through checks, errors and installs, and compares
 * both its fields and its compact JSON text. Copies of a service act on one shared record, which
 * is why even const services can be changed here. The last tests cover the conversion of clock
 * time to milliseconds and the form of the feed address.
 */
#include <gtest/gtest.h>

#include "unit/build_version.h"
#include "updates/service.h"

namespace kelvaro {
namespace {

constexpr const char* kFeed = "https://updates.example.test/Kelvaro/downloads/latest.json";

TEST(UpdateService, NewRecordWritesEveryKeyInOrderWithNulls) {
  const UpdateService service(kFeed, true);
  EXPECT_EQ(service.status(), UpdateDiagnostics::initial(kFeed, true));
  // Compares the whole text, so the order of the keys and the written nulls are part of what is
  // fixed. with_version() fills in the version, which keeps the test valid across builds.
  EXPECT_EQ(
      service.status().write_compact(),
      build_version::with_version(
          R"({"supported":true,"configured":true,"enabled":true,)"
          R"("endpoint":"https://updates.example.test/Kelvaro/downloads/latest.json","currentVersion":"{version}",)"
          R"("lastCheckedAt":null,"updateAvailable":false,"availableVersion":null,"status":"idle","errorMessage":null})"));
}

TEST(UpdateService, TransitionsKeepWhatTheyDoNotOwn) {
  const UpdateService service(kFeed, true);
  service.mark_checking();
  service.record_check_result(1000, "0.2.0");
  // The error moves the time of the last check to 2000 but keeps the update found at 1000.
  service.record_error(2000, "download failed");
  auto s = service.status();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error_message, "download failed");
  EXPECT_TRUE(s.update_available);
  EXPECT_EQ(s.available_version, "0.2.0");
  EXPECT_EQ(s.last_checked_at, 2000u);

  // A new check clears the old error at once, while the time and the version stay until there is a
  // result.
  service.mark_checking();
  s = service.status();
  EXPECT_EQ(s.status, "checking");
  EXPECT_EQ(s.error_message, std::nullopt);
  EXPECT_EQ(s.last_checked_at, 2000u);
  EXPECT_EQ(s.available_version, "0.2.0");

  service.set_enabled(false);
  // Comparing with a copy that differs in one flag shows that no other field moved.
  auto before = s;
  before.enabled = false;
  EXPECT_EQ(service.status(), before);

  service.mark_installing();
  // No version means that no update was found: the earlier 0.2.0 is dropped and the installing
  // state is replaced.
  service.record_check_result(3000, std::nullopt);
  s = service.status();
  EXPECT_EQ(s.status, "up_to_date");
  EXPECT_FALSE(s.update_available);
  EXPECT_EQ(s.available_version, std::nullopt);
  EXPECT_EQ(s.write_compact().find(R"("lastCheckedAt":3000,)") != std::string::npos, true);
}

TEST(UpdateService, CopiesShareTheRecordAndPoisonGivesTheFallback) {
  const UpdateService service(kFeed, true);
  const UpdateService copy = service;
  copy.mark_checking();
  EXPECT_EQ(service.status().status, "checking");

  // Once poisoned, a read through either copy gives a fixed fallback record. The later error is
  // not shown, and even the endpoint is empty.
  service.poison_for_test();
  copy.record_error(5, "ignored");
  EXPECT_EQ(
      copy.status().write_compact(),
      build_version::with_version(
          R"({"supported":true,"configured":false,"enabled":false,"endpoint":"","currentVersion":"{version}",)"
          R"("lastCheckedAt":null,"updateAvailable":false,"availableVersion":null,"status":"unavailable",)"
          R"("errorMessage":"update status lock poisoned"})"));
}

TEST(UpdateService, UnixTimeMillisTruncatesAndClampsAtTheEpoch) {
  ManualClock clock;
  // 1,999,900,000 ns are 1999.9 ms, which must give 1999 and not round up to 2000.
  clock.set(SystemTime{std::chrono::nanoseconds(1'999'900'000)});
  EXPECT_EQ(unix_time_millis(clock), 1999u);
  // A time before the epoch becomes 0 and does not wrap round to a huge unsigned number.
  clock.set(SystemTime{std::chrono::seconds(-5)});
  EXPECT_EQ(unix_time_millis(clock), 0u);
}

TEST(UpdateService, FeedUrlIsHttpsWithTheFixedPath) {
  const std::string_view url = update_feed_url();
  EXPECT_TRUE(url.starts_with("https://"));
  EXPECT_TRUE(url.ends_with("/Kelvaro/downloads/latest.json"));
}

}  // namespace
}  // namespace kelvaro
