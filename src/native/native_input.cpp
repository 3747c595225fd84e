/*
 * Turns pointer, wheel and text requests into input events and sends them one by one through the
 * injector. Numbers are rounded and saturated before they reach an event, and text passes through
 * UTF-8 repair and UTF-16 encoding. An action stops at the first event the injector refuses and
 * returns a failure; events inserted before it are not taken back. Move and scroll messages quote
 * the values as received, not the rounded ones.
 */
#include "native/native_input.h"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "util/text.h"

namespace kelvaro {
namespace {

constexpr std::string_view kNative = "native";

// Narrows to 32 bits without an out-of-range cast, which is undefined in C++. NaN is tested first
// because it compares false with both limits and would reach the cast. Both limits are exact as
// doubles; 3e9 gives 2147483647.
std::int32_t saturate(double value) {
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  if (std::isnan(value)) {
    return 0;
  }
  if (value <= kMin) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (value >= kMax) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

struct ButtonFlags {
  std::string_view name;
  std::uint32_t down;
  std::uint32_t up;
};

constexpr std::array kButtons = {
    ButtonFlags{"left", MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP},
    ButtonFlags{"right", MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP},
    ButtonFlags{"middle", MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP},
};

AdapterActionResult success(std::string action, std::string message) {
  return AdapterActionResult(std::string(kNative), std::move(action), std::move(message), true);
}

// Decodes valid UTF-8 (the caller repairs it first).
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> result;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t value = lead;
    // The lead byte gives the length and the top bits, and each following byte adds six more. E2
    // 82 AC starts as 2, becomes 0x82, then 0x20AC. The tests run from the longest form down,
    // since a four-byte lead would also pass the shorter tests.
    if (lead >= 0xF0) {
      length = 4;
      value = lead & 0x07u;
    } else if (lead >= 0xE0) {
      length = 3;
      value = lead & 0x0Fu;
    } else if (lead >= 0xC0) {
      length = 2;
      value = lead & 0x1Fu;
    }
    // The bound on i + k keeps a sequence cut off at the end from reading past the text.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    result.push_back(value);
    i += length;
  }
  return result;
}

}  // namespace

std::int32_t input_event_value(double value) {
  // std::round rounds halves away from zero; infinities saturate below.
  return saturate(std::round(value));
}

std::int32_t wheel_amount(double value) {
  return saturate(static_cast<double>(input_event_value(value)) * WHEEL_DELTA);
}

std::u16string utf16_units(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::u16string units;
  for (const char32_t code_point : code_points(valid)) {
    // Code points above 0xFFFF need a surrogate pair. U+1F600 leaves offset 0xF600: the upper ten
    // bits, 0x3D, give 0xD83D and the lower ten, 0x200, give 0xDE00.
    if (code_point >= 0x10000) {
      const char32_t offset = code_point - 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code_point));
    }
  }
  return units;
}

AdapterActionError mouse_send_failure() {
  return AdapterActionError(std::string(kNative), "mouse", AdapterErrorCode::native_error,
                            "SendInput failed.");
}

AdapterActionError keyboard_send_failure() {
  return AdapterActionError(std::string(kNative), "keyboard", AdapterErrorCode::native_error,
                            "SendInput failed.");
}

bool send_input_event(InputInjector& injector, const InputEvent& event) {
  return injector.inject(event);
}

std::optional<AdapterActionError> send_mouse_button(InputInjector& injector, std::uint32_t flag) {
  if (!send_input_event(injector, InputEvent::mouse(0, 0, 0, flag))) {
    return mouse_send_failure();
  }
  return std::nullopt;
}

AdapterOutcome native_mouse_move(InputInjector& injector, double dx, double dy) {
  const auto event =
      InputEvent::mouse(input_event_value(dx), input_event_value(dy), 0, MOUSEEVENTF_MOVE);
  if (!send_input_event(injector, event)) {
    return mouse_send_failure();
  }
  return success("mouse_move",
                 "Moved mouse by dx=" + format_number(dx) + ", dy=" + format_number(dy) + ".");
}

AdapterOutcome native_mouse_click(InputInjector& injector, std::string_view button,
                                  std::string_view action) {
  // Button and action are both resolved before anything is sent, so an unsupported name injects no
  // event.
  const ButtonFlags* flags = nullptr;
  for (const auto& entry : kButtons) {
    if (entry.name == button) {
      flags = &entry;
    }
  }
  if (flags == nullptr) {
    return AdapterActionError(std::string(kNative), "mouse_click",
                              AdapterErrorCode::invalid_payload,
                              "Unsupported mouse button: " + std::string(button));
  }
  std::vector<std::uint32_t> sequence;
  if (action == "down") {
    sequence = {flags->down};
  } else if (action == "up") {
    sequence = {flags->up};
  } else if (action == "click") {
    sequence = {flags->down, flags->up};
  } else if (action == "double_click" || action == "doubleClick") {
    sequence = {flags->down, flags->up, flags->down, flags->up};
  } else {
    return AdapterActionError(std::string(kNative), "mouse_click",
                              AdapterErrorCode::invalid_payload,
                              "Unsupported mouse click action: " + std::string(action));
  }
  for (const std::uint32_t flag : sequence) {
    if (auto failure = send_mouse_button(injector, flag)) {
      return *failure;
    }
  }
  return success("mouse_click",
                 "Posted " + std::string(button) + " mouse " + std::string(action) + ".");
}

AdapterOutcome native_scroll(InputInjector& injector, double dx, double dy) {
  // The zero test is made on the values as received; NaN is not a number to
  // scroll by.
  if (dy != 0.0 && !std::isnan(dy)) {
    // The cast keeps the bit pattern of a negative amount: dy = -1 gives -120, sent as 4294967176.
    // A value such as 0.3 passes the zero test, rounds to 0 and still sends an event.
    const auto amount = static_cast<std::uint32_t>(wheel_amount(dy));
    if (!send_input_event(injector, InputEvent::mouse(0, 0, amount, MOUSEEVENTF_WHEEL))) {
      return mouse_send_failure();
    }
  }
  if (dx != 0.0 && !std::isnan(dx)) {
    const auto amount = static_cast<std::uint32_t>(wheel_amount(dx));
    if (!send_input_event(injector, InputEvent::mouse(0, 0, amount, MOUSEEVENTF_HWHEEL))) {
      return mouse_send_failure();
    }
  }
  return success("scroll",
                 "Posted scroll dx=" + format_number(dx) + ", dy=" + format_number(dy) + ".");
}

// Surrogate halves go out as separate down and up pairs, high half first, so U+1F600 takes four
// events and counts as 2 in the message. Empty text sends nothing and succeeds.
AdapterOutcome send_unicode_text(InputInjector& injector, std::string_view text) {
  const std::u16string units = utf16_units(text);
  for (const char16_t unit : units) {
    const auto value = static_cast<std::uint16_t>(unit);
    if (!send_input_event(injector, InputEvent::keyboard(0, value, KEYEVENTF_UNICODE)) ||
        !send_input_event(injector,
                          InputEvent::keyboard(0, value, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP))) {
      return keyboard_send_failure();
    }
  }
  return success("keyboard_text", "Posted " + std::to_string(units.size()) + " UTF-16 unit(s).");
}

}  // namespace kelvaro
