#include "platform/input/linux/own_window_gate.h"

#include <algorithm>

namespace kelvaro {
namespace {

// X buttons 4 to 7 are the wheel's notches, up, down, left and right.
bool is_wheel(unsigned button) { return button >= 4 && button <= 7; }

}  // namespace

bool OwnWindowGate::admit(const std::vector<XAction>& actions, PressTargets& targets, std::int64_t now_us) {
  // Asked once, so every press of the event counts alike, and only for what
  // the event presses: pointer moves and releases (most events) never ask.
  // An event presses at most one button that stays held (wheel steps come up
  // again at once).
  const bool presses_key = std::any_of(actions.begin(), actions.end(), [](const XAction& action) {
    return action.press && action.kind == XAction::Kind::key;
  });
  const bool presses_button = std::any_of(actions.begin(), actions.end(), [](const XAction& action) {
    return action.press && action.kind == XAction::Kind::button;
  });
  const bool focused = presses_key && targets.keys_land_in_agent();
  // While a button is held its window gets the pointer's presses wherever
  // the pointer is.
  const bool pointed = presses_button && held_buttons_.empty() && targets.pointer_lands_in_agent();
  const bool pointer_presses_here = held_buttons_.empty() ? pointed : held_in_own_window_;
  Presses presses;
  for (const XAction& action : actions) {
    if (!action.press) continue;
    if (action.kind == XAction::Kind::key && focused) ++presses.keys;
    if (action.kind == XAction::Kind::button && pointer_presses_here) {
      ++(is_wheel(action.button) ? presses.wheel_steps : presses.buttons);
    }
  }
  if (presses.any() && !budget_.take(presses, now_us)) {
    if (budget_.refusing_started()) windows_.flood_began();
    return false;
  }
  for (const XAction& action : actions) {
    if (action.kind != XAction::Kind::button) continue;
    if (action.press) {
      if (held_buttons_.empty()) held_in_own_window_ = pointed;
      held_buttons_.insert(action.button);
    } else {
      held_buttons_.erase(action.button);
    }
  }
  return true;
}

}  // namespace kelvaro
