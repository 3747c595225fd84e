#include "platform/input/input_budget.h"

#include <algorithm>

namespace kelvaro {

bool InputBudget::take(std::uint32_t presses, std::int64_t now_us) {
  if (!started_) {
    started_ = true;
    refilled_at_us_ = now_us;
  }
  if (now_us > refilled_at_us_) {
    tokens_ = std::min(kBurst,
                       tokens_ + static_cast<double>(now_us - refilled_at_us_) * kPerSecond / 1e6);
    refilled_at_us_ = now_us;
  }
  if (tokens_ >= kBurst) refusing_ = false;
  if (tokens_ >= presses) {
    tokens_ -= presses;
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
