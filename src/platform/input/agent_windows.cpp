/*
 * Carries the agent's window id range and flood report between threads. The range travels as one
 * packed atomic word, the report as a callback guarded by a mutex.
 */
#include "platform/input/agent_windows.h"

#include <utility>

namespace kelvaro {

void AgentWindows::publish(WindowIdRange range) {
  range_.store((static_cast<std::uint64_t>(range.base) << 32) | range.mask);
}

void AgentWindows::withdraw() { range_.store(0); }

std::optional<WindowIdRange> AgentWindows::range() const {
  const std::uint64_t packed = range_.load();
  if (packed == 0) return std::nullopt;
  return WindowIdRange{static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
}

void AgentWindows::on_flood(std::function<void()> report) {
  std::lock_guard lock(mutex_);
  report_ = std::move(report);
}

void AgentWindows::flood_began() {
  std::function<void()> report;
  {
    // Copied out so the callback runs unlocked; one that called on_flood would otherwise lock
    // mutex_ twice.
    std::lock_guard lock(mutex_);
    report = report_;
  }
  if (report) report();
}

AgentWindows& agent_windows() {
  static AgentWindows windows;
  return windows;
}

}  // namespace kelvaro
