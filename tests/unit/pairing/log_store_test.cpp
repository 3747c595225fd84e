/*
 * Checks the log ring, the console lines written beside it, and the time format its entries use.
 * Logging prints as well as stores, so the tests capture the streams, either to compare them or to
 * keep them out of the test output. A capture has to be fetched before the same stream is captured
 * again.
 */
#include <gtest/gtest.h>

#include "pairing/log_store.h"

namespace kelvaro {
namespace {

TEST(LogStore, RingKeepsTheLast300AndIdsNeverRestart) {
  LogStore logs;
  testing::internal::CaptureStdout();
  // Ids start at 1, so after 305 entries the ring has dropped 1 to 5 and holds 6 to 305. Clearing
  // empties the ring but not the counter, hence 306 below.
  for (int i = 0; i < 305; ++i) logs.info(LogCategory::system, "m");
  testing::internal::GetCapturedStdout();
  auto entries = logs.recent();
  ASSERT_EQ(entries.size(), 300u);
  EXPECT_EQ(entries.front().id, 6u);
  EXPECT_EQ(entries.back().id, 305u);
  logs.clear();
  EXPECT_TRUE(logs.recent().empty());
  EXPECT_EQ(serialize_log_entries(logs.recent()), "[]");
  testing::internal::CaptureStdout();
  logs.info(LogCategory::system, "after");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(logs.recent().at(0).id, 306u);
}

TEST(LogStore, ConsoleLinesAndEntriesByLevel) {
  auto clock = std::make_shared<ManualClock>();
  clock->set_millis(1700000000000);
  LogStore logs(clock);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The braces show that a message is never used as a format string. The line break stays raw on
  // the console but is escaped in the JSON.
  logs.warn(LogCategory::settings, "bad {} value\nsecond");
  logs.info(LogCategory::system, "hello");
  logs.error(LogCategory::auth, "denied");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // Info goes to stdout without a level tag; warnings and errors go to stderr with one.
  EXPECT_EQ(out, "[kelvaro][system] hello\n");
  EXPECT_EQ(err, "[kelvaro][settings][warn] bad {} value\nsecond\n[kelvaro][auth][error] denied\n");
  const auto entries = logs.recent();
  EXPECT_EQ(
      entries[0].serialize().dump(),
      R"({"id":1,"timestamp":"2023-11-14T22:13:20Z","category":"settings","level":"warn","severity":"warning","message":"bad {} value\nsecond"})");
  EXPECT_EQ(to_json_value(entries[0].category), "settings");
  EXPECT_EQ(to_json_value(entries[0].severity), "warning");
}

TEST(LogStore, PoisonedRingDropsEntriesButIdsAdvance) {
  LogStore logs;
  testing::internal::CaptureStdout();
  logs.info(LogCategory::system, "a");
  logs.poison_for_test();
  // This entry takes id 2 but is not stored. The "a" from before is only hidden while the lock is
  // poisoned and comes back after recovery.
  logs.info(LogCategory::system, "b");
  EXPECT_TRUE(logs.recent().empty());
  // Once readable again, the dropped entry shows as a gap in the ids.
  logs.recover_for_test();
  logs.info(LogCategory::system, "c");
  testing::internal::GetCapturedStdout();
  const auto entries = logs.recent();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "a");
  EXPECT_EQ(entries[1].message, "c");
  EXPECT_EQ(entries[1].id, entries[0].id + 2);
}

TEST(Rfc3339, FractionOnlyWhenNotWhole) {
  using namespace std::chrono;
  const SystemTime whole{seconds(1700000000)};
  EXPECT_EQ(format_rfc3339(whole), "2023-11-14T22:13:20Z");
  // Trailing zeros of the fraction are cut: 500 ms gives .5, and 123456700 ns gives seven digits.
  EXPECT_EQ(format_rfc3339(whole + milliseconds(500)), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(format_rfc3339(whole + nanoseconds(123456700)), "2023-11-14T22:13:20.1234567Z");
  // One day before the epoch, so the split into date and time has to cope with negative counts.
  EXPECT_EQ(format_rfc3339(SystemTime{seconds(-86400)}), "1969-12-31T00:00:00Z");
}

}  // namespace
}  // namespace kelvaro
