#pragma once

#include <chrono>
#include <functional>

#include "discovery/service.h"

namespace kelvaro {

inline constexpr std::chrono::seconds kLanWatchPeriod{5};

// One round of the LAN-address watch: re-reads the address with the server's
// current running flag; the status is dropped.
void lan_address_watch_step(const DiscoveryService& discovery, const std::function<bool()>& server_running);

// The watch loop. `wait_for_tick` blocks until the next tick of a 5-second
// interval (the runtime's timer, or a plain sleep) and returns false to end
// the loop; the agent's ticker never does. The first tick is due at once and
// is consumed without a refresh, so the first refresh comes one period later.
void run_lan_address_watch(DiscoveryService discovery, std::function<bool()> server_running,
                           std::function<bool()> wait_for_tick);

// A tick source over a steady clock and a sleep function, for a plain thread:
// the first call returns at once, later calls sleep until the next multiple of
// `period` since the first; ticks missed while a refresh blocked are skipped.
std::function<bool()> interval_ticker(
    std::chrono::steady_clock::duration period,
    std::function<void(std::chrono::steady_clock::time_point)> sleep_until,
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); });
// The same over std::this_thread::sleep_until, e.g. for
//   std::thread(run_lan_address_watch, discovery, running, interval_ticker(kLanWatchPeriod)).detach();
std::function<bool()> interval_ticker(std::chrono::steady_clock::duration period);

}  // namespace kelvaro
