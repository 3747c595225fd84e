#pragma once

#include <memory>

#include "platform/input/input_event.h"

namespace kelvaro {

// Inserts synthesized input events into the desktop session, one at a time.
// Implementations may be called from several threads at once; nothing orders
// the events of two concurrent callers.
class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Carries out one event; true when it was inserted.
  virtual bool inject(const InputEvent& event) = 0;
};

// The injector of this platform, shared by the whole process: XTest on the
// display named by DISPLAY; every event fails while no display can be opened,
// and an event whose presses into the agent's own windows (agent_windows())
// are over their budget fails before anything of it is made.
std::shared_ptr<InputInjector> system_input_injector();

}  // namespace kelvaro
