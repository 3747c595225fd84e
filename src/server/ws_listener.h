#pragma once

#include <functional>

#include "pairing/log_store.h"
#include "server/admission_gate.h"
#include "server/asio.h"

namespace kelvaro {

// Opens, binds and listens. SO_REUSEADDR is set so a restarted agent is not
// refused while old connections linger in TIME_WAIT; on Linux a second live
// listener on the port is still refused with address-in-use.
boost::system::error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint);

// True for accept failures that come from a passing shortage of descriptors
// or buffers, or a peer that gave up: the listener itself is fine.
bool is_passing_accept_failure(const boost::system::error_code& ec);

// Accepts connections and hands them to on_accept until accepting fails for
// good; returns that failure. Each connection first asks `gate` (when given)
// for its pass: refused, it is reset at once, before its socket is made or
// anything is read from it. Each socket is accepted straight onto the event
// loop `home` picks for it (a strand of the acceptor's own when none is
// given). Interrupted waits are retried; passing failures are logged once per
// episode and retried after a short pause.
net::awaitable<boost::system::error_code> accept_connections(
    tcp::acceptor& acceptor, LogStore logs, std::shared_ptr<AdmissionGate> gate,
    std::function<void(tcp::socket, AdmissionGate::Place)> on_accept,
    std::function<net::io_context&()> home = {});

}  // namespace kelvaro
