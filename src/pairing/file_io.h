#pragma once

#include <filesystem>
#include <functional>
#include <mutex>

#include "platform/files/file_io.h"
#include "util/result.h"

namespace kelvaro {

// One JSON file of the data directory. Saves are serialised by one lock, and
// the content is produced while that lock is held, so the file always ends
// with the newest snapshot. A file found unreadable at load is moved aside
// as "<name>.bad" before the first save replaces it.
class StoredFile {
 public:
  explicit StoredFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path bad_path() const;

  // The next save keeps the current file aside first.
  void keep_aside_before_next_save();

  // Creates the folder, asks `produce` for the content, then writes it.
  Status save(const std::function<Result<std::string>()>& produce);

 private:
  std::filesystem::path path_;
  std::mutex save_lock_;
  bool keep_aside_ = false;  // guarded by save_lock_
};

}  // namespace kelvaro
