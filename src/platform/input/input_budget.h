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

// How much injected input may go into the agent's own windows. The page view
// keeps memory for good for every key and click it has taken (WebKit's UI
// process records each one for as long as the page lives), and what the window
// has not taken in yet waits in the agent's memory (the display connection's
// queue, the toolkit's copies, the view's queue of key events). Each press
// costs points after what it was measured to leave behind, about 15 bytes a
// point; an event is taken from a budget that holds kBurst points and refills
// at kPerSecond, and beyond it the event is refused whole before it is made.
// The rate is above what a fast typist keeps up (10 keys a second), so a
// person never meets it; a flood keeps at most about 3.2 kB a second.
//
// Measured with the agent's shown window and the budget off: RssAnon after
// 25,200 keys at 140 a second +7.0 to 7.7 MB, 290 bytes a key; after 18,000
// clicks at 300 a second +5.6 MB (after a heap trim), 320 bytes a click, and
// 530 bytes a click over 3,600 slower ones; 54,000 wheel notches at 900 a
// second kept nothing and never queued (the view merges them).
class InputBudget {
 public:
  static constexpr std::int64_t kKeyCost = 20;
  static constexpr std::int64_t kButtonCost = 30;
  // Nothing stays, but a notch still waits for a window slower than a flood:
  // never free, a twentieth of a key.
  static constexpr std::int64_t kWheelStepCost = 1;

  // Points that may be spent at once (256 keys), and that come back each
  // second: 11 keys, 7 1/3 clicks or 220 wheel notches. A 30-minute flood of
  // keys at 12 a second took the agent's RssAnon +10.1 MB at its peak and
  // +8.4 MB at the end (on a loaded machine): 11 keeps it under 10 MB.
  static constexpr std::int64_t kBurst = 256 * kKeyCost;
  static constexpr std::int64_t kPerSecond = 11 * kKeyCost;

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
