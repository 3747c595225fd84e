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
#include "server/asio.h"
#include "server/handshake_gate.h"

namespace kelvaro {

// One text frame to send back, and whether it makes the connection ready for
// the text-input focus event.
struct FrameReply {
  std::string text;
  bool ready = false;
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
  // Connections whose handshake has not finished; copies of the options
  // share one gate.
  std::shared_ptr<HandshakeGate> handshakes;
  // A handshake that has not completed by then is dropped; after it there is
  // no time limit on an idle connection.
  std::chrono::milliseconds handshake_timeout{30000};
  // Once a close frame has been sent, the phone has this long to close its
  // side before the connection is ended anyway.
  std::chrono::milliseconds close_timeout{5000};
  std::chrono::milliseconds focus_period{650};
};

// "192.168.1.23:50412".
std::string peer_text(const tcp::endpoint& peer);

// Serves one accepted socket: the handshake, then one reply per text frame.
// Returns the failure text (handshake, read, write or hook), or nothing when
// the phone closed the connection.
net::awaitable<std::optional<std::string>> run_client_connection(tcp::socket socket,
                                                                 std::string peer,
                                                                 ConnectionHooks hooks,
                                                                 ConnectionOptions options);

// The detached wrapper: formats the peer, runs the connection and logs
// "WebSocket client {} error: {}" when it failed. A connection that the
// handshake gate turns away is closed without a line of its own. Never throws.
net::awaitable<void> serve_client_connection(tcp::socket socket, ConnectionHooks hooks,
                                             ConnectionOptions options);

}  // namespace kelvaro
