#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "platform/input/agent_windows.h"
#include "platform/input/input_budget.h"
#include "platform/input/linux/x11_translation.h"

namespace kelvaro {

// Decides whether the actions of one injected event may go to the display.
// Presses that would land in one of the agent's own windows (a key while one
// of them has the focus; a button or wheel step while the pointer is over one,
// or while a button pressed there is still held, as the display then sends
// every pointer press to that window; any press while the shell may be behind,
// see AgentWindows::current) draw on an InputBudget; an event whose
// presses the budget cannot cover is refused whole, before anything of it is
// made. Presses elsewhere, releases and motion always pass, so a key or
// button that went down always comes up. Nothing here sees the desktop user's
// own devices: their input never reaches the injector. Not thread-safe: the
// injector calls it under its lock.
class OwnWindowGate {
 public:
  explicit OwnWindowGate(AgentWindows& windows) : windows_(windows) {}

  // `now_us`: monotonic time in microseconds. The first refusal of a run
  // tells the windows (AgentWindows::flood_began).
  bool admit(const std::vector<XAction>& actions, std::int64_t now_us);

 private:
  AgentWindows& windows_;
  InputBudget budget_;
  // Buttons the injector holds down, and whether the first of them went to
  // one of the agent's windows.
  std::set<unsigned> held_buttons_;
  bool held_in_own_window_ = false;
};

}  // namespace kelvaro
