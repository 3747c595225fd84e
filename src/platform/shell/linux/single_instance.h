#pragma once

// One running agent per user. The first launch holds a lock file and listens
// on a Unix socket in a folder private to the user; a later launch connects,
// sends its working directory and arguments, waits for the answer and ends.
// A socket left behind by a crash refuses connections and its lock is free,
// so the next launch replaces it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The process id the running instance recorded in its lock file, if any.
std::optional<long> instance_holder(const std::filesystem::path& lock_file);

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

  Role role() const { return role_; }
  // Non-blocking listening socket of the primary; -1 otherwise.
  int listen_fd() const { return listen_fd_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance(Role role, int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : role_(role), lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

  Role role_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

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
