#pragma once

// One running agent per lock file: the data folder's `agent.lock`. Its
// holder listens on a Unix socket in the user's private instance folder and
// notes that socket's path in the lock file, under its process id. A later
// launch that finds the lock held reads the path there, whatever its own
// instance folder, connects, sends its working directory and arguments,
// waits for the answer and ends; the running agent acts on a launch only
// once its answer has reached it. A lock that is free (its holder ended, or
// crashed and left its socket behind) is taken by the launch, which then runs.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files/lock_file.h"
#include "platform/files/unique_fd.h"
#include "util/env.h"
#include "util/result.h"

namespace kelvaro {

// What a later launch hands to the running one.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;

  bool operator==(const HandOver&) const = default;
};

// The message on the socket: the working directory, then each argument,
// every field ended by a NUL byte.
std::string encode_hand_over(const HandOver& hand_over);
// Nothing when the bytes are not one whole message.
std::optional<HandOver> decode_hand_over(std::string_view bytes);
// A message longer than this is refused unread.
inline constexpr std::size_t kMaxHandOverBytes = 1 << 20;

// The user's private folder for the instance files: IDENTIFIER under
// XDG_RUNTIME_DIR when that is an absolute path, else "IDENTIFIER-UID" in the
// temporary directory. Created 0700; refused when it exists and is not a
// folder owned by this user alone.
Result<std::filesystem::path> instance_directory(const Environment& env, std::string_view identifier);

class SingleInstance {
 public:
  enum class Role {
    primary,      // this process holds the lock and runs; `listen_fd` accepts later launches
    handed_over,  // the running instance took the arguments; end with status 0
  };

  // Settles the role: becomes the primary when the lock on `lock_file` is
  // free (listening on a socket in `socket_folder`), else hands `hand_over`
  // to the holder at the socket its lock file names (a holder from before
  // the lock file named its socket: the one it listens on in
  // `socket_folder`). `patience` bounds the wait for a holder that has not
  // noted its socket yet or whose socket is gone (still starting, or ending)
  // and, from the connect, for its answer. A holder that ends meanwhile
  // leaves the lock to this launch. A holder that does not answer in time is
  // an error naming its process: this launch must not run beside it, and the
  // holder never acts on it later.
  static Result<SingleInstance> claim(const std::filesystem::path& lock_file,
                                      const Result<std::filesystem::path>& socket_folder, const HandOver& hand_over,
                                      std::chrono::milliseconds patience = std::chrono::seconds(5));

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }
  // The process that took the hand-over, as its lock file names it.
  std::optional<long> holder() const { return holder_; }
  // Non-blocking listening socket of the primary; -1 otherwise.
  int listen_fd() const { return listen_fd_.get(); }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance(Role role, LockFile lock, UniqueFd listen_fd, std::filesystem::path socket_path)
      : role_(role), lock_(std::move(lock)), listen_fd_(std::move(listen_fd)), socket_path_(std::move(socket_path)) {}
  static Result<SingleInstance> primary(LockFile lock, const std::filesystem::path& lock_file,
                                        const Result<std::filesystem::path>& socket_folder);
  static SingleInstance handed_over(std::optional<long> holder);

  Role role_;
  std::optional<long> holder_;
  LockFile lock_;
  UniqueFd listen_fd_;
  std::filesystem::path socket_path_;
};

// The data folder's owner holds the LockFile of this name in it, from before
// any other file there is read or written until the process ends.
inline constexpr std::string_view kDataFolderLockName = "agent.lock";
// The lock in the instance folder: the agent's lock when its data folder
// cannot be locked, and where agents before the lock file named their socket
// noted their process id (they listened on "instance.sock" beside it).
inline constexpr std::string_view kInstanceFolderLockName = "instance.lock";

// Collects one later launch's message from its connection. `feed` takes the
// bytes read; `finish` is called at end of stream.
class HandOverReader {
 public:
  // False once the message is too long: drop the connection.
  bool feed(std::string_view bytes);
  std::optional<HandOver> finish() const { return decode_hand_over(buffer_); }

 private:
  std::string buffer_;
};

// The answer the primary writes once it has taken the message. It acts on
// the message only when the whole answer went out: a launch that gives up
// shuts its reading side first, so an answer after that fails.
inline constexpr std::string_view kHandOverAnswer = "ok\n";

}  // namespace kelvaro
