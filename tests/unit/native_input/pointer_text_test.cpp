/*
 * Checks pointer moves, clicks, wheel turns and typed text down to the single input event. Each
 * function gets a fresh RecordingInjector, its events are compared with ones made by the small
 * helpers below, and the outcome is unpacked by result_of or error_of. Deltas arrive as doubles:
 * events carry them rounded and clamped to 32 bits, while messages repeat the value as received. A
 * refused send ends the operation, keeps what was already sent and is reported under "mouse" or
 * "keyboard".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native/native_input.h"
#include "platform/input/recording_injector.h"

namespace kelvaro {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

InputEvent move(std::int32_t dx, std::int32_t dy) {
  return InputEvent::mouse(dx, dy, 0, MOUSEEVENTF_MOVE);
}
InputEvent button(std::uint32_t flag) { return InputEvent::mouse(0, 0, 0, flag); }
// The wheel amount travels in an unsigned field, so a negative one wraps: -120 is stored as
// 4294967176, which has the same 32 bits.
InputEvent wheel(std::int32_t amount, std::uint32_t flag) {
  return InputEvent::mouse(0, 0, static_cast<std::uint32_t>(amount), flag);
}
// Typed text has key code 0 and carries the UTF-16 unit in the second argument. The unicode flag
// belongs on the release as well as on the press.
InputEvent unit(std::uint16_t value, bool up) {
  return InputEvent::keyboard(0, value,
                              up ? KEYEVENTF_UNICODE | KEYEVENTF_KEYUP : KEYEVENTF_UNICODE);
}

// On the wrong alternative this records a test failure and returns an empty result, so the
// caller's comparison fails in turn instead of reading through a null pointer.
const AdapterActionResult& result_of(const AdapterOutcome& outcome) {
  // Static because a reference to it is returned and must outlive the call.
  static const AdapterActionResult none;
  const auto* result = outcome_result(outcome);
  EXPECT_NE(result, nullptr) << outcome_error(outcome)->message;
  return result != nullptr ? *result : none;
}

// The reference points into the outcome: keep the outcome in a variable.
const AdapterActionResult& result_of(AdapterOutcome&&) = delete;

// Unlike result_of, this accepts a temporary outcome. The callers below compare within the same
// full expression, while the temporary still exists; a reference stored from such a call would
// dangle.
const AdapterActionError& error_of(const AdapterOutcome& outcome) {
  static const AdapterActionError none;
  const auto* error = outcome_error(outcome);
  EXPECT_NE(error, nullptr) << outcome_result(outcome)->message;
  return error != nullptr ? *error : none;
}

TEST(EventValues, RoundHalvesAwayFromZeroAndSaturate) {
  struct Case {
    double value;
    std::int32_t event;
    std::int32_t wheel;
  };
  // The wheel amount rounds first and multiplies by 120 afterwards: 2.5 becomes 3 and then 360,
  // not 300, and 0.3 becomes 0, not 36. NaN counts as 0. Clamping is applied to the product too:
  // 2e7 fits, but 2.4e9 is beyond the 32-bit maximum of 2147483647.
  const Case cases[] = {
      {0.0, 0, 0},
      {2.5, 3, 360},
      {-2.5, -3, -360},
      {0.49, 0, 0},
      {0.3, 0, 0},
      {-1.0, -1, -120},
      {kNaN, 0, 0},
      {kInf, kMax, kMax},
      {-kInf, kMin, kMin},
      {1e300, kMax, kMax},
      {-1e300, kMin, kMin},
      {2147483647.4, kMax, kMax},
      {-2147483648.6, kMin, kMin},
      // Fits as an event value but not once multiplied by a notch.
      {2e7, 20000000, kMax},
      {-2e7, -20000000, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(input_event_value(c.value), c.event) << c.value;
    EXPECT_EQ(wheel_amount(c.value), c.wheel) << c.value;
  }
}

TEST(NativeMouseMove, SendsOneRelativeMoveAndEchoesTheDeltas) {
  struct Case {
    double dx;
    double dy;
    InputEvent event;
    std::string message;
  };
  // A move of zero still sends an event. A delta of 0.4 is lost in the event yet shown in the
  // message, and 1e300 is written out as a 1 with 300 zeros, without an exponent.
  const Case cases[] = {
      {0, 0, move(0, 0), "Moved mouse by dx=0, dy=0."},
      {2.5, -2.5, move(3, -3), "Moved mouse by dx=2.5, dy=-2.5."},
      {12, 0.4, move(12, 0), "Moved mouse by dx=12, dy=0.4."},
      {1e300, -1e300, move(kMax, kMin),
       "Moved mouse by dx=1" + std::string(300, '0') + ", dy=-1" + std::string(300, '0') + "."},
  };
  for (const auto& c : cases) {
    RecordingInjector injector;
    const auto outcome = native_mouse_move(injector, c.dx, c.dy);
    const auto& result = result_of(outcome);
    EXPECT_EQ(result, AdapterActionResult("native", "mouse_move", c.message, true));
    EXPECT_EQ(injector.events(), std::vector<InputEvent>{c.event}) << c.message;
  }
}

TEST(NativeMouseMove, RefusedSendIsTheMouseFailure) {
  RecordingInjector injector;
  injector.fail_all(true);
  // The action is "mouse" here and not "mouse_move", which is used on success.
  EXPECT_EQ(
      error_of(native_mouse_move(injector, 1, 1)),
      AdapterActionError("native", "mouse", AdapterErrorCode::native_error, "SendInput failed."));
}

TEST(NativeMouseClick, SendsTheButtonSequenceOfEachAction) {
  struct Case {
    std::string button;
    std::string action;
    std::vector<std::uint32_t> flags;
  };
  // A double click is two full press and release pairs, and both spellings of its name are
  // accepted. The message repeats the spelling that was passed.
  const Case cases[] = {
      {"left", "down", {MOUSEEVENTF_LEFTDOWN}},
      {"left", "up", {MOUSEEVENTF_LEFTUP}},
      {"right", "click", {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP}},
      {"middle", "click", {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP}},
      {"left",
       "double_click",
       {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP}},
      {"right",
       "doubleClick",
       {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP}},
  };
  for (const auto& c : cases) {
    RecordingInjector injector;
    const auto outcome = native_mouse_click(injector, c.button, c.action);
    const auto& result = result_of(outcome);
    EXPECT_EQ(result, AdapterActionResult("native", "mouse_click",
                                          "Posted " + c.button + " mouse " + c.action + ".", true));
    std::vector<InputEvent> expected;
    for (const auto flag : c.flags) expected.push_back(button(flag));
    EXPECT_EQ(injector.events(), expected) << c.button << " " << c.action;
  }
}

TEST(NativeMouseClick, UnknownButtonOrActionSendsNothing) {
  struct Case {
    std::string button;
    std::string action;
    std::string message;
  };
  // Button and action names are case-sensitive, so "Left" and "Click" are refused although their
  // lower-case forms work.
  const Case cases[] = {
      {"Left", "click", "Unsupported mouse button: Left"},
      {"back", "triple", "Unsupported mouse button: back"},  // the button is tested first
      {"left", "Click", "Unsupported mouse click action: Click"},
      {"right", "", "Unsupported mouse click action: "},
  };
  for (const auto& c : cases) {
    RecordingInjector injector;
    EXPECT_EQ(
        error_of(native_mouse_click(injector, c.button, c.action)),
        AdapterActionError("native", "mouse_click", AdapterErrorCode::invalid_payload, c.message));
    // Both names are checked before the first send, so a valid button with a bad action does not
    // leave that button pressed.
    EXPECT_EQ(injector.attempts(), 0u);
  }
}

TEST(NativeMouseClick, RefusalMidwayKeepsEarlierEventsAndReleasesNothing) {
  RecordingInjector injector;
  // The third send is the second press, so the first complete click has already gone out.
  injector.fail_at(3);
  EXPECT_EQ(
      error_of(native_mouse_click(injector, "left", "double_click")),
      AdapterActionError("native", "mouse", AdapterErrorCode::native_error, "SendInput failed."));
  EXPECT_EQ(injector.events(),
            (std::vector<InputEvent>{button(MOUSEEVENTF_LEFTDOWN), button(MOUSEEVENTF_LEFTUP)}));
  // Three attempts of a possible four: the release that would have followed the refused press is
  // not tried.
  EXPECT_EQ(injector.attempts(), 3u);
}

TEST(NativeScroll, SendsVerticalThenHorizontalWheelEvents) {
  struct Case {
    double dx;
    double dy;
    std::vector<InputEvent> events;
    std::string message;
  };
  // Whether an event is sent depends on the raw delta and not on the rounded one. Negative zero
  // counts as zero but keeps its sign in the message, and NaN sends nothing. With dx=2 and dy=1
  // the vertical 120 goes out before the horizontal 240.
  const Case cases[] = {
      {0, -1, {wheel(-120, MOUSEEVENTF_WHEEL)}, "Posted scroll dx=0, dy=-1."},
      // Non-zero as received, so an event goes out even though it rounds to 0.
      {0.3, 0, {wheel(0, MOUSEEVENTF_HWHEEL)}, "Posted scroll dx=0.3, dy=0."},
      {2,
       1,
       {wheel(120, MOUSEEVENTF_WHEEL), wheel(240, MOUSEEVENTF_HWHEEL)},
       "Posted scroll dx=2, dy=1."},
      {0, 0, {}, "Posted scroll dx=0, dy=0."},
      {-0.0, 0, {}, "Posted scroll dx=-0, dy=0."},
      {kNaN, kNaN, {}, "Posted scroll dx=NaN, dy=NaN."},
      {-kInf,
       1e12,
       {wheel(kMax, MOUSEEVENTF_WHEEL), wheel(kMin, MOUSEEVENTF_HWHEEL)},
       "Posted scroll dx=-inf, dy=1000000000000."},
  };
  for (const auto& c : cases) {
    RecordingInjector injector;
    const auto outcome = native_scroll(injector, c.dx, c.dy);
    EXPECT_EQ(injector.events(), c.events) << c.message;
    // The message is compared only for finite deltas. For NaN and infinity the test settles for
    // success and the right events, and the text in the row merely labels a failure.
    if (std::isfinite(c.dx) && std::isfinite(c.dy)) {
      EXPECT_EQ(result_of(outcome), AdapterActionResult("native", "scroll", c.message, true));
    } else {
      EXPECT_TRUE(outcome_ok(outcome)) << c.message;
    }
  }
}

TEST(NativeScroll, RefusedHorizontalEventKeepsTheVerticalOne) {
  RecordingInjector injector;
  // Vertical goes first, so the second send is the horizontal event.
  injector.fail_at(2);
  EXPECT_EQ(
      error_of(native_scroll(injector, 1, 1)),
      AdapterActionError("native", "mouse", AdapterErrorCode::native_error, "SendInput failed."));
  EXPECT_EQ(injector.events(), std::vector<InputEvent>{wheel(120, MOUSEEVENTF_WHEEL)});
}

TEST(SendUnicodeText, SendsEachUtf16UnitDownThenUp) {
  struct Case {
    std::string text;
    std::vector<std::uint16_t> units;
  };
  // The count in the message is in UTF-16 units, not bytes or characters. The third row has five
  // bytes and two units; the single character outside the BMP also gives two.
  const Case cases[] = {
      {"", {}},
      {"a\n", {0x61, 0x0A}},
      {"\xC3\xA9\xE2\x82\xAC", {0xE9, 0x20AC}},  // é €
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},    // outside the BMP: high then low surrogate
      {"\xFFx", {0xFFFD, 0x78}},                 // invalid UTF-8 types the replacement character
  };
  for (const auto& c : cases) {
    RecordingInjector injector;
    const auto outcome = send_unicode_text(injector, c.text);
    const auto& result = result_of(outcome);
    EXPECT_EQ(result, AdapterActionResult(
                          "native", "keyboard_text",
                          "Posted " + std::to_string(c.units.size()) + " UTF-16 unit(s).", true));
    std::vector<InputEvent> expected;
    // Each unit is released before the next is pressed, so a surrogate pair is sent as high down,
    // high up, low down, low up.
    for (const auto value : c.units) {
      expected.push_back(unit(value, false));
      expected.push_back(unit(value, true));
    }
    EXPECT_EQ(injector.events(), expected) << c.text;
  }
}

TEST(SendUnicodeText, RefusedKeyDownStopsWithoutItsKeyUp) {
  RecordingInjector injector;
  // The two events of "a" pass and the press of "b" is the third send. The full text would have
  // taken six.
  injector.fail_at(3);
  EXPECT_EQ(error_of(send_unicode_text(injector, "abc")),
            AdapterActionError("native", "keyboard", AdapterErrorCode::native_error,
                               "SendInput failed."));
  EXPECT_EQ(injector.events(), (std::vector<InputEvent>{unit('a', false), unit('a', true)}));
  // Neither the release of "b" nor anything for "c" is attempted after the refusal.
  EXPECT_EQ(injector.attempts(), 3u);
}

}  // namespace
}  // namespace kelvaro
