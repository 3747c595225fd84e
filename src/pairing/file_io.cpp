/*
 * Runs a save as a chain that stops at the first failure: folder, content, moving the old file
 * aside when asked to, then replacement.
 */
#include "pairing/file_io.h"

#include <system_error>

namespace kelvaro {

std::filesystem::path StoredFile::bad_path() const {
  auto bad = path_;
  bad += ".bad";
  return bad;
}

void StoredFile::keep_aside_before_next_save() {
  std::lock_guard lock(save_lock_);
  keep_aside_ = true;
}

Status StoredFile::save(const std::function<Result<std::string>()>& produce) {
  std::lock_guard lock(save_lock_);
  if (auto dir = ensure_parent_directory(path_); !dir) return dir;
  // `produce` runs under save_lock_, which is not recursive, so it must not save through this same
  // object.
  auto content = produce();
  if (!content) return Failure{content.error()};
  if (keep_aside_) {
    std::error_code ec;
    std::filesystem::rename(path_, bad_path(), ec);
    // A missing file leaves nothing to keep. After another error the flag stays set, so the next
    // save tries the move again before it overwrites the file.
    if (ec && ec != std::errc::no_such_file_or_directory) return Failure{ec.message()};
    keep_aside_ = false;
  }
  return replace_file(path_, *content);
}

}  // namespace kelvaro
