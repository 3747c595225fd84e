#include "platform/files/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/files/errno_text.h"
#include "platform/files/file_io.h"

namespace kelvaro {

namespace {

// The process id line and a note of a path's length fit with room to spare.
constexpr std::size_t kMaxLockFileBytes = 8192;

std::string pid_line() { return std::to_string(::getpid()) + "\n"; }

}  // namespace

Result<LockFile> LockFile::take(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Failure{errno_text(errno)};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return LockFile(UniqueFd());
    return Failure{errno_text(errno)};
  }
  const std::string pid = pid_line();
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return LockFile(std::move(fd));
}

Status LockFile::note(std::string_view note) {
  // The process id stays where it was: a reader sees it whole, and a note
  // only once its closing line end is written.
  const std::string content = pid_line() + std::string(note) + "\n";
  if (content.size() > kMaxLockFileBytes) return Failure{std::string("the note is too long")};
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return Failure{errno_text(errno)};
  if (const int error = write_all(fd_.get(), content); error != 0) return Failure{errno_text(error)};
  if (::ftruncate(fd_.get(), static_cast<off_t>(content.size())) != 0) return Failure{errno_text(errno)};
  return {};
}

bool LockFile::held_elsewhere(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  // A shared lock is refused only while a holder keeps its exclusive one.
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::optional<LockFile::Holder> LockFile::holder(const std::filesystem::path& file) {
  const std::optional<std::string> content = read_small_file(file, kMaxLockFileBytes);
  if (!content || content->empty()) return std::nullopt;
  const char* begin = content->c_str();
  char* end = nullptr;
  const long pid = std::strtol(begin, &end, 10);
  if (end == begin || pid <= 0 || (*end != '\n' && *end != '\0')) return std::nullopt;
  Holder holder{pid, {}};
  const std::size_t note_at = static_cast<std::size_t>(end - begin) + 1;
  if (note_at < content->size() && content->back() == '\n') {
    holder.note = content->substr(note_at, content->size() - 1 - note_at);
  }
  return holder;
}

}  // namespace kelvaro
