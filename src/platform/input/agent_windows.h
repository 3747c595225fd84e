#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace kelvaro {

// The ids an X client gives the windows it creates: the server hands each
// connection a base and a mask, and every id the client allocates is the base
// with bits of the mask set. A window belongs to the connection that created
// it, so this tells every window of the agent's display connection (popups,
// menus and dialogs too) from those of other programs, a reparenting window
// manager's frames included.
struct WindowIdRange {
  std::uint32_t base = 0;
  std::uint32_t mask = 0;

  bool holds(std::uint32_t window) const { return (window & ~mask) == base; }
  bool operator==(const WindowIdRange&) const = default;
};

// The agent's own windows, as the injector needs them: the shell publishes
// its display connection's id range once that connection is open, and the
// injector asks the display where each press lands (see OwnWindowGate). Read
// and written from any thread.
class AgentWindows {
 public:
  void publish(WindowIdRange range);
  void withdraw();
  // Nothing before the shell has published (no display yet, or no shell).
  std::optional<WindowIdRange> range() const;

  // What runs, on the injecting thread, when injected presses into these
  // windows begin to be refused (see InputBudget); nothing by default.
  void on_flood(std::function<void()> report);
  void flood_began();

 private:
  // Base and mask in one word, so a reader never sees half of a change; 0
  // while nothing is published (a client's mask is never empty).
  std::atomic<std::uint64_t> range_{0};
  std::mutex mutex_;
  std::function<void()> report_;
};

// The steady clock in microseconds, the time the injector's budget is told.
inline std::int64_t steady_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The windows of this process, shared by its shell and its input injector.
AgentWindows& agent_windows();

}  // namespace kelvaro
