#pragma once

#include <functional>
#include <memory>

namespace kelvaro {

// Holds the presses that reach the agent's windows to an InputBudget, where
// they come in from the display connection. Input a phone injects arrives at
// the agent's own window whenever that window has the keyboard focus or the
// pointer: each event the toolkit and the page's view take in costs far more
// than injecting it, so a flood queued up in the agent's memory (the display
// connection's queue, then the view's queue for the page) faster than it was
// taken. An event over the budget is dropped before anything else looks at it,
// which is cheap enough to keep the connection's queue empty.
class InputFilter {
 public:
  // Installs the filter on the default display; `on_dropping` runs (on the
  // main thread) when a run of drops begins.
  explicit InputFilter(std::function<void()> on_dropping);
  ~InputFilter();
  InputFilter(const InputFilter&) = delete;
  InputFilter& operator=(const InputFilter&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvaro
