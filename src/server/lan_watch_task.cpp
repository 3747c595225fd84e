#include "server/lan_watch_task.h"

#include <atomic>
#include <memory>

#include "discovery/lan_watch.h"
#include "server/asio.h"

namespace kelvaro {

namespace {

net::awaitable<void> lan_address_watch(DiscoveryService discovery,
                                       std::shared_ptr<std::atomic<bool>> running,
                                       std::chrono::steady_clock::duration period) {
  try {
    net::steady_timer timer(co_await net::this_coro::executor);
    // The first tick is due at once and does nothing.
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      timer.expires_at(next);
      boost::system::error_code ec;
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      // Ticks missed while a refresh blocked are skipped.
      const auto now = std::chrono::steady_clock::now();
      while (next <= now) next += period;
      lan_address_watch_step(discovery, [&running] { return running->load(); });
    }
  } catch (...) {
    // Only a poisoned discovery lock gets here; it ends this task alone.
  }
}

}  // namespace

void spawn_lan_address_watch(Runtime& runtime, DiscoveryService discovery,
                             const ServerContext& server,
                             std::chrono::steady_clock::duration period) {
  net::co_spawn(runtime.io_context(),
                lan_address_watch(std::move(discovery), server.running, period), net::detached);
}

}  // namespace kelvaro
