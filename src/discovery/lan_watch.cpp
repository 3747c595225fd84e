/*
 * Keeps the advertised LAN address current by polling. The loop pulls ticks from a callable, and
 * each tick after the first makes the discovery service re-read the address. The tick source is
 * injected, so the loop itself holds no clock and ends when that callable returns false.
 */
#include "discovery/lan_watch.h"

#include <memory>
#include <optional>
#include <thread>

namespace kelvaro {

void lan_address_watch_step(const DiscoveryService& discovery, const std::function<bool()>& server_running) {
  (void)discovery.refresh_lan_address(server_running());
}

void run_lan_address_watch(DiscoveryService discovery, std::function<bool()> server_running,
                           std::function<bool()> wait_for_tick) {
  if (!wait_for_tick()) return;
  while (wait_for_tick()) lan_address_watch_step(discovery, server_running);
}

std::function<bool()> interval_ticker(std::chrono::steady_clock::duration period,
                                      std::function<void(std::chrono::steady_clock::time_point)> sleep_until,
                                      std::function<std::chrono::steady_clock::time_point()> now) {
  struct State {
    std::optional<std::chrono::steady_clock::time_point> next;
  };
  auto state = std::make_shared<State>();
  return [state, period, sleep_until = std::move(sleep_until), now = std::move(now)]() {
    const auto current = now();
    if (!state->next) {
      state->next = current + period;
      return true;
    }
    // Skip ticks that fell due while the previous refresh was blocking.
    while (*state->next + period <= current) *state->next += period;
    // With a 5 s period and a first call at 0 s, a refresh that blocks until 17 s moves the due
    // time from 10 to 15, so this call returns at once and the next waits for 20.
    const auto due = *state->next;
    sleep_until(due);
    *state->next = due + period;
    return true;
  };
}

std::function<bool()> interval_ticker(std::chrono::steady_clock::duration period) {
  return interval_ticker(period, [](std::chrono::steady_clock::time_point until) { std::this_thread::sleep_until(until); });
}

}  // namespace kelvaro
