#pragma once

// The WebSocket side of one phone connection, independent of what the frames
// mean: the command handler plugs in through ConnectionHooks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/log_store.h"
#include "server/asio.h"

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

struct ConnectionOptions {
  LogStore logs;
  std::shared_ptr<std::atomic<std::uint64_t>> connected_clients;
  // A handshake that has not completed by then is dropped; after it there is
  // no time limit.
  std::chrono::milliseconds handshake_timeout{30000};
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
// "WebSocket client {} error: {}" when it failed. Never throws.
net::awaitable<void> serve_client_connection(tcp::socket socket, ConnectionHooks hooks,
                                             ConnectionOptions options);

}  // namespace kelvaro
