#include "server/ws_connection.h"

#include <exception>
#include <memory>
#include <random>

namespace kelvaro {

namespace websocket = beast::websocket;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The ordering between a waiting frame and a due tick is not meant to be
// predictable; this is no security decision, so a cheap generator serves.
bool coin_flip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(generator);
}

// The phone's TCP stream. The WebSocket layer finds the teardown below for it
// by argument-dependent lookup: after the close frame has gone out, the
// layer's own teardown waits for the phone's end of stream without any limit,
// so a phone that never closes would stay connected, and counted, for good.
class PhoneStream : public beast::tcp_stream {
 public:
  PhoneStream(tcp::socket socket, std::chrono::milliseconds close_timeout)
      : beast::tcp_stream(std::move(socket)), close_timeout_(close_timeout) {}
  std::chrono::milliseconds close_timeout() const { return close_timeout_; }

 private:
  std::chrono::milliseconds close_timeout_;
};

// Ends the connection after the close frame: no more data goes to the phone,
// whatever it still sends is read and dropped until its end of stream or the
// time limit, then the socket is closed.
struct TimedTeardown {
  static constexpr std::size_t kScratchBytes = 16 * 1024;
  PhoneStream& stream;
  std::unique_ptr<char[]> scratch = std::make_unique<char[]>(kScratchBytes);
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t /*read*/ = 0) {
    if (!started) {
      started = true;
      stream.expires_after(stream.close_timeout());
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else if (ec) {
      boost::system::error_code ignored;
      stream.socket().close(ignored);
      // A phone that never closes its side has had its time; the closing
      // handshake ends as if it had.
      if (ec == net::error::eof || ec == beast::error::timeout) ec = {};
      self.complete(ec);
      return;
    }
    stream.async_read_some(net::buffer(scratch.get(), kScratchBytes), std::move(self));
  }
};

template <class Handler>
auto async_teardown(beast::role_type /*role*/, PhoneStream& stream, Handler&& handler) {
  return net::async_compose<Handler, void(boost::system::error_code)>(
      TimedTeardown{stream}, handler, stream);
}

// A connection's place at the handshake gate: the gate may ask it to give up
// while its handshake runs. Touched only on the connection's own executor.
struct PendingHandshake {
  PhoneStream* stream = nullptr;
  bool evicted = false;
};

std::string address_of(const std::string& peer) {
  const std::size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

bool is_normal_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof ||
         ec == beast::http::error::end_of_stream;
}

// Counts the phone from the completed handshake to the end of the task on
// every path, exceptions included.
class ConnectedScope {
 public:
  ConnectedScope(const ConnectionOptions& options, const std::string& peer)
      : options_(options), peer_(peer) {
    options_.connected_clients->fetch_add(1);
    options_.logs.info(LogCategory::websocket, "Client connected: " + peer_);
  }
  ~ConnectedScope() {
    options_.connected_clients->fetch_sub(1);
    try {
      options_.logs.info(LogCategory::websocket, "Client disconnected: " + peer_);
    } catch (...) {
    }
  }
  ConnectedScope(const ConnectedScope&) = delete;
  ConnectedScope& operator=(const ConnectedScope&) = delete;

 private:
  const ConnectionOptions& options_;
  const std::string& peer_;
};

}  // namespace

std::string peer_text(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

net::awaitable<std::optional<std::string>> run_client_connection(tcp::socket socket,
                                                                 std::string peer,
                                                                 ConnectionHooks hooks,
                                                                 ConnectionOptions options) {
  boost::system::error_code ec;
  websocket::stream<PhoneStream> ws(std::move(socket), options.close_timeout);

  auto pending = std::make_shared<PendingHandshake>();
  pending->stream = &beast::get_lowest_layer(ws);
  HandshakeGate::Ticket ticket;
  if (options.handshakes) {
    ticket = options.handshakes->admit(address_of(peer), [executor = ws.get_executor(), pending] {
      net::post(executor, [pending] {
        if (!pending->stream) return;
        pending->evicted = true;
        pending->stream->cancel();
      });
    });
    // Turned away: the gate has said so once for the whole crowd.
    if (!ticket) co_return std::nullopt;
  }

  // The tcp_stream timer bounds only the handshake; afterwards a connection
  // may stay idle for as long as the phone likes.
  beast::get_lowest_layer(ws).expires_after(options.handshake_timeout);
  co_await ws.async_accept(net::redirect_error(net::use_awaitable, ec));
  pending->stream = nullptr;
  ticket.leave();
  if (ec) {
    if (pending->evicted) co_return std::nullopt;
    co_return ec.message();
  }
  beast::get_lowest_layer(ws).expires_never();
  // One reply is always exactly one text frame.
  ws.auto_fragment(false);
  ws.read_message_max(kMaxFrameBytes);

  std::optional<std::string> failure;
  {
    ConnectedScope counted(options, peer);
    bool ready = false;
    // The first tick is due at once; it is only looked at once ready.
    SteadyClock::time_point next_tick = SteadyClock::now();
    beast::flat_buffer buffer;

    try {
      for (;;) {
        const SteadyClock::time_point now = SteadyClock::now();
        if (ready && now >= next_tick) {
          const bool frame_waiting = beast::get_lowest_layer(ws).socket().available(ec) > 0;
          if (!frame_waiting || coin_flip()) {
            // Ticks that fell due while busy collapse into this one.
            while (next_tick <= now) next_tick += options.focus_period;
            if (std::optional<std::string> event = hooks.on_focus_tick()) {
              ws.text(true);
              co_await ws.async_write(net::buffer(*event),
                                      net::redirect_error(net::use_awaitable, ec));
              if (ec) {
                failure = ec.message();
                break;
              }
            }
            continue;
          }
        }

        buffer.consume(buffer.size());
        co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          if (!is_normal_end(ec)) failure = ec.message();
          break;
        }
        // Binary frames are ignored; pings and the closing handshake are
        // answered inside the WebSocket layer.
        if (!ws.got_text()) continue;

        const auto data = buffer.cdata();
        FrameReply reply =
            hooks.on_text(std::string_view(static_cast<const char*>(data.data()), data.size()));
        buffer.consume(buffer.size());
        if (buffer.capacity() > kKeptReadBufferBytes) buffer.shrink_to_fit();
        if (reply.ready) ready = true;
        ws.text(true);
        co_await ws.async_write(net::buffer(reply.text),
                                net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          failure = ec.message();
          break;
        }
      }
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
  }
  co_return failure;
}

net::awaitable<void> serve_client_connection(tcp::socket socket, ConnectionHooks hooks,
                                             ConnectionOptions options) {
  LogStore logs = options.logs;
  std::string peer = "unknown";
  try {
    boost::system::error_code ec;
    const tcp::endpoint endpoint = socket.remote_endpoint(ec);
    if (!ec) peer = peer_text(endpoint);
    std::optional<std::string> failure = co_await run_client_connection(
        std::move(socket), peer, std::move(hooks), std::move(options));
    if (failure)
      logs.error(LogCategory::websocket, "WebSocket client " + peer + " error: " + *failure);
  } catch (const std::exception& e) {
    logs.error(LogCategory::websocket, "WebSocket client " + peer + " error: " + e.what());
  } catch (...) {
  }
}

}  // namespace kelvaro
