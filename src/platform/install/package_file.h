#pragma once

// A downloaded update package on disk: a hidden file beside the program,
// written as the bytes arrive so memory stays flat whatever its size, and
// removed when this object goes. The file is locked while it lives, so the
// next download removes only files whose writer is gone.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace kelvaro {

class PackageFile {
 public:
  // A new empty file ".kelvaro-download-XXXXXX" in `folder`; files of that
  // name that no living writer holds are removed first.
  static Result<PackageFile> create(const std::filesystem::path& folder);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  PackageFile(const PackageFile&) = delete;
  ~PackageFile();

  Status append(std::string_view bytes);
  // Flushes the file to disk; nothing is appended after this.
  Status finish();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  PackageFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace kelvaro
