/*
 * Counts ended connections atomically, and the call that passes the threshold and flips the
 * scheduled flag posts a timer to the executor. When it fires, count and flag are reset before the
 * trim runs, so later endings can schedule another.
 */
#include "server/heap_trim.h"

#include "platform/process/heap.h"

namespace kelvaro {

std::shared_ptr<HeapTrim> HeapTrim::create(net::any_io_executor executor,
                                           std::function<void()> trim,
                                           std::uint64_t ended_connections,
                                           std::chrono::milliseconds delay) {
  if (!trim) trim = release_free_heap_memory;
  return std::shared_ptr<HeapTrim>(
      new HeapTrim(std::move(executor), std::move(trim), ended_connections, delay));
}

HeapTrim::HeapTrim(net::any_io_executor executor, std::function<void()> trim, std::uint64_t ended,
                   std::chrono::milliseconds delay)
    : executor_(std::move(executor)), trim_(std::move(trim)), threshold_(ended), delay_(delay) {}

void HeapTrim::connection_ended() {
  // fetch_add returns the count before this call, hence the + 1: with a threshold of 64, the call
  // that finds 63 goes on.
  if (ended_.fetch_add(1) + 1 < threshold_) return;
  if (scheduled_.exchange(true)) return;
  // The weak pointer keeps a pending timer from extending this object's life.
  net::post(executor_, [weak = weak_from_this(), executor = executor_, delay = delay_] {
    auto timer = std::make_shared<net::steady_timer>(executor, delay);
    timer->async_wait([timer, weak](const boost::system::error_code& ec) {
      const std::shared_ptr<HeapTrim> self = weak.lock();
      if (!self || ec) return;
      // Connections that end from here on count towards the next trim.
      self->ended_.store(0);
      self->scheduled_.store(false);
      self->trim_();
    });
  });
}

}  // namespace kelvaro
