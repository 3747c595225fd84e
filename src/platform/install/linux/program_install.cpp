#include "platform/install/program_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files/abandoned_entries.h"
#include "platform/files/errno_text.h"
#include "platform/files/file_io.h"
#include "platform/files/unique_fd.h"
#include "platform/install/desktop_entry.h"

namespace kelvaro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProgramEntry = "bin/kelvaro";
constexpr std::string_view kStagingPrefix = ".kelvaro-update-";
constexpr std::size_t kMaxEntries = 20000;
constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;
// A desktop entry larger than this is not one of ours and is left as it is.
constexpr std::size_t kMaxDesktopEntryBytes = 1 << 20;

Failure<std::string> not_writable(const fs::path& folder, int error) {
  return Failure{"cannot install the update: the folder " + folder.string() + " is not writable (" +
                 errno_text(error) + ")"};
}

// The entry's name made relative and checked: no absolute names, no "..",
// nothing that could leave the prefix.
std::optional<std::string> clean_name(std::string_view name) {
  while (name.substr(0, 2) == "./") name.remove_prefix(2);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::size_t at = 0;
  while (at <= name.size()) {
    const auto end = std::min(name.find('/', at), name.size());
    const auto part = name.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    at = end + 1;
  }
  return std::string(name);
}

Status write_file(const fs::path& path, archive* reader, bool executable) {
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, executable ? 0755 : 0644));
  const int fd = out.get();
  if (fd < 0) return Failure{"cannot unpack the update to " + path.string() + ": " + errno_text(errno)};
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  std::string error;
  for (;;) {
    const int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      error = std::string("update package is damaged: ") + archive_error_string(reader);
      break;
    }
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      error = "cannot unpack the update to " + path.string() + ": " + errno_text(errno);
      break;
    }
    if (const int failed = write_all(fd, std::string_view(static_cast<const char*>(block), size)); failed != 0) {
      error = "cannot unpack the update to " + path.string() + ": " + errno_text(failed);
      break;
    }
  }
  // The data reaches the disk before any rename makes it part of the program.
  if (error.empty() && ::fsync(fd) != 0) error = "cannot unpack the update: " + errno_text(errno);
  out.reset();
  if (!error.empty()) return Failure{std::move(error)};
  // The mode is set after creation so the umask cannot strip the exec bits.
  if (::chmod(path.c_str(), executable ? 0755 : 0644) != 0) {
    return Failure{"cannot unpack the update to " + path.string() + ": " + errno_text(errno)};
  }
  return {};
}

// Unpacks the archive into `root`; returns the files' relative names.
Result<std::vector<std::string>> unpack(const PackageFile& package, const fs::path& root) {
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_filter_xz(reader);
  archive_read_support_format_tar(reader);
  struct Closer {
    archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{reader};
  // The package is read through its own descriptor, from its start.
  if (::lseek(package.descriptor(), 0, SEEK_SET) != 0)
    return Failure{"cannot read the downloaded update " + package.path().string() + ": " + errno_text(errno)};
  if (archive_read_open_fd(reader, package.descriptor(), 1 << 16) != ARCHIVE_OK) {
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
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return Failure{"cannot unpack the update to " + target.string() + ": " + ec.message()};
      continue;
    }
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return Failure{"update package entry " + *name + " is not a plain file or folder"};
    }
    unpacked += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (unpacked > kMaxUnpackedBytes) return Failure{std::string("update package unpacks to too many bytes")};
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Failure{"cannot unpack the update to " + target.string() + ": " + ec.message()};
    const bool executable = *name == kProgramEntry || (archive_entry_perm(entry) & 0111) != 0;
    if (auto written = write_file(target, reader, executable); !written) return Failure{written.error()};
    files.push_back(*name);
  }
  return files;
}

// Replaces the content of a file of the install and flushes it to disk.
Status rewrite_file(const fs::path& path, std::string_view text) {
  const UniqueFd out(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!out.valid()) return Failure{"cannot unpack the update to " + path.string() + ": " + errno_text(errno)};
  int error = write_all(out.get(), text);
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  if (error != 0) return Failure{"cannot unpack the update to " + path.string() + ": " + errno_text(error)};
  return {};
}

Status sync_folder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Failure{errno_text(errno)};
  ::fsync(fd.get());
  return {};
}

// Renames a file of the install; a failure names the installed place
// `installed` and, when that is the cause, its folder as not writable.
Status rename_file(const fs::path& from, const fs::path& to, const fs::path& installed) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM || error == EROFS)
      return not_writable(installed.parent_path(), error);
    return Failure{"cannot install " + installed.string() + ": " + errno_text(error)};
  }
  return {};
}

// The private folder of one install, beside the executable:
//   package/   the unpacked package; a file leaves it when it is moved into place
//   replaced/  the installed data files it replaces, kept aside
//   journal    the data files to move, each with whether one was there before;
//              written before the first move
// The folder is locked (flock) while its install runs, so a later start
// takes over only folders whose installer is gone.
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
    if (::mkdtemp(pattern.data()) == nullptr) return not_writable(folder, errno);
    path_ = pattern;
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.valid() || ::flock(fd_.get(), LOCK_EX) != 0) return not_writable(folder, errno);
    // Another start may have taken the folder for a leftover before it was locked.
    struct stat held {}, named {};
    if (::fstat(fd_.get(), &held) != 0 || ::stat(path_.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      return not_writable(folder, ENOENT);
    }
    return {};
  }
  // Takes over the folder of an install whose installer is gone, with the
  // descriptor that holds its lock.
  void take_over(const fs::path& path, UniqueFd locked) {
    fd_ = std::move(locked);
    path_ = path;
  }
  const fs::path& path() const { return path_; }
  fs::path unpacked() const { return path_ / "package"; }
  fs::path replaced() const { return path_ / "replaced"; }
  fs::path journal() const { return path_ / "journal"; }

 private:
  fs::path path_;
  UniqueFd fd_;
};

// One data file of the install.
struct PlannedFile {
  std::string name;
  bool had_original = false;
};

// The journal: per file a '1' (a file was there) or '0', its name and a NUL
// (names cannot hold one). Written whole, flushed and renamed into place.
Status write_journal(const Staging& staging, const std::vector<PlannedFile>& plan) {
  std::string text;
  for (const auto& file : plan) {
    text += file.had_original ? '1' : '0';
    text += file.name;
    text += '\0';
  }
  if (Status written = replace_file(staging.journal(), text); !written)
    return Failure{"cannot install the update: " + written.error()};
  return {};
}

std::optional<std::vector<PlannedFile>> read_journal(const Staging& staging) {
  const auto text = read_small_file(staging.journal(), kMaxEntries * (PATH_MAX + 2));
  if (!text) return std::nullopt;
  std::vector<PlannedFile> plan;
  std::size_t at = 0;
  while (at < text->size()) {
    const std::size_t end = text->find('\0', at);
    if (end == std::string::npos || end - at < 2 || ((*text)[at] != '0' && (*text)[at] != '1')) return std::nullopt;
    plan.push_back({text->substr(at + 1, end - at - 1), (*text)[at] == '1'});
    at = end + 1;
  }
  return plan;
}

// Puts the installed data files back as they were before the install, from
// whatever point it reached: a file kept aside goes back; a file that had no
// earlier version and has left the package folder (it was moved in) is
// removed. Safe to run again after it was cut off itself.
void undo_data_files(const Staging& staging, const fs::path& prefix, const std::vector<PlannedFile>& plan) {
  for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
    const fs::path installed = prefix / it->name;
    const fs::path kept = staging.replaced() / it->name;
    struct stat info {};
    if (it->had_original) {
      if (::lstat(kept.c_str(), &info) == 0) ::rename(kept.c_str(), installed.c_str());
    } else if (::lstat((staging.unpacked() / it->name).c_str(), &info) != 0 && errno == ENOENT) {
      ::unlink(installed.c_str());
    }
  }
}

// Data files first; the program's own rename comes last and is the switch.
// Until it has happened, a failure puts the old data files back.
Status move_data_files(const Staging& staging, const fs::path& prefix, const std::vector<PlannedFile>& plan,
                       const InstallStepHook& step) {
  for (const auto& file : plan) {
    const fs::path from = staging.unpacked() / file.name;
    const fs::path to = prefix / file.name;
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return not_writable(to.parent_path(), ec.value());
    if (file.had_original) {
      const fs::path kept = staging.replaced() / file.name;
      fs::create_directories(kept.parent_path(), ec);
      if (ec) return Failure{"cannot install " + to.string() + ": " + ec.message()};
      if (auto set_aside = rename_file(to, kept, to); !set_aside) return set_aside;
      if (auto go_on = step("set aside " + file.name); !go_on) return go_on;
    }
    if (auto moved = rename_file(from, to, to); !moved) return moved;
    if (auto go_on = step("moved " + file.name); !go_on) return go_on;
  }
  return {};
}

// Points the package's desktop entries (menu entry, autostart entry) at the
// program they are installed beside: a package is laid out for one prefix,
// the program may live under another.
Status point_desktop_entries_at(const fs::path& unpacked, const std::vector<std::string>& files,
                                const fs::path& executable) {
  for (const auto& name : files) {
    if (!name.ends_with(".desktop")) continue;
    const fs::path path = unpacked / name;
    const auto text = read_small_file(path, kMaxDesktopEntryBytes);
    if (!text) continue;
    const std::string pointed = point_desktop_entry_at(*text, "/" + std::string(kProgramEntry), executable.string());
    if (pointed == *text) continue;
    if (auto written = rewrite_file(path, pointed); !written) return written;
  }
  return {};
}

// Finishes or undoes the install whose folder `staging` holds.
InstallRecovery::Outcome recover(const Staging& staging, const fs::path& prefix) {
  const auto plan = read_journal(staging);
  // No journal: it stopped before any installed file was touched.
  if (!plan) return InstallRecovery::Outcome::discarded;
  struct stat info {};
  // The program has left the package folder only by the switch.
  if (::lstat((staging.unpacked() / kProgramEntry).c_str(), &info) != 0 && errno == ENOENT) {
    return InstallRecovery::Outcome::completed;
  }
  undo_data_files(staging, prefix, *plan);
  return InstallRecovery::Outcome::undone;
}

}  // namespace

const fs::path& current_executable_path() {
  static const fs::path path = [] {
    std::error_code ec;
    std::string text = fs::read_symlink("/proc/self/exe", ec).string();
    // Read after the file was replaced, the link names the old file so.
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return fs::path(text);
  }();
  return path;
}

InstallRecovery recover_program_install(const fs::path& executable) {
  // The folders' locks keep this off installs that still run, in this
  // process or another.
  InstallRecovery done;
  const fs::path bin = executable.parent_path();
  const fs::path prefix = bin.parent_path();
  for_each_abandoned_entry(bin, kStagingPrefix, EntryType::folder, [&](const fs::path& path, UniqueFd locked) {
    Staging staging;
    staging.take_over(path, std::move(locked));
    done.outcomes.push_back(recover(staging, prefix));
  });
  if (!done.outcomes.empty()) sync_folder(bin);
  return done;
}

Status install_program_package(const PackageFile& package, const fs::path& executable,
                               const InstallStepHook& between_steps) {
  const InstallStepHook step = between_steps ? between_steps : [](const std::string&) -> Status { return {}; };
  const fs::path bin = executable.parent_path();
  const fs::path prefix = bin.parent_path();
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  // Installs that were cut off are finished or undone first.
  recover_program_install(executable);

  Staging staging;
  if (auto created = staging.create(bin); !created) return created;
  auto files = unpack(package, staging.unpacked());
  if (!files) return Failure{files.error()};
  if (auto go_on = step("unpacked"); !go_on) return go_on;

  const fs::path program = staging.unpacked() / kProgramEntry;
  struct stat info {};
  if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Failure{"update package holds no " + std::string(kProgramEntry)};
  }
  if (auto pointed = point_desktop_entries_at(staging.unpacked(), *files, executable); !pointed) return pointed;

  std::vector<PlannedFile> plan;
  for (const auto& name : *files) {
    if (name == kProgramEntry) continue;
    plan.push_back({name, ::lstat((prefix / name).c_str(), &info) == 0});
  }
  if (auto written = write_journal(staging, plan); !written) return written;
  if (auto go_on = step("journal written"); !go_on) return go_on;

  Status moved = move_data_files(staging, prefix, plan, step);
  if (moved) moved = rename_file(program, executable, executable);
  if (!moved) {
    undo_data_files(staging, prefix, plan);
    return moved;
  }
  // From here the new program is installed; what is left is clearing up.
  (void)step("switched");
  sync_folder(bin);
  return {};
}

}  // namespace kelvaro
