#include "platform/input/agent_windows.h"

#include <utility>

namespace kelvaro {

void AgentWindows::on_confirmation_asked(std::function<void()> ask) {
  std::lock_guard lock(mutex_);
  ask_ = std::move(ask);
  asked_.store(false);
}

void AgentWindows::confirm(std::int64_t now_us) {
  confirmed_at_us_.store(now_us);
  asked_.store(false);
}

bool AgentWindows::current(std::int64_t now_us) {
  if (now_us - confirmed_at_us_.load() <= kConfirmedForUs) return true;
  std::function<void()> ask;
  {
    std::lock_guard lock(mutex_);
    if (!ask_) return true;
    if (asked_.exchange(true)) return false;
    ask = ask_;
  }
  ask();
  return false;
}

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
