#include "platform/input/linux/own_window_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvaro {
namespace {

constexpr std::int64_t kSecond = 1'000'000;
constexpr unsigned kLeft = 1;
constexpr unsigned kWheelDown = 5;
constexpr std::uint32_t kKeyA = 0x61;
// What a whole budget holds of each kind.
constexpr int kKeysAtOnce = static_cast<int>(InputBudget::kBurst / InputBudget::kKeyCost);
constexpr int kClicksAtOnce = static_cast<int>(InputBudget::kBurst / InputBudget::kButtonCost);
constexpr int kNotchesAtOnce = static_cast<int>(InputBudget::kBurst / InputBudget::kWheelStepCost);

std::vector<XAction> key(bool press) { return {XAction::key(kKeyA, press, true)}; }
std::vector<XAction> button(unsigned number, bool press) { return {XAction::button_event(number, press)}; }
std::vector<XAction> wheel(int notches) {
  std::vector<XAction> steps;
  for (int i = 0; i < notches; ++i) {
    steps.push_back(XAction::button_event(kWheelDown, true));
    steps.push_back(XAction::button_event(kWheelDown, false));
  }
  return steps;
}

// Where presses land, as the test sets it; counts the questions.
struct FakeTargets final : PressTargets {
  bool keys = false;
  bool pointer = false;
  int asked = 0;
  bool keys_land_in_agent() override {
    ++asked;
    return keys;
  }
  bool pointer_lands_in_agent() override {
    ++asked;
    return pointer;
  }
};

// A gate and where its presses land.
struct GateUnderTest {
  GateUnderTest() { windows.on_flood([this] { ++floods; }); }

  // Admits the event at one instant until refused, at most `limit` times;
  // how many passed.
  int admitted_until_refused(const std::vector<XAction>& event, std::int64_t now = 0, int limit = 100'000) {
    int passed = 0;
    while (passed < limit && gate.admit(event, targets, now)) ++passed;
    return passed;
  }

  AgentWindows windows;
  OwnWindowGate gate{windows};
  FakeTargets targets;
  int floods = 0;
};

struct OwnWindowGateTest : ::testing::Test, GateUnderTest {};

TEST(OwnWindowGate, OnlyPressesThatLandInTheAgentsWindowsAreCountedEachAtItsCost) {
  struct Case {
    bool keys;
    bool pointer;
    std::vector<XAction> event;
    int counted_at_once;  // 0: not counted
  };
  const std::vector<Case> cases = {
      {false, false, key(true), 0},
      {false, true, key(true), 0},
      {true, false, key(true), kKeysAtOnce},
      {false, false, button(kLeft, true), 0},
      {true, false, button(kLeft, true), 0},
      {false, true, button(kLeft, true), kClicksAtOnce},
      {false, true, wheel(1), kNotchesAtOnce},
      {true, true, {XAction::relative(3, 4)}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    GateUnderTest fixture;
    fixture.targets.keys = c.keys;
    fixture.targets.pointer = c.pointer;
    const int limit = 20'000;
    EXPECT_EQ(fixture.admitted_until_refused(c.event, 0, limit), c.counted_at_once > 0 ? c.counted_at_once : limit)
        << "case " << i;
  }
}

TEST_F(OwnWindowGateTest, AFloodIntoTheWindowIsRefusedAtTheRateAndReportedOnce) {
  targets.keys = true;
  EXPECT_EQ(admitted_until_refused(key(true)), kKeysAtOnce);
  EXPECT_EQ(floods, 1);
  for (int second = 1; second <= 10; ++second) {
    EXPECT_EQ(admitted_until_refused(key(true), second * kSecond),
              static_cast<int>(InputBudget::kPerSecond / InputBudget::kKeyCost));
  }
  EXPECT_EQ(floods, 1) << "one report for one flood";
  // The focus goes to another program: its keys pass again at once.
  targets.keys = false;
  EXPECT_EQ(admitted_until_refused(key(true), 10 * kSecond, 1'000), 1'000);
}

TEST_F(OwnWindowGateTest, ReleasesAndMotionAlwaysPassWithoutAskingTheDisplay) {
  targets.keys = true;
  targets.pointer = true;
  ASSERT_TRUE(gate.admit(button(kLeft, true), targets, 0));
  ASSERT_GT(admitted_until_refused(key(true)), 0);
  ASSERT_GT(admitted_until_refused(wheel(1)), 0);
  ASSERT_FALSE(gate.admit(wheel(1), targets, 0)) << "the budget is spent";
  targets.asked = 0;
  EXPECT_TRUE(gate.admit(key(false), targets, 0));
  EXPECT_TRUE(gate.admit(button(kLeft, false), targets, 0));
  EXPECT_TRUE(gate.admit(button(kLeft, false), targets, 0)) << "also when nothing is held";
  EXPECT_TRUE(gate.admit({XAction::relative(5, 5)}, targets, 0));
  EXPECT_EQ(targets.asked, 0);
}

TEST_F(OwnWindowGateTest, WhileAButtonIsHeldPointerPressesGoWhereItWentDown) {
  // Pressed over the agent's window, then the pointer leaves: the display
  // still sends the pointer's presses to the window, and they are counted.
  targets.pointer = true;
  ASSERT_TRUE(gate.admit(button(kLeft, true), targets, 0));
  targets.pointer = false;
  EXPECT_EQ(admitted_until_refused(wheel(1)), kNotchesAtOnce - static_cast<int>(InputBudget::kButtonCost));
  ASSERT_TRUE(gate.admit(button(kLeft, false), targets, 0));
  EXPECT_EQ(admitted_until_refused(wheel(1), 0, 1'000), 1'000) << "let go: they go where the pointer is";

  // Pressed elsewhere, then the pointer enters: they still go elsewhere.
  ASSERT_TRUE(gate.admit(button(kLeft, true), targets, 0));
  targets.pointer = true;
  EXPECT_EQ(admitted_until_refused(wheel(1), 0, 5'000), 5'000);
}

TEST_F(OwnWindowGateTest, AnEventIsRefusedWhole) {
  targets.pointer = true;
  targets.keys = true;
  ASSERT_EQ(admitted_until_refused(wheel(50)), kNotchesAtOnce / 50);
  // What is left covers a smaller event, and nothing more.
  EXPECT_TRUE(gate.admit(wheel(kNotchesAtOnce % 50), targets, 0));
  EXPECT_FALSE(gate.admit(wheel(1), targets, 0));
  // A key and a wheel notch of one event: neither is made alone.
  std::vector<XAction> both = key(true);
  both.push_back(XAction::button_event(kWheelDown, true));
  // Refilled with a key and a fifth of a notch.
  const std::int64_t later = (InputBudget::kKeyCost * kSecond + InputBudget::kWheelStepCost * kSecond / 5) /
                             InputBudget::kPerSecond;
  EXPECT_FALSE(gate.admit(both, targets, later));
  EXPECT_TRUE(gate.admit(key(true), targets, later)) << "the refusal took nothing";
  // A refused press leaves nothing held: presses follow the pointer.
  ASSERT_FALSE(gate.admit(button(kLeft, true), targets, 0));
  targets.pointer = false;
  EXPECT_TRUE(gate.admit(wheel(1), targets, 0));
}

TEST(AgentWindows, AWindowIsTheAgentsWhenItsIdIsInThePublishedRange) {
  AgentWindows windows;
  EXPECT_EQ(windows.range(), std::nullopt) << "nothing before the shell publishes";
  windows.publish(WindowIdRange{0x0260'0000, 0x001f'ffff});
  ASSERT_TRUE(windows.range());
  const WindowIdRange range = *windows.range();
  EXPECT_TRUE(range.holds(0x0260'0000));
  EXPECT_TRUE(range.holds(0x027f'ffff));
  EXPECT_FALSE(range.holds(0x0280'0000)) << "the next client's";
  EXPECT_FALSE(range.holds(0x0040'0001)) << "a window manager's frame";
  EXPECT_FALSE(range.holds(0x0000'0539)) << "the root";
  windows.withdraw();
  EXPECT_EQ(windows.range(), std::nullopt);
}

}  // namespace
}  // namespace kelvaro
