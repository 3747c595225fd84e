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
  const std::int64_t age = now_us - confirmed_at_us_.load();
  if (age <= kConfirmedForUs / 2) return true;
  std::function<void()> ask;
  {
    std::lock_guard lock(mutex_);
    if (!ask_) return true;
    if (!asked_.exchange(true)) ask = ask_;
  }
  if (ask) ask();
  return age <= kConfirmedForUs;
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
