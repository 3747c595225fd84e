#pragma once

#include <optional>
#include <vector>

#include "platform/input/agent_windows.h"
#include "platform/input/linux/own_window_gate.h"

struct _XDisplay;

namespace kelvaro {

// Where presses land, asked of the X server on the injector's own connection
// at the moment of the press, so it holds however busy the agent's main loop
// is. A window is the agent's when the agent's display connection created it
// (`agent`, see WindowIdRange); with no range published nothing is, and
// nothing is asked. Keys go to the input focus, or under the pointer when the
// focus is PointerRoot or the pointer is inside the focus window; buttons go
// under the pointer. A press counts as landing in the agent's window when one
// of the windows on its way is the agent's: the window under the pointer and
// those it lies in (an event rises from a window that does not select it to
// the windows around it), the focus window and those it lies in. Grabs other
// than a held button's are not seen. For one event: what the pointer's path
// is, is asked once.
class X11PressTargets final : public PressTargets {
 public:
  X11PressTargets(_XDisplay* display, std::optional<WindowIdRange> agent) : display_(display), agent_(agent) {}

  bool keys_land_in_agent() override;
  bool pointer_lands_in_agent() override;

 private:
  // The windows under the pointer, from the root's child down to the deepest.
  const std::vector<unsigned long>& pointer_path();
  bool agents(unsigned long window) const;

  _XDisplay* display_;
  std::optional<WindowIdRange> agent_;
  std::optional<std::vector<unsigned long>> pointer_path_;
};

}  // namespace kelvaro
