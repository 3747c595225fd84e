#pragma once

#include <chrono>

#include "discovery/service.h"
#include "server/context.h"
#include "server/runtime.h"

namespace kelvaro {

// Starts the LAN-address watch as a timer task on the run time: the first
// tick is consumed at once, then every period the discovery service re-reads
// the address with the server's running flag. It never ends and holds no
// worker thread between ticks. Never fails, logs nothing of its own.
void spawn_lan_address_watch(Runtime& runtime, DiscoveryService discovery,
                             const ServerContext& server,
                             std::chrono::steady_clock::duration period = std::chrono::seconds(5));

}  // namespace kelvaro
