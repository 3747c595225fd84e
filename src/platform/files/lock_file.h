#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/unique_fd.h"
#include "util/result.h"

namespace kelvaro {

// An exclusive lock on one file that names its holder: the process that
// takes it writes its process id into the file, and may add a note (how to
// reach it) after that line. Held while the object lives; its descriptor is
// close-on-exec, so neither a program this process starts nor a restart
// keeps the lock.
class LockFile {
 public:
  // What the holder wrote into the file.
  struct Holder {
    long pid = 0;
    // Empty until the holder has added one.
    std::string note;
  };

  // Takes the lock without waiting. The result holds it, or does not when
  // another process does; a failure when the file cannot be opened or locked.
  static Result<LockFile> take(const std::filesystem::path& file);
  // True while another process holds the lock on `file`.
  static bool held_elsewhere(const std::filesystem::path& file);
  // What the holder recorded in `file`, if it names a process. A note that
  // is being written is not read.
  static std::optional<Holder> holder(const std::filesystem::path& file);

  // Holds no lock.
  LockFile() = default;

  bool held() const { return fd_.valid(); }
  // Writes `note` into the held lock's file after the process id.
  Status note(std::string_view note);

 private:
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace kelvaro
