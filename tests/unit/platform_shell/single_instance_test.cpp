#include "platform/shell/linux/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "support/temp_dir.h"

namespace kelvaro {
namespace {

using testing_support::TempDir;

MapEnvironment env_of(std::initializer_list<std::pair<const char*, std::string>> values) {
  MapEnvironment env;
  for (const auto& [name, value] : values) env.set(name, value);
  return env;
}

// Accepts one later launch on the primary's socket, answers it and returns
// what it sent.
std::optional<HandOver> serve_one(const SingleInstance& primary) {
  int client = -1;
  for (int i = 0; i < 3000 && client < 0; ++i) {
    client = ::accept(primary.listen_fd(), nullptr, nullptr);
    if (client < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (client < 0) return std::nullopt;
  HandOverReader reader;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  auto message = reader.finish();
  if (message) (void)!::write(client, kHandOverAnswer.data(), kHandOverAnswer.size());
  ::close(client);
  return message;
}

std::optional<LockFile> take_lock(const std::filesystem::path& file) {
  auto taken = LockFile::take(file);
  if (!taken) {
    ADD_FAILURE() << taken.error();
    return std::nullopt;
  }
  return std::move(*taken);
}

TEST(HandOverMessage, RoundTripsArgumentsAndDirectory) {
  const std::vector<HandOver> cases = {
      {{"/usr/bin/kelvaro"}, "/home/u"},
      {{"/usr/bin/kelvaro", "--start-hidden", "", "two words", "ünï"}, "/tmp/a b"},
      {{}, ""},
  };
  for (const auto& hand_over : cases) {
    EXPECT_EQ(decode_hand_over(encode_hand_over(hand_over)), hand_over);
  }
  // A message cut short is no message.
  EXPECT_FALSE(decode_hand_over(""));
  EXPECT_FALSE(decode_hand_over(std::string("/home\0arg", 9)));
}

TEST(HandOverMessage, ReaderRefusesOversizedMessages) {
  HandOverReader reader;
  EXPECT_TRUE(reader.feed(std::string(kMaxHandOverBytes, 'a')));
  EXPECT_FALSE(reader.feed("b"));
}

TEST(InstanceDirectory, PrivateFolderUnderRuntimeDirElseTemporaryDir) {
  TempDir runtime;
  const MapEnvironment env = env_of({{"XDG_RUNTIME_DIR", runtime.str()}});
  const auto dir = instance_directory(env, "com.kelvaro.desktop");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, runtime.path() / "com.kelvaro.desktop");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  TempDir tmp;
  const MapEnvironment fallback = env_of({{"TMPDIR", tmp.str()}, {"XDG_RUNTIME_DIR", "relative/dir"}});
  const auto other = instance_directory(fallback, "com.kelvaro.desktop");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, tmp.path() / ("com.kelvaro.desktop-" + std::to_string(::geteuid())));
}

TEST(InstanceDirectory, FolderOpenToOthersIsRefused) {
  TempDir runtime;
  ASSERT_EQ(::mkdir((runtime.path() / "app").c_str(), 0755), 0);
  const MapEnvironment env = env_of({{"XDG_RUNTIME_DIR", runtime.str()}});
  const auto dir = instance_directory(env, "app");
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("is not private to this user"), std::string::npos);
}

TEST(SingleInstance, LaterLaunchHandsOverToThePrimary) {
  TempDir dir;
  auto primary = SingleInstance::claim(dir.path(), {{"first"}, "/"});
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_EQ(primary->role(), SingleInstance::Role::primary);

  auto served = std::async(std::launch::async, [&] { return serve_one(*primary); });
  const HandOver mine{{"/usr/bin/kelvaro", "--x"}, "/work dir"};
  auto second = SingleInstance::claim(dir.path(), mine);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role(), SingleInstance::Role::handed_over);
  EXPECT_EQ(served.get(), mine);
}

TEST(SingleInstance, StaleSocketOfACrashedInstanceIsReplaced) {
  TempDir dir;
  // What a crash leaves: the socket file with nobody listening, no lock held.
  const auto path = dir.path() / "instance.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  ASSERT_TRUE(std::filesystem::exists(path));

  auto primary = SingleInstance::claim(dir.path(), {{}, "/"});
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_EQ(primary->role(), SingleInstance::Role::primary);
  auto served = std::async(std::launch::async, [&] { return serve_one(*primary); });
  auto second = SingleInstance::claim(dir.path(), {{"again"}, "/"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role(), SingleInstance::Role::handed_over);
  EXPECT_TRUE(served.get());
}

TEST(SingleInstance, PrimaryThatNeverListensIsReportedAfterThePatience) {
  TempDir dir;
  auto primary = SingleInstance::claim(dir.path(), {{}, "/"});
  ASSERT_TRUE(primary);
  // The lock is held but the socket is gone: a primary still starting up.
  ::unlink(primary->socket_path().c_str());
  auto second = SingleInstance::claim(dir.path(), {{}, "/"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "Kelvaro already runs for this user as process " + std::to_string(::getpid()) +
                ", which does not accept connections (stopped or hung); no second agent is "
                "started on its data folder");
}

// A primary that is stopped: its socket takes connections into the backlog
// but nobody reads them, and once the backlog is full a connect would wait.
TEST(SingleInstance, StoppedPrimaryIsNamedWithinThePatienceNeverJoined) {
  TempDir dir;
  auto primary = SingleInstance::claim(dir.path(), {{}, "/"});
  ASSERT_TRUE(primary);
  EXPECT_EQ(LockFile::holder(dir.path() / "instance.lock"), ::getpid());
  const std::string named = "as process " + std::to_string(::getpid());

  auto unanswered = SingleInstance::claim(dir.path(), {{"x"}, "/"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(unanswered);
  EXPECT_NE(unanswered.error().find(named + ", which did not answer"), std::string::npos)
      << unanswered.error();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, primary->socket_path().c_str());
  std::vector<int> backlog;
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    backlog.push_back(fd);
  }
  auto full = SingleInstance::claim(dir.path(), {{"x"}, "/"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().find(named + ", which did not take the connection"), std::string::npos)
      << full.error();
  for (const int fd : backlog) ::close(fd);
}

TEST(LockFile, OneOwnerWhoseLockNoStartedProgramKeeps) {
  TempDir dir;
  const auto file = dir.path() / kDataFolderLockName;
  std::optional<LockFile> owner = take_lock(file);
  ASSERT_TRUE(owner && owner->held());
  EXPECT_EQ(LockFile::holder(file), ::getpid());
  EXPECT_TRUE(LockFile::held_elsewhere(file));
  const auto second = take_lock(file);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->held());

  // A program started with a plain exec (as a library's helper would be) while
  // the lock is held must not keep it once the owner lets go.
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // The pipe's end is gone from the child once its exec has happened.
  ::close(started[1]);
  char byte;
  EXPECT_EQ(::read(started[0], &byte, 1), 0);
  ::close(started[0]);
  owner.reset();
  EXPECT_FALSE(LockFile::held_elsewhere(file));
  const auto next = take_lock(file);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->held());
}

// A launch whose data folder has an owner hands over through its own
// instance folder, or ends naming the owner; it never becomes the primary.
TEST(SingleInstance, LaunchOnAnOwnedDataFolderOnlyHandsOver) {
  TempDir data;
  const auto lock_file = data.path() / kDataFolderLockName;
  std::optional<LockFile> owner = take_lock(lock_file);
  ASSERT_TRUE(owner && owner->held());
  const std::string named = "Kelvaro already runs for this user as process " + std::to_string(::getpid());

  TempDir same_session;
  auto primary = SingleInstance::claim(same_session.path(), {{}, "/"});
  ASSERT_TRUE(primary);
  auto served = std::async(std::launch::async, [&] { return serve_one(*primary); });
  const HandOver mine{{"/usr/bin/kelvaro"}, "/home/u"};
  auto handed = SingleInstance::hand_over_to_owner(same_session.path(), lock_file, mine);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(handed->role(), SingleInstance::Role::handed_over);
  EXPECT_EQ(handed->holder(), ::getpid());
  EXPECT_EQ(served.get(), mine);

  // The owner runs with another private folder: nobody answers here.
  TempDir other_session;
  auto unreachable =
      SingleInstance::hand_over_to_owner(other_session.path(), lock_file, mine, std::chrono::milliseconds(300));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), named +
                                     ", which takes no hand-over here (stopped or hung, or started with another "
                                     "XDG_RUNTIME_DIR); no second agent is started on its data folder");
  EXPECT_FALSE(std::filesystem::exists(other_session.path() / "instance.sock"));

  // An owner that ends while the launch waits for it is not waited for.
  auto waiting = std::async(std::launch::async, [&] {
    return SingleInstance::hand_over_to_owner(other_session.path(), lock_file, mine, std::chrono::minutes(5));
  });
  owner.reset();
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "the Kelvaro that owned the data folder " + data.str() +
                               " ended while this one started; start it again");
}

TEST(SingleInstance, PrimaryRemovesItsSocketWhenItEnds) {
  TempDir dir;
  std::filesystem::path socket;
  {
    auto primary = SingleInstance::claim(dir.path(), {{}, "/"});
    ASSERT_TRUE(primary);
    socket = primary->socket_path();
    EXPECT_TRUE(std::filesystem::exists(socket));
  }
  EXPECT_FALSE(std::filesystem::exists(socket));
  auto next = SingleInstance::claim(dir.path(), {{}, "/"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->role(), SingleInstance::Role::primary);
}

}  // namespace
}  // namespace kelvaro
