#include "platform/shell/linux/input_budget.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

using Kind = InputBudget::Kind;
constexpr std::int64_t kSecond = 1'000'000;

// Presses of distinct keys at one instant, each released at once; how many
// presses got through.
int burst_of_key_strokes(InputBudget& budget, int count, std::int64_t now) {
  int passed = 0;
  for (int i = 0; i < count; ++i) {
    const auto code = static_cast<std::uint32_t>(i % 200);
    if (budget.press(Kind::key, code, now)) {
      ++passed;
      EXPECT_TRUE(budget.release(Kind::key, code, now)) << "the release of a press that passed";
    }
  }
  return passed;
}

TEST(InputBudget, AFloodIsCutToTheBurstThenToTheRate) {
  InputBudget budget;
  const int burst = static_cast<int>(InputBudget::kBurst);
  const int rate = static_cast<int>(InputBudget::kPerSecond);
  EXPECT_EQ(burst_of_key_strokes(budget, 100'000, 0), burst);
  EXPECT_TRUE(budget.dropping_started());
  EXPECT_FALSE(budget.dropping_started()) << "one report for a run of drops";
  // A steady flood gets the refill and no more, however long it lasts.
  int passed = 0;
  for (int second = 1; second <= 100; ++second)
    passed += burst_of_key_strokes(budget, 10'000, second * kSecond);
  EXPECT_EQ(passed, 100 * rate);
  EXPECT_FALSE(budget.dropping_started()) << "the run of drops never ended";

  // Quiet long enough to refill: nothing lost, and the next flood is a new run.
  const std::int64_t later = 200 * kSecond;
  EXPECT_EQ(burst_of_key_strokes(budget, 10, later), 10);
  EXPECT_EQ(burst_of_key_strokes(budget, 10'000, later), burst - 10);
  EXPECT_TRUE(budget.dropping_started());
}

TEST(InputBudget, TypingAndClickingAtAPersonsPaceLoseNothing) {
  InputBudget budget;
  // 20 strokes and 5 clicks and 10 wheel steps every second, for ten minutes.
  for (std::int64_t t = 0; t < 600 * kSecond; t += kSecond / 20) {
    const auto key = static_cast<std::uint32_t>(t / 7 % 100);
    ASSERT_TRUE(budget.press(Kind::key, key, t));
    ASSERT_TRUE(budget.release(Kind::key, key, t + 1000));
    if (t % (kSecond / 5) == 0) {
      ASSERT_TRUE(budget.press(Kind::button, 1, t));
      ASSERT_TRUE(budget.release(Kind::button, 1, t + 1000));
    }
    if (t % (kSecond / 10) == 0) {
      // A wheel step: button 5 pressed and let go.
      ASSERT_TRUE(budget.press(Kind::button, 5, t));
      ASSERT_TRUE(budget.release(Kind::button, 5, t + 1000));
    }
  }
  EXPECT_FALSE(budget.dropping_started());
}

TEST(InputBudget, AHeldKeyOrButtonIsAlwaysLetGo) {
  InputBudget budget;
  ASSERT_TRUE(budget.press(Kind::key, 38, 0));
  ASSERT_TRUE(budget.press(Kind::button, 1, 0));
  // Wheel steps and releases of presses the page never saw spend the budget.
  while (budget.press(Kind::button, 4, 0) || budget.release(Kind::key, 99, 0)) {
  }
  EXPECT_FALSE(budget.press(Kind::key, 39, 0));
  EXPECT_FALSE(budget.release(Kind::key, 39, 0)) << "a release whose press was dropped is not free";
  // The same code as a key and as a button are two things.
  EXPECT_FALSE(budget.release(Kind::key, 1, 0));
  EXPECT_TRUE(budget.release(Kind::key, 38, 0));
  EXPECT_TRUE(budget.release(Kind::button, 1, 0));
  EXPECT_FALSE(budget.release(Kind::button, 1, 0)) << "released once only";
}

}  // namespace
}  // namespace kelvaro
