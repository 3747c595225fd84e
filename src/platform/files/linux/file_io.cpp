#include "platform/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/files/abandoned_entries.h"
#include "platform/files/errno_text.h"
#include "platform/files/unique_fd.h"

namespace kelvaro {

namespace {

bool writable_by_others(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

Status not_private(const std::filesystem::path& dir) {
  return Failure{"data directory " + dir.string() + " is not private to this user"};
}

// Creates `dir` and its missing ancestors. Each folder created here gets mode
// 0700 whatever the umask; folders that already exist are left as they are.
Status create_private_directories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (auto at = dir; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Failure{errno_text(errno)};
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Someone else made it meanwhile: checked like any existing folder.
      if (errno == EEXIST) continue;
      return Failure{errno_text(errno)};
    }
    if (::chmod(it->c_str(), 0700) != 0) return Failure{errno_text(errno)};
  }
  return {};
}

// The data folder must be ours. Group or other permissions on our own folder
// (left by a permissive umask) are removed; a folder of another user is
// refused, and so is a link in a folder that others may write to.
Status require_own_private_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Failure{errno_text(errno)};
  if (S_ISLNK(st.st_mode)) {
    const auto above = dir.parent_path();
    if (writable_by_others(above.empty() ? "." : above)) return not_private(dir);
    if (::stat(dir.c_str(), &st) != 0) return Failure{errno_text(errno)};
  }
  if (!S_ISDIR(st.st_mode)) return Failure{errno_text(ENOTDIR)};
  if (st.st_uid != ::geteuid()) return not_private(dir);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return Failure{errno_text(errno)};
  return {};
}

// A temporary file is "." + the file's name + "." + six letters or digits.
std::string temporary_prefix(const std::filesystem::path& file) {
  return "." + file.filename().string() + ".";
}

}  // namespace

namespace {

// Reads `in` to its end; the error number when that fails or it holds more
// than `limit` bytes (EFBIG).
Result<std::string, int> read_all(const UniqueFd& in, std::size_t limit) {
  if (!in.valid()) return Failure{errno};
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{errno};
    }
    if (n == 0) return text;
    if (static_cast<std::size_t>(n) > limit - text.size()) return Failure{EFBIG};
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& file) {
  auto text = read_all(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), SIZE_MAX);
  if (!text) return Failure{errno_text(text.error())};
  return std::move(*text);
}

std::optional<std::string> read_small_file(const std::filesystem::path& file, std::size_t limit) {
  auto text = read_all(UniqueFd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status ensure_parent_directory(const std::filesystem::path& file) {
  const auto dir = file.parent_path();
  if (dir.empty()) return {};
  if (auto created = create_private_directories(dir); !created) return created;
  return require_own_private_directory(dir);
}

Status replace_file(const std::filesystem::path& file, std::string_view content) {
  const auto folder = file.parent_path();
  UniqueFd out;
  std::string temporary;
  for (;;) {
    temporary = (folder / (temporary_prefix(file) + "XXXXXX")).string();
    // Created exclusively; 0600 whatever the umask.
    out.reset(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out.valid()) return Failure{errno_text(errno)};
    if (::fchmod(out.get(), 0600) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      return Failure{errno_text(error)};
    }
    // The lock is held until the rename: a temporary file whose lock is free
    // belongs to a writer that died (see remove_stale_temporary_files). Where
    // the file system has no locks, the sweep cannot lock it either and
    // leaves it alone.
    if (::flock(out.get(), LOCK_EX) != 0) break;
    struct stat st {};
    if (::fstat(out.get(), &st) == 0 && st.st_nlink > 0) break;
    // Swept away between its creation and the lock: take another name.
    out.reset();
  }
  const auto fail = [&](int error) -> Status {
    ::unlink(temporary.c_str());
    return Failure{errno_text(error)};
  };
  if (const int error = write_all(out.get(), content); error != 0) return fail(error);
  if (::fsync(out.get()) != 0) return fail(errno);
  if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here loses nothing already written.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

void remove_stale_temporary_files(const std::filesystem::path& file) {
  remove_abandoned_files(file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path(),
                         temporary_prefix(file));
}

}  // namespace kelvaro
