/*
 * Finds what ended writers left in a folder by trying the lock that a live writer would still
 * hold. Each candidate passes a chain of tests: name, open, owner and type, lock, and last whether
 * the path still leads to the locked entry. Only then does the caller's function receive it, and
 * removing files is one such function.
 */
#include "platform/files/abandoned_entries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

namespace kelvaro {

namespace {

// mkstemp's and mkdtemp's six random letters and digits.
constexpr std::size_t kRandomSuffixLength = 6;

bool is_random_suffix(std::string_view suffix) {
  return suffix.size() == kRandomSuffixLength &&
         std::all_of(suffix.begin(), suffix.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

void for_each_abandoned_entry(const std::filesystem::path& folder, std::string_view prefix,
                              EntryType type,
                              const std::function<void(const std::filesystem::path&, UniqueFd)>& take) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that happens to have a matching name.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                    (type == EntryType::folder ? O_DIRECTORY : 0);
  std::error_code ec;
  // An unreadable folder or a failed step sets the error code and ends the loop without an
  // exception.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto candidate = it->path();
    const std::string name = candidate.filename().string();
    if (!name.starts_with(prefix) || !is_random_suffix(std::string_view(name).substr(prefix.size())))
      continue;
    UniqueFd held(::open(candidate.c_str(), flags));
    if (!held.valid()) continue;
    struct stat st {};
    if (::fstat(held.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (type == EntryType::file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) continue;
    // A live writer holds the lock while it works.
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The one whose lock was free may have been taken and replaced meanwhile.
    struct stat now {};
    if (::lstat(candidate.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
      continue;
    // The lock moves along with the descriptor and lasts until the receiver closes it.
    take(candidate, std::move(held));
  }
}

void remove_abandoned_files(const std::filesystem::path& folder, std::string_view prefix) {
  // The unnamed descriptor parameter keeps the lock until the unlink is done.
  for_each_abandoned_entry(folder, prefix, EntryType::file,
                           [](const std::filesystem::path& file, UniqueFd) { ::unlink(file.c_str()); });
}

}  // namespace kelvaro
