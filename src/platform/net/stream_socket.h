#pragma once

// The system calls behind a listening TCP socket. Every descriptor is
// close-on-exec from its first moment, so no program the agent starts (its
// own restart after an update above all) inherits a port or a connection.

#include <chrono>
#include <string>

namespace kelvaro {

// A new stream socket of `family` and `protocol`; -1 with errno set on failure.
int open_stream_socket(int family, int protocol);

// Accepts one waiting connection on `listener`, and sets `peer_address` to
// the peer's IP address as text (empty when it has none); -1 with errno set on
// failure (EAGAIN when none is waiting on a non-blocking listener).
int accept_stream_connection(int listener, std::string& peer_address);

// Lets the kernel end a connection whose peer no longer answers at all: after
// `idle` without a word from the peer it sends `probes` keepalive probes
// `interval` apart, and ends the connection when none is answered. The same
// bound (idle + probes * interval) is set as TCP_USER_TIMEOUT, which ends a
// connection whose sent data stays unacknowledged that long, in place of the
// system's retransmissions for about 15 minutes (and which, once a probe has
// gone out, also decides when the keepalive gives up). False with errno set
// when one of the options cannot be set.
bool let_go_of_vanished_peer(int fd, std::chrono::seconds idle, std::chrono::seconds interval,
                             int probes);

// Closes a socket descriptor that nothing else owns.
void close_socket(int fd);

// Closes a connected socket that nothing else owns with a reset in place of
// the orderly end: nothing of the connection stays behind in the kernel
// (no FIN_WAIT or TIME_WAIT), and what the peer sent is dropped unread.
void reset_socket(int fd);

}  // namespace kelvaro
