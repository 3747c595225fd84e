#include "platform/input/linux/held_keys.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <thread>

namespace kelvaro {
namespace {

using Key = HeldKeys::Key;

// Two phones' commands, each on a thread of its own (the test's, and one
// that has ended: its id differs from a running thread's).
struct HeldKeysTest : ::testing::Test {
  HeldKeysTest() {
    std::thread([this] { b = std::this_thread::get_id(); }).join();
  }
  HeldKeys keys;
  HeldKeys::Holder a = std::this_thread::get_id();
  HeldKeys::Holder b;
};

TEST_F(HeldKeysTest, ARefusedCallerLetsGoOnlyOfWhatItAloneHolds) {
  const Key ctrl{37, false};
  const Key shift{50, false};
  const Key alt{64, false};
  keys.press(XK_Control_L, ctrl, a);  // A's Ctrl+C is under way
  keys.press(XK_Shift_L, shift, b);
  keys.press(XK_Control_L, ctrl, b);
  keys.press(XK_Alt_L, alt, b);
  EXPECT_EQ(keys.drop(b), (std::vector<Key>{shift, alt})) << "Ctrl stays down for A";
  EXPECT_TRUE(keys.holds_code(ctrl.code));
  EXPECT_FALSE(keys.holds_code(shift.code));
  EXPECT_EQ(keys.drop(b), std::vector<Key>{});
  EXPECT_EQ(keys.drop(a), std::vector<Key>{ctrl});
}

TEST_F(HeldKeysTest, AReleaseLetsGoOfTheKeyAsPressed) {
  const Key borrowed{250, true};
  keys.press(0x100263A, borrowed, a);
  keys.press(0x100263A, borrowed, b);
  EXPECT_EQ(keys.release(0x100263A), borrowed) << "the display holds one key once";
  EXPECT_EQ(keys.release(0x100263A), std::nullopt);
  EXPECT_EQ(keys.drop(a), std::vector<Key>{});
}

}  // namespace
}  // namespace kelvaro
