#pragma once

// The running agent's side of the single-instance socket, on the GLib main
// loop: accepts later launches and reads each one's message without ever
// blocking the loop. Bounded, since anyone running as this user can connect:
// a connection has a time limit, the connections read at once and the bytes
// they hold are capped (further launches wait in the socket's backlog), and
// when accepting fails (descriptors exhausted) the listener pauses instead of
// being woken again at once by the still-readable socket.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/shell/linux/single_instance.h"

namespace kelvaro {

struct InstanceListenerLimits {
  std::chrono::milliseconds connection_time = std::chrono::seconds(5);
  std::size_t max_connections = 16;
  std::size_t max_bytes_in_flight = 4 * kMaxHandOverBytes;
  // The first pause after a failed accept; each further failure doubles it up to max_pause.
  std::chrono::milliseconds first_pause = std::chrono::milliseconds(50);
  std::chrono::milliseconds max_pause = std::chrono::seconds(1);
};

class InstanceListener {
 public:
  // `listen_fd` is a non-blocking listening socket owned by the caller and
  // open for the listener's life. `on_hand_over` runs on the main loop once a
  // launch's whole message has arrived and its answer has gone out; a launch
  // that gave up waiting before the answer is dropped unanswered.
  InstanceListener(int listen_fd, std::function<void(const HandOver&)> on_hand_over,
                   InstanceListenerLimits limits = {});
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Connections being read now.
  std::size_t connections() const;
  // Bytes of the messages read so far, over all connections.
  std::size_t bytes_held() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvaro
