#pragma once

#include <cstdint>
#include <set>

namespace kelvaro {

// Which presses (keys, pointer buttons, wheel steps) reach the page's view.
// The view hands input to the page's process one event at a time and keeps
// every event the page has not taken yet, with no limit. Input injected for
// a phone (typed text, clicks, scrolls) arrives far faster than a page can
// take it, so the view's queue, and the agent's memory with it, would grow
// with every command. Presses are therefore admitted from a budget that
// refills faster than anybody types or clicks; beyond it they are dropped.
// A release passes free when its press passed, so the page never sees a key
// or button held that was let go; any other release draws on the budget like
// a press.
class InputBudget {
 public:
  // Presses admitted at once, and how many come back each second.
  static constexpr double kBurst = 256;
  static constexpr double kPerSecond = 64;

  enum class Kind : std::uint32_t { key, button };

  // `now_us`: monotonic time in microseconds.
  bool press(Kind kind, std::uint32_t code, std::int64_t now_us);
  bool release(Kind kind, std::uint32_t code, std::int64_t now_us);

  // True once for each run of drops: at the first drop after the budget was
  // whole again.
  bool dropping_started();

 private:
  bool take(std::int64_t now_us);
  static std::uint64_t id(Kind kind, std::uint32_t code) {
    return (static_cast<std::uint64_t>(kind) << 32) | code;
  }

  double tokens_ = kBurst;
  std::int64_t refilled_at_us_ = 0;
  bool started_ = false;
  bool dropping_ = false;
  bool reported_ = false;
  // Keys and buttons whose press passed and whose release is still due.
  std::set<std::uint64_t> held_;
};

}  // namespace kelvaro
