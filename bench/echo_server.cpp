// The floor for the agent benchmark: a bare Boost.Beast WebSocket server that
// sends every text frame back unchanged. It is built the way a fast Beast
// server is built: one io_context per thread, each connection served on the
// thread that accepted it, so a frame is read and answered without leaving it.
//
//   echo_server PORT [THREADS]

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

// Asio's scheduler trips GCC's flow-based null-dereference check once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: echo_server PORT [THREADS]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;

  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (unsigned i = 0; i < threads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
  tcp::acceptor acceptor(*contexts[0], tcp::endpoint(net::ip::make_address("0.0.0.0"), port));
  std::size_t next = 0;
  net::co_spawn(
      *contexts[0],
      [&]() -> net::awaitable<void> {
        for (;;) {
          net::io_context& target = *contexts[next++ % contexts.size()];
          boost::system::error_code ec;
          tcp::socket socket = co_await acceptor.async_accept(
              target, net::redirect_error(net::use_awaitable, ec));
          if (ec) continue;
          socket.set_option(tcp::no_delay(true), ec);
          net::co_spawn(target, echo_session(std::move(socket)), net::detached);
        }
      },
      net::detached);
  std::vector<std::thread> workers;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& context : contexts) guards.push_back(net::make_work_guard(*context));
  for (auto& context : contexts) workers.emplace_back([&context] { context->run(); });
  std::printf("listening %u\n", port);
  std::fflush(stdout);
  for (auto& worker : workers) worker.join();
  return 0;
}
