#include "server/ws_listener.h"

#include <cerrno>
#include <chrono>

#include "platform/net/stream_socket.h"

namespace kelvaro {

namespace {

// Connections accepted one after another before the loop lets other work on
// its thread run.
constexpr int kAcceptBurst = 64;

// A peer that vanished (a phone switched off or gone from the Wi-Fi) sends no
// word of its end, and an idle connection sends it nothing that could fail,
// so without probes its socket would be held until a flood reclaims it. After
// this long without a word the kernel probes the peer, this many times this
// far apart, and lets go of the connection when none is answered: about 105 s
// after the peer's last word. A phone that is there answers the probes
// however long it stays idle.
constexpr std::chrono::seconds kProbeAfterSilence{45};
constexpr std::chrono::seconds kProbeInterval{15};
constexpr int kUnansweredProbes = 4;

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// Accepts one waiting connection, close-on-exec from its first moment, and
// names its peer's address;
// would_block when none is waiting.
int accept_one(tcp::acceptor& acceptor, std::string& peer_address, boost::system::error_code& ec) {
  const int fd = accept_stream_connection(acceptor.native_handle(), peer_address);
  // Cleared on success: an earlier failure (an interrupted wait) must not
  // make an accepted descriptor look like a failed accept.
  ec = fd < 0 ? last_error() : boost::system::error_code{};
  return fd;
}

// Makes the accepted descriptor a socket of `executor`'s loop.
tcp::socket adopt(int fd, const tcp& protocol, const net::any_io_executor& executor,
                  boost::system::error_code& ec) {
  tcp::socket socket(executor);
  socket.assign(protocol, fd, ec);
  if (ec) close_socket(fd);
  return socket;
}

// After kAcceptBurst connections in a row, lets other work on the
// acceptor's thread run.
net::awaitable<void> take_turns(tcp::acceptor& acceptor, int& in_a_row) {
  if (++in_a_row < kAcceptBurst) co_return;
  in_a_row = 0;
  co_await net::post(acceptor.get_executor(), net::use_awaitable);
}

}  // namespace

boost::system::error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  // Close-on-exec from the start: a program the agent starts (its own restart
  // after an update above all) must not inherit the listening port.
  const int fd = open_stream_socket(endpoint.protocol().family(), endpoint.protocol().protocol());
  if (fd < 0) return last_error();
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    close_socket(fd);
    return ec;
  }
  // Accepting must return at once when no connection is waiting.
  acceptor.non_blocking(true, ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

bool is_passing_accept_failure(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

net::awaitable<boost::system::error_code> accept_connections(
    tcp::acceptor& acceptor, LogStore logs, std::shared_ptr<AdmissionGate> gate,
    std::function<void(tcp::socket, AdmissionGate::Place)> on_accept,
    std::function<net::io_context&()> home) {
  bool shortage_logged = false;
  int in_a_row = 0;
  boost::system::error_code ec;
  const tcp protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) co_return ec;
  std::string peer_address;
  for (;;) {
    const int fd = accept_one(acceptor, peer_address, ec);
    if (!ec) {
      AdmissionGate::Place pass;
      if (gate && !(pass = gate->enter(peer_address))) {
        // At the ceiling: the peer is turned away before it costs anything
        // more, and the reset leaves nothing of it behind in the kernel.
        reset_socket(fd);
      } else {
        // The socket is made only once a connection has been accepted, on the
        // loop that serves it: nothing waiting here holds a socket of another
        // loop, and each connection takes one turn of the workers.
        const net::any_io_executor executor =
            home ? net::any_io_executor(home().get_executor())
                 : net::any_io_executor(net::make_strand(acceptor.get_executor()));
        tcp::socket socket = adopt(fd, protocol, executor, ec);
        if (!ec) {
          // Replies go out at once; a phone streaming pointer moves must not
          // wait on Nagle's algorithm and delayed acknowledgements. Without
          // it the connection still works: its failure is not the loop's.
          boost::system::error_code no_delay_failure;
          socket.set_option(tcp::no_delay(true), no_delay_failure);
          // The same holds for the probes: without them it is served as before.
          let_go_of_vanished_peer(socket.native_handle(), kProbeAfterSilence, kProbeInterval,
                                  kUnansweredProbes);
          on_accept(std::move(socket), std::move(pass));
        }
      }
      if (!ec) {
        shortage_logged = false;
        co_await take_turns(acceptor, in_a_row);
        continue;
      }
    }
    in_a_row = 0;
    if (ec == net::error::would_block || ec == net::error::try_again) {
      co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                   net::redirect_error(net::use_awaitable, ec));
      if (ec && ec != net::error::interrupted) co_return ec;
      continue;
    }
    if (ec == net::error::interrupted) continue;
    if (is_passing_accept_failure(ec)) {
      if (!shortage_logged) {
        logs.warn(LogCategory::websocket,
                  "Accepting a connection failed, retrying: " + ec.message());
        shortage_logged = true;
      }
      net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    co_return ec;
  }
}

}  // namespace kelvaro
