/*
 * Unpacks a tar package into a temporary folder beside the executable, then swaps its files into
 * the installed tree by rename. unpack() checks each entry and returns the names of the files it
 * wrote; install_program_package() passes those names to DataFileMoves and renames the program
 * itself last. Errors travel up as return values and cleanup rests on destructors: an early return
 * first rolls back the data files and then deletes the staging folder. One mutex is held for a
 * whole install.
 */
#include "platform/install/program_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kelvaro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProgramEntry = "bin/kelvaro";
constexpr std::string_view kStagingPrefix = ".kelvaro-update-";
// Counts every archive entry, folders included. Exactly 20000 entries pass; the header of one more
// is refused.
constexpr std::size_t kMaxEntries = 20000;
// 2147483648 bytes, compared with the sum of the sizes the entry headers declare.
constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;

std::string errno_text(int error) { return std::generic_category().message(error); }

Failure<std::string> not_writable(const fs::path& folder, int error) {
  return Failure{"cannot install the update: the folder " + folder.string() + " is not writable (" +
                 errno_text(error) + ")"};
}

// The entry's name made relative and checked: no absolute names, no "..",
// nothing that could leave the prefix.
std::optional<std::string> clean_name(std::string_view name) {
  while (name.substr(0, 2) == "./") name.remove_prefix(2);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Tested after the stripping above, which can bring a slash to the front: ".//etc" has become
  // "/etc" by now and is refused.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::size_t at = 0;
  while (at <= name.size()) {
    // For the last part find() gives npos, and the clamp to size() lets the loop end. Unclamped,
    // npos + 1 would wrap to 0 and start over without end. "share//x" fails at its empty middle
    // part.
    const auto end = std::min(name.find('/', at), name.size());
    const auto part = name.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    at = end + 1;
  }
  return std::string(name);
}

// A private folder beside the executable, removed unless released.
class Staging {
 public:
  ~Staging() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  Status create(const fs::path& folder) {
    std::string pattern = (folder / (std::string(kStagingPrefix) + "XXXXXX")).string();
    // mkdtemp() writes the final name over the X's in the string. path_ is set only on success, so
    // after a failure the destructor has nothing to remove.
    if (::mkdtemp(pattern.data()) == nullptr) return not_writable(folder, errno);
    path_ = pattern;
    return {};
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Status write_file(const fs::path& path, archive* reader, bool executable) {
  // O_EXCL makes a name that occurs twice in the package an error instead of letting the second
  // entry overwrite the first.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, executable ? 0755 : 0644);
  if (fd < 0) return Failure{"cannot unpack the update to " + path.string() + ": " + errno_text(errno)};
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  std::string error;
  for (;;) {
    const int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Stricter than libarchive requires: a mere warning (ARCHIVE_WARN) also rejects the package.
    if (r != ARCHIVE_OK) {
      error = std::string("update package is damaged: ") + archive_error_string(reader);
      break;
    }
    // Blocks carry their own offset because a sparse entry may skip ranges; seeking over a gap
    // leaves a hole that reads as zeros.
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      error = "cannot unpack the update to " + path.string() + ": " + errno_text(errno);
      break;
    }
    const auto* bytes = static_cast<const char*>(block);
    // write() may take only part of a block. If 40000 of 65536 bytes go out, the next round writes
    // the remaining 25536.
    while (size > 0) {
      const ssize_t n = ::write(fd, bytes, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "cannot unpack the update to " + path.string() + ": " + errno_text(errno);
        break;
      }
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
    // The break on a write error leaves only the inner loop; this one leaves the block loop.
    if (!error.empty()) break;
  }
  // The data reaches the disk before any rename makes it part of the program.
  if (error.empty() && ::fsync(fd) != 0) error = "cannot unpack the update: " + errno_text(errno);
  ::close(fd);
  if (!error.empty()) return Failure{std::move(error)};
  // The mode is set after creation so the umask cannot strip the exec bits.
  if (::chmod(path.c_str(), executable ? 0755 : 0644) != 0) {
    return Failure{"cannot unpack the update to " + path.string() + ": " + errno_text(errno)};
  }
  return {};
}

// Unpacks the archive into `root`; returns the files' relative names.
Result<std::vector<std::string>> unpack(const fs::path& package, const fs::path& root) {
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_filter_xz(reader);
  archive_read_support_format_tar(reader);
  // Declared before the archive is opened, so every return below frees the reader, a failed open
  // included. The entries belong to the reader and are not freed separately.
  struct Closer {
    archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{reader};
  if (archive_read_open_filename(reader, package.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Failure{std::string("update package is not a tar archive: ") + archive_error_string(reader)};
  }
  std::vector<std::string> files;
  std::uint64_t unpacked = 0;
  archive_entry* entry = nullptr;
  for (std::size_t count = 0;; ++count) {
    const int r = archive_read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      return Failure{std::string("update package is damaged: ") + archive_error_string(reader)};
    }
    if (count == kMaxEntries) return Failure{std::string("update package holds too many files")};
    const char* raw_name = archive_entry_pathname(entry);
    const auto name = clean_name(raw_name == nullptr ? "" : raw_name);
    if (!name) return Failure{std::string("update package holds a file name outside the program folder")};
    const fs::path target = root / *name;
    const auto type = archive_entry_filetype(entry);
    // Folders are created here but not added to the returned names, so an empty folder in the
    // package never reaches the prefix.
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return Failure{"cannot unpack the update to " + target.string() + ": " + ec.message()};
      continue;
    }
    // A tar hard link can be reported as a regular file, hence the second test. Refusing symbolic
    // links also means that no later entry can be written through one to a place outside root.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return Failure{"update package entry " + *name + " is not a plain file or folder"};
    }
    // A negative size counts as 0, since the cast would turn it into a huge number. The sum cannot
    // wrap: it is at most 2^31 before an addition below 2^63. The check comes before the entry's
    // data is written.
    unpacked += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (unpacked > kMaxUnpackedBytes) return Failure{std::string("update package unpacks to too many bytes")};
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Failure{"cannot unpack the update to " + target.string() + ": " + ec.message()};
    // Package modes are reduced to two: 0750 & 0111 is nonzero and gives 0755, while 0640 gives
    // 0644. The program is executable whatever its entry says.
    const bool executable = *name == kProgramEntry || (archive_entry_perm(entry) & 0111) != 0;
    if (auto written = write_file(target, reader, executable); !written) return Failure{written.error()};
    files.push_back(*name);
  }
  return files;
}

// A rename is recorded in the folder, not in the file, so the folder needs its own fsync for the
// new name to survive a power loss.
Status sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failure{errno_text(errno)};
  ::fsync(fd);
  ::close(fd);
  return {};
}

// Renames a file of the install; a failure names the installed place
// `installed` and, when that is the cause, its folder as not writable.
Status rename_file(const fs::path& from, const fs::path& to, const fs::path& installed) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved first, because building the message may change errno.
    const int error = errno;
    if (error == EACCES || error == EPERM || error == EROFS)
      return not_writable(installed.parent_path(), error);
    return Failure{"cannot install " + installed.string() + ": " + errno_text(error)};
  }
  return {};
}

// The data files moved so far, with the installed files they replaced kept
// aside in the staging folder; undone in reverse unless committed.
class DataFileMoves {
 public:
  explicit DataFileMoves(fs::path aside) : aside_(std::move(aside)) {}
  ~DataFileMoves() {
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
      // With no kept file the place was empty before, so the new file is deleted; otherwise the
      // rename puts the old file back over the new one.
      if (it->kept.empty()) {
        ::unlink(it->installed.c_str());
      } else {
        ::rename(it->kept.c_str(), it->installed.c_str());
      }
    }
  }
  void commit() { moves_.clear(); }

  // Moves one unpacked file over its installed place.
  Status move(const fs::path& from, const fs::path& to, const std::string& name) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return not_writable(to.parent_path(), ec.value());
    Move done{to, {}};
    struct stat info {};
    // lstat() looks at a symbolic link itself, so an installed link is moved aside as a link, even
    // when its target is gone.
    if (::lstat(to.c_str(), &info) == 0) {
      done.kept = aside_ / name;
      fs::create_directories(done.kept.parent_path(), ec);
      if (ec) return Failure{"cannot install " + to.string() + ": " + ec.message()};
      if (auto kept = rename_file(to, done.kept, to); !kept) return Failure{kept.error()};
    }
    if (auto moved = rename_file(from, to, to); !moved) {
      // This move is not in moves_ yet, so the destructor would not undo it; the old file is put
      // back here.
      if (!done.kept.empty()) ::rename(done.kept.c_str(), to.c_str());
      return moved;
    }
    moves_.push_back(std::move(done));
    return {};
  }

 private:
  struct Move {
    fs::path installed;
    fs::path kept;  // empty: nothing was there
  };
  fs::path aside_;
  std::vector<Move> moves_;
};

void remove_stale_staging(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Matches only at position 0. A download named ".kelvaro-download-XXXXXX" in the same folder
    // does not match and stays.
    if (name.rfind(kStagingPrefix, 0) == 0) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace

const fs::path& current_executable_path() {
  static const fs::path path = [] {
    std::error_code ec;
    // If the link cannot be read, the path is empty, and it stays so for later calls.
    std::string text = fs::read_symlink("/proc/self/exe", ec).string();
    // Read after the file was replaced, the link names the old file so.
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return fs::path(text);
  }();
  return path;
}

Status install_program_package(const fs::path& package, const fs::path& executable) {
  // Also protects the cleanup below, which would otherwise delete the staging folder of an install
  // running on another thread.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);

  // For "/opt/app/bin/kelvaro", bin is "/opt/app/bin" and prefix is "/opt/app".
  const fs::path bin = executable.parent_path();
  const fs::path prefix = bin.parent_path();
  // Folders left by an install that was cut off.
  remove_stale_staging(bin);

  // Must be declared before data_files: locals are destroyed in reverse order, and the rollback
  // needs the kept files in this folder.
  Staging staging;
  if (auto created = staging.create(bin); !created) return created;
  const fs::path unpacked = staging.path() / "package";
  auto files = unpack(package, unpacked);
  if (!files) return Failure{files.error()};

  const fs::path program = unpacked / kProgramEntry;
  struct stat info {};
  // Checked before any installed file is touched. A folder named bin/kelvaro passes unpack() but
  // is refused here.
  if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Failure{"update package holds no " + std::string(kProgramEntry)};
  }
  // Data files first; the program's own rename comes last and is the switch.
  // Until it has happened, a failure puts the old data files back.
  DataFileMoves data_files(staging.path() / "replaced");
  for (const auto& name : *files) {
    if (name == kProgramEntry) continue;
    if (auto moved = data_files.move(unpacked / name, prefix / name, name); !moved) return moved;
  }
  // The target is the given path, so an executable installed under another name keeps that name.
  // On failure, the return lets data_files roll back.
  if (auto moved = rename_file(program, executable, executable); !moved) return moved;
  // From here the rollback is off, and the replaced files are deleted along with the staging
  // folder.
  data_files.commit();
  sync_folder(bin);
  return {};
}

}  // namespace kelvaro
