#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace kelvaro {

// Where input made now would land, as far as the agent's own windows go: keys
// go to the window with the keyboard focus, buttons and wheel steps to the
// window under the pointer. The shell tells it from its windows' focus and
// crossing events on its main thread; the injector reads it for every press it
// is about to make, from any thread, without asking the display.
class AgentWindows {
 public:
  void set_focused(bool focused) { focused_.store(focused, std::memory_order_relaxed); }
  void set_pointed(bool pointed) { pointed_.store(pointed, std::memory_order_relaxed); }
  // One of the agent's windows has the keyboard focus.
  bool focused() const { return focused_.load(std::memory_order_relaxed); }
  // The pointer is over one of the agent's windows.
  bool pointed() const { return pointed_.load(std::memory_order_relaxed); }

  // What runs, on the injecting thread, when injected presses into these
  // windows begin to be refused (see InputBudget); nothing by default.
  void on_flood(std::function<void()> report);
  void flood_began();

 private:
  std::atomic<bool> focused_{false};
  std::atomic<bool> pointed_{false};
  std::mutex mutex_;
  std::function<void()> report_;
};

// The windows of this process, shared by its shell and its input injector.
AgentWindows& agent_windows();

}  // namespace kelvaro
