#pragma once

// Gives the memory of ended connections back to the system. The allocator
// keeps what a crowd of connections freed for reuse (spread over the arenas of
// the worker threads); once many connections have ended, the heap is trimmed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/asio.h"

namespace kelvaro {

class HeapTrim : public std::enable_shared_from_this<HeapTrim> {
 public:
  static constexpr std::uint64_t kEndedConnections = 64;
  static constexpr std::chrono::milliseconds kDelay{1000};

  // `trim` defaults to giving back the free memory of every arena.
  static std::shared_ptr<HeapTrim> create(net::any_io_executor executor,
                                          std::function<void()> trim = {},
                                          std::uint64_t ended_connections = kEndedConnections,
                                          std::chrono::milliseconds delay = kDelay);

  // Called by every connection as it ends, on any thread. Once
  // `ended_connections` have ended, the heap is trimmed `delay` later on the
  // executor: a crowd that leaves costs one trim per delay, not one each.
  void connection_ended();

 private:
  HeapTrim(net::any_io_executor executor, std::function<void()> trim, std::uint64_t ended,
           std::chrono::milliseconds delay);

  // Connections on other loops hold this object, and may outlive the loop
  // that trims: the timer belongs to the waiting handler, never to this
  // object, so it goes with its own loop.
  net::any_io_executor executor_;
  std::function<void()> trim_;
  const std::uint64_t threshold_;
  const std::chrono::milliseconds delay_;
  std::atomic<std::uint64_t> ended_{0};
  std::atomic<bool> scheduled_{false};
};

}  // namespace kelvaro
