#include "platform/shell/linux/input_filter.h"

#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

#include <cstdint>
#include <optional>

#include "platform/shell/linux/input_budget.h"

namespace kelvaro {

struct InputFilter::State {
  InputBudget budget;
  std::function<void()> on_dropping;
  // The input extension's major opcode: the toolkit reads input through it.
  int input_opcode = -1;

  // A press or release the budget counts.
  struct Counted {
    InputBudget::Kind kind;
    std::uint32_t code;
    bool press;
  };

  // What the budget counts of the event; nothing for events that are not
  // presses or releases.
  std::optional<Counted> counted(const XEvent& event) const {
    using Kind = InputBudget::Kind;
    switch (event.type) {
      case KeyPress:
      case KeyRelease:
        return Counted{Kind::key, event.xkey.keycode, event.type == KeyPress};
      case ButtonPress:
      case ButtonRelease:
        return Counted{Kind::button, event.xbutton.button, event.type == ButtonPress};
      case GenericEvent:
        break;
      default:
        return std::nullopt;
    }
    const XGenericEventCookie& cookie = event.xcookie;
    if (cookie.extension != input_opcode || cookie.data == nullptr) return std::nullopt;
    const auto code = static_cast<std::uint32_t>(static_cast<const XIDeviceEvent*>(cookie.data)->detail);
    switch (cookie.evtype) {
      case XI_KeyPress:
      case XI_KeyRelease:
        return Counted{Kind::key, code, cookie.evtype == XI_KeyPress};
      case XI_ButtonPress:
      case XI_ButtonRelease:
        return Counted{Kind::button, code, cookie.evtype == XI_ButtonPress};
      default:
        return std::nullopt;
    }
  }

  // Whether the budget admits the event; nothing for events it does not
  // count. The clock is read only for those it counts.
  std::optional<bool> admit(const XEvent& event) {
    const std::optional<Counted> input = counted(event);
    if (!input) return std::nullopt;
    const auto now = static_cast<std::int64_t>(g_get_monotonic_time());
    return input->press ? budget.press(input->kind, input->code, now)
                        : budget.release(input->kind, input->code, now);
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::optional<bool> admitted = state->admit(*static_cast<const XEvent*>(native));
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
