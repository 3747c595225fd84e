#include "platform/shell/linux/instance_listener.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// Runs the default main context until `done` or the time is up.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Primary {
  TempDir data;
  TempDir dir;
  SingleInstance instance =
      std::move(*SingleInstance::claim(data.path() / kDataFolderLockName, dir.path(), {{}, "/"}));
};

int connect_to(const SingleInstance& primary) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, primary.socket_path().c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// True once the listener has closed its end: the read sees the end (or a reset).
bool closed_by_listener(int fd) {
  pollfd wait{fd, POLLIN, 0};
  if (::poll(&wait, 1, 0) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(InstanceListener, HandsOverAndAnswersAWholeMessage) {
  Primary primary;
  std::vector<HandOver> seen;
  InstanceListener listener(primary.instance.listen_fd(),
                            [&](const HandOver& h) { seen.push_back(h); });
  const int client = connect_to(primary.instance);
  const HandOver sent{{"/opt/example/kelvaro", "two words"}, "/example"};
  send_all(client, encode_hand_over(sent));
  ::shutdown(client, SHUT_WR);
  ASSERT_TRUE(run_until([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<HandOver>{sent});
  char answer[8] = {};
  EXPECT_EQ(::recv(client, answer, sizeof answer, 0), static_cast<ssize_t>(kHandOverAnswer.size()));
  EXPECT_EQ(std::string_view(answer), kHandOverAnswer);
  ::close(client);
  EXPECT_TRUE(run_until([&] { return listener.connections() == 0; }));
}

// A launch that gave up waiting while this agent was stopped or busy (it
// shut its reading side at its time limit, or has ended since) gets no
// answer, and nothing is done for it; the launch after it is served.
TEST(InstanceListener, ALaunchThatGaveUpIsNotActedOn) {
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended" : "reading side shut");
    Primary primary;
    const int late = connect_to(primary.instance);
    send_all(late, encode_hand_over({{"gave up"}, "/"}));
    ::shutdown(late, SHUT_WR);
    if (ended) {
      ::close(late);
    } else {
      ::shutdown(late, SHUT_RD);
    }
    // The agent runs again.
    std::vector<HandOver> seen;
    InstanceListener listener(primary.instance.listen_fd(), [&](const HandOver& h) { seen.push_back(h); });
    const int next = connect_to(primary.instance);
    const HandOver waited{{"waited"}, "/"};
    send_all(next, encode_hand_over(waited));
    ::shutdown(next, SHUT_WR);
    ASSERT_TRUE(run_until([&] { return !seen.empty() && listener.connections() == 0; }));
    EXPECT_EQ(seen, std::vector<HandOver>{waited});
    ::close(next);
    if (!ended) ::close(late);
  }
}

TEST(InstanceListener, SilentOrOversizedConnectionsAreDroppedAndOthersStillGetIn) {
  Primary primary;
  InstanceListenerLimits limits;
  limits.connection_time = 300ms;
  limits.max_connections = 2;
  limits.max_bytes_in_flight = 1000;
  int handed_over = 0;
  InstanceListener listener(
      primary.instance.listen_fd(), [&](const HandOver&) { ++handed_over; }, limits);

  // Two connections fill the listener: a third, whole launch waits in the backlog.
  const int silent = connect_to(primary.instance);
  const int chatty = connect_to(primary.instance);
  ASSERT_TRUE(run_until([&] { return listener.connections() == 2; }));
  const int waiting = connect_to(primary.instance);
  send_all(waiting, encode_hand_over({{"x"}, "/"}));
  ::shutdown(waiting, SHUT_WR);
  EXPECT_FALSE(run_until([&] { return handed_over > 0; }, 100ms));
  // More than the bytes allowed in flight ends the connection that sent them,
  // and the waiting launch gets its turn.
  send_all(chatty, std::string(1200, 'a'));
  ASSERT_TRUE(run_until([&] { return closed_by_listener(chatty); }));
  ASSERT_TRUE(run_until([&] { return handed_over == 1; }));
  // The one that sends nothing is closed at its time limit.
  ASSERT_TRUE(run_until([&] { return closed_by_listener(silent); }));
  EXPECT_TRUE(run_until([&] { return listener.connections() == 0; }));
  for (const int fd : {silent, chatty, waiting}) ::close(fd);
}

// A listener that ends while it reads a launch leaves nothing on the loop:
// a later launch waits in the backlog for whoever listens next.
TEST(InstanceListener, EndingWithOpenConnectionsLeavesNothingListening) {
  Primary primary;
  int open_client = -1;
  {
    InstanceListener listener(primary.instance.listen_fd(), [](const HandOver&) {});
    open_client = connect_to(primary.instance);
    ASSERT_TRUE(run_until([&] { return listener.connections() == 1; }));
  }
  EXPECT_TRUE(run_until([&] { return closed_by_listener(open_client); }));
  const int later = connect_to(primary.instance);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  const int waiting = ::accept4(primary.instance.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(waiting, 0) << "the launch was taken off the backlog";
  for (const int fd : {open_client, later, waiting}) ::close(fd);
}

// Launches that all send large messages at once: the listener never holds
// more than its bound, whatever order their bytes arrive in; the launches
// that would go over it are dropped.
TEST(InstanceListener, ManyLargeMessagesAtOnceStayWithinTheBound) {
  Primary primary;
  InstanceListenerLimits limits;
  limits.connection_time = 60s;  // only the bound may end a connection here
  ASSERT_LT(limits.max_bytes_in_flight, limits.max_connections * (kMaxHandOverBytes - 1));
  InstanceListener listener(primary.instance.listen_fd(), [](const HandOver&) {}, limits);
  // Unfinished messages just under the size of one whole message each.
  const std::string message = std::string("/") + '\0' + std::string(kMaxHandOverBytes - 3, 'a');
  std::vector<int> clients;
  // Each one taken before the next, so none waits in the socket's backlog.
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    clients.push_back(connect_to(primary.instance));
    ASSERT_TRUE(run_until([&] { return listener.connections() == clients.size(); }));
  }
  std::atomic<std::size_t> settled{0};
  std::atomic<std::size_t> dropped{0};
  std::vector<std::thread> writers;
  for (const int fd : clients) {
    writers.emplace_back([&, fd] {
      std::size_t sent = 0;
      while (sent < message.size()) {
        const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          ++dropped;
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
      ++settled;
    });
  }
  std::size_t most = 0;
  const bool all_settled = run_until([&] {
    most = std::max(most, listener.bytes_held());
    return settled == clients.size();
  }, 60s);
  for (const int fd : clients) ::shutdown(fd, SHUT_RDWR);
  for (auto& writer : writers) writer.join();
  for (const int fd : clients) ::close(fd);
  ASSERT_TRUE(all_settled);
  EXPECT_LE(most, limits.max_bytes_in_flight);
  EXPECT_GT(dropped, 0u);
}

// With every descriptor number taken, accept fails while the waiting launch
// keeps the socket readable: the listener pauses instead of spinning, and
// takes the launch once descriptors are free again.
TEST(InstanceListener, PausesWhileDescriptorsAreExhausted) {
  Primary primary;
  int handed_over = 0;
  InstanceListener listener(primary.instance.listen_fd(), [&](const HandOver&) { ++handed_over; });
  const int client = connect_to(primary.instance);
  send_all(client, encode_hand_over({{"x"}, "/"}));
  ::shutdown(client, SHUT_WR);

  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit exhausted = original;
  exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);

  bool second_over = false;
  const guint timer = g_timeout_add(
      1000,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &second_over);
  int wakes = 0;
  while (!second_over) {
    g_main_context_iteration(nullptr, TRUE);
    ++wakes;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  (void)timer;
  EXPECT_LT(wakes, 50);
  EXPECT_EQ(handed_over, 0);

  EXPECT_TRUE(run_until([&] { return handed_over == 1; }));
  ::close(client);
}

}  // namespace
}  // namespace kelvaro
