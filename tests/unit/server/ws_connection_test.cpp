#include "server/ws_connection.h"

#include <gtest/gtest.h>

#include "support/eventually.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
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
// an "r:" prefix; "good" (ready and known), "known", "big" and "boom" have
// special meanings. `adjust` changes the connections' options.
class Harness {
 public:
  explicit Harness(const std::function<void(ConnectionOptions&)>& adjust = {})
      : acceptor_(runtime_.io_context()) {
    const auto ec = bind_listener(acceptor_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(ec) << ec.message();
    port_ = acceptor_.local_endpoint().port();
    options_.logs = logs_;
    options_.connected_clients = clients_;
    options_.admissions =
        AdmissionGate::create(logs_, AdmissionGate::limits_for(AdmissionGate::kMaxCeiling * 2));
    if (adjust) adjust(options_);
    net::co_spawn(runtime_.io_context(),
                  accept_connections(acceptor_, logs_, options_.admissions,
                                     [this](tcp::socket socket, AdmissionGate::Place pass) {
                                       auto executor = socket.get_executor();
                                       net::co_spawn(executor,
                                                     serve_client_connection(std::move(socket),
                                                                             std::move(pass),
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
      if (text == "big") return {std::string(kBigReplyBytes, 'b')};
      return {"r:" + std::string(text), text == "good", text == "good" || text == "known"};
    };
    h.on_focus_tick = [announced]() -> std::optional<std::string> {
      if (*announced) return std::nullopt;
      *announced = true;
      return "focus";
    };
    return h;
  }

  static constexpr std::size_t kBigReplyBytes = 16 * 1024 * 1024;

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
  // `source`: the loopback address the client connects from.
  explicit Client(std::uint16_t port, const std::string& path = "/",
                  const char* source = "127.0.0.1")
      : ws_(io_) {
    ws_.next_layer().open(tcp::v4());
    ws_.next_layer().bind(tcp::endpoint(net::ip::make_address(source), 0));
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
  // The count drops just before the line is written.
  EXPECT_TRUE(
      eventually([&] { return has_line(server.logs(), "Client disconnected: " + first_peer); }));
  EXPECT_FALSE(has_line(server.logs(), "WebSocket client"));
}

// A plain HTTP request is a failed handshake, an error; a peer that closes
// before asking for anything has just gone. Neither was ever counted.
TEST(WsConnection, FailedHandshakeIsAnErrorAndAClosedOneADisconnect) {
  Harness server;
  net::io_context io;
  tcp::socket plain(io);
  plain.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  const std::string plain_peer = peer_text(plain.local_endpoint());
  net::write(plain, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  tcp::socket closed(io);
  closed.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  const std::string closed_peer = peer_text(closed.local_endpoint());
  closed.close();
  ASSERT_TRUE(eventually([&] {
    return has_line(server.logs(), "WebSocket client " + plain_peer + " error: ") &&
           has_line(server.logs(), "Client disconnected: " + closed_peer);
  }));
  EXPECT_FALSE(has_line(server.logs(), "WebSocket client " + closed_peer));
  EXPECT_FALSE(has_line(server.logs(), "Client connected"));
  EXPECT_EQ(server.clients(), 0U);
}

// A phone that stops reading: once its reply cannot go out, the connection
// ends after the write stall limit with an error that says so.
TEST(WsConnection, WriteThatMakesNoProgressEndsTheConnection) {
  Harness server([](ConnectionOptions& o) { o.write_stall_timeout = 500ms; });
  Client reader(server.port());
  net::io_context io;
  websocket::stream<tcp::socket> silent(io);
  silent.next_layer().open(tcp::v4());
  silent.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  silent.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  silent.handshake("127.0.0.1", "/");
  const std::string peer = peer_text(silent.next_layer().local_endpoint());
  silent.text(true);
  silent.write(net::buffer(std::string("big")));
  ASSERT_TRUE(eventually([&] {
    return has_line(server.logs(), "WebSocket client " + peer +
                                       " error: writing to the phone made no progress "
                                       "for 500 ms");
  }));
  EXPECT_TRUE(has_line(server.logs(), "Client disconnected: " + peer));
  reader.send_text("still");
  EXPECT_EQ(reader.read(), "r:still");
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

TEST(WsConnection, FrameAboveTheLimitClosesWithMessageTooBig) {
  Harness server;
  Client fits(server.port());
  const std::string largest(kMaxFrameBytes, 'a');
  fits.send_text(largest);
  EXPECT_EQ(fits.read(), "r:" + largest);

  Client big(server.port());
  const std::string peer = big.local();
  big.send_text(std::string(kMaxFrameBytes + 1, 'b'));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  big.ws().read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(big.ws().reason().code, websocket::close_code::too_big);
  ASSERT_TRUE(eventually([&] {
    return has_line(server.logs(), "Client disconnected: " + peer) &&
           has_line(server.logs(), "WebSocket client " + peer + " error: ");
  }));
  // Other phones go on.
  fits.send_text("after");
  EXPECT_EQ(fits.read(), "r:after");
}

// A phone that sends its close frame but never closes the TCP connection, and
// one that is closed for a frame too big and never answers: both end once the
// closing handshake's time is up, leave the count and are logged as gone.
TEST(WsConnection, ClosingHandshakeHasATimeLimit) {
  Harness server([](ConnectionOptions& o) { o.close_timeout = 300ms; });
  Client closing(server.port());
  Client oversized(server.port());
  const std::string closing_peer = closing.local();
  const std::string oversized_peer = oversized.local();
  ASSERT_TRUE(eventually([&] { return server.clients() == 2; }));
  // A masked close frame with no body, written past the client's own
  // closing logic, which would wait for the agent's reply.
  const unsigned char close_frame[] = {0x88, 0x80, 0, 0, 0, 0};
  net::write(closing.ws().next_layer(), net::buffer(close_frame));
  // A frame header announcing more than the limit, and nothing after it.
  const unsigned char big_header[] = {0x81, 0xff, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0};
  net::write(oversized.ws().next_layer(), net::buffer(big_header));
  ASSERT_TRUE(eventually([&] { return server.clients() == 0; }));
  EXPECT_TRUE(has_line(server.logs(), "Client disconnected: " + closing_peer));
  EXPECT_TRUE(has_line(server.logs(), "Client disconnected: " + oversized_peer));
  // The phone's own close is a normal end; the refused frame is an error.
  EXPECT_FALSE(has_line(server.logs(), "WebSocket client " + closing_peer));
  EXPECT_TRUE(has_line(server.logs(), "WebSocket client " + oversized_peer + " error: "));
}

// Blocks of this size and above are mapped one by one, so the bytes mapped
// show exactly what the connections keep of their large buffers.
TEST(WsConnection, ReadBufferIsReleasedAfterALargeFrame) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks aside and maps no block alone";
#endif
  constexpr int kMapThreshold = 64 * 1024;
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, kMapThreshold), 1);
  Harness server;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send_text("small");
    EXPECT_EQ(clients.back()->read(), "r:small");
  }
  const std::string large(kMaxFrameBytes - 100, 'x');
  const std::size_t before = mallinfo2().hblkhd;
  for (auto& client : clients) {
    client->send_text(large);
    EXPECT_EQ(client->read().size(), large.size() + 2);
  }
  // Kept, the buffers would hold at least 8 times the frame; a reply may
  // still be on its way out for a moment.
  EXPECT_TRUE(eventually([&] { return mallinfo2().hblkhd < before + large.size(); }))
      << "before " << before << " after " << mallinfo2().hblkhd;
  for (auto& client : clients) {
    client->send_text("still");
    EXPECT_EQ(client->read(), "r:still");
  }
}

// The gate limits nothing below its capacity; above it, the oldest connection
// of the address that holds the most gives way, and between addresses that
// hold as many the oldest connection goes. One line per episode of pressure.
TEST(AdmissionGate, UnderPressureTheAddressThatHoldsTheMostGivesWayFirst) {
  LogStore logs;
  auto gate = AdmissionGate::create(logs, {4, AdmissionGate::kMaxCeiling});
  std::vector<std::string> gave_way;
  std::map<std::string, AdmissionGate::Place> tickets;
  auto admit = [&](const std::string& name, const std::string& address) {
    tickets[name] = gate->admit(address, [&gave_way, name] { gave_way.push_back(name); });
    EXPECT_TRUE(tickets[name]) << name;
  };
  admit("a1", "10.0.0.1");
  admit("a2", "10.0.0.1");
  admit("a3", "10.0.0.1");
  admit("b1", "10.0.0.2");
  EXPECT_TRUE(gave_way.empty());
  EXPECT_TRUE(messages(logs).empty());

  const struct {
    const char* name;
    const char* address;
    const char* gives_way;
  } cases[] = {
      {"c1", "10.0.0.3", "a1"},  // 10.0.0.1 holds the most
      {"d1", "10.0.0.4", "a2"},  // still, with two
      {"e1", "10.0.0.5", "a3"},  // one each: the oldest
      {"f1", "10.0.0.6", "b1"},
      {"c2", "10.0.0.3", "c1"},  // its own oldest, not the newcomer
  };
  for (const auto& c : cases) {
    admit(c.name, c.address);
    ASSERT_FALSE(gave_way.empty()) << c.name;
    EXPECT_EQ(gave_way.back(), c.gives_way) << c.name;
    EXPECT_EQ(gate->waiting(), 4U) << c.name;
  }
  EXPECT_EQ(messages(logs),
            (std::vector<std::string>{
                "Under pressure: 5 connections whose phone is not known yet, from 3 addresses (3 "
                "from 10.0.0.1); the oldest connection of the address that holds the most now "
                "gives way to each new one."}));
  // A place that gave way is already off the count.
  tickets["a1"].leave();
  EXPECT_EQ(gate->waiting(), 4U);

  // Pressure down to half the capacity ends the episode; the next is logged.
  tickets["c2"].leave();
  tickets["d1"].leave();
  EXPECT_EQ(gate->waiting(), 2U);
  for (const char* name : {"g1", "g2", "g3"}) admit(name, "10.0.0.7");
  EXPECT_EQ(gave_way.back(), "g1");
  EXPECT_EQ(messages(logs).size(), 2U);
}

// Every socket of a peer not known yet holds a pass from its accept until it
// is closed: one that gave way still counts, a known phone no longer does.
// Past the ceiling the door refuses, with one line per episode.
TEST(AdmissionGate, CeilingCountsEverySocketUntilItIsClosed) {
  LogStore logs;
  auto gate = AdmissionGate::create(logs, {2, 4});
  std::vector<AdmissionGate::Place> passes;
  std::vector<AdmissionGate::Place> tickets;
  int gave_way = 0;
  for (int i = 0; i < 4; ++i) {
    passes.push_back(gate->enter("10.0.0.1"));
    ASSERT_TRUE(passes.back()) << i;
    tickets.push_back(gate->admit("10.0.0.1", [&gave_way] { ++gave_way; }));
  }
  // Two waiting, two gave way but still hold their sockets: the door is shut.
  EXPECT_EQ(gave_way, 2);
  EXPECT_EQ(gate->waiting(), 2U);
  EXPECT_EQ(gate->held(), 4U);
  EXPECT_FALSE(gate->enter("10.0.0.1"));
  EXPECT_FALSE(gate->enter("10.0.0.1"));
  const auto ceiling_lines = [&] {
    std::vector<std::string> lines = messages(logs);
    std::erase_if(lines, [](const std::string& m) { return m.rfind("At the ceiling", 0) != 0; });
    return lines;
  };
  EXPECT_EQ(ceiling_lines(),
            (std::vector<std::string>{
                "At the ceiling: 4 sockets held for peers whose phone is not known yet (2 "
                "waiting, the others giving way or not yet taken in); each new connection is "
                "closed at once until some of them have closed."}));

  // A connection that gave way leaves its ticket at once, its place only with
  // its socket.
  tickets[0].leave();
  EXPECT_FALSE(gate->enter("10.0.0.1"));
  passes[0].leave();
  AdmissionGate::Place again = gate->enter("10.0.0.1");
  EXPECT_TRUE(again);
  EXPECT_FALSE(gate->enter("10.0.0.1"));
  // A phone that becomes known leaves both.
  tickets[3].leave();
  passes[3].leave();
  EXPECT_EQ(gate->held(), 3U);
  EXPECT_EQ(gate->waiting(), 1U);
  // Down to half the ceiling ends the episode; the next refusal is logged.
  passes[1].leave();
  EXPECT_EQ(gate->held(), 2U);
  for (int i = 0; i < 2; ++i) passes.push_back(gate->enter("10.0.0.1"));
  EXPECT_FALSE(gate->enter("10.0.0.1"));
  EXPECT_FALSE(gate->enter("10.0.0.1"));
  ASSERT_EQ(ceiling_lines().size(), 2U);
  EXPECT_EQ(ceiling_lines().back().rfind("At the ceiling: 4 sockets held for peers whose phone "
                                         "is not known yet (1 waiting,", 0), 0U);
  EXPECT_EQ(gate->held(), 4U);
}

// Past the ceiling an address that holds no socket yet still enters, while
// fewer than a sixteenth of the ceiling are held beyond it: a phone that
// connects again is not left to win a place freed in a crowd by luck.
TEST(AdmissionGate, PastTheCeilingOnlyAFewAddressesThatHoldNoneEnter) {
  LogStore logs;
  auto gate = AdmissionGate::create(logs, {16, 32});
  ASSERT_EQ(gate->newcomer_places(), 2U);
  std::vector<AdmissionGate::Place> crowd;
  for (int i = 0; i < 32; ++i) crowd.push_back(gate->enter(i % 2 ? "10.0.0.1" : "10.0.0.2"));
  ASSERT_TRUE(std::all_of(crowd.begin(), crowd.end(), [](const auto& pass) { return bool(pass); }));
  EXPECT_FALSE(gate->enter("10.0.0.1"));
  AdmissionGate::Place phone = gate->enter("10.0.0.3");
  EXPECT_TRUE(phone);
  EXPECT_FALSE(gate->enter("10.0.0.3")) << "the address holds one now";
  AdmissionGate::Place other = gate->enter("10.0.0.4");
  EXPECT_TRUE(other);
  EXPECT_FALSE(gate->enter("10.0.0.5")) << "the places past the ceiling are taken";
  EXPECT_EQ(gate->held(), 34U);
  // A place past the ceiling is free again once its socket closes, and its
  // address is new to the gate again.
  phone.leave();
  EXPECT_TRUE(gate->enter("10.0.0.3"));
  // Once every socket of the crowd's first address has closed, it is new too.
  for (std::size_t i = 1; i < crowd.size(); i += 2) crowd[i].leave();
  EXPECT_TRUE(gate->enter("10.0.0.1"));
}

TEST(AdmissionGate, LimitsAreSizedFromTheDescriptorLimit) {
  using Limits = AdmissionGate::Limits;
  const struct {
    std::uint64_t descriptors;
    Limits limits;
  } cases[] = {
      {1024, {256, 512}},
      {0, {256, 512}},  // not known: the common default
      {6'000, {1500, 3000}},
      {20'000, {2048, AdmissionGate::kMaxCeiling}},
      {524'288, {2048, AdmissionGate::kMaxCeiling}},
      {3, {1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdmissionGate::limits_for(c.descriptors), c.limits) << c.descriptors;
  }
}

// Without pressure, any number of connections from one address are served.
// Under it, idle connects from one address give way, oldest first, and a
// phone at an address of its own is served.
TEST(WsConnection, IdleConnectsCannotLockAPhoneOut) {
  Harness server([](ConnectionOptions& o) { o.admissions = AdmissionGate::create(o.logs, {16, AdmissionGate::kMaxCeiling}); });
  std::vector<std::unique_ptr<Client>> shared_address;
  for (int i = 0; i < 16; ++i) shared_address.push_back(std::make_unique<Client>(server.port()));
  for (auto& client : shared_address) {
    client->send_text("hello");
    EXPECT_EQ(client->read(), "r:hello");
  }
  EXPECT_FALSE(has_line(server.logs(), "Under pressure"));
  net::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(io);
    idle.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  }
  Client phone(server.port(), "/", "127.0.0.2");
  phone.send_text("hello");
  EXPECT_EQ(phone.read(), "r:hello");
  ASSERT_TRUE(eventually([&] { return has_line(server.logs(), "Under pressure: 17 connections"); }));
  // The oldest idle connect has given way: the agent closed it.
  char byte = 0;
  boost::system::error_code ec;
  idle.front().read_some(net::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  // The connections that gave way are closed without a line each.
  EXPECT_FALSE(has_line(server.logs(), "WebSocket client 127.0.0.1"));
}

// Peers that finish the WebSocket handshake and then idle give way under
// pressure with a close frame that tells them to try again later; a known
// phone is never one of them.
TEST(WsConnection, IdleWebSocketsGiveWayWithTryAgainLater) {
  Harness server([](ConnectionOptions& o) { o.admissions = AdmissionGate::create(o.logs, {12, AdmissionGate::kMaxCeiling}); });
  Client phone(server.port(), "/", "127.0.0.2");
  phone.send_text("known");
  EXPECT_EQ(phone.read(), "r:known");
  std::vector<std::unique_ptr<Client>> crowd;
  for (int address = 0; address < 6; ++address) {
    const std::string source = "127.0.1." + std::to_string(address + 1);
    for (int i = 0; i < 6; ++i)
      crowd.push_back(std::make_unique<Client>(server.port(), "/", source.c_str()));
  }
  // The first of the crowd gave way to later ones.
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  crowd.front()->ws().read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(crowd.front()->ws().reason().code, websocket::close_code::try_again_later);
  EXPECT_EQ(crowd.front()->ws().reason().reason, "try again later");
  // 12 strangers at most, beside the phone.
  EXPECT_TRUE(eventually([&] { return server.clients() == 13; })) << server.clients();
  phone.send_text("still");
  EXPECT_EQ(phone.read(), "r:still");
  Client newcomer(server.port(), "/", "127.0.0.3");
  newcomer.send_text("known");
  EXPECT_EQ(newcomer.read(), "r:known");
  EXPECT_FALSE(has_line(server.logs(), "WebSocket client 127.0.1."));
}

// Once its phone is known a connection is off the count: it neither takes a
// place that an unknown connection could have nor gives way itself.
TEST(WsConnection, KnownPhoneNeitherCountsNorGivesWay) {
  Harness server([](ConnectionOptions& o) { o.admissions = AdmissionGate::create(o.logs, {2, AdmissionGate::kMaxCeiling}); });
  Client first(server.port());
  Client known(server.port());
  known.send_text("known");
  EXPECT_EQ(known.read(), "r:known");
  Client second(server.port());
  // Two unknown connections fit: the first has not given way.
  first.send_text("still");
  EXPECT_EQ(first.read(), "r:still");
  EXPECT_FALSE(has_line(server.logs(), "Under pressure"));
  Client third(server.port());
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  first.ws().read(buffer, ec);
  EXPECT_EQ(first.ws().reason().code, websocket::close_code::try_again_later) << ec.message();
  for (int i = 0; i < 3; ++i) {
    Client more(server.port());
    known.send_text("still");
    EXPECT_EQ(known.read(), "r:still");
  }
}

// True when the agent turns a WebSocket handshake from `source` away at the
// door: the connection is reset without an answer.
bool refused_at_the_door(std::uint16_t port, const char* source = "127.0.0.1") {
  try {
    Client client(port, "/", source);
    return false;
  } catch (const boost::system::system_error& e) {
    const boost::system::error_code ec = e.code();
    EXPECT_TRUE(ec == net::error::connection_reset || ec == net::error::eof ||
                ec == net::error::broken_pipe)
        << ec.message();
    return true;
  }
}

// Connections that gave way but do not close their side still hold sockets,
// and count under the ceiling until the agent has closed them; past it a new
// connection is reset unanswered. Known phones are not counted and go on.
TEST(WsConnection, PastTheCeilingANewConnectionIsClosedAtTheDoor) {
  Harness server([](ConnectionOptions& o) {
    o.admissions = AdmissionGate::create(o.logs, {2, 4});
    // Long enough that the test, not the agent, ends them.
    o.give_way_timeout = 1h;
  });
  Client phone(server.port(), "/", "127.0.0.2");
  phone.send_text("known");
  EXPECT_EQ(phone.read(), "r:known");
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 4; ++i) crowd.push_back(std::make_unique<Client>(server.port()));
  // The first two gave way; nobody reads their close frames.
  EXPECT_TRUE(eventually([&] { return server.clients() == 5; })) << server.clients();
  EXPECT_TRUE(refused_at_the_door(server.port(), "127.0.0.3"));
  EXPECT_TRUE(eventually(
      [&] { return has_line(server.logs(), "At the ceiling: 4 sockets held for peers"); }));
  phone.send_text("still");
  EXPECT_EQ(phone.read(), "r:still");

  // Once one of them has closed, the door opens again.
  crowd.front().reset();
  EXPECT_TRUE(eventually([&] { return !refused_at_the_door(server.port(), "127.0.0.3"); }));
  EXPECT_FALSE(has_line(server.logs(), "WebSocket client"));
}

// At the ceiling a phone at an address of its own gets in at its first try
// and is served; a second newcomer finds the place past the ceiling taken.
TEST(WsConnection, AtTheCeilingAPhoneAtAnAddressOfItsOwnIsLetIn) {
  Harness server([](ConnectionOptions& o) {
    o.admissions = AdmissionGate::create(o.logs, {8, 16});
    o.give_way_timeout = 1h;
  });
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 16; ++i) crowd.push_back(std::make_unique<Client>(server.port()));
  EXPECT_TRUE(eventually([&] { return server.clients() == 16; })) << server.clients();
  EXPECT_TRUE(refused_at_the_door(server.port()));
  Client phone(server.port(), "/", "127.0.0.3");
  phone.send_text("pair");
  EXPECT_EQ(phone.read(), "r:pair");
  EXPECT_TRUE(refused_at_the_door(server.port(), "127.0.0.4"));
}

// A connection that gives way after its handshake and never answers the close
// frame is closed by the agent after the give-way time (1 s), well before a
// closing handshake the phone left open later runs out of its own time (5 s).
TEST(WsConnection, ConnectionThatGaveWayIsClosedBeforeALaterClosingHandshakeEnds) {
  Harness server([](ConnectionOptions& o) {
    o.admissions = AdmissionGate::create(o.logs, {1, AdmissionGate::kMaxCeiling});
    o.close_timeout = 5s;
  });
  Client leaving(server.port());
  const std::string leaving_peer = leaving.local();
  Client newcomer(server.port());
  const std::string newcomer_peer = newcomer.local();
  // The 1013 close frame has arrived; it is read past the client's own
  // closing logic, which would answer it.
  unsigned char header[2] = {};
  net::read(leaving.ws().next_layer(), net::buffer(header));
  ASSERT_EQ(header[0], 0x88);
  // Only now does the newcomer start a closing handshake it never ends.
  const unsigned char close_frame[] = {0x88, 0x80, 0, 0, 0, 0};
  net::write(newcomer.ws().next_layer(), net::buffer(close_frame));
  ASSERT_TRUE(eventually([&] {
    return has_line(server.logs(), "Client disconnected: " + leaving_peer) &&
           has_line(server.logs(), "Client disconnected: " + newcomer_peer);
  }));
  const auto all = messages(server.logs());
  EXPECT_LT(std::find(all.begin(), all.end(), "Client disconnected: " + leaving_peer),
            std::find(all.begin(), all.end(), "Client disconnected: " + newcomer_peer));
}

// A connection that gave way and ignores the close frame is closed once the
// give-way time is up, whatever time the closing handshake has.
TEST(WsConnection, ConnectionThatGaveWayHasTheGiveWayTimeToClose) {
  Harness server([](ConnectionOptions& o) {
    o.admissions = AdmissionGate::create(o.logs, {1, AdmissionGate::kMaxCeiling});
    o.give_way_timeout = 100ms;
    // Beyond the test's patience: only the give-way time can end it.
    o.close_timeout = 1h;
  });
  Client leaving(server.port());
  const std::string leaving_peer = leaving.local();
  Client newcomer(server.port());
  // The 1013 close frame has arrived; it is read past the client's own
  // closing logic, which would answer it.
  unsigned char header[2] = {};
  net::read(leaving.ws().next_layer(), net::buffer(header));
  ASSERT_EQ(header[0], 0x88);
  EXPECT_TRUE(
      eventually([&] { return has_line(server.logs(), "Client disconnected: " + leaving_peer); }));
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

// A program the agent starts (its own restart above all) inherits neither the
// listening port nor a phone's connection.
TEST(WsListener, ListenerAndAcceptedSocketsAreCloseOnExec) {
  const auto close_on_exec = [](int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
  Runtime runtime{1};
  tcp::acceptor acceptor(runtime.io_context());
  ASSERT_FALSE(bind_listener(acceptor, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)));
  EXPECT_TRUE(close_on_exec(acceptor.native_handle()));
  std::promise<bool> accepted;
  net::co_spawn(
      runtime.io_context(),
      accept_connections(
          acceptor, LogStore{}, nullptr,
          [&](tcp::socket socket, AdmissionGate::Place) {
            accepted.set_value(close_on_exec(socket.native_handle()));
          },
          [&]() -> net::io_context& { return runtime.connection_context(); }),
      net::detached);
  net::io_context io;
  tcp::socket phone(io);
  phone.connect(acceptor.local_endpoint());
  EXPECT_TRUE(accepted.get_future().get());
  net::post(acceptor.get_executor(), [&] { acceptor.close(); });
  runtime.stop();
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
