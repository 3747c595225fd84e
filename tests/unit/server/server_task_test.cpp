/*
 * Runs the WebSocket server task on real loopback sockets and judges it by its log lines, the
 * flags in the shared context and the status built from that context. Each test spawns the task on
 * a fresh two-worker runtime, waits for an asynchronous effect with eventually, and then checks
 * the rest. Before asserting that an extra start did nothing, a test lets the control context
 * catch up, so that work queued there has had its chance to run. Failures are provoked from
 * outside the task, by occupying its port or by shutting down its listening socket.
 */
#include "server/server_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/caught_up.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "fixture.h"
#include "server/asio.h"
#include "server/ws_listener.h"

namespace kelvaro {
namespace {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using ::testing::Contains;
using testing::ServerFixture;

using testing::control_context_caught_up;
using testing::eventually;

// Binding to port 0 makes the kernel choose an unused port. The probe closes on return, which lets
// the server bind the same number.
std::uint16_t free_port() {
  net::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// Searching backwards from position 0 can match only at the start of a line, so the prefix
// "websocket error" does not count a line that merely mentions it further on.
std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The listening socket of this process on `port`, found among its open
// descriptors; -1 when there is none.
int find_listener(std::uint16_t port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams, and also the entries "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    // The call fails on descriptors that are not sockets. The listening flag matters because
    // accepted connections have the same local port as their listener, so the port alone could
    // pick the wrong socket.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
      continue;
    sockaddr_in address{};
    socklen_t address_size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

class ServerTask : public ::testing::Test {
 protected:
  // The body runs after the members are initialised, so the port is already chosen here.
  ServerTask() { f.context.bind_address = BindAddress{{127, 0, 0, 1}, port}; }
  // Stops the runtime while the fixture its tasks work on still exists.
  ~ServerTask() override { runtime.stop(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  ServerFixture f;
  std::uint16_t port = free_port();
  Runtime runtime{2};
};

TEST_F(ServerTask, ListensStartsDiscoveryAndServesAPhone) {
  spawn_websocket_server(runtime, f.context);
  // Discovery starts last, after the listening line.
  ASSERT_TRUE(eventually([&] { return f.discovery.status().state == DiscoveryState::running; }));
  EXPECT_TRUE(f.context.running->load());
  EXPECT_FALSE(f.context.starting->load());
  EXPECT_THAT(f.log_lines(), Contains("websocket info WebSocket server listening on " + address() +
                                      " (LAN port 8711)."));

  // A second start while listening spawns nothing and logs nothing.
  const auto before = count_prefix(f.log_lines(), "websocket ");
  // Called with the task already listening, so the returned status must say running at once.
  const ServerStatus status = start_server(runtime, f.context);
  EXPECT_TRUE(status.running);
  ASSERT_TRUE(control_context_caught_up(runtime));
  EXPECT_EQ(count_prefix(f.log_lines(), "websocket "), before);

  // A phone pairs and pings over a real WebSocket; the focus event follows
  // the first successful reply.
  net::io_context io;
  // Only blocking calls are made on this stream, so its io_context never has to run.
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1", "/");
  ASSERT_TRUE(eventually([&] { return f.context.connected_clients->load() == 1; }));
  // Returns whatever frame comes next, without matching ids, so an event still unread would be
  // taken for the reply.
  auto exchange = [&](const nlohmann::json& frame) {
    ws.text(true);
    ws.write(net::buffer(frame.dump()));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  };
  auto read_next = [&] {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  };
  const auto paired = exchange({{"type", "pair_request"},
                                {"id", "p"},
                                {"payload",
                                 {{"pairingToken", f.pairing.current_session().token},
                                  {"mobileDevice", {{"name", "Phone"}}}}}});
  ASSERT_EQ(paired["ok"], true) << paired;
  // Has to be read before the ping, or exchange would return this event in place of the pong.
  EXPECT_EQ(read_next()["type"], "text_input_focus_changed");
  const auto ack = exchange({{"type", "ping"},
                             {"id", "q"},
                             {"deviceId", paired["deviceId"]},
                             {"authToken", paired["authToken"]}});
  EXPECT_EQ(ack["details"]["message"], "pong");
  ws.close(websocket::close_code::normal);
  EXPECT_TRUE(eventually([&] { return f.context.connected_clients->load() == 0; }));
}

// The gate is sized from the limit of open files the agent raised at start,
// and a connection that gives way has the give-way time to close, not the
// closing handshake's: under pressure its descriptor is wanted back soon.
TEST_F(ServerTask, GateFollowsTheDescriptorLimitAndGivingWayTakesOneSecond) {
  // The line expected below follows from this value: a quarter of it may wait (8192 / 4 = 2048)
  // and half of it is the ceiling on sockets held (8192 / 2 = 4096).
  f.context.host.descriptor_limit = 8192;
  spawn_websocket_server(runtime, f.context);
  ASSERT_TRUE(eventually([&] { return f.context.running->load(); }));
  ASSERT_TRUE(control_context_caught_up(runtime));
  EXPECT_THAT(f.log_lines(),
              Contains("websocket info Connections whose phone is not known yet: past 2048 "
                       "waiting, the oldest gives way (1 s to close its side); at most 4096 "
                       "sockets held for them."));
}

TEST_F(ServerTask, PortConflictIsRecordedAndALaterStartClearsIt) {
  net::io_context io;
  tcp::acceptor squatter(io);
  // bind_listener returns an error code, so false means that the squatter now holds the port.
  ASSERT_FALSE(bind_listener(squatter, tcp::endpoint(net::ip::make_address("127.0.0.1"), port)));
  DesktopSettingsPatch no_discovery;
  no_discovery.discovery_enabled = false;
  ASSERT_TRUE(f.settings.update(no_discovery));

  spawn_websocket_server(runtime, f.context);
  const std::string sentence =
      "Port 8711 is already in use. Another Kelvaro instance may already be running.";
  // The failure gives two lines, one with "WebSocket server stopped: " and one with the bare
  // sentence and a detail in parentheses. Only the first is waited for; the second, the flags and
  // the status are checked at once, so they must be settled by the time it appears.
  ASSERT_TRUE(eventually([&] {
    return count_prefix(f.log_lines(), "websocket error WebSocket server stopped: " + sentence) ==
           1;
  }));
  EXPECT_EQ(count_prefix(f.log_lines(), "websocket error " + sentence + " ("), 1U);
  EXPECT_FALSE(f.context.running->load());
  EXPECT_FALSE(f.context.starting->load());
  ServerStatus status = build_server_status(f.context, f.pairing);
  EXPECT_EQ(status.error_code, "port_conflict");
  EXPECT_EQ(status.error_message, sentence);
  EXPECT_TRUE(status.port_conflict);
  EXPECT_FALSE(f.discovery.status().enabled);

  squatter.close();
  // The same context is used again, so the port conflict recorded by the first attempt is still
  // there for this start to clear.
  start_server(runtime, f.context);
  ASSERT_TRUE(eventually([&] { return f.context.running->load(); }));
  status = build_server_status(f.context, f.pairing);
  EXPECT_EQ(status.error_code, std::nullopt);
  EXPECT_FALSE(status.port_conflict);
  // With discovery off in the settings, a successful bind leaves it stopped.
  EXPECT_EQ(f.discovery.status().state, DiscoveryState::stopped);
}

TEST_F(ServerTask, PoisonedLastErrorIsSkippedButTheFailureStillEndsTheTask) {
  net::io_context io;
  tcp::acceptor squatter(io);
  ASSERT_FALSE(bind_listener(squatter, tcp::endpoint(net::ip::make_address("127.0.0.1"), port)));
  // With the error slot poisoned, the same port conflict as in the test above can still be logged
  // but not recorded, which is why the status at the end has no error code.
  f.context.last_error->poison();
  spawn_websocket_server(runtime, f.context);
  ASSERT_TRUE(eventually([&] {
    return count_prefix(f.log_lines(), "websocket error WebSocket server stopped: Port 8711") == 1;
  }));
  EXPECT_FALSE(f.context.running->load());
  EXPECT_FALSE(f.context.starting->load());
  EXPECT_EQ(build_server_status(f.context, f.pairing).error_code, std::nullopt);
}

TEST_F(ServerTask, AcceptFailingForGoodEndsTheServerButNotOpenConnections) {
  spawn_websocket_server(runtime, f.context);
  // Waits for discovery rather than the running flag, because discovery starts last and the test
  // later expects to see it stopped.
  ASSERT_TRUE(eventually([&] { return f.discovery.status().state == DiscoveryState::running; }));
  EXPECT_TRUE(f.context.running->load());

  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1", "/");
  ASSERT_TRUE(eventually([&] { return f.context.connected_clients->load() == 1; }));

  // A listening socket that is shut down makes every accept fail with EINVAL,
  // which no pause cures.
  const int listener = find_listener(port);
  ASSERT_GE(listener, 0);
  // Unlike close, shutdown leaves the descriptor open, so the acceptor in the task keeps a valid
  // handle and its number cannot be reused meanwhile.
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);

  const std::string sentence = "Desktop remote server stopped unexpectedly.";
  ASSERT_TRUE(eventually(
      [&] { return count_prefix(f.log_lines(), "websocket error " + sentence + " (") == 1; }));
  EXPECT_FALSE(f.context.running->load());
  EXPECT_FALSE(f.context.starting->load());
  const ServerStatus status = build_server_status(f.context, f.pairing);
  EXPECT_EQ(status.error_code, "server_runtime_failed");
  EXPECT_EQ(status.error_message, sentence);
  EXPECT_FALSE(status.port_conflict);
  // Discovery stops with the listener but stays wanted.
  EXPECT_EQ(f.discovery.status().state, DiscoveryState::stopped);
  EXPECT_TRUE(f.discovery.status().enabled);

  // The phone that was already connected is still answered.
  ws.text(true);
  // Carries no device id or token: any reply with this id shows that the connection is still
  // served, whether or not the ping is accepted.
  ws.write(net::buffer(std::string(R"({"type":"ping","id":"after"})")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  const auto reply = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  EXPECT_EQ(reply["id"], "after");
  EXPECT_EQ(f.context.connected_clients->load(), 1u);
  ws.close(websocket::close_code::normal);
  EXPECT_TRUE(eventually([&] { return f.context.connected_clients->load() == 0; }));
}

// All four tasks aim at the same port, so a second attempt to bind would end in a port conflict.
// One listening line and no error line show that the other three gave up before binding.
TEST_F(ServerTask, SimultaneousStartsBindOnce) {
  for (int i = 0; i < 4; ++i) spawn_websocket_server(runtime, f.context);
  ASSERT_TRUE(eventually([&] { return f.context.running->load(); }));
  ASSERT_TRUE(control_context_caught_up(runtime));
  const auto lines = f.log_lines();
  EXPECT_EQ(count_prefix(lines, "websocket info WebSocket server listening on"), 1U);
  EXPECT_EQ(count_prefix(lines, "websocket error"), 0U);
}

}  // namespace
}  // namespace kelvaro
