#include "platform/input/input_budget.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

constexpr std::int64_t kSecond = 1'000'000;

// Single presses at one instant; how many the budget took.
int presses_taken(InputBudget& budget, int count, std::int64_t now) {
  int taken = 0;
  for (int i = 0; i < count; ++i) taken += budget.take(1, now) ? 1 : 0;
  return taken;
}

TEST(InputBudget, AFloodIsCutToTheBurstThenToTheRate) {
  InputBudget budget;
  const int burst = static_cast<int>(InputBudget::kBurst);
  const int rate = static_cast<int>(InputBudget::kPerSecond);
  EXPECT_FALSE(budget.refusing_started());
  EXPECT_EQ(presses_taken(budget, 100'000, 0), burst);
  EXPECT_TRUE(budget.refusing_started());
  EXPECT_FALSE(budget.refusing_started()) << "one report for a run of refusals";
  // A steady flood gets the refill and no more, however long it lasts.
  int taken = 0;
  for (int second = 1; second <= 100; ++second) taken += presses_taken(budget, 10'000, second * kSecond);
  EXPECT_EQ(taken, 100 * rate);
  EXPECT_FALSE(budget.refusing_started()) << "the run of refusals never ended";

  // Quiet long enough to refill: nothing lost, and the next flood is a new run.
  const std::int64_t later = 200 * kSecond;
  EXPECT_EQ(presses_taken(budget, 10, later), 10);
  EXPECT_EQ(presses_taken(budget, 10'000, later), burst - 10);
  EXPECT_TRUE(budget.refusing_started());
}

TEST(InputBudget, PressesAtAPersonsPaceAreAllTaken) {
  InputBudget budget;
  // 6 key strokes, a click and a wheel step every second, for ten minutes.
  for (std::int64_t stroke = 0; stroke < 600 * 6; ++stroke) {
    const std::int64_t t = stroke * kSecond / 6;
    ASSERT_TRUE(budget.take(1, t));
    if (stroke % 6 == 0 || stroke % 6 == 3) {
      ASSERT_TRUE(budget.take(1, t)) << "the click or the wheel step";
    }
  }
  EXPECT_FALSE(budget.refusing_started());
}

TEST(InputBudget, TheWholeCountOrNothing) {
  InputBudget budget;
  ASSERT_TRUE(budget.take(static_cast<std::uint32_t>(InputBudget::kBurst) - 40, 0));
  EXPECT_FALSE(budget.take(50, 0)) << "50 wheel steps with 40 left";
  EXPECT_TRUE(budget.take(40, 0)) << "a refusal takes nothing";
  EXPECT_FALSE(budget.take(1, 0));
}

}  // namespace
}  // namespace kelvaro
