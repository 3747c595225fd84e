#pragma once

#include <cstdint>

namespace kelvaro {

// How many presses (keys, pointer buttons, wheel steps) injected input may
// make in the agent's own windows. The window takes each event in far more
// slowly than a phone's commands make them, and everything the window has not
// taken yet waits in the agent's memory (the display connection's queue, the
// toolkit's copies, the page view's queue). Presses are therefore taken from a
// budget that refills faster than anybody types or clicks; beyond it they are
// refused before they are made.
class InputBudget {
 public:
  // Presses admitted at once, and how many come back each second.
  static constexpr double kBurst = 256;
  static constexpr double kPerSecond = 8;

  // Takes `presses` at `now_us` (monotonic time in microseconds) when the
  // budget holds that many; otherwise takes nothing and refuses.
  bool take(std::uint32_t presses, std::int64_t now_us);

  // True once for each run of refusals: at the first refusal after the budget
  // was whole again.
  bool refusing_started();

 private:
  double tokens_ = kBurst;
  std::int64_t refilled_at_us_ = 0;
  bool started_ = false;
  bool refusing_ = false;
  bool reported_ = false;
};

}  // namespace kelvaro
