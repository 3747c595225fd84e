#include "pairing/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kelvaro {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Closes the descriptor when the scope ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool writable_by_others(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

Status require_private_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Failure{errno_text(errno)};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Failure{"data directory " + dir.string() + " is not private to this user"};
  }
  return {};
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& file) {
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Failure{errno_text(errno)};
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{errno_text(errno)};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

Status ensure_parent_directory(const std::filesystem::path& file) {
  const auto dir = file.parent_path();
  if (dir.empty()) return {};
  const auto above = dir.parent_path();
  std::error_code ec;
  if (!above.empty() && writable_by_others(above)) {
    // Anyone may have made this folder before us (it is in the temporary
    // directory): make it ours and private, or refuse it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Failure{errno_text(errno)};
    return require_private_directory(dir);
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failure{ec.message()};
  return {};
}

Status replace_file(const std::filesystem::path& file, std::string_view content) {
  auto folder = file.parent_path();
  std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file exclusively with mode 0600.
  Fd out{::mkstemp(pattern.data())};
  if (out.fd < 0) return Failure{errno_text(errno)};
  const auto fail = [&](int error) -> Status {
    ::unlink(pattern.c_str());
    return Failure{errno_text(error)};
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(out.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(out.fd) != 0) return fail(errno);
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (::rename(pattern.c_str(), file.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here loses nothing already written.
  Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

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
  auto content = produce();
  if (!content) return Failure{content.error()};
  if (keep_aside_) {
    if (::rename(path_.c_str(), bad_path().c_str()) != 0 && errno != ENOENT)
      return Failure{errno_text(errno)};
    keep_aside_ = false;
  }
  return replace_file(path_, *content);
}

}  // namespace kelvaro
