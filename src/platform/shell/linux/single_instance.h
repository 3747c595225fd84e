#pragma once

// One running agent per user and data folder. The first launch holds a lock
// file and listens on a Unix socket in a folder private to the user; a later
// launch connects, sends its working directory and arguments, waits for the
// answer and ends. A socket left behind by a crash refuses connections and
// its lock is free, so the next launch replaces it. The data folder has a
// lock of its own, so two launches that see different private folders (a
// shell without XDG_RUNTIME_DIR, another session) still never both run on it.

#include <chrono>
#include <filesystem>
#include <functional>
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
    primary,      // this process runs; `listen_fd` accepts later launches
    handed_over,  // a running instance took the arguments; end with status 0
  };

  // Settles the role: hands `hand_over` to a running instance, or becomes the
  // primary. `patience` bounds the wait for an instance that holds the lock
  // but is not listening yet, for a connection and for its answer. An
  // instance that holds the lock but does not answer in time is an error
  // naming its process: this launch must not run beside it.
  static Result<SingleInstance> claim(const std::filesystem::path& dir, const HandOver& hand_over,
                                      std::chrono::milliseconds patience = std::chrono::seconds(5));

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  ~SingleInstance();

  // Hands `hand_over` to the agent that owns the data folder of
  // `data_lock_file` (another process holds that lock) and never becomes the
  // running instance itself. Waits up to `patience` for the instance socket
  // in `dir` to take the connection and for its answer; an owner that is not
  // reachable there in time (stopped, hung, or running with another private
  // folder) is an error naming its process, as is an owner that ends meanwhile.
  static Result<SingleInstance> hand_over_to_owner(const std::filesystem::path& dir,
                                                   const std::filesystem::path& data_lock_file,
                                                   const HandOver& hand_over,
                                                   std::chrono::milliseconds patience = std::chrono::seconds(5));

  Role role() const { return role_; }
  // The process that took the hand-over, as its lock file names it.
  std::optional<long> holder() const { return holder_; }
  // Non-blocking listening socket of the primary; -1 otherwise.
  int listen_fd() const { return listen_fd_.get(); }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance(Role role, LockFile lock, UniqueFd listen_fd, std::filesystem::path socket_path)
      : role_(role), lock_(std::move(lock)), listen_fd_(std::move(listen_fd)), socket_path_(std::move(socket_path)) {}
  static SingleInstance handed_over(std::optional<long> holder);

  // How a launch that finds nobody listening goes on.
  struct ReachOptions {
    // Names the running instance in the errors.
    std::filesystem::path holder_file;
    // The launch's end, or nothing to try the socket again shortly.
    std::function<std::optional<Result<SingleInstance>>()> nobody_listens;
    // The error once `patience` is over.
    std::function<std::string()> too_late;
  };
  // Connects and hands over until the socket takes the launch or
  // `nobody_listens` settles it.
  static Result<SingleInstance> reach(const std::filesystem::path& dir, const HandOver& hand_over,
                                      std::chrono::milliseconds patience, const ReachOptions& options);

  Role role_;
  std::optional<long> holder_;
  LockFile lock_;
  UniqueFd listen_fd_;
  std::filesystem::path socket_path_;
};

// The data folder's owner holds the LockFile of this name in it, from before
// any other file there is read or written until the process ends.
inline constexpr std::string_view kDataFolderLockName = "agent.lock";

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

// The answer the primary writes once it has taken the message.
inline constexpr std::string_view kHandOverAnswer = "ok\n";

}  // namespace kelvaro
