#include "echo_server.h"

#include <memory>

#include "server/asio.h"

namespace kelvaro::bench {
namespace {

namespace websocket = beast::websocket;

net::awaitable<void> echo_session(tcp::socket socket) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  boost::system::error_code ec;
  co_await ws.async_accept(net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  ws.auto_fragment(false);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.consume(buffer.size());
    co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    if (!ws.got_text()) continue;
    ws.text(true);
    co_await ws.async_write(buffer.data(), net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
  }
}

net::awaitable<void> echo_accept(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(
        net::make_strand(acceptor->get_executor()), net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    net::co_spawn(executor, echo_session(std::move(socket)), net::detached);
  }
}

}  // namespace

std::uint16_t start_echo_server(Runtime& runtime) {
  auto acceptor = std::make_shared<tcp::acceptor>(
      runtime.io_context(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor->local_endpoint().port();
  net::co_spawn(runtime.io_context(), echo_accept(acceptor), net::detached);
  return port;
}

}  // namespace kelvaro::bench
