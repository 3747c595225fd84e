/*
 * Keeps a download in a uniquely named temporary file that lives as long as its PackageFile.
 * create() makes and locks the file, append() adds bytes and counts them, finish() flushes them to
 * disk, and map() gives a read-only view of the counted bytes. The lock goes with the descriptor,
 * which tells a running download from a leftover.
 */
#include "platform/install/package_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/files/abandoned_entries.h"
#include "platform/files/errno_text.h"
#include "platform/files/file_io.h"

namespace kelvaro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadPrefix = ".kelvaro-download-";

}  // namespace

Result<PackageFile> PackageFile::create(const fs::path& folder) {
  // A download's file whose lock is free was left by a process that ended.
  remove_abandoned_files(folder, kDownloadPrefix);
  std::string pattern = (folder / (std::string(kDownloadPrefix) + "XXXXXX")).string();
  // mkostemp writes the chosen name into `pattern`, which then serves as the file's path.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the message below may change errno.
    const int error = errno;
    if (error == EACCES || error == EPERM || error == EROFS) {
      // The install would need this folder too: say it as the install does.
      return Failure{"cannot install the update: the folder " + folder.string() +
                     " is not writable (" + errno_text(error) + ")"};
    }
    return Failure{"cannot store the update in " + folder.string() + ": " + errno_text(error)};
  }
  ::flock(fd, LOCK_EX | LOCK_NB);
  return PackageFile(pattern, UniqueFd(fd));
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), size_(other.size_) {
  // An empty path marks an object that no longer owns the file; a moved-from path need not be
  // empty, and the old object's destructor would then delete the file.
  other.path_.clear();
}

PackageFile::~PackageFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status PackageFile::append(std::string_view bytes) {
  if (const int error = write_all(fd_.get(), bytes); error != 0)
    return Failure{"cannot store the update in " + path_.string() + ": " + errno_text(error)};
  // Reached only after a complete write, so a failed append leaves the count as it was.
  size_ += bytes.size();
  return {};
}

Status PackageFile::finish() {
  if (::fsync(fd_.get()) != 0)
    return Failure{"cannot store the update in " + path_.string() + ": " + errno_text(errno)};
  return {};
}

Result<PackageBytes> PackageFile::map() const {
  // mmap refuses a length of zero, so an empty file gives a null view, which the destructor does
  // not unmap.
  if (size_ == 0) return PackageBytes(nullptr, 0);
  // The mapping does not depend on the descriptor or the name: it stays valid after the
  // PackageFile closes and unlinks the file.
  void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
  if (data == MAP_FAILED)
    return Failure{"cannot read the downloaded update " + path_.string() + ": " + errno_text(errno)};
  return PackageBytes(data, size_);
}

// Emptying the source leaves one owner, so the region is unmapped once.
PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PackageBytes::~PackageBytes() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace kelvaro
