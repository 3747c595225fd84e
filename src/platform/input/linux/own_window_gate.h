#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "platform/input/agent_windows.h"
#include "platform/input/input_budget.h"
#include "platform/input/linux/x11_translation.h"

namespace kelvaro {

// Where presses made now would land, as far as the agent's own windows go;
// asked of the display at the moment of the press (see X11PressTargets).
class PressTargets {
 public:
  virtual ~PressTargets() = default;
  // A key pressed now goes to one of the agent's windows.
  virtual bool keys_land_in_agent() = 0;
  // A pointer button pressed now, with none held, goes to one of them.
  virtual bool pointer_lands_in_agent() = 0;
};

// Decides whether the actions of one injected event may go to the display.
// Presses that would land in one of the agent's own windows (a key that the
// focus sends there; a button or wheel step over one, or while a button
// pressed there is still held, as the display then sends every pointer press
// to that window) draw on an InputBudget, each kind at its own cost; an event
// whose presses the budget cannot cover is refused whole, before anything of
// it is made. Presses elsewhere, releases and motion always pass, so a key or
// button that went down always comes up. Nothing here sees the desktop user's
// own devices: their input never reaches the injector. Not thread-safe: the
// injector calls it under its lock.
class OwnWindowGate {
 public:
  explicit OwnWindowGate(AgentWindows& windows) : windows_(windows) {}

  // `now_us`: monotonic time in microseconds. Only an event that presses
  // something asks `targets`. The first refusal of a run tells the windows
  // (AgentWindows::flood_began).
  bool admit(const std::vector<XAction>& actions, PressTargets& targets, std::int64_t now_us);

 private:
  AgentWindows& windows_;
  InputBudget budget_;
  // Buttons the injector holds down, and whether the first of them went to
  // one of the agent's windows.
  std::set<unsigned> held_buttons_;
  bool held_in_own_window_ = false;
};

}  // namespace kelvaro
