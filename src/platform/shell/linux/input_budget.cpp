/*
 * Admits presses from a token bucket and remembers the admitted ones, so that their releases pass
 * without a token.
 */
#include "platform/shell/linux/input_budget.h"

#include <algorithm>

namespace kelvaro {

bool InputBudget::take(std::int64_t now_us) {
  if (!started_) {
    started_ = true;
    refilled_at_us_ = now_us;
  }
  if (now_us > refilled_at_us_) {
    // An interval of 500000 us adds 32 tokens, so an empty budget is whole after 4 s.
    tokens_ = std::min(kBurst,
                       tokens_ + static_cast<double>(now_us - refilled_at_us_) * kPerSecond / 1e6);
    refilled_at_us_ = now_us;
  }
  // Presses admitted on a few returned tokens don't end the run; only a full budget does.
  if (tokens_ >= kBurst) dropping_ = false;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  if (!dropping_) {
    dropping_ = true;
    reported_ = false;
  }
  return false;
}

bool InputBudget::press(Kind kind, std::uint32_t code, std::int64_t now_us) {
  if (!take(now_us)) return false;
  held_.insert(id(kind, code));
  return true;
}

bool InputBudget::release(Kind kind, std::uint32_t code, std::int64_t now_us) {
  if (held_.erase(id(kind, code)) > 0) return true;
  return take(now_us);
}

bool InputBudget::dropping_started() {
  if (!dropping_ || reported_) return false;
  reported_ = true;
  return true;
}

}  // namespace kelvaro
