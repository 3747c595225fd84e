#include "platform/input/linux/own_window_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvaro {
namespace {

constexpr std::int64_t kSecond = 1'000'000;
constexpr unsigned kLeft = 1;
constexpr unsigned kWheelDown = 5;
constexpr std::uint32_t kKeyA = 0x61;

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

struct OwnWindowGateTest : ::testing::Test {
  OwnWindowGateTest() { windows.on_flood([this] { ++floods; }); }

  // Admits the event at one instant until refused, at most `limit` times;
  // how many passed.
  static int admitted_until_refused_by(OwnWindowGate& gate, const std::vector<XAction>& event, int limit = 100'000,
                                       std::int64_t now = 0) {
    int passed = 0;
    while (passed < limit && gate.admit(event, now)) ++passed;
    return passed;
  }
  int admitted_until_refused(const std::vector<XAction>& event, std::int64_t now, int limit = 100'000) {
    return admitted_until_refused_by(gate, event, limit, now);
  }

  AgentWindows windows;
  OwnWindowGate gate{windows};
  int floods = 0;
};

TEST(OwnWindowGate, OnlyPressesThatLandInTheAgentsWindowsAreCounted) {
  struct Case {
    bool focused;
    bool pointed;
    std::vector<XAction> event;
    bool counted;
  };
  const std::vector<Case> cases = {
      {false, false, key(true), false},          {false, true, key(true), false},
      {true, false, key(true), true},            {false, false, button(kLeft, true), false},
      {true, false, button(kLeft, true), false}, {false, true, button(kLeft, true), true},
      {false, true, wheel(1), true},             {true, true, {XAction::relative(3, 4)}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    AgentWindows windows;
    OwnWindowGate gate(windows);
    windows.set_focused(c.focused);
    windows.set_pointed(c.pointed);
    EXPECT_EQ(OwnWindowGateTest::admitted_until_refused_by(gate, c.event, 1'000), c.counted ? static_cast<int>(InputBudget::kBurst) : 1'000) << "case " << i;
  }
}

TEST_F(OwnWindowGateTest, AFloodIntoTheWindowIsRefusedAtTheRateAndReportedOnce) {
  windows.set_focused(true);
  EXPECT_EQ(admitted_until_refused(key(true), 0), static_cast<int>(InputBudget::kBurst));
  EXPECT_EQ(floods, 1);
  for (int second = 1; second <= 10; ++second) {
    EXPECT_EQ(admitted_until_refused(key(true), second * kSecond), static_cast<int>(InputBudget::kPerSecond));
  }
  EXPECT_EQ(floods, 1) << "one report for one flood";
  // The focus goes to another program: its keys pass again at once.
  windows.set_focused(false);
  EXPECT_EQ(admitted_until_refused(key(true), 10 * kSecond, 1'000), 1'000);
}

TEST_F(OwnWindowGateTest, AReleaseAlwaysPasses) {
  windows.set_focused(true);
  windows.set_pointed(true);
  ASSERT_TRUE(gate.admit(button(kLeft, true), 0));
  ASSERT_GT(admitted_until_refused(key(true), 0), 0);
  ASSERT_FALSE(gate.admit(wheel(1), 0)) << "the budget is spent";
  EXPECT_TRUE(gate.admit(key(false), 0));
  EXPECT_TRUE(gate.admit(button(kLeft, false), 0));
  EXPECT_TRUE(gate.admit(button(kLeft, false), 0)) << "also when nothing is held";
}

TEST_F(OwnWindowGateTest, WhileAButtonIsHeldPointerPressesGoWhereItWentDown) {
  // Pressed over the agent's window, then the pointer leaves: the display
  // still sends the pointer's presses to the window, and they are counted.
  windows.set_pointed(true);
  ASSERT_TRUE(gate.admit(button(kLeft, true), 0));
  windows.set_pointed(false);
  EXPECT_EQ(admitted_until_refused(wheel(1), 0), static_cast<int>(InputBudget::kBurst) - 1);
  ASSERT_TRUE(gate.admit(button(kLeft, false), 0));
  EXPECT_EQ(admitted_until_refused(wheel(1), 0, 1'000), 1'000) << "let go: they go where the pointer is";

  // Pressed elsewhere, then the pointer enters: they still go elsewhere.
  ASSERT_TRUE(gate.admit(button(kLeft, true), 0));
  windows.set_pointed(true);
  EXPECT_EQ(admitted_until_refused(wheel(1), 0, 1'000), 1'000);
}

TEST_F(OwnWindowGateTest, AnEventIsRefusedWhole) {
  windows.set_pointed(true);
  ASSERT_EQ(admitted_until_refused(wheel(50), 0), static_cast<int>(InputBudget::kBurst) / 50);
  // What is left covers a smaller event.
  EXPECT_TRUE(gate.admit(wheel(static_cast<int>(InputBudget::kBurst) % 50), 0));
  EXPECT_FALSE(gate.admit(wheel(1), 0));
  // A refused press leaves nothing held: presses follow the pointer.
  ASSERT_FALSE(gate.admit(button(kLeft, true), 0));
  windows.set_pointed(false);
  EXPECT_TRUE(gate.admit(wheel(1), 0));
}

TEST(AgentWindows, TheStateCountsOnlyWhileTheShellHasConfirmedItLately) {
  constexpr std::int64_t kLasts = AgentWindows::kConfirmedForUs;
  AgentWindows windows;
  EXPECT_TRUE(windows.current(5 * kSecond)) << "no shell tells it: what is set is all there is";
  int asked = 0;
  windows.on_confirmation_asked([&] { ++asked; });
  EXPECT_FALSE(windows.current(5 * kSecond));
  EXPECT_FALSE(windows.current(6 * kSecond));
  EXPECT_EQ(asked, 1) << "one question at a time";

  // A loop that answers in time keeps it current: the next question goes out
  // halfway.
  windows.confirm(6 * kSecond);
  EXPECT_TRUE(windows.current(6 * kSecond + kLasts / 2));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(windows.current(6 * kSecond + kLasts / 2 + 1));
  EXPECT_EQ(asked, 2);
  windows.confirm(6 * kSecond + kLasts - 1);
  EXPECT_TRUE(windows.current(6 * kSecond + kLasts + 1));
  // One that does not answer lets it lapse.
  EXPECT_TRUE(windows.current(6 * kSecond + 2 * kLasts - 1));
  EXPECT_FALSE(windows.current(6 * kSecond + 2 * kLasts));
  EXPECT_EQ(asked, 3);
}

TEST_F(OwnWindowGateTest, WhileTheShellMayBeBehindEveryPressCounts) {
  // The shell last said nothing of ours has the focus or the pointer, but its
  // loop has not confirmed it lately: a focus that came meanwhile is unread.
  windows.on_confirmation_asked([] {});
  const std::int64_t now = 10 * kSecond;
  for (const auto& event : {key(true), button(kLeft, true), wheel(1)}) {
    OwnWindowGate fresh(windows);
    EXPECT_EQ(admitted_until_refused_by(fresh, event, 100'000, now), static_cast<int>(InputBudget::kBurst));
  }
  windows.confirm(now);
  EXPECT_EQ(admitted_until_refused_by(gate, key(true), 1'000, now), 1'000);
}

}  // namespace
}  // namespace kelvaro
