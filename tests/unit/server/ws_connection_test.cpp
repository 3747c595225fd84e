#include "server/ws_connection.h"

#include <gtest/gtest.h>

#include "eventually.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "server/runtime.h"
#include "server/ws_listener.h"

namespace kelvaro {
namespace {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;

using testing::eventually;

std::vector<std::string> messages(const LogStore& logs) {
  std::vector<std::string> out;
  for (const auto& entry : logs.recent()) out.push_back(entry.message);
  return out;
}

bool has_line(const LogStore& logs, const std::string& prefix) {
  auto all = messages(logs);
  return std::any_of(all.begin(), all.end(),
                     [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

// A listener on an ephemeral loopback port whose hooks echo frames back with
// an "r:" prefix; "good" and "boom" have special meanings.
class Harness {
 public:
  explicit Harness(std::chrono::milliseconds handshake_timeout = 30000ms)
      : acceptor_(runtime_.io_context()) {
    const auto ec = bind_listener(acceptor_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(ec) << ec.message();
    port_ = acceptor_.local_endpoint().port();
    options_.logs = logs_;
    options_.connected_clients = clients_;
    options_.handshake_timeout = handshake_timeout;
    net::co_spawn(runtime_.io_context(),
                  accept_connections(acceptor_, logs_,
                                     [this](tcp::socket socket) {
                                       auto executor = socket.get_executor();
                                       net::co_spawn(executor,
                                                     serve_client_connection(std::move(socket),
                                                                             hooks(), options_),
                                                     net::detached);
                                     }),
                  net::detached);
  }
  ~Harness() {
    net::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    runtime_.stop();
  }

  static ConnectionHooks hooks() {
    auto announced = std::make_shared<bool>(false);
    ConnectionHooks h;
    h.on_text = [](std::string_view text) -> FrameReply {
      if (text == "boom") throw std::runtime_error("hook exploded");
      return {"r:" + std::string(text), text == "good"};
    };
    h.on_focus_tick = [announced]() -> std::optional<std::string> {
      if (*announced) return std::nullopt;
      *announced = true;
      return "focus";
    };
    return h;
  }

  std::uint16_t port() const { return port_; }
  const LogStore& logs() const { return logs_; }
  std::uint64_t clients() const { return clients_->load(); }

 private:
  Runtime runtime_{2};
  LogStore logs_;
  std::shared_ptr<std::atomic<std::uint64_t>> clients_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  ConnectionOptions options_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

class Client {
 public:
  explicit Client(std::uint16_t port, const std::string& path = "/") : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", path);
    ws_.auto_fragment(false);
  }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }
  void send_binary(const std::string& data) {
    ws_.binary(true);
    ws_.write(net::buffer(data));
  }
  std::string read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    EXPECT_TRUE(ws_.got_text());
    return beast::buffers_to_string(buffer.data());
  }
  websocket::stream<tcp::socket>& ws() { return ws_; }
  std::string local() const { return peer_text(ws_.next_layer().local_endpoint()); }

 private:
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

TEST(WsConnection, AnswersEachTextFrameInOrderAndIgnoresBinaryAndPing) {
  Harness server;
  Client client(server.port(), "/any/path?x=1");
  client.send_text("one");
  client.send_binary("ignored");
  client.ws().ping({});
  client.send_text("two");
  client.send_text("three");
  EXPECT_EQ(client.read(), "r:one");
  EXPECT_EQ(client.read(), "r:two");
  EXPECT_EQ(client.read(), "r:three");
}

TEST(WsConnection, SendsTheFocusEventOnceAfterTheFirstReadyReply) {
  Harness server;
  Client client(server.port());
  client.send_text("bad");
  EXPECT_EQ(client.read(), "r:bad");
  client.send_text("bad");
  EXPECT_EQ(client.read(), "r:bad");
  client.send_text("good");
  EXPECT_EQ(client.read(), "r:good");
  EXPECT_EQ(client.read(), "focus");
  for (const char* text : {"good", "x", "good"}) {
    client.send_text(text);
    EXPECT_EQ(client.read(), std::string("r:") + text);
  }
}

TEST(WsConnection, CountsPhonesAndLogsConnectAndDisconnect) {
  Harness server;
  std::string first_peer;
  {
    Client first(server.port());
    Client second(server.port());
    first_peer = first.local();
    ASSERT_TRUE(eventually([&] { return server.clients() == 2; }));
    first.ws().close(websocket::close_code::normal);
    ASSERT_TRUE(eventually([&] { return server.clients() == 1; }));
    // Dropping the socket without a closing handshake is a normal end too.
  }
  ASSERT_TRUE(eventually([&] { return server.clients() == 0; }));
  EXPECT_TRUE(has_line(server.logs(), "Client connected: " + first_peer));
  EXPECT_TRUE(has_line(server.logs(), "Client disconnected: " + first_peer));
  EXPECT_FALSE(has_line(server.logs(), "WebSocket client"));
}

TEST(WsConnection, FailedHandshakeIsLoggedButNeverCounted) {
  Harness server;
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  const std::string peer = peer_text(socket.local_endpoint());
  net::write(socket, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(
      eventually([&] { return has_line(server.logs(), "WebSocket client " + peer + " error: "); }));
  EXPECT_FALSE(has_line(server.logs(), "Client connected"));
  EXPECT_EQ(server.clients(), 0U);
}

TEST(WsConnection, UnfinishedHandshakeIsDroppedButAnIdleConnectionStays) {
  // Long enough for the idle phone's handshake to finish on a loaded machine.
  Harness server(2000ms);
  Client idle(server.port());
  net::io_context io;
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  // The silent socket is closed by the agent: the read sees the end. The idle
  // phone was accepted earlier, so its handshake limit has passed as well.
  char byte = 0;
  boost::system::error_code ec;
  silent.read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
  idle.send_text("still here");
  EXPECT_EQ(idle.read(), "r:still here");
  EXPECT_EQ(server.clients(), 1U);
}

TEST(WsConnection, ResetAndHookFailureEndTheConnectionWithAnErrorAfterDisconnect) {
  Harness server;
  std::string reset_peer;
  {
    Client client(server.port());
    reset_peer = client.local();
    client.send_text("x");
    EXPECT_EQ(client.read(), "r:x");
    client.ws().next_layer().set_option(net::socket_base::linger(true, 0));
    client.ws().next_layer().close();
  }
  Client failing(server.port());
  const std::string failing_peer = failing.local();
  failing.send_text("boom");
  ASSERT_TRUE(eventually([&] {
    return has_line(server.logs(), "WebSocket client " + failing_peer + " error: hook exploded") &&
           has_line(server.logs(), "WebSocket client " + reset_peer + " error: ");
  }));
  auto all = messages(server.logs());
  for (const auto& peer : {reset_peer, failing_peer}) {
    auto disconnect = std::find(all.begin(), all.end(), "Client disconnected: " + peer);
    auto error = std::find_if(all.begin(), all.end(), [&](const std::string& m) {
      return m.rfind("WebSocket client " + peer, 0) == 0;
    });
    EXPECT_LT(disconnect, error) << peer;
  }
  EXPECT_EQ(server.clients(), 0U);
}

TEST(WsListener, ClassifiesPassingAcceptFailures) {
  using boost::system::error_code;
  using boost::system::system_category;
  for (int passing : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED}) {
    EXPECT_TRUE(is_passing_accept_failure(error_code(passing, system_category()))) << passing;
  }
  for (int fatal : {EBADF, EINVAL, ENOTSOCK, EPERM}) {
    EXPECT_FALSE(is_passing_accept_failure(error_code(fatal, system_category()))) << fatal;
  }
}

TEST(WsListener, RunningOutOfDescriptorsIsLoggedOnceAndAcceptingGoesOn) {
  Harness server;
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().open(tcp::v4());
  // From here no descriptor can be allocated, so the agent's accept fails
  // with EMFILE until the limit is restored.
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  const int next_fd = ::dup(0);
  ASSERT_GE(next_fd, 0);
  ::close(next_fd);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(next_fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  const std::string line =
      "Accepting a connection failed, retrying: " + std::system_category().message(EMFILE);
  const bool logged = eventually([&] { return has_line(server.logs(), line); });
  std::this_thread::sleep_for(300ms);  // several retries in between
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_TRUE(logged);

  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  ws.write(net::buffer(std::string("after")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "r:after");
  auto all = messages(server.logs());
  EXPECT_EQ(std::count(all.begin(), all.end(), line), 1);
}

TEST(WsListener, SecondListenerOnTheSamePortIsAddressInUse) {
  net::io_context io;
  tcp::acceptor first(io);
  ASSERT_FALSE(bind_listener(first, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)));
  tcp::acceptor second(io);
  EXPECT_EQ(bind_listener(second, first.local_endpoint()), net::error::address_in_use);
  EXPECT_FALSE(second.is_open());
}

}  // namespace
}  // namespace kelvaro
