#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelvaro {

// The whole content of a file. Errors are the system's text for the failure.
Result<std::string> read_text_file(const std::filesystem::path& file);

// Creates the folder of `file` with its missing ancestors. A folder that sits
// in a directory others may write to (the temporary directory) is created
// private to this user, and refused when it exists and is not ours alone.
Status ensure_parent_directory(const std::filesystem::path& file);

// Replaces the file's content in one step: a new private (0600) file in the
// same folder is written and flushed, then renamed over the old one, so a
// cut-off write never leaves a torn file.
Status replace_file(const std::filesystem::path& file, std::string_view content);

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
