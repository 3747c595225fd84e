#pragma once

#include <filesystem>
#include <optional>

#include "platform/files/unique_fd.h"
#include "util/result.h"

namespace kelvaro {

// An exclusive lock on one file that names its holder: the process that
// takes it writes its process id into the file. Held while the object lives;
// its descriptor is close-on-exec, so neither a program this process starts
// nor a restart keeps the lock.
class LockFile {
 public:
  // Takes the lock without waiting. The result holds it, or does not when
  // another process does; a failure when the file cannot be opened or locked.
  static Result<LockFile> take(const std::filesystem::path& file);
  // True while another process holds the lock on `file`.
  static bool held_elsewhere(const std::filesystem::path& file);
  // The process id the holder recorded in `file`, if any.
  static std::optional<long> holder(const std::filesystem::path& file);

  // Holds no lock.
  LockFile() = default;

  bool held() const { return fd_.valid(); }

 private:
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace kelvaro
