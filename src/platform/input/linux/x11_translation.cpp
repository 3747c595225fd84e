/*
 * Turns input events into lists of X actions. Mouse records go straight to motion, button and
 * wheel actions, while keyboard records first become a key symbol, looked up from a virtual key or
 * worked out from UTF-16 text. The translator carries two things from one event to the next, the
 * unfinished part of a wheel notch and a high surrogate waiting for its partner, so events have to
 * arrive in the order they were made.
 */
#include "platform/input/linux/x11_translation.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>

namespace kelvaro {

XAction XAction::relative(std::int32_t dx, std::int32_t dy) {
  XAction action;
  action.kind = Kind::relative_motion;
  action.x = dx;
  action.y = dy;
  return action;
}

XAction XAction::absolute(std::int32_t nx, std::int32_t ny) {
  XAction action;
  action.kind = Kind::absolute_motion;
  action.x = nx;
  action.y = ny;
  return action;
}

XAction XAction::button_event(unsigned number, bool is_press) {
  XAction action;
  action.kind = Kind::button;
  action.button = number;
  action.press = is_press;
  return action;
}

XAction XAction::key(std::uint32_t symbol, bool is_press, bool is_text) {
  XAction action;
  action.kind = Kind::key;
  action.keysym = symbol;
  action.press = is_press;
  action.text = is_text;
  return action;
}

std::optional<std::uint32_t> keysym_for_virtual_key(std::uint16_t vk) {
  if (vk >= 0x30 && vk <= 0x39) {
    return XK_0 + (vk - 0x30u);
  }
  if (vk >= 0x41 && vk <= 0x5A) {
    // The key itself, not the capital: case comes from the Shift state.
    return XK_a + (vk - 0x41u);
  }
  if (vk >= 0x60 && vk <= 0x69) {
    return XK_KP_0 + (vk - 0x60u);
  }
  // F1 to F24 are consecutive in both numberings: 0x87 is 0x17 past 0x70 and gives XK_F1 + 23,
  // which is F24.
  if (vk >= 0x70 && vk <= 0x87) {
    return XK_F1 + (vk - 0x70u);
  }
  struct VirtualKey {
    std::uint16_t vk;
    std::uint32_t keysym;
  };
  // Modifier codes that name no side (0x10 to 0x12) give the left key, the same symbol as their
  // left-hand codes 0xA0, 0xA2 and 0xA4.
  static constexpr VirtualKey kKeys[] = {
      {0x08, XK_BackSpace},
      {0x09, XK_Tab},
      {0x0C, XK_Clear},
      {0x0D, XK_Return},
      {0x10, XK_Shift_L},
      {0x11, XK_Control_L},
      {0x12, XK_Alt_L},
      {0x13, XK_Pause},
      {0x14, XK_Caps_Lock},
      {0x1B, XK_Escape},
      {0x20, XK_space},
      {0x21, XK_Prior},
      {0x22, XK_Next},
      {0x23, XK_End},
      {0x24, XK_Home},
      {0x25, XK_Left},
      {0x26, XK_Up},
      {0x27, XK_Right},
      {0x28, XK_Down},
      {0x2C, XK_Print},
      {0x2D, XK_Insert},
      {0x2E, XK_Delete},
      {0x5B, XK_Super_L},
      {0x5C, XK_Super_R},
      {0x5D, XK_Menu},
      {0x6A, XK_KP_Multiply},
      {0x6B, XK_KP_Add},
      {0x6D, XK_KP_Subtract},
      {0x6E, XK_KP_Decimal},
      {0x6F, XK_KP_Divide},
      {0x90, XK_Num_Lock},
      {0x91, XK_Scroll_Lock},
      {0xA0, XK_Shift_L},
      {0xA1, XK_Shift_R},
      {0xA2, XK_Control_L},
      {0xA3, XK_Control_R},
      {0xA4, XK_Alt_L},
      {0xA5, XK_Alt_R},
      {0xA6, XF86XK_Back},
      {0xA7, XF86XK_Forward},
      {0xA8, XF86XK_Refresh},
      {0xA9, XF86XK_Stop},
      {0xAA, XF86XK_Search},
      {0xAB, XF86XK_Favorites},
      {0xAC, XF86XK_HomePage},
      {0xAD, XF86XK_AudioMute},
      {0xAE, XF86XK_AudioLowerVolume},
      {0xAF, XF86XK_AudioRaiseVolume},
      {0xB0, XF86XK_AudioNext},
      {0xB1, XF86XK_AudioPrev},
      {0xB2, XF86XK_AudioStop},
      {0xB3, XF86XK_AudioPlay},
      {0xB4, XF86XK_Mail},
      {0xBA, XK_semicolon},
      {0xBB, XK_equal},  // the key that carries "+"
      {0xBC, XK_comma},
      {0xBD, XK_minus},
      {0xBE, XK_period},
      {0xBF, XK_slash},
      {0xC0, XK_grave},
      {0xDB, XK_bracketleft},
      {0xDC, XK_backslash},
      {0xDD, XK_bracketright},
      {0xDE, XK_apostrophe},
  };
  for (const auto& entry : kKeys) {
    if (entry.vk == vk) {
      return entry.keysym;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> keysym_for_code_point(char32_t code_point) {
  switch (code_point) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    // Both line ends are the Enter key for an X client (a terminal turns it
    // into a line feed again).
    case 0x0A:
      return XK_Return;
    case 0x0D:
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  // The control characters with a key of their own have returned above; the remaining ones have no
  // key symbol.
  if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) {
    return std::nullopt;
  }
  // Surrogates are halves of a UTF-16 pair, not characters; translate_unicode joins them before it
  // asks here.
  if (code_point >= 0xD800 && code_point <= 0xDFFF) {
    return std::nullopt;
  }
  if (code_point > 0x10FFFF) {
    return std::nullopt;
  }
  // Latin-1 key symbols equal their code points; every other character has
  // the Unicode key symbol 0x01000000 + code point.
  if (code_point <= 0xFF) {
    return static_cast<std::uint32_t>(code_point);
  }
  // The euro sign, U+20AC, gives 0x010020AC.
  return 0x01000000u + static_cast<std::uint32_t>(code_point);
}

// Nullopt means the event cannot be translated (an unknown type or an unmapped virtual key). An
// empty list means it was understood but calls for no action, such as a high surrogate or a wheel
// turn short of a notch.
std::optional<std::vector<XAction>> XEventTranslator::translate(const InputEvent& event) {
  if (event.type == INPUT_MOUSE) {
    return translate_mouse(event.mi);
  }
  if (event.type == INPUT_KEYBOARD) {
    return translate_key(event.ki);
  }
  return std::nullopt;
}

std::vector<XAction> XEventTranslator::translate_mouse(const MouseInput& mouse) {
  std::vector<XAction> actions;
  // The order in which one record's flags take effect: move, buttons, wheel.
  if ((mouse.flags & MOUSEEVENTF_MOVE) != 0) {
    // The absolute flag only chooses the kind of motion; without the move flag, dx and dy are
    // ignored.
    if ((mouse.flags & MOUSEEVENTF_ABSOLUTE) != 0) {
      actions.push_back(XAction::absolute(mouse.dx, mouse.dy));
    } else {
      actions.push_back(XAction::relative(mouse.dx, mouse.dy));
    }
  }
  struct ButtonFlag {
    std::uint32_t flag;
    unsigned button;
    bool press;
  };
  // X numbers the buttons left 1, middle 2, right 3. Each press stands before its release, so a
  // record with both flags makes a click.
  static constexpr ButtonFlag kButtons[] = {
      {MOUSEEVENTF_LEFTDOWN, 1, true},   {MOUSEEVENTF_LEFTUP, 1, false},
      {MOUSEEVENTF_RIGHTDOWN, 3, true},  {MOUSEEVENTF_RIGHTUP, 3, false},
      {MOUSEEVENTF_MIDDLEDOWN, 2, true}, {MOUSEEVENTF_MIDDLEUP, 2, false},
  };
  for (const auto& entry : kButtons) {
    if ((mouse.flags & entry.flag) != 0) {
      actions.push_back(XAction::button_event(entry.button, entry.press));
    }
  }
  const auto amount = static_cast<std::int32_t>(mouse.mouse_data);
  if ((mouse.flags & MOUSEEVENTF_WHEEL) != 0) {
    add_wheel(0, amount, actions);
  }
  if ((mouse.flags & MOUSEEVENTF_HWHEEL) != 0) {
    add_wheel(1, amount, actions);
  }
  return actions;
}

// Collects wheel amounts until they make whole notches, with a separate remainder for each axis.
// Two turns of 80 give nothing and then one notch: 80 is kept, 160 makes one notch and 40 stays.
void XEventTranslator::add_wheel(std::size_t axis, std::int32_t amount,
                                 std::vector<XAction>& actions) {
  std::int64_t& rest = wheel_rest_[axis];
  // A turn the other way starts afresh instead of first paying off the rest.
  if ((rest > 0 && amount < 0) || (rest < 0 && amount > 0)) {
    // With 40 left over, a turn of -120 would otherwise total -80 and make no notch at all.
    rest = 0;
  }
  const std::int64_t total = rest + amount;
  std::int64_t notches = total / WHEEL_DELTA;
  // Division truncates toward zero, so the remainder keeps the sign of the turn: -160 gives -1
  // notch and leaves -40.
  rest = total - notches * WHEEL_DELTA;
  if (notches > kMaxWheelNotchesPerEvent || notches < -kMaxWheelNotchesPerEvent) {
    // Notches beyond the limit are dropped, not saved for the next event, which bounds the list
    // one record can produce.
    notches = std::clamp(notches, -kMaxWheelNotchesPerEvent, kMaxWheelNotchesPerEvent);
    rest = 0;
  }
  // Vertical: forward (positive) is button 4, backward 5. Horizontal: right
  // (positive) is button 7, left 6.
  unsigned button = 0;
  if (axis == 0) {
    button = notches > 0 ? 4 : 5;
  } else {
    // Zero notches also pick a button here, but the loop below then adds nothing.
    button = notches > 0 ? 7 : 6;
  }
  const std::int64_t count = notches < 0 ? -notches : notches;
  for (std::int64_t i = 0; i < count; ++i) {
    // X has no wheel amount in core button events, so each notch is a full click of its button.
    actions.push_back(XAction::button_event(button, true));
    actions.push_back(XAction::button_event(button, false));
  }
}

std::optional<std::vector<XAction>> XEventTranslator::translate_key(const KeyboardInput& key) {
  if ((key.flags & KEYEVENTF_UNICODE) != 0) {
    return translate_unicode(key);
  }
  const auto symbol = keysym_for_virtual_key(key.vk);
  if (!symbol) {
    return std::nullopt;
  }
  const bool press = (key.flags & KEYEVENTF_KEYUP) == 0;
  return std::vector<XAction>{XAction::key(*symbol, press, false)};
}

std::vector<XAction> XEventTranslator::translate_unicode(const KeyboardInput& key) {
  const std::uint16_t unit = key.scan;
  const bool press = (key.flags & KEYEVENTF_KEYUP) == 0;
  char32_t code_point = unit;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // The character is typed when its low surrogate arrives.
    if (press) {
      pending_high_surrogate_ = unit;
    }
    return {};
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (!pending_high_surrogate_) {
      return {};  // a lone low surrogate types nothing
    }
    // Each half carries ten bits: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    code_point = 0x10000 + ((static_cast<char32_t>(*pending_high_surrogate_) - 0xD800) << 10) +
                 (unit - 0xDC00u);
    // The high half is kept through the press, so that the low surrogate's release works out the
    // same key symbol and lets go of the right key.
    if (!press) {
      pending_high_surrogate_.reset();
    }
  } else {
    // Any unit that is not a surrogate ends a pair left unfinished, so a later low surrogate
    // cannot join a stale high one.
    pending_high_surrogate_.reset();
  }
  const auto symbol = keysym_for_code_point(code_point);
  if (!symbol) {
    return {};  // a control character that no key types
  }
  return std::vector<XAction>{XAction::key(*symbol, press, true)};
}

}  // namespace kelvaro
