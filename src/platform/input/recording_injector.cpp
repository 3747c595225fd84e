/*
 * Records offered events under one mutex, so attempts, refusals and the stored list stay in step,
 * and the getter hands out a copy.
 */
#include "platform/input/recording_injector.h"

namespace kelvaro {

bool RecordingInjector::inject(const InputEvent& event) {
  std::lock_guard lock(mutex_);
  ++attempts_;
  if (fail_all_ || (fail_at_ && *fail_at_ == attempts_)) {
    return false;
  }
  events_.push_back(event);
  return true;
}

void RecordingInjector::fail_at(std::optional<std::size_t> attempt) {
  std::lock_guard lock(mutex_);
  fail_at_ = attempt;
}

void RecordingInjector::fail_all(bool fail) {
  std::lock_guard lock(mutex_);
  fail_all_ = fail;
}

std::vector<InputEvent> RecordingInjector::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t RecordingInjector::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

// The refusal settings stay, and counting restarts: after clear(), a pending fail_at(2) refuses
// the second event offered from here on.
void RecordingInjector::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  attempts_ = 0;
}

}  // namespace kelvaro
