#pragma once

#include <cstdint>

namespace kelvaro {

// What one injected event presses, by kind.
struct Presses {
  std::uint32_t keys = 0;
  // Pointer buttons other than the wheel's.
  std::uint32_t buttons = 0;
  // Wheel notches (each one press and release of a wheel button).
  std::uint32_t wheel_steps = 0;

  bool any() const { return keys + buttons + wheel_steps > 0; }
};

// How much injected input may go into the agent's own windows. Everything the
// window has not taken in yet waits in the agent's memory (the display
// connection's queue, the toolkit's copies, the page view's queue), and the
// view keeps memory for each key it has taken. Each press costs points after
// what it was measured to leave behind; an event is taken from a budget that
// holds kBurst points and refills at kPerSecond, and beyond it the event is
// refused whole before it is made. The rate is above what a fast typist keeps
// up (10 keys a second), so a person never meets it.
class InputBudget {
 public:
  // The view keeps about 300 bytes for each key it takes, for good (WebKit's
  // side of a bare web view grows in step with the keys).
  static constexpr std::int64_t kKeyCost = 10;
  // Clicks and wheel notches leave nothing behind once taken (a bare web
  // view fed tens of thousands of them did not grow); they cost only while
  // they wait for a window slower than the flood, so a tenth of a key.
  static constexpr std::int64_t kButtonCost = 1;
  static constexpr std::int64_t kWheelStepCost = 1;

  // Points that may be spent at once (256 keys), and that come back each
  // second: 12 keys, or 120 clicks or wheel notches. A flood of keys at the
  // rate adds about 3.6 kB a second to the view, 6.5 MB in 30 minutes.
  static constexpr std::int64_t kBurst = 256 * kKeyCost;
  static constexpr std::int64_t kPerSecond = 12 * kKeyCost;

  static std::int64_t cost(const Presses& presses);

  // Takes the presses' cost at `now_us` (monotonic time in microseconds) when
  // the budget holds it; otherwise takes nothing and refuses.
  bool take(const Presses& presses, std::int64_t now_us);

  // True once for each run of refusals: at the first refusal after the budget
  // was whole again.
  bool refusing_started();

 private:
  // In millionths of a point, so each microsecond refills a whole number.
  static constexpr std::int64_t kScale = 1'000'000;
  std::int64_t tokens_ = kBurst * kScale;
  std::int64_t refilled_at_us_ = 0;
  bool started_ = false;
  bool refusing_ = false;
  bool reported_ = false;
};

}  // namespace kelvaro
