/*
 * Keeps a token bucket: take() first refills it for the time passed, then spends an event's whole
 * cost or nothing. refusing_started() turns the refusal state that take() leaves into a single
 * report.
 */
#include "platform/input/input_budget.h"

#include <algorithm>

namespace kelvaro {

std::int64_t InputBudget::cost(const Presses& presses) {
  return presses.keys * kKeyCost + presses.buttons * kButtonCost + presses.wheel_steps * kWheelStepCost;
}

bool InputBudget::take(const Presses& presses, std::int64_t now_us) {
  if (!started_) {
    started_ = true;
    refilled_at_us_ = now_us;
  }
  if (now_us > refilled_at_us_) {
    // Past a whole budget's refill the time no longer matters (and cannot
    // overflow the product).
    const std::int64_t elapsed = std::min(now_us - refilled_at_us_, kBurst * kScale / kPerSecond + 1);
    tokens_ = std::min(kBurst * kScale, tokens_ + elapsed * kPerSecond);
    refilled_at_us_ = now_us;
  }
  // Only a full budget ends a run of refusals; an event admitted on a partial refill does not.
  // From empty that takes 5120 / 220, about 23 seconds.
  if (tokens_ >= kBurst * kScale) refusing_ = false;
  const std::int64_t due = cost(presses) * kScale;
  if (tokens_ >= due) {
    tokens_ -= due;
    return true;
  }
  if (!refusing_) {
    refusing_ = true;
    reported_ = false;
  }
  return false;
}

bool InputBudget::refusing_started() {
  if (!refusing_ || reported_) return false;
  reported_ = true;
  return true;
}

}  // namespace kelvaro
