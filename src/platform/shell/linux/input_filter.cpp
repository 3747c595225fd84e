#include "platform/shell/linux/input_filter.h"

#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

#include <optional>

#include "platform/shell/linux/input_budget.h"

namespace kelvaro {

struct InputFilter::State {
  InputBudget budget;
  std::function<void()> on_dropping;
  // The input extension's major opcode: the toolkit reads input through it.
  int input_opcode = -1;

  // Whether the budget admits the event; nothing for events that are not
  // presses or releases.
  std::optional<bool> admit(const XEvent& event) {
    // The clock is read only for the events the budget counts.
    const auto now = [] { return static_cast<std::int64_t>(g_get_monotonic_time()); };
    using Kind = InputBudget::Kind;
    switch (event.type) {
      case KeyPress:
        return budget.press(Kind::key, event.xkey.keycode, now());
      case KeyRelease:
        return budget.release(Kind::key, event.xkey.keycode, now());
      case ButtonPress:
        return budget.press(Kind::button, event.xbutton.button, now());
      case ButtonRelease:
        return budget.release(Kind::button, event.xbutton.button, now());
      case GenericEvent:
        break;
      default:
        return std::nullopt;
    }
    const XGenericEventCookie& cookie = event.xcookie;
    if (cookie.extension != input_opcode || cookie.data == nullptr) return std::nullopt;
    const auto& device = *static_cast<const XIDeviceEvent*>(cookie.data);
    const auto code = static_cast<std::uint32_t>(device.detail);
    switch (cookie.evtype) {
      case XI_KeyPress:
        return budget.press(Kind::key, code, now());
      case XI_KeyRelease:
        return budget.release(Kind::key, code, now());
      case XI_ButtonPress:
        return budget.press(Kind::button, code, now());
      case XI_ButtonRelease:
        return budget.release(Kind::button, code, now());
      default:
        return std::nullopt;
    }
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::optional<bool> admitted =
        state->admit(*static_cast<const XEvent*>(native));
    if (!admitted || *admitted) return GDK_FILTER_CONTINUE;
    if (state->budget.dropping_started() && state->on_dropping) state->on_dropping();
    return GDK_FILTER_REMOVE;
  }
};

InputFilter::InputFilter(std::function<void()> on_dropping) : state_(std::make_unique<State>()) {
  state_->on_dropping = std::move(on_dropping);
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    int event_base = 0;
    int error_base = 0;
    if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XInputExtension", &state_->input_opcode,
                         &event_base, &error_base)) {
      state_->input_opcode = -1;
    }
  }
  // A filter for no window sees every event of the display first.
  gdk_window_add_filter(nullptr, &State::filter, state_.get());
}

InputFilter::~InputFilter() { gdk_window_remove_filter(nullptr, &State::filter, state_.get()); }

}  // namespace kelvaro
