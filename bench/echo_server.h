#pragma once

#include <cstdint>

#include "server/runtime.h"

namespace kelvaro::bench {

// The floor: a bare WebSocket server that sends every text frame straight
// back, built from the same Asio/Beast pieces as the agent's server. Listens
// on 127.0.0.1 and returns the port.
std::uint16_t start_echo_server(Runtime& runtime);

}  // namespace kelvaro::bench
