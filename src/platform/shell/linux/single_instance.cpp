#include "platform/shell/linux/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/files/errno_text.h"

namespace kelvaro {

namespace {

using Clock = std::chrono::steady_clock;

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return Failure{"socket path too long: " + text};
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Writes everything, then waits for the answer until `deadline`.
Status send_hand_over(int fd, const std::string& message, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{errno_text(errno)};
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Failure{"the running instance did not answer"};
    char buffer[16];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{errno_text(errno)};
    }
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.size() > kHandOverAnswer.size()) break;
  }
  if (answer != kHandOverAnswer) return Failure{"the running instance did not answer"};
  return {};
}

std::string holder_text(const std::filesystem::path& lock_file) {
  const auto pid = LockFile::holder(lock_file);
  return pid ? "as process " + std::to_string(*pid) : "(process unknown)";
}

std::string unanswered(const std::filesystem::path& lock_file, std::string_view what,
                       std::string_view why = "stopped or hung") {
  return "Kelvaro already runs for this user " + holder_text(lock_file) + ", which " +
         std::string(what) + " (" + std::string(why) + "); no second agent is started on its data folder";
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

// What one attempt to reach the running instance came to.
struct Attempt {
  bool answered = false;  // it took the hand-over
  int error = 0;          // the connect's error; 0 once connected
};

Attempt try_hand_over(const sockaddr_un& address, const std::string& message,
                      std::chrono::milliseconds patience) {
  const UniqueFd fd = instance_socket(patience);
  if (!fd.valid()) return {false, errno};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un)) != 0)
    return {false, errno};
  const Status sent = send_hand_over(fd.get(), message, Clock::now() + patience);
  return {static_cast<bool>(sent), 0};
}

// Nobody listens on the socket: a leftover of a crash, or an instance that is
// still starting.
bool nobody_listens(int connect_error) { return connect_error == ECONNREFUSED || connect_error == ENOENT; }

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

Result<SingleInstance> SingleInstance::reach(const std::filesystem::path& dir, const HandOver& hand_over,
                                             std::chrono::milliseconds patience, const ReachOptions& options) {
  const auto address = socket_address(dir / "instance.sock");
  if (!address) return Failure{address.error()};
  const auto deadline = Clock::now() + patience;
  const std::string message = encode_hand_over(hand_over);
  for (;;) {
    const Attempt attempt = try_hand_over(*address, message, patience);
    if (attempt.error == 0) {
      if (!attempt.answered) return Failure{unanswered(options.holder_file, "did not answer")};
      return handed_over(LockFile::holder(dir / "instance.lock"));
    }
    if (attempt.error == EAGAIN)
      return Failure{unanswered(options.holder_file, "did not take the connection")};
    if (!nobody_listens(attempt.error)) return Failure{errno_text(attempt.error)};
    if (auto settled = options.nobody_listens()) return std::move(*settled);
    if (Clock::now() >= deadline) return Failure{options.too_late()};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<SingleInstance> SingleInstance::claim(const std::filesystem::path& dir, const HandOver& hand_over,
                                             std::chrono::milliseconds patience) {
  const auto socket_path = dir / "instance.sock";
  const auto lock_path = dir / "instance.lock";
  // Nobody listens. Whoever holds the lock is the running instance (maybe
  // still starting); without a holder the socket is stale.
  const auto become_primary = [&]() -> std::optional<Result<SingleInstance>> {
    auto lock = LockFile::take(lock_path);
    if (!lock) return Failure{lock.error()};
    if (!lock->held()) return std::nullopt;
    ::unlink(socket_path.c_str());
    const auto address = socket_address(socket_path);  // checked by reach
    UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listen_fd.valid() ||
        ::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0 ||
        ::listen(listen_fd.get(), 8) != 0) {
      return Failure{errno_text(errno)};
    }
    return SingleInstance(Role::primary, std::move(*lock), std::move(listen_fd), socket_path);
  };
  return reach(dir, hand_over, patience,
               {lock_path, become_primary,
                [&] { return unanswered(lock_path, "does not accept connections"); }});
}

Result<SingleInstance> SingleInstance::hand_over_to_owner(const std::filesystem::path& dir,
                                                          const std::filesystem::path& data_lock_file,
                                                          const HandOver& hand_over,
                                                          std::chrono::milliseconds patience) {
  // The owner may still be starting; one that has ended meanwhile leaves the
  // folder to the next start.
  const auto owner_ended = [&]() -> std::optional<Result<SingleInstance>> {
    if (LockFile::held_elsewhere(data_lock_file)) return std::nullopt;
    return Failure{"the Kelvaro that owned the data folder " + data_lock_file.parent_path().string() +
                   " ended while this one started; start it again"};
  };
  return reach(dir, hand_over, patience,
               {data_lock_file, owner_ended, [&] {
                  return unanswered(data_lock_file, "takes no hand-over here",
                                    "stopped or hung, or started with another XDG_RUNTIME_DIR");
                }});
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
