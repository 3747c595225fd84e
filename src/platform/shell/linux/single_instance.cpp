#include "platform/shell/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/files/errno_text.h"

namespace kelvaro {

namespace {

using Clock = std::chrono::steady_clock;

// Calls `use` with the address of the socket file `path`; 0 or the error
// number. A path too long for an address is reached through a descriptor of
// its folder ("/proc/self/fd/N/NAME").
int at_socket_address(const std::filesystem::path& path, const std::function<int(const sockaddr_un&)>& use) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  UniqueFd folder;
  if (text.size() >= sizeof address.sun_path) {
    folder.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return errno;
    text = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
    if (text.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return use(address);
}

// The socket of the holder of `lock_file`, named for that file: agents of
// other data folders may share the instance folder.
std::string socket_name(const std::filesystem::path& lock_file) {
  char name[40];
  std::snprintf(name, sizeof name, "agent-%016zx.sock", std::hash<std::string>{}(lock_file.string()));
  return name;
}

// What one attempt to reach the running instance came to.
enum class Reach {
  answered,      // it took the hand-over
  unanswered,    // no answer in time: the launch gave up
  dropped,       // the connection ended without an answer: the holder ends, or refused the message
  nobody,        // nobody listens: the holder is starting or ending
  backlog_full,  // the connect waited in vain
  failed,        // the connect failed otherwise
};

struct Attempt {
  Reach outcome = Reach::failed;
  int error = 0;
};

// Writes everything, then waits for the answer until `deadline`. At the
// deadline the reading side is shut first, so the running instance either
// answered before (and this launch has handed over) or its answer fails.
Reach send_hand_over(int fd, const std::string& message, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The send time limit is over, or the other end is gone.
      return errno == EAGAIN || errno == EWOULDBLOCK ? Reach::unanswered : Reach::dropped;
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  bool gave_up = false;
  while (answer.size() < kHandOverAnswer.size()) {
    if (!gave_up) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd wait{fd, POLLIN, 0};
      const int ready = ::poll(&wait, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        ::shutdown(fd, SHUT_RD);
        gave_up = true;
      }
    }
    char buffer[16];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, gave_up ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer == kHandOverAnswer) return Reach::answered;
  return gave_up ? Reach::unanswered : Reach::dropped;
}

std::string unanswered(std::optional<long> pid, std::string_view what) {
  return "Kelvaro already runs for this user " +
         (pid ? "as process " + std::to_string(*pid) : std::string("(process unknown)")) + ", which " +
         std::string(what) + " (stopped or hung); no second agent is started on its data folder";
}

// A socket whose connect waits `patience` at most: a running instance that
// is stopped never takes connections off its backlog, and once that is full
// a connect waits.
UniqueFd instance_socket(std::chrono::milliseconds patience) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(patience);
  const timeval send_limit{static_cast<time_t>(wait.count() / 1000000),
                           static_cast<suseconds_t>(wait.count() % 1000000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  return fd;
}

Attempt try_hand_over(const std::filesystem::path& socket, const std::string& message,
                      std::chrono::milliseconds patience) {
  const UniqueFd fd = instance_socket(patience);
  if (!fd.valid()) return {Reach::failed, errno};
  const int error = at_socket_address(socket, [&](const sockaddr_un& address) {
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  });
  if (error == ECONNREFUSED || error == ENOENT) return {Reach::nobody, error};
  if (error == EAGAIN) return {Reach::backlog_full, error};
  if (error != 0) return {Reach::failed, error};
  return {send_hand_over(fd.get(), message, Clock::now() + patience), 0};
}

// Where the holder listens: the socket its lock file names. An agent from
// before the lock file named its socket listens on "instance.sock" in its
// instance folder, whose lock names its process: that socket, when the
// folder is this launch's and its lock names the holder (an agent of another
// data folder may listen there too).
std::optional<std::filesystem::path> holder_socket(const LockFile::Holder& holder,
                                                   const Result<std::filesystem::path>& socket_folder) {
  if (!holder.note.empty()) return std::filesystem::path(holder.note);
  if (!socket_folder) return std::nullopt;
  const std::optional<LockFile::Holder> earlier = LockFile::holder(*socket_folder / kInstanceFolderLockName);
  if (!earlier || earlier->pid != holder.pid) return std::nullopt;
  return *socket_folder / "instance.sock";
}

}  // namespace

std::string encode_hand_over(const HandOver& hand_over) {
  std::string out = hand_over.cwd;
  out.push_back('\0');
  for (const auto& arg : hand_over.args) {
    out += arg;
    out.push_back('\0');
  }
  return out;
}

std::optional<HandOver> decode_hand_over(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  HandOver out;
  bool first = true;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    std::string field(bytes.substr(0, end));
    if (first) {
      out.cwd = std::move(field);
      first = false;
    } else {
      out.args.push_back(std::move(field));
    }
    bytes.remove_prefix(end + 1);
  }
  return out;
}

bool HandOverReader::feed(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kMaxHandOverBytes) return false;
  buffer_.append(bytes);
  return true;
}

Result<std::filesystem::path> instance_directory(const Environment& env, std::string_view identifier) {
  std::filesystem::path dir;
  const auto runtime = env.get("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && (*runtime)[0] == '/') {
    dir = std::filesystem::path(*runtime) / identifier;
  } else {
    const auto tmp = env.get("TMPDIR");
    const std::filesystem::path base = tmp && !tmp->empty() && (*tmp)[0] == '/' ? *tmp : "/tmp";
    dir = base / (std::string(identifier) + "-" + std::to_string(::geteuid()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Failure{errno_text(errno)};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Failure{errno_text(errno)};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Failure{"instance folder " + dir.string() + " is not private to this user"};
  }
  return dir;
}

Result<SingleInstance> SingleInstance::claim(const std::filesystem::path& lock_file,
                                             const Result<std::filesystem::path>& socket_folder,
                                             const HandOver& hand_over, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  const std::string message = encode_hand_over(hand_over);
  std::optional<long> holder_pid;
  bool dropped = false;
  for (;;) {
    Result<LockFile> lock = LockFile::take(lock_file);
    if (!lock) return Failure{"cannot lock " + lock_file.string() + ": " + lock.error()};
    if (lock->held()) return primary(std::move(*lock), lock_file, socket_folder);
    const std::optional<LockFile::Holder> holder = LockFile::holder(lock_file);
    if (holder) holder_pid = holder->pid;
    const std::optional<std::filesystem::path> socket = holder ? holder_socket(*holder, socket_folder) : std::nullopt;
    if (socket) {
      const Attempt attempt = try_hand_over(*socket, message, patience);
      switch (attempt.outcome) {
        case Reach::answered:
          return handed_over(holder->pid);
        case Reach::unanswered:
          return Failure{unanswered(holder_pid, "did not answer")};
        case Reach::backlog_full:
          return Failure{unanswered(holder_pid, "did not take the connection")};
        case Reach::failed:
          return Failure{"cannot reach the running Kelvaro at " + socket->string() + ": " +
                         os_error_text(attempt.error)};
        case Reach::dropped:
          dropped = true;
          break;
        case Reach::nobody:
          break;
      }
    }
    if (Clock::now() >= deadline)
      return Failure{unanswered(holder_pid, dropped ? "did not answer" : "does not accept connections")};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<SingleInstance> SingleInstance::primary(LockFile lock, const std::filesystem::path& lock_file,
                                               const Result<std::filesystem::path>& socket_folder) {
  if (!socket_folder) return Failure{socket_folder.error()};
  const auto socket_path = *socket_folder / socket_name(lock_file);
  // Left behind by a holder that crashed.
  ::unlink(socket_path.c_str());
  UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_fd.valid()) return Failure{errno_text(errno)};
  const int error = at_socket_address(socket_path, [&](const sockaddr_un& address) {
    const bool listening =
        ::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listen_fd.get(), 8) == 0;
    return listening ? 0 : errno;
  });
  if (error != 0) return Failure{"cannot listen on " + socket_path.string() + ": " + errno_text(error)};
  SingleInstance instance(Role::primary, std::move(lock), std::move(listen_fd), socket_path);
  // Later launches find the socket through the lock file (the socket goes
  // with `instance` if that fails).
  if (Status noted = instance.lock_.note(socket_path.string()); !noted) {
    return Failure{"cannot write " + lock_file.string() + ": " + noted.error()};
  }
  return instance;
}

SingleInstance SingleInstance::handed_over(std::optional<long> holder) {
  SingleInstance instance(Role::handed_over, LockFile(), UniqueFd(), {});
  instance.holder_ = holder;
  return instance;
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : role_(other.role_),
      holder_(other.holder_),
      lock_(std::move(other.lock_)),
      listen_fd_(std::move(other.listen_fd_)),
      socket_path_(std::move(other.socket_path_)) {
  other.socket_path_.clear();
}

SingleInstance::~SingleInstance() {
  // The socket goes before the lock, so no launch finds it with no holder.
  if (listen_fd_.valid()) {
    ::unlink(socket_path_.c_str());
    listen_fd_.reset();
  }
}

}  // namespace kelvaro
