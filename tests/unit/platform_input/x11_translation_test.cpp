/*
 * Checks how Windows-style input records turn into X11 key, button and motion actions, and that
 * injection reports failure when no display can be reached. The two keysym lookups depend on their
 * argument alone and are tested by tables. The translator carries state between calls, wheel
 * remainders and half of a surrogate pair, so those tests feed one translator an ordered series of
 * records. An empty action list means the record was understood but sends nothing, while nullopt
 * means there is no translation.
 */
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <limits>

#include "platform/input/linux/x11_translation.h"
#include "platform/input/linux/xtest_injector.h"

namespace kelvaro {
namespace {

using Actions = std::vector<XAction>;

// X11 reports wheel movement as button clicks, so a notch is a press followed by a release:
// clicks(5, 2) is down, up, down, up on button 5.
Actions clicks(unsigned button, int count) {
  Actions actions;
  for (int i = 0; i < count; ++i) {
    actions.push_back(XAction::button_event(button, true));
    actions.push_back(XAction::button_event(button, false));
  }
  return actions;
}

// The signed amount travels in an unsigned field: -240 is stored as 4294967056, and the translator
// has to read it back as signed to keep the direction.
InputEvent wheel(std::int32_t amount, std::uint32_t flag = MOUSEEVENTF_WHEEL) {
  return InputEvent::mouse(0, 0, static_cast<std::uint32_t>(amount), flag);
}

// For a Unicode record the virtual key is 0 and the UTF-16 unit takes the place of the scan code.
InputEvent text_unit(std::uint16_t unit, bool up) {
  return InputEvent::keyboard(0, unit,
                              up ? KEYEVENTF_UNICODE | KEYEVENTF_KEYUP : KEYEVENTF_UNICODE);
}

TEST(X11Keysyms, VirtualKeysOfTheShortcutVocabulary) {
  // Letter keys map to the lower-case keysym, because Shift arrives as a key record of its own.
  const std::pair<std::uint16_t, std::uint32_t> cases[] = {
      {0x11, XK_Control_L},
      {0x12, XK_Alt_L},
      {0x10, XK_Shift_L},
      {0x5B, XK_Super_L},
      {0x41, XK_a},
      {0x5A, XK_z},
      {0x30, XK_0},
      {0x39, XK_9},
      {0xBB, XK_equal},
      {0xBD, XK_minus},
      {0x25, XK_Left},
      {0x26, XK_Up},
      {0x27, XK_Right},
      {0x28, XK_Down},
      {0x0D, XK_Return},
      {0x20, XK_space},
      {0x09, XK_Tab},
      {0x1B, XK_Escape},
      {0x08, XK_BackSpace},
      {0x7A, XK_F11},
      {0xAD, XF86XK_AudioMute},
      {0xAE, XF86XK_AudioLowerVolume},
      {0xAF, XF86XK_AudioRaiseVolume},
      {0xB0, XF86XK_AudioNext},
      {0xB1, XF86XK_AudioPrev},
      {0xB3, XF86XK_AudioPlay},
      {0xA6, XF86XK_Back},
  };
  for (const auto& [vk, keysym] : cases) {
    EXPECT_EQ(keysym_for_virtual_key(vk), keysym) << std::hex << vk;
  }
  EXPECT_EQ(keysym_for_virtual_key(0x00), std::nullopt);
  EXPECT_EQ(keysym_for_virtual_key(0xFF), std::nullopt);
}

TEST(X11Keysyms, CharactersToKeysyms) {
  // Printable Latin-1 characters have keysyms equal to their code points. Higher ones are
  // 0x01000000 plus the code point, so 0x20AC becomes 0x010020AC. Lone surrogates and values past
  // 0x10FFFF are not characters and yield nothing.
  const std::pair<char32_t, std::optional<std::uint32_t>> cases[] = {
      {U'a', XK_a},           {U'A', XK_A},
      {U' ', XK_space},       {U'~', XK_asciitilde},
      {0xE9, XK_eacute},      {0xA0, XK_nobreakspace},
      {0x20AC, 0x010020AC},   {0x1F600, 0x0101F600},
      {U'\n', XK_Return},     {U'\r', XK_Return},
      {U'\t', XK_Tab},        {0x7F, XK_Delete},
      {0x01, std::nullopt},   {0x85, std::nullopt},
      {0xD800, std::nullopt}, {0x110000, std::nullopt},
  };
  for (const auto& [code_point, keysym] : cases) {
    EXPECT_EQ(keysym_for_code_point(code_point), keysym)
        << std::hex << static_cast<std::uint32_t>(code_point);
  }
}

TEST(XEventTranslator, MouseRecords) {
  XEventTranslator translator;
  EXPECT_EQ(translator.translate(InputEvent::mouse(5, -7, 0, MOUSEEVENTF_MOVE)),
            Actions{XAction::relative(5, -7)});
  // Absolute coordinates pass through unscaled, still in the 0 to 65535 range of the record.
  EXPECT_EQ(translator.translate(
                InputEvent::mouse(32768, 65535, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE)),
            Actions{XAction::absolute(32768, 65535)});
  // X11 numbers the buttons 1 left, 2 middle, 3 right, so the middle button is not the last one.
  EXPECT_EQ(translator.translate(InputEvent::mouse(0, 0, 0, MOUSEEVENTF_LEFTDOWN)),
            Actions{XAction::button_event(1, true)});
  EXPECT_EQ(translator.translate(InputEvent::mouse(0, 0, 0, MOUSEEVENTF_RIGHTUP)),
            Actions{XAction::button_event(3, false)});
  EXPECT_EQ(translator.translate(InputEvent::mouse(0, 0, 0, MOUSEEVENTF_MIDDLEDOWN)),
            Actions{XAction::button_event(2, true)});
  // One record with several flags: move first, then buttons.
  EXPECT_EQ(translator.translate(InputEvent::mouse(
                1, 1, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP)),
            (Actions{XAction::relative(1, 1), XAction::button_event(1, true),
                     XAction::button_event(1, false)}));
  EXPECT_EQ(translator.translate(InputEvent::mouse(0, 0, 0, 0)), Actions{});
}

TEST(XEventTranslator, WheelNotchesAndRemainders) {
  struct Step {
    InputEvent event;
    Actions actions;
  };
  // A notch is 120 units. In the third sequence 60 + 60 gives one vertical click although a
  // horizontal 60 came between. Then 200 gives a click and leaves 80, which 40 completes. In the
  // fourth, -100 starts afresh after +100, so -20 more reaches -120.
  const std::vector<std::vector<Step>> sequences = {
      {{wheel(120), clicks(4, 1)}, {wheel(-240), clicks(5, 2)}},
      {{wheel(120, MOUSEEVENTF_HWHEEL), clicks(7, 1)},
       {wheel(-360, MOUSEEVENTF_HWHEEL), clicks(6, 3)}},
      // Partial amounts add up per axis.
      {{wheel(60), {}},
       {wheel(60, MOUSEEVENTF_HWHEEL), {}},
       {wheel(60), clicks(4, 1)},
       {wheel(200), clicks(4, 1)},
       {wheel(40), clicks(4, 1)}},
      // A change of direction drops what was left over.
      {{wheel(100), {}}, {wheel(-100), {}}, {wheel(-20), clicks(5, 1)}},
      {{wheel(0), {}}},
      // A huge amount is cut to a bounded number of notches and leaves no rest.
      {{wheel(std::numeric_limits<std::int32_t>::max()), clicks(4, kMaxWheelNotchesPerEvent)},
       {wheel(60), {}}},
      {{wheel(std::numeric_limits<std::int32_t>::min()), clicks(5, kMaxWheelNotchesPerEvent)}},
  };
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    // A new translator for every sequence keeps one sequence's remainder out of the next, while
    // the steps within it share that state.
    XEventTranslator translator;
    for (std::size_t i = 0; i < sequences[s].size(); ++i) {
      EXPECT_EQ(translator.translate(sequences[s][i].event), sequences[s][i].actions)
          << "sequence " << s << " step " << i;
    }
  }
}

TEST(XEventTranslator, KeyRecords) {
  XEventTranslator translator;
  // The last argument of the key action tells text from keys: false for a virtual key, true for a
  // Unicode unit.
  EXPECT_EQ(translator.translate(InputEvent::keyboard(0x11, 0, 0)),
            Actions{XAction::key(XK_Control_L, true, false)});
  EXPECT_EQ(
      translator.translate(InputEvent::keyboard(0x25, 0, KEYEVENTF_KEYUP | KEYEVENTF_EXTENDEDKEY)),
      Actions{XAction::key(XK_Left, false, false)});
  // An unknown virtual key gives nullopt, unlike the control character below, which gives an empty
  // list.
  EXPECT_EQ(translator.translate(InputEvent::keyboard(0xFF, 0, 0)), std::nullopt);
  EXPECT_EQ(translator.translate(text_unit('a', false)), Actions{XAction::key(XK_a, true, true)});
  EXPECT_EQ(translator.translate(text_unit(0xE9, true)),
            Actions{XAction::key(XK_eacute, false, true)});
  EXPECT_EQ(translator.translate(text_unit(0x01, false)), Actions{});
}

TEST(XEventTranslator, SurrogatePairsTypeOneCharacter) {
  XEventTranslator translator;
  // The high half alone types nothing, on press or release, and its release must not discard it.
  // With the low half it makes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(translator.translate(text_unit(0xD83D, false)), Actions{});
  EXPECT_EQ(translator.translate(text_unit(0xD83D, true)), Actions{});
  EXPECT_EQ(translator.translate(text_unit(0xDE00, false)),
            Actions{XAction::key(0x0101F600, true, true)});
  // The release needs the whole character again, so the translator has to remember it after the
  // press has used up the high half.
  EXPECT_EQ(translator.translate(text_unit(0xDE00, true)),
            Actions{XAction::key(0x0101F600, false, true)});
  // With the pair complete, a lone low surrogate types nothing.
  EXPECT_EQ(translator.translate(text_unit(0xDE00, false)), Actions{});
  // A high surrogate followed by an ordinary unit is dropped.
  EXPECT_EQ(translator.translate(text_unit(0xD83D, false)), Actions{});
  // The ordinary unit is typed as usual and also clears the waiting half, so the low surrogate
  // after it finds no partner.
  EXPECT_EQ(translator.translate(text_unit('b', false)), Actions{XAction::key(XK_b, true, true)});
  EXPECT_EQ(translator.translate(text_unit(0xDE00, false)), Actions{});
}

TEST(XTestInjector, EveryEventFailsWithoutADisplay) {
  // A display number nothing listens on, given both ways the injector takes it.
  ASSERT_EQ(setenv("DISPLAY", ":4093", 1), 0);
  XTestInjector from_environment;
  XTestInjector named(std::string(":4094"));
  // Both injectors get two events, since a failed first attempt must not make the next one look
  // successful.
  for (XTestInjector* injector : {&from_environment, &named}) {
    EXPECT_FALSE(injector->inject(InputEvent::mouse(1, 1, 0, MOUSEEVENTF_MOVE)));
    EXPECT_FALSE(injector->inject(text_unit('a', false)));  // tried again, still none
  }
}

}  // namespace
}  // namespace kelvaro
