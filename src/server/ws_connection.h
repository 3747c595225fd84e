#pragma once

// The WebSocket side of one phone connection, independent of what the frames
// mean: the command handler plugs in through ConnectionHooks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/log_store.h"
#include "server/admission_gate.h"
#include "server/asio.h"

namespace kelvaro {

class HeapTrim;

// One text frame to send back, whether it makes the connection ready for the
// text-input focus event, and whether the frame showed the phone to be known
// (paired, or authenticated as a trusted device).
struct FrameReply {
  std::string text;
  bool ready = false;
  bool authenticated = false;
};

// Per-connection callbacks. Either may throw: the connection then ends with
// the exception's text as its failure.
struct ConnectionHooks {
  std::function<FrameReply(std::string_view)> on_text;
  // Called on a focus tick once the connection is ready; a text to send, or
  // nothing.
  std::function<std::optional<std::string>()> on_focus_tick;
};

// Largest text frame a phone may send: commands are small, and this leaves
// room for a keyboard_text of 65,536 UTF-16 units in any script (at most three
// bytes each in UTF-8) with its envelope. A larger frame closes the connection
// with the WebSocket status 1009 (message too big).
inline constexpr std::size_t kMaxFrameBytes = 256 * 1024;

// After a frame that needed more, a connection's read buffer is released
// rather than kept at its largest size for the connection's life.
inline constexpr std::size_t kKeptReadBufferBytes = 16 * 1024;

struct ConnectionOptions {
  LogStore logs;
  std::shared_ptr<std::atomic<std::uint64_t>> connected_clients;
  // Connections whose phone is not known yet; copies of the options share
  // one gate.
  std::shared_ptr<AdmissionGate> admissions;
  // Told of every connection that ends; none in tests that do not ask.
  std::shared_ptr<HeapTrim> heap_trim;
  // A connection that gives way at the gate is sent a close frame (1013, "try
  // again later") and has this long to close its side before it is ended
  // anyway: under pressure its descriptor is wanted back soon.
  std::chrono::milliseconds give_way_timeout{1000};
  // A write to the phone (a reply, the focus event, a pong or a close frame)
  // that makes no progress for this long ends the connection: a phone that
  // stops reading cannot hold its connection, and what is queued for it, for
  // good.
  std::chrono::milliseconds write_stall_timeout{10000};
  // Once a close frame has been sent, the phone has this long to close its
  // side before the connection is ended anyway.
  std::chrono::milliseconds close_timeout{5000};
  std::chrono::milliseconds focus_period{650};
};

// "10 s", or "500 ms" for a time that is not a whole number of seconds.
std::string duration_text(std::chrono::milliseconds duration);

// "192.168.1.23:50412".
std::string peer_text(const tcp::endpoint& peer);

// Serves one accepted socket: the handshake, then one reply per text frame.
// `pass` is the socket's place under the gate's ceiling: left once the phone
// is known, else kept until the socket has been closed. Returns the failure
// text (handshake, read, write or hook), or nothing when the phone closed the
// connection.
net::awaitable<std::optional<std::string>> run_client_connection(tcp::socket socket,
                                                                 AdmissionGate::Place pass,
                                                                 std::string peer,
                                                                 ConnectionHooks hooks,
                                                                 ConnectionOptions options);

// The detached wrapper: formats the peer, runs the connection and logs
// "WebSocket client {} error: {}" when it failed. A connection that gives way
// at the admission gate ends without an error line. Never throws.
net::awaitable<void> serve_client_connection(tcp::socket socket, AdmissionGate::Place pass,
                                             ConnectionHooks hooks, ConnectionOptions options);

}  // namespace kelvaro
