#include "server/ws_connection.h"

#include <exception>
#include <memory>
#include <random>

#include "server/heap_trim.h"
#include "server/phone_stream.h"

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

using PhoneSocket = websocket::stream<PhoneStream>;

// A connection's place at the admission gate while its phone is not known:
// the gate may ask it to give way. Touched only on the connection's own
// executor.
struct Admission {
  PhoneSocket* ws = nullptr;  // cleared once the phone is known, and at the end
  bool handshaken = false;
  bool gave_way = false;
};

// Ends a connection that gives way at the gate: before its handshake it is
// simply closed; after it, it is told to try again later with a close frame
// and has a short time to close its side.
void give_way(const std::shared_ptr<Admission>& admission, std::chrono::milliseconds timeout) {
  if (!admission->ws) return;
  admission->gave_way = true;
  PhoneStream& stream = beast::get_lowest_layer(*admission->ws);
  if (!admission->handshaken) {
    stream.close();
    return;
  }
  stream.set_close_timeout(timeout);
  admission->ws->async_close(websocket::close_reason(websocket::close_code::try_again_later,
                                                     "try again later"),
                             [](boost::system::error_code) {});
  // The read under way waits for the phone's answer with no limit of its own:
  // closing the socket ends it, and the connection with it.
  auto timer = std::make_shared<net::steady_timer>(stream.get_executor(), timeout);
  timer->async_wait([timer, admission](boost::system::error_code) {
    if (admission->ws) beast::get_lowest_layer(*admission->ws).close();
  });
}

std::string address_of(const std::string& peer) {
  const std::size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

bool is_normal_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof ||
         ec == beast::http::error::end_of_stream;
}

void log_disconnected(const ConnectionOptions& options, const std::string& peer) {
  try {
    options.logs.info(LogCategory::websocket, "Client disconnected: " + peer);
  } catch (...) {
  }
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
    log_disconnected(options_, peer_);
  }
  ConnectedScope(const ConnectedScope&) = delete;
  ConnectedScope& operator=(const ConnectedScope&) = delete;

 private:
  const ConnectionOptions& options_;
  const std::string& peer_;
};

// Why a connection ended, from the error of its last read or write: nothing
// for an end the phone chose, or a connection that gave way at the gate; the
// disconnect line tells of those.
std::optional<std::string> ending(const boost::system::error_code& ec, const PhoneStream& stream,
                                  const Admission& admission) {
  if (stream.stalled()) {
    return "writing to the phone made no progress for " +
           duration_text(stream.write_stall_timeout());
  }
  if (admission.gave_way || is_normal_end(ec)) return std::nullopt;
  return ec.message();
}

// Clears the gate's way to the stream when the task ends, however it ends.
struct AdmissionScope {
  std::shared_ptr<Admission> admission;
  ~AdmissionScope() { admission->ws = nullptr; }
};

}  // namespace

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

std::string peer_text(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

net::awaitable<std::optional<std::string>> run_client_connection(tcp::socket socket,
                                                                 AdmissionGate::Place pass,
                                                                 std::string peer,
                                                                 ConnectionHooks hooks,
                                                                 ConnectionOptions options) {
  boost::system::error_code ec;
  // Declared before the socket's stream, so left only after the stream (and
  // the socket with it) has gone.
  AdmissionGate::Place held = std::move(pass);
  PhoneSocket ws(std::move(socket), options.write_stall_timeout, options.close_timeout);
  PhoneStream& stream = beast::get_lowest_layer(ws);

  auto admission = std::make_shared<Admission>();
  admission->ws = &ws;
  const AdmissionScope admission_scope{admission};
  AdmissionGate::Place ticket;
  if (options.admissions) {
    ticket = options.admissions->admit(
        address_of(peer),
        [executor = ws.get_executor(), admission, timeout = options.give_way_timeout] {
          net::post(executor, [admission, timeout] { give_way(admission, timeout); });
        });
  }

  co_await ws.async_accept(net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    if (admission->gave_way) co_return std::nullopt;
    // The peer closed before it asked for anything: an ordinary disconnect.
    if (ec == websocket::error::closed) {
      log_disconnected(options, peer);
      co_return std::nullopt;
    }
    co_return ec.message();
  }
  admission->handshaken = true;
  // One reply is always exactly one text frame.
  ws.auto_fragment(false);
  ws.read_message_max(kMaxFrameBytes);

  std::optional<std::string> failure;
  {
    ConnectedScope counted(options, peer);
    bool ready = false;
    bool known = false;
    // The first tick is due at once; it is only looked at once ready.
    SteadyClock::time_point next_tick = SteadyClock::now();
    beast::flat_buffer buffer;

    try {
      for (;;) {
        const SteadyClock::time_point now = SteadyClock::now();
        if (ready && now >= next_tick) {
          const bool frame_waiting = stream.socket().available(ec) > 0;
          if (!frame_waiting || coin_flip()) {
            // Ticks that fell due while busy collapse into this one.
            while (next_tick <= now) next_tick += options.focus_period;
            if (std::optional<std::string> event = hooks.on_focus_tick()) {
              ws.text(true);
              co_await ws.async_write(net::buffer(*event),
                                      net::redirect_error(net::use_awaitable, ec));
              if (ec) {
                failure = ending(ec, stream, *admission);
                break;
              }
            }
            continue;
          }
        }

        buffer.consume(buffer.size());
        co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          failure = ending(ec, stream, *admission);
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
        if (reply.authenticated && !known) {
          // A known phone no longer counts at the gate and never gives way.
          known = true;
          admission->ws = nullptr;
          ticket.leave();
          held.leave();
        }
        ws.text(true);
        co_await ws.async_write(net::buffer(reply.text),
                                net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          failure = ending(ec, stream, *admission);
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

net::awaitable<void> serve_client_connection(tcp::socket socket, AdmissionGate::Place pass,
                                             ConnectionHooks hooks, ConnectionOptions options) {
  LogStore logs = options.logs;
  const std::shared_ptr<HeapTrim> heap_trim = options.heap_trim;
  std::string peer = "unknown";
  try {
    boost::system::error_code ec;
    const tcp::endpoint endpoint = socket.remote_endpoint(ec);
    if (!ec) peer = peer_text(endpoint);
    std::optional<std::string> failure = co_await run_client_connection(
        std::move(socket), std::move(pass), peer, std::move(hooks), std::move(options));
    if (failure)
      logs.error(LogCategory::websocket, "WebSocket client " + peer + " error: " + *failure);
  } catch (const std::exception& e) {
    logs.error(LogCategory::websocket, "WebSocket client " + peer + " error: " + e.what());
  } catch (...) {
  }
  if (heap_trim) heap_trim->connection_ended();
}

}  // namespace kelvaro
