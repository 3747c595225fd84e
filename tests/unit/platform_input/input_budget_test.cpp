#include "platform/input/input_budget.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

constexpr std::int64_t kSecond = 1'000'000;
constexpr Presses kKey{1, 0, 0};
constexpr Presses kClick{0, 1, 0};
constexpr Presses kNotch{0, 0, 1};

// The same event at one instant until refused, at most `limit` times; how
// many the budget took.
int taken_until_refused(InputBudget& budget, const Presses& event, std::int64_t now, int limit = 1'000'000) {
  int taken = 0;
  while (taken < limit && budget.take(event, now)) ++taken;
  return taken;
}

TEST(InputBudget, EachKindCostsItsOwn) {
  struct Case {
    Presses event;
    int at_once;
    int in_six_seconds;
  };
  // Keys and clicks leave memory behind in the view for good, a click more;
  // a wheel notch only waits for the window. 11 keys a second, 7 1/3 clicks.
  const Case cases[] = {{kKey, 256, 66}, {kClick, 170, 44}, {kNotch, 5120, 1320}};
  for (const Case& c : cases) {
    InputBudget budget;
    EXPECT_EQ(taken_until_refused(budget, c.event, 0), c.at_once);
    int taken = 0;
    for (int second = 1; second <= 6; ++second) taken += taken_until_refused(budget, c.event, second * kSecond);
    EXPECT_EQ(taken, c.in_six_seconds);
  }
  // With less than a key left, a wheel notch still goes in.
  InputBudget budget;
  ASSERT_TRUE(budget.take(Presses{255, 0, 19}, 0));
  EXPECT_FALSE(budget.take(kKey, 0));
  EXPECT_TRUE(budget.take(kNotch, 0));
}

TEST(InputBudget, AFloodStaysWithinWhatTheViewMayKeep) {
  // 300 a second for 30 minutes, with what the view keeps for each one it
  // takes (keys about 300 bytes, clicks 320 to 530): well under 10 MB.
  struct Flood {
    Presses event;
    std::int64_t bytes_kept;
  };
  for (const Flood& flood : {Flood{kKey, 300}, Flood{kClick, 530}}) {
    InputBudget budget;
    EXPECT_FALSE(budget.refusing_started());
    std::int64_t taken = 0;
    for (std::int64_t n = 0; n < 300 * 1800; ++n) taken += budget.take(flood.event, n * kSecond / 300) ? 1 : 0;
    EXPECT_LT(taken * flood.bytes_kept, 8'000'000);
    EXPECT_TRUE(budget.refusing_started());
    EXPECT_FALSE(budget.refusing_started()) << "one report for a run of refusals";

    // Quiet long enough to refill: nothing lost, and the next flood is a new run.
    const std::int64_t later = 3600 * kSecond;
    EXPECT_EQ(taken_until_refused(budget, kKey, later, 10), 10);
    EXPECT_EQ(taken_until_refused(budget, kKey, later), 256 - 10);
    EXPECT_TRUE(budget.refusing_started());
  }
}

TEST(InputBudget, APersonsPaceIsAllTaken) {
  struct Pace {
    const char* what;
    Presses event;
    int per_second;
    int seconds;
  };
  const Pace paces[] = {
      {"10 keys a second for 10 minutes", kKey, 10, 600},
      {"three wheel notches ten times a second for a minute", Presses{0, 0, 3}, 10, 60},
      {"twenty scrolls of three notches at 5 a second", Presses{0, 0, 3}, 5, 4},
      {"clicks at 5 a second for a minute", kClick, 5, 60},
  };
  for (const Pace& pace : paces) {
    InputBudget budget;
    for (int n = 0; n < pace.per_second * pace.seconds; ++n) {
      ASSERT_TRUE(budget.take(pace.event, n * kSecond / pace.per_second)) << pace.what << ": event " << n;
    }
    EXPECT_FALSE(budget.refusing_started()) << pace.what;
  }
}

TEST(InputBudget, TheWholeCostOrNothing) {
  InputBudget budget;
  ASSERT_TRUE(budget.take(Presses{0, 0, 5120 - 40}, 0));
  EXPECT_FALSE(budget.take(Presses{0, 0, 50}, 0)) << "50 wheel notches with 40 left";
  EXPECT_TRUE(budget.take(Presses{0, 0, 40}, 0)) << "a refusal takes nothing";
  EXPECT_FALSE(budget.take(kNotch, 0));
}

}  // namespace
}  // namespace kelvaro
