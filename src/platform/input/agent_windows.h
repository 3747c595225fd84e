#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kelvaro {

// Where input made now would land, as far as the agent's own windows go: keys
// go to the window with the keyboard focus, buttons and wheel steps to the
// window under the pointer. The shell tells it from its windows' focus and
// crossing events on its main thread; the injector reads it for every press it
// is about to make, from any thread, without asking the display.
//
// What the shell last said may be behind the display while its main loop is
// busy (starting, loading the page, starved by a loaded machine): a focus or
// pointer that has just come to a window waits unread with the input that
// follows it. So the state counts only while the shell's loop has confirmed it
// lately, from an idle callback that runs once the loop has handled the
// window events it had (see current()). A focus that comes just after a
// confirmation may go unread for as long as the confirmation lasts.
class AgentWindows {
 public:
  // How long a confirmation keeps the state current; a new one is asked for
  // halfway, so a loop that keeps up never lets it lapse.
  static constexpr std::int64_t kConfirmedForUs = 500'000;

  void set_focused(bool focused) { focused_.store(focused, std::memory_order_relaxed); }
  void set_pointed(bool pointed) { pointed_.store(pointed, std::memory_order_relaxed); }
  // One of the agent's windows has the keyboard focus.
  bool focused() const { return focused_.load(std::memory_order_relaxed); }
  // The pointer is over one of the agent's windows.
  bool pointed() const { return pointed_.load(std::memory_order_relaxed); }

  // How the shell is asked for a confirmation: `ask` has its loop call
  // confirm() once idle. Without one (no shell watches) the state is always
  // current.
  void on_confirmation_asked(std::function<void()> ask);
  // `now_us`: monotonic time in microseconds (steady clock).
  void confirm(std::int64_t now_us);
  // Whether the state was confirmed within kConfirmedForUs of `now_us`. Asks
  // for a confirmation (one at a time) once the last is half that old.
  bool current(std::int64_t now_us);

  // What runs, on the injecting thread, when injected presses into these
  // windows begin to be refused (see InputBudget); nothing by default.
  void on_flood(std::function<void()> report);
  void flood_began();

 private:
  std::atomic<bool> focused_{false};
  std::atomic<bool> pointed_{false};
  std::atomic<std::int64_t> confirmed_at_us_{0};
  std::atomic<bool> asked_{false};
  std::mutex mutex_;
  std::function<void()> ask_;
  std::function<void()> report_;
};

// The steady clock in microseconds, the time AgentWindows is told.
inline std::int64_t steady_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The windows of this process, shared by its shell and its input injector.
AgentWindows& agent_windows();

}  // namespace kelvaro
