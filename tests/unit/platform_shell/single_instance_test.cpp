#include "platform/shell/linux/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "support/temp_dir.h"

namespace kelvaro {
namespace {

using testing_support::TempDir;

MapEnvironment env_of(std::initializer_list<std::pair<const char*, std::string>> values) {
  MapEnvironment env;
  for (const auto& [name, value] : values) env.set(name, value);
  return env;
}

using namespace std::chrono_literals;

// A waiting launch's patience in these tests: long enough for a loaded
// machine, and it only ends a hang.
constexpr auto kLongPatience = 60s;

// The connection of one later launch on the primary's socket, once it came.
UniqueFd accept_launch(const SingleInstance& primary) {
  for (int i = 0; i < 3000; ++i) {
    const int client = ::accept4(primary.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      // The listening socket is non-blocking; the reads below wait.
      ::fcntl(client, F_SETFL, 0);
      return UniqueFd(client);
    }
    std::this_thread::sleep_for(10ms);
  }
  return UniqueFd();
}

// A launch's whole message: everything up to the end it sends.
std::optional<HandOver> read_message(int client) {
  HandOverReader reader;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return reader.finish();
}

// Accepts one later launch on the primary's socket, answers it and returns
// what it sent.
std::optional<HandOver> serve_one(const SingleInstance& primary) {
  const UniqueFd client = accept_launch(primary);
  if (!client.valid()) return std::nullopt;
  auto message = read_message(client.get());
  if (message) (void)!::write(client.get(), kHandOverAnswer.data(), kHandOverAnswer.size());
  return message;
}

// True when nobody is waiting on the primary's socket.
bool no_launch_waits(const SingleInstance& primary) {
  pollfd wait{primary.listen_fd(), POLLIN, 0};
  return ::poll(&wait, 1, 0) == 0;
}

std::optional<LockFile> take_lock(const std::filesystem::path& file) {
  auto taken = LockFile::take(file);
  if (!taken) {
    ADD_FAILURE() << taken.error();
    return std::nullopt;
  }
  return std::move(*taken);
}

// A data folder with its lock file, and the private instance folder of the
// session a launch runs in.
struct Folders {
  TempDir data;
  TempDir session;
  std::filesystem::path lock_file() const { return data.path() / kDataFolderLockName; }
};

Result<SingleInstance> launch(const std::filesystem::path& lock_file, const std::filesystem::path& session,
                              const HandOver& hand_over = {{"x"}, "/"},
                              std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  return SingleInstance::claim(lock_file, session, hand_over, patience);
}

// The note in a lock file, or what is wrong with it.
std::string note_of(const std::filesystem::path& lock_file) {
  const auto holder = LockFile::holder(lock_file);
  return holder ? holder->note : "(no holder named)";
}

std::string named(long pid) { return "Kelvaro already runs for this user as process " + std::to_string(pid); }

TEST(HandOverMessage, RoundTripsArgumentsAndDirectory) {
  const std::vector<HandOver> cases = {
      {{"/opt/example/kelvaro"}, "/example"},
      {{"/opt/example/kelvaro", "--start-hidden", "", "two words", "ünï"}, "/example/a b"},
      {{}, ""},
  };
  for (const auto& hand_over : cases) {
    EXPECT_EQ(decode_hand_over(encode_hand_over(hand_over)), hand_over);
  }
  // A message cut short is no message.
  EXPECT_FALSE(decode_hand_over(""));
  EXPECT_FALSE(decode_hand_over(std::string("/example\0arg", 12)));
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
  Folders folders;
  auto primary = launch(folders.lock_file(), folders.session.path(), {{"first"}, "/"});
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_EQ(primary->role(), SingleInstance::Role::primary);
  // The lock file names the holder and, under it, its socket.
  const auto holder = LockFile::holder(folders.lock_file());
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_EQ(holder->note, primary->socket_path().string());
  EXPECT_EQ(primary->socket_path().parent_path(), folders.session.path());

  auto served = std::async(std::launch::async, [&] { return serve_one(*primary); });
  const HandOver mine{{"/opt/example/kelvaro", "--x"}, "/example dir"};
  auto second = launch(folders.lock_file(), folders.session.path(), mine);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role(), SingleInstance::Role::handed_over);
  EXPECT_EQ(second->holder(), ::getpid());
  EXPECT_EQ(served.get(), mine);
}

// Another XDG_RUNTIME_DIR, none (the temporary directory's folder), or an
// instance folder that cannot be had: the launch still reaches the agent of
// its data folder, and leaves nothing in its own instance folder.
TEST(SingleInstance, ALaunchReachesTheAgentOfItsDataFolderWhateverItsInstanceFolder) {
  Folders folders;
  auto primary = launch(folders.lock_file(), folders.session.path());
  ASSERT_TRUE(primary) << primary.error();
  TempDir other_session;
  const std::vector<std::pair<std::string, Result<std::filesystem::path>>> sessions = {
      {"another instance folder", other_session.path()},
      {"no instance folder", Failure{std::string("instance folder /example is not private to this user")}},
  };
  for (const auto& [name, session] : sessions) {
    auto served = std::async(std::launch::async, [&] { return serve_one(*primary); });
    const HandOver mine{{"/opt/example/kelvaro", name}, "/example"};
    auto second = SingleInstance::claim(folders.lock_file(), session, mine);
    ASSERT_TRUE(second) << name << ": " << second.error();
    EXPECT_EQ(second->role(), SingleInstance::Role::handed_over) << name;
    EXPECT_EQ(second->holder(), ::getpid()) << name;
    EXPECT_EQ(served.get(), mine) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(other_session.path()));
}

// Agents of two data folders may share an instance folder (the temporary
// directory's, without XDG_RUNTIME_DIR): each runs, and a launch reaches the
// agent of its own data folder only.
TEST(SingleInstance, DataFoldersSharingAnInstanceFolderKeepTheirOwnAgents) {
  TempDir session;
  TempDir first_data;
  TempDir second_data;
  const auto first_lock = first_data.path() / kDataFolderLockName;
  const auto second_lock = second_data.path() / kDataFolderLockName;
  auto first = launch(first_lock, session.path());
  ASSERT_TRUE(first) << first.error();
  auto second = launch(second_lock, session.path());
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(first->role(), SingleInstance::Role::primary);
  ASSERT_EQ(second->role(), SingleInstance::Role::primary);
  EXPECT_NE(first->socket_path(), second->socket_path());

  const std::vector<std::tuple<std::filesystem::path, const SingleInstance*, const SingleInstance*>> launches = {
      {first_lock, &*first, &*second},
      {second_lock, &*second, &*first},
  };
  for (const auto& [lock_file, own, other] : launches) {
    SCOPED_TRACE(lock_file.string());
    auto served = std::async(std::launch::async, [&] { return serve_one(*own); });
    const HandOver mine{{"/opt/example/kelvaro"}, lock_file.string()};
    auto later = launch(lock_file, session.path(), mine);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->role(), SingleInstance::Role::handed_over);
    EXPECT_EQ(served.get(), mine);
    EXPECT_TRUE(no_launch_waits(*other));
  }
}

// A holder made by hand, so that its parts can end in any order, as they do
// when a process ends: the lock with its note, and the listening socket. An
// agent from before the lock file named its socket notes nothing.
struct HandMadeHolder {
  enum class Note { socket, none };
  explicit HandMadeHolder(const std::filesystem::path& lock_file, const std::filesystem::path& socket,
                          Note note = Note::socket)
      : lock(take_lock(lock_file)), listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    EXPECT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listening.get(), 8), 0);
    EXPECT_TRUE(lock && (note == Note::none || lock->note(socket.string())));
  }
  // The connection of the launch, once it came.
  UniqueFd accept_launch() const {
    pollfd wait{listening.get(), POLLIN, 0};
    if (::poll(&wait, 1, 60000) != 1) return UniqueFd();
    return UniqueFd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  std::optional<LockFile> lock;
  UniqueFd listening;
};

// An agent that ends while a launch waits for it leaves the data folder to
// that launch, which then runs (with its own socket): whether it ended still
// starting (locked, no socket noted yet) or after it took the launch's
// connection, its lock going before or after its sockets.
TEST(SingleInstance, AnAgentThatEndsWhileALaunchWaitsLeavesItsDataFolderToTheLaunch) {
  enum class Ending { while_starting, sockets_then_lock, lock_then_sockets };
  for (const Ending ending : {Ending::while_starting, Ending::sockets_then_lock, Ending::lock_then_sockets}) {
    SCOPED_TRACE(static_cast<int>(ending));
    Folders folders;
    std::optional<LockFile> starting;
    std::optional<HandMadeHolder> holder;
    if (ending == Ending::while_starting) {
      starting = take_lock(folders.lock_file());
    } else {
      holder.emplace(folders.lock_file(), folders.session.path() / "holder.sock");
    }
    TempDir own_session;
    auto waiting = std::async(std::launch::async, [&] {
      return launch(folders.lock_file(), own_session.path(), {{"x"}, "/"}, kLongPatience);
    });
    if (ending == Ending::while_starting) {
      starting.reset();
    } else {
      // The launch waits for the answer.
      UniqueFd connection = holder->accept_launch();
      ASSERT_TRUE(connection.valid());
      ASSERT_TRUE(read_message(connection.get()));
      if (ending == Ending::lock_then_sockets) holder->lock.reset();
      connection.reset();
      holder->listening.reset();
      holder->lock.reset();
    }
    auto ran = waiting.get();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->role(), SingleInstance::Role::primary);
    EXPECT_EQ(ran->socket_path().parent_path(), own_session.path());
    EXPECT_EQ(note_of(folders.lock_file()), ran->socket_path().string());
  }
}

// Counts the opens of one file (inotify), to tell how far a waiting launch
// has come: each round of its wait opens the lock file to take it, then to
// read what the holder noted.
class OpensOf {
 public:
  explicit OpensOf(const std::filesystem::path& file) : fd_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_.get(), file.c_str(), IN_OPEN), 0);
  }
  // True once `count` opens were seen; false when `ended` says first that
  // nothing more will come (or after a minute: a hang).
  bool wait_for(int count, const std::function<bool()>& ended) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (seen_ < count && std::chrono::steady_clock::now() < deadline) {
      if (ended()) return false;
      pollfd wait{fd_.get(), POLLIN, 0};
      if (::poll(&wait, 1, 10) != 1) continue;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++seen_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return seen_ >= count;
  }

 private:
  UniqueFd fd_;
  int seen_ = 0;
};

// An agent that is ending has removed its socket (or closed it, the file
// still there) and not yet let go of its lock: a launch that comes then
// waits, and runs once the lock is free.
TEST(SingleInstance, ALaunchThatFindsTheSocketGoneWaitsForTheLockAndRuns) {
  enum class Socket { removed, closed };
  for (const Socket socket : {Socket::removed, Socket::closed}) {
    SCOPED_TRACE(socket == Socket::removed ? "removed" : "closed");
    Folders folders;
    const auto socket_path = folders.session.path() / "holder.sock";
    HandMadeHolder ending(folders.lock_file(), socket_path);
    ending.listening.reset();
    if (socket == Socket::removed) {
      ASSERT_EQ(::unlink(socket_path.c_str()), 0);
    }
    OpensOf opens(folders.lock_file());
    TempDir own_session;
    auto waiting = std::async(std::launch::async, [&] {
      return launch(folders.lock_file(), own_session.path(), {{"x"}, "/"}, kLongPatience);
    });
    // The launch has found the socket gone once and goes round again.
    EXPECT_TRUE(opens.wait_for(3, [&] { return waiting.wait_for(0s) == std::future_status::ready; }));
    ending.lock.reset();
    auto ran = waiting.get();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->role(), SingleInstance::Role::primary);
    EXPECT_EQ(note_of(folders.lock_file()), ran->socket_path().string());
  }
}

// An agent from before the lock file named its socket: its lock names only
// its process, and it listens on "instance.sock" in the instance folder,
// whose own lock names it too. A launch of that session hands over there;
// one whose instance folder names another process (the agent of another
// data folder) does not.
TEST(SingleInstance, AnAgentWhoseLockNamesNoSocketIsReachedInTheInstanceFolder) {
  {
    Folders folders;
    const HandMadeHolder earlier(folders.lock_file(), folders.session.path() / "instance.sock",
                                 HandMadeHolder::Note::none);
    const auto instance_lock = take_lock(folders.session.path() / kInstanceFolderLockName);
    ASSERT_EQ(note_of(folders.lock_file()), "");
    auto served = std::async(std::launch::async, [&]() -> std::optional<HandOver> {
      const UniqueFd connection = earlier.accept_launch();
      if (!connection.valid()) return std::nullopt;
      auto message = read_message(connection.get());
      (void)!::write(connection.get(), kHandOverAnswer.data(), kHandOverAnswer.size());
      return message;
    });
    const HandOver mine{{"/opt/example/kelvaro"}, "/example"};
    auto second = launch(folders.lock_file(), folders.session.path(), mine, kLongPatience);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->role(), SingleInstance::Role::handed_over);
    EXPECT_EQ(second->holder(), ::getpid());
    EXPECT_EQ(served.get(), mine);
  }
  {
    Folders folders;
    const HandMadeHolder earlier(folders.lock_file(), folders.session.path() / "instance.sock",
                                 HandMadeHolder::Note::none);
    std::ofstream(folders.session.path() / kInstanceFolderLockName) << ::getpid() + 1 << "\n";
    auto second = launch(folders.lock_file(), folders.session.path(), {{}, "/"}, 200ms);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("does not accept connections"), std::string::npos) << second.error();
    pollfd wait{earlier.listening.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&wait, 1, 0), 0) << "the launch connected to another data folder's agent";
  }
}

// A socket that cannot be reached for a reason other than nobody listening
// there: the launch says what it tried to reach, and why it failed.
TEST(SingleInstance, AnUnreachableSocketIsNamedWithTheReason) {
  Folders folders;
  const auto not_a_folder = folders.session.path() / "file";
  std::ofstream(not_a_folder) << "x";
  const auto socket = not_a_folder / "agent.sock";
  auto holder = take_lock(folders.lock_file());
  ASSERT_TRUE(holder && holder->note(socket.string()));
  auto launched = launch(folders.lock_file(), folders.session.path(), {{}, "/"}, kLongPatience);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(),
            "cannot reach the running Kelvaro at " + socket.string() + ": Not a directory (os error 20)");
}

// What a crash leaves: the socket file with nobody listening, and the lock
// file naming it with no holder.
TEST(SingleInstance, StaleSocketOfACrashedAgentIsReplaced) {
  Folders folders;
  std::filesystem::path socket;
  {
    auto crashed = launch(folders.lock_file(), folders.session.path());
    ASSERT_TRUE(crashed) << crashed.error();
    socket = crashed->socket_path();
  }
  { const HandMadeHolder crashed(folders.lock_file(), socket); }
  ASSERT_TRUE(std::filesystem::exists(socket));
  ASSERT_EQ(note_of(folders.lock_file()), socket.string());

  auto primary = launch(folders.lock_file(), folders.session.path());
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_EQ(primary->role(), SingleInstance::Role::primary);
  EXPECT_EQ(primary->socket_path(), socket);
  auto served = std::async(std::launch::async, [&] { return serve_one(*primary); });
  auto second = launch(folders.lock_file(), folders.session.path(), {{"again"}, "/"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role(), SingleInstance::Role::handed_over);
  EXPECT_TRUE(served.get());
}

// The lock is held but no socket answers: an agent still starting (nothing
// noted yet), or one whose socket is gone.
TEST(SingleInstance, AHolderThatNeverListensIsReportedAfterThePatience) {
  const std::string error = named(::getpid()) +
                            ", which does not accept connections (stopped or hung); no second agent is "
                            "started on its data folder";
  {
    Folders folders;
    const auto starting = take_lock(folders.lock_file());
    auto launched = launch(folders.lock_file(), folders.session.path(), {{}, "/"}, 200ms);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), error);
  }
  {
    Folders folders;
    auto primary = launch(folders.lock_file(), folders.session.path());
    ASSERT_TRUE(primary);
    ::unlink(primary->socket_path().c_str());
    auto launched = launch(folders.lock_file(), folders.session.path(), {{}, "/"}, 200ms);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), error);
  }
}

// An agent that is stopped: its socket takes connections into the backlog
// but nobody reads them, and once the backlog is full a connect would wait.
// A launch that gave up is gone when the agent runs again: its answer fails.
TEST(SingleInstance, AStoppedAgentIsNamedWithinThePatienceAndCannotAnswerLater) {
  Folders folders;
  auto primary = launch(folders.lock_file(), folders.session.path());
  ASSERT_TRUE(primary);

  auto unanswered = launch(folders.lock_file(), folders.session.path(), {{"x"}, "/"}, 300ms);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), named(::getpid()) +
                                    ", which did not answer (stopped or hung); no second agent is started on "
                                    "its data folder");
  const UniqueFd late = accept_launch(*primary);
  ASSERT_TRUE(late.valid());
  EXPECT_TRUE(read_message(late.get()));
  EXPECT_EQ(::send(late.get(), kHandOverAnswer.data(), kHandOverAnswer.size(), MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPIPE);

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
  auto full = launch(folders.lock_file(), folders.session.path(), {{"x"}, "/"}, 300ms);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().find(named(::getpid()) + ", which did not take the connection"), std::string::npos)
      << full.error();
  for (const int fd : backlog) ::close(fd);
}

// A socket address holds 107 bytes of path: longer folders are reached
// through a descriptor of the socket's folder, by the agent and the launch.
TEST(SingleInstance, LongFolderPathsStillMeet) {
  TempDir root;
  const std::string deep(120, 'd');
  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>> cases = {
      {root.path() / "data" / deep, root.path() / "run"},
      {root.path() / "data", root.path() / "run" / deep},
  };
  for (const auto& [data, session] : cases) {
    SCOPED_TRACE(data.string() + " " + session.string());
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(session);
    auto primary = launch(data / kDataFolderLockName, session);
    ASSERT_TRUE(primary) << primary.error();
    ASSERT_EQ(primary->role(), SingleInstance::Role::primary);
    auto served = std::async(std::launch::async, [&] { return serve_one(*primary); });
    auto second = launch(data / kDataFolderLockName, session);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->role(), SingleInstance::Role::handed_over);
    EXPECT_TRUE(served.get());
  }
}

TEST(SingleInstance, PrimaryRemovesItsSocketWhenItEnds) {
  Folders folders;
  std::filesystem::path socket;
  {
    auto primary = launch(folders.lock_file(), folders.session.path());
    ASSERT_TRUE(primary);
    socket = primary->socket_path();
    EXPECT_TRUE(std::filesystem::exists(socket));
  }
  EXPECT_FALSE(std::filesystem::exists(socket));
  auto next = launch(folders.lock_file(), folders.session.path());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->role(), SingleInstance::Role::primary);
}

TEST(LockFile, OneOwnerWhoseLockNoStartedProgramKeeps) {
  TempDir dir;
  const auto file = dir.path() / kDataFolderLockName;
  std::optional<LockFile> owner = take_lock(file);
  ASSERT_TRUE(owner && owner->held());
  const auto holder = LockFile::holder(file);
  EXPECT_EQ(holder ? holder->pid : 0, ::getpid());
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

// The note follows the process id; one being written (no line end yet) is
// not read, and a new holder's file names no note until it writes one.
TEST(LockFile, NoteIsReadWholeOrNotAtAll) {
  TempDir dir;
  const auto file = dir.path() / kDataFolderLockName;
  {
    std::optional<LockFile> owner = take_lock(file);
    ASSERT_TRUE(owner && owner->held());
    ASSERT_TRUE(owner->note("/example/run/a b.sock"));
    EXPECT_EQ(note_of(file), "/example/run/a b.sock");
    ASSERT_TRUE(owner->note("/x"));
    EXPECT_EQ(note_of(file), "/x");
  }
  EXPECT_EQ(note_of(file), "/x");
  EXPECT_TRUE(take_lock(file)->held());
  EXPECT_EQ(note_of(file), "");

  const std::vector<std::tuple<std::string, std::optional<long>, std::string>> contents = {
      {"42\n/example/run/agent.sock\n", 42, "/example/run/agent.sock"},
      {"42\n/example/run/age", 42, ""},
      {"42\n", 42, ""},
      {"42", 42, ""},
      {"", std::nullopt, ""},
      {"x\n/example\n", std::nullopt, ""},
  };
  for (const auto& [content, pid, note] : contents) {
    std::ofstream(file, std::ios::trunc) << content;
    const auto holder = LockFile::holder(file);
    EXPECT_EQ(holder ? std::optional<long>(holder->pid) : std::nullopt, pid) << content;
    EXPECT_EQ(holder ? holder->note : "", note) << content;
  }
}

}  // namespace
}  // namespace kelvaro
