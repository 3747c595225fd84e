#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvaro::bench {

struct LoadPlan {
  std::uint16_t port = 0;
  unsigned connections = 1;
  unsigned in_flight = 1;
  // Per connection; the run also stops at the time budget.
  unsigned round_trips = 2000;
  std::chrono::milliseconds time_budget{4000};
  // Frames sent once per connection before measuring (e.g. a ping that
  // makes the agent send its one focus event); their replies are drained.
  std::vector<std::string> warmup;
  unsigned warmup_replies = 0;
  std::string frame;
};

struct LoadResult {
  std::uint64_t replies = 0;
  double seconds = 0;
  double median_us = 0;
  double p99_us = 0;
  double throughput() const { return seconds > 0 ? static_cast<double>(replies) / seconds : 0; }
};

// Opens the connections, then each sends batches of in_flight frames and
// reads the replies, timing each frame from its write to its reply.
LoadResult run_load(const LoadPlan& plan);

}  // namespace kelvaro::bench
