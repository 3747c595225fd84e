/*
 * Takes launches off the listening socket and carries each through reading, answering and handing
 * over, driven by GLib sources on the main loop. Accepting is either watched, paused after a
 * failure, or stopped while the connection list is full; listen() is the way back from the last
 * two. Every connection ends in drop(), which returns its bytes and its place and then tries to
 * listen again. A source that ends itself must have its stored id zeroed first, because a nonzero
 * id is taken for a live source and removed.
 */
#include "platform/shell/linux/instance_listener.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <string_view>

namespace kelvaro {

namespace {

guint milliseconds(std::chrono::milliseconds time) {
  // At least 1 ms, since a negative time cast to unsigned would become a very long timeout.
  return static_cast<guint>(std::max<long long>(time.count(), 1));
}

}  // namespace

struct InstanceListener::State {
  struct Connection {
    State* state = nullptr;
    int fd = -1;
    guint read_source = 0;
    guint timer_source = 0;
    HandOverReader reader;
    std::size_t bytes = 0;
  };

  int listen_fd = -1;
  std::function<void(const HandOver&)> on_hand_over;
  InstanceListenerLimits limits;
  guint listen_source = 0;
  guint pause_source = 0;
  std::chrono::milliseconds pause{0};
  // A list, because the sources hold a pointer to their Connection and its address must not move
  // when others come or go.
  std::list<Connection> open;
  std::size_t bytes_in_flight = 0;

  ~State() {
    // Each dropped connection makes room and listens again: stop last.
    while (!open.empty()) drop(open.begin());
    if (pause_source != 0) g_source_remove(pause_source);
    pause_source = 0;
    stop_listening();
  }

  void listen() {
    // Changes nothing while already watching, pausing or full, so it can be called after any
    // change of state.
    if (listen_source == 0 && pause_source == 0 && open.size() < limits.max_connections) {
      listen_source = g_unix_fd_add(listen_fd, G_IO_IN, &State::on_connect, this);
    }
  }
  void stop_listening() {
    if (listen_source != 0) g_source_remove(listen_source);
    listen_source = 0;
  }

  static gboolean on_connect(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<State*>(data);
    while (self->open.size() < self->limits.max_connections) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        // One success ends the row of failures. With the default limits, failures in a row wait
        // 50, 100, 200, 400, 800 and then 1000 ms each.
        self->pause = std::chrono::milliseconds(0);
        self->adopt(client);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
      // Out of descriptors or memory: the waiting launch stays readable, so
      // watching on would wake the loop at once, over and over.
      self->pause = std::clamp(self->pause * 2, self->limits.first_pause, self->limits.max_pause);
      self->listen_source = 0;
      self->pause_source = g_timeout_add(milliseconds(self->pause), &State::on_pause_over, self);
      return G_SOURCE_REMOVE;
    }
    // Full: later launches wait in the backlog until a connection ends.
    self->listen_source = 0;
    return G_SOURCE_REMOVE;
  }

  static gboolean on_pause_over(gpointer data) {
    auto* self = static_cast<State*>(data);
    self->pause_source = 0;
    self->listen();
    return G_SOURCE_REMOVE;
  }

  void adopt(int client) {
    open.push_back(Connection{this, client, 0, 0, {}, 0});
    Connection& connection = open.back();
    connection.read_source = g_unix_fd_add(client, G_IO_IN, &State::on_bytes, &connection);
    connection.timer_source =
        g_timeout_add(milliseconds(limits.connection_time), &State::on_time_up, &connection);
  }

  std::list<Connection>::iterator find(const Connection* connection) {
    return std::find_if(open.begin(), open.end(),
                        [&](const Connection& c) { return &c == connection; });
  }

  // The iterator is invalid afterwards. A caller running inside one of the connection's own
  // sources zeroes that id first and returns G_SOURCE_REMOVE, so the source isn't removed twice.
  void drop(std::list<Connection>::iterator connection) {
    if (connection->read_source != 0) g_source_remove(connection->read_source);
    if (connection->timer_source != 0) g_source_remove(connection->timer_source);
    ::close(connection->fd);
    bytes_in_flight -= connection->bytes;
    open.erase(connection);
    // Comes after the erase, so that the freed place already counts when listen() compares the
    // size with the limit.
    listen();
  }

  static gboolean on_time_up(gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    State* self = connection->state;
    connection->timer_source = 0;
    self->drop(self->find(connection));
    return G_SOURCE_REMOVE;
  }

  static gboolean on_bytes(gint fd, GIOCondition, gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    State* self = connection->state;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        const auto size = static_cast<std::size_t>(n);
        // Checked before the chunk is counted: the cap spans all connections, and the one whose
        // chunk would pass it is dropped while the others keep their bytes.
        if (self->bytes_in_flight + size > self->limits.max_bytes_in_flight ||
            !connection->reader.feed(std::string_view(buffer, size))) {
          break;
        }
        connection->bytes += size;
        self->bytes_in_flight += size;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      // The sender closing its writing side marks the end of the message. If finish() yields
      // nothing then, the connection is dropped below without an answer.
      if (n == 0) {
        if (auto hand_over = connection->reader.finish()) {
          // Answered first, so the later launch ends without waiting for us.
          // A launch that has given up (its time ran out while this process
          // was stopped or busy) gets no answer, and nothing is done for it.
          const bool answered = ::send(fd, kHandOverAnswer.data(), kHandOverAnswer.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(kHandOverAnswer.size());
          connection->read_source = 0;
          // Dropped before the callback, so its place and bytes are free again while on_hand_over
          // runs.
          self->drop(self->find(connection));
          if (answered) self->on_hand_over(*hand_over);
          return G_SOURCE_REMOVE;
        }
      }
      break;
    }
    // Reached when the byte cap is passed, the reader refuses a chunk, the input ends incomplete
    // or read fails.
    connection->read_source = 0;
    self->drop(self->find(connection));
    return G_SOURCE_REMOVE;
  }
};

InstanceListener::InstanceListener(int listen_fd, std::function<void(const HandOver&)> on_hand_over,
                                   InstanceListenerLimits limits)
    : state_(std::make_unique<State>()) {
  state_->listen_fd = listen_fd;
  state_->on_hand_over = std::move(on_hand_over);
  state_->limits = limits;
  // Last, as it uses the descriptor and the limits set above.
  state_->listen();
}

InstanceListener::~InstanceListener() = default;

std::size_t InstanceListener::connections() const { return state_->open.size(); }

std::size_t InstanceListener::bytes_held() const { return state_->bytes_in_flight; }

}  // namespace kelvaro
