#include "platform/input/linux/own_window_gate.h"

#include <algorithm>

namespace kelvaro {

bool OwnWindowGate::admit(const std::vector<XAction>& actions, std::int64_t now_us) {
  // Read once, so every press of the event counts alike. An event presses at
  // most one button that stays held (wheel steps come up again at once).
  // While the shell may be behind, a press may land in its windows whatever
  // it last said.
  // Pointer moves and releases (most events) never ask where input lands.
  const bool presses_any =
      std::any_of(actions.begin(), actions.end(), [](const XAction& action) { return action.press; });
  const bool current = !presses_any || windows_.current(now_us);
  const bool focused = !current || windows_.focused();
  const bool pointed = !current || windows_.pointed();
  const bool pointer_presses_here = held_buttons_.empty() ? pointed : held_in_own_window_;
  std::uint32_t presses = 0;
  for (const XAction& action : actions) {
    if (!action.press) continue;
    if (action.kind == XAction::Kind::key && focused) ++presses;
    if (action.kind == XAction::Kind::button && pointer_presses_here) ++presses;
  }
  if (presses > 0 && !budget_.take(presses, now_us)) {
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
