#include "platform/input/agent_windows.h"

#include <utility>

namespace kelvaro {

void AgentWindows::on_flood(std::function<void()> report) {
  std::lock_guard lock(mutex_);
  report_ = std::move(report);
}

void AgentWindows::flood_began() {
  std::function<void()> report;
  {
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
