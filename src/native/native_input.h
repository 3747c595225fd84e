#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/adapter.h"
#include "platform/input/input_injector.h"

namespace kelvaro {

// The event value of a pointer or wheel float: the nearest whole number,
// halves away from zero, held inside the signed 32-bit range; NaN gives 0.
std::int32_t input_event_value(double value);

// The wheel amount for a scroll value: its event value times one notch (120),
// held inside the signed 32-bit range.
std::int32_t wheel_amount(double value);

// The text as UTF-16 code units (invalid UTF-8 counts as U+FFFD).
std::u16string utf16_units(std::string_view text);

// The failure of a refused pointer event: {native, "mouse", native_error,
// "SendInput failed."}.
AdapterActionError mouse_send_failure();
// The same for a refused key event, with the action "keyboard".
AdapterActionError keyboard_send_failure();

// Sends one event; true when the injector reports it inserted.
bool send_input_event(InputInjector& injector, const InputEvent& event);

// One button event with the given button flag; the mouse failure if refused.
std::optional<AdapterActionError> send_mouse_button(InputInjector& injector, std::uint32_t flag);

// One relative pointer move by the event values of dx and dy; the message
// shows the deltas as received.
AdapterOutcome native_mouse_move(InputInjector& injector, double dx, double dy);

// Presses, releases, clicks or double-clicks "left", "right" or "middle".
AdapterOutcome native_mouse_click(InputInjector& injector, std::string_view button,
                                  std::string_view action);

// One vertical wheel event when dy is a non-zero number, then one horizontal
// event when dx is.
AdapterOutcome native_scroll(InputInjector& injector, double dx, double dy);

// Types the text unit by unit, each UTF-16 code unit as a key down and up.
AdapterOutcome send_unicode_text(InputInjector& injector, std::string_view text);

}  // namespace kelvaro
