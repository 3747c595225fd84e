#pragma once

// A downloaded update package on disk: a hidden file beside the program,
// written as the bytes arrive so memory stays flat whatever its size, and
// removed when this object goes. The file is locked while it lives, so the
// next download removes only files whose writer is gone. Everything after
// the download (the legacy signature check, the install) reads the package
// through this object's own descriptor, never by its name again, so what is
// installed is the file that was checked.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/files/unique_fd.h"
#include "util/result.h"

namespace kelvaro {

// A package's bytes mapped read-only; unmapped when this goes.
class PackageBytes {
 public:
  PackageBytes(PackageBytes&& other) noexcept;
  PackageBytes& operator=(PackageBytes&&) = delete;
  PackageBytes(const PackageBytes&) = delete;
  ~PackageBytes();

  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  friend class PackageFile;
  PackageBytes(void* data, std::size_t size) : data_(data), size_(size) {}

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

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

  // Everything appended, mapped from this file's descriptor.
  Result<PackageBytes> map() const;
  // The file's descriptor, for a reader that seeks it to where it starts.
  int descriptor() const { return fd_.get(); }

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  PackageFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace kelvaro
