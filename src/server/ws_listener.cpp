#include "server/ws_listener.h"

#include <cerrno>
#include <chrono>

namespace kelvaro {

boost::system::error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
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
    tcp::acceptor& acceptor, LogStore logs, std::function<void(tcp::socket)> on_accept,
    std::function<net::io_context&()> home) {
  bool shortage_logged = false;
  for (;;) {
    boost::system::error_code ec;
    const net::any_io_executor executor =
        home ? net::any_io_executor(home().get_executor())
             : net::any_io_executor(net::make_strand(acceptor.get_executor()));
    tcp::socket socket =
        co_await acceptor.async_accept(executor, net::redirect_error(net::use_awaitable, ec));
    if (!ec) {
      shortage_logged = false;
      // Replies go out at once; a phone streaming pointer moves must not
      // wait on Nagle's algorithm and delayed acknowledgements.
      socket.set_option(tcp::no_delay(true), ec);
      on_accept(std::move(socket));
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
