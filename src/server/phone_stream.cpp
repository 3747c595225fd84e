#include "server/phone_stream.h"

namespace kelvaro {

namespace {

void arm(const std::shared_ptr<WriteWatch>& watch, std::chrono::steady_clock::time_point due) {
  watch->armed = true;
  watch->timer.expires_at(due);
  watch->timer.async_wait([weak = std::weak_ptr<WriteWatch>(watch)](boost::system::error_code ec) {
    const std::shared_ptr<WriteWatch> held = weak.lock();
    if (!held) return;
    held->armed = false;
    if (ec || !held->writing || !held->stream) return;
    // The write under way now may have started after the one this timer was
    // armed for: it gets its own full time.
    const auto write_due = held->started + held->limit;
    if (std::chrono::steady_clock::now() < write_due) {
      arm(held, write_due);
      return;
    }
    held->stalled = true;
    held->stream->close();
  });
}

}  // namespace

void start_watched_write(const std::shared_ptr<WriteWatch>& watch) {
  watch->started = std::chrono::steady_clock::now();
  watch->writing = true;
  if (!watch->armed) arm(watch, watch->started + watch->limit);
}

}  // namespace kelvaro
