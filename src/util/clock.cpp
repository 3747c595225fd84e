/*
 * Hands out one shared system clock and turns time points into unsigned epoch milliseconds.
 */
#include "util/clock.h"

namespace kelvaro {

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::uint64_t unix_millis(SystemTime t) {
  const auto since = t.time_since_epoch();
  // A negative count would wrap to a huge number in the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_millis(const Clock& clock) { return unix_millis(clock.now()); }

}  // namespace kelvaro
