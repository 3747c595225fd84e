#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace kelvaro {

using SystemTime = std::chrono::system_clock::time_point;

// The wall clock, injectable so tests can set the time exactly.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start = SystemTime{}) : now_(start) {}
  SystemTime now() const override { return now_; }
  void set(SystemTime t) { now_ = t; }
  void set_millis(std::uint64_t ms) { now_ = SystemTime{std::chrono::milliseconds(ms)}; }
  void advance(std::chrono::nanoseconds d) { now_ += std::chrono::duration_cast<SystemTime::duration>(d); }

 private:
  SystemTime now_;
};

std::shared_ptr<const Clock> system_clock();

// Whole milliseconds since the Unix epoch, truncated; 0 before the epoch.
std::uint64_t unix_millis(SystemTime t);
std::uint64_t now_millis(const Clock& clock);

}  // namespace kelvaro
