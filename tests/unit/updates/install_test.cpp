/*
 * Installs small tar archives, built in memory, over an old program in a temporary folder and
 * compares the files on disk afterwards. The fixture's package() turns entries into a PackageFile,
 * install_program_package() applies it to the prefix, and expect_old_program_intact() checks that
 * a refused, failed or killed install left the old tree. The step callback of the installer lets
 * two tests stop it at one step after another, by a returned failure or by SIGKILL followed by
 * recover_program_install(). The remaining tests cover leftover download files, the rewriting of
 * desktop entries and a data folder without write permission.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/install/desktop_entry.h"
#include "platform/install/program_install.h"
#include "support/temp_dir.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// One entry of a tar archive: a file ('0'), folder ('5'), hard link ('1')
// or symbolic link ('2').
struct Entry {
  std::string name;
  // Written to the archive for type '0' alone; tar() gives the other types a size of zero and no
  // data blocks.
  std::string data;
  // Permission bits, stored in the header as octal digits.
  unsigned mode;
  char type;
  // Target of a link of type '1' or '2'; empty for a file.
  std::string link;
};

Entry file(std::string name, std::string data, unsigned mode = 0644) {
  return Entry{std::move(name), std::move(data), mode, '0', {}};
}

// The data stays empty, since a link entry is a header without content.
Entry link(char type, std::string name, std::string target) {
  return Entry{std::move(name), {}, 0777, type, std::move(target)};
}

// Writes width - 1 zero-padded octal digits and leaves the last byte of the field alone, so the
// zeroed header supplies the terminating NUL. With width 8, mode 0644 becomes "0000644". The value
// must fit in width - 1 digits, because only that many are copied.
void octal(char* field, std::size_t width, unsigned long long value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1), value);
  std::memcpy(field, digits, width - 1);
}

// A plain (uncompressed) ustar archive of the entries.
std::string tar(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    // Starts as zeros, so unused fields are empty and the text fields end in NUL.
    char header[512] = {};
    // At most 99 of the field's 100 bytes are filled, which keeps a terminating NUL; a longer name
    // would be cut.
    std::strncpy(header, entry.name.c_str(), 99);
    // The numeric fields follow the ustar layout: mode at 100, owner at 108, group at 116, size at
    // 124 and modification time at 136.
    octal(header + 100, 8, entry.mode);
    octal(header + 108, 8, 0);
    octal(header + 116, 8, 0);
    octal(header + 124, 12, entry.type == '0' ? entry.data.size() : 0);
    octal(header + 136, 12, 0);
    header[156] = entry.type;
    std::strncpy(header + 157, entry.link.c_str(), 99);
    // The literal is split because "\0" directly followed by "00" would be read as the single
    // octal escape \000. The eight bytes are the magic with its NUL and the version "00".
    std::memcpy(header + 257,
                "ustar\0"
                "00",
                8);
    // The checksum is defined over the header with its own field counted as eight spaces, so the
    // spaces must be in place before the sum is taken.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (const unsigned char c : header) sum += c;
    // Six digits and a NUL take seven bytes; the eighth keeps its space, as the format expects.
    // The largest possible sum, 512 * 255 = 130560, still fits in six octal digits.
    std::snprintf(header + 148, 8, "%06o", sum);
    out.append(header, sizeof header);
    if (entry.type == '0') {
      out += entry.data;
      // Pads the data to a whole block: 11 bytes get 501 zeros. The outer remainder makes a size
      // of 0 or 512 add nothing instead of a full extra block.
      out.append((512 - entry.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// with the expected text.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is closed at the end of its statement, so the text is on file before the
// mode is set. The explicit chmod makes the mode exact whatever the umask is.
void write(const fs::path& file, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  ::chmod(file.c_str(), mode);
}

// An installed program at <prefix>/bin/kelvaro with two data files.
class Installed : public ::testing::Test {
 protected:
  // The default member initializers below have run before this body, so exe_ and prefix_ can be
  // used here.
  Installed() {
    write(exe_, "old program", 0755);
    write(prefix_ / "share/applications/kelvaro.desktop", "old entry");
    write(prefix_ / "share/kelvaro/README", "old readme");
  }

  // The archive as a download leaves it: a package file beside the program.
  PackageFile package(const std::vector<Entry>& entries) {
    auto file = PackageFile::create(dir_.path());
    // The chain stops at the first step that fails, and the failure is reported in the test that
    // asked for the package.
    EXPECT_TRUE(file && file->append(tar(entries)) && file->finish());
    return std::move(*file);
  }

  // The temporary package lives until the install has returned its result.
  Status install(const std::vector<Entry>& entries) { return install_program_package(package(entries), exe_); }

  // Looks at the old files and at strays in bin/. It does not notice an extra file under share/,
  // so tests whose package adds share/kelvaro/added check for that file themselves.
  void expect_old_program_intact() {
    EXPECT_EQ(read(exe_), "old program");
    EXPECT_EQ(read(prefix_ / "share/applications/kelvaro.desktop"), "old entry");
    EXPECT_EQ(read(prefix_ / "share/kelvaro/README"), "old readme");
    for (const auto& entry : fs::directory_iterator(prefix_ / "bin")) {
      EXPECT_EQ(entry.path().filename(), "kelvaro") << "left behind: " << entry.path();
    }
  }

  // Must stay the first member: prefix_ is computed from it and exe_ from prefix_, and members are
  // initialized in the order of declaration.
  TempDir dir_;
  fs::path prefix_ = dir_.path() / "prefix";
  fs::path exe_ = prefix_ / "bin/kelvaro";
};

// The archive stores the program as 0644, yet the installed file must have exactly 0755, so the
// mode cannot simply be taken over from the entry.
TEST_F(Installed, ReplacesProgramAndDataFilesAndTheProgramIsExecutableWhateverItsMode) {
  const auto installed = install({file("bin/kelvaro", "new program", 0644),
                                  file("share/applications/kelvaro.desktop", "new entry"),
                                  file("share/kelvaro/README", "new readme")});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read(exe_), "new program");
  EXPECT_EQ(read(prefix_ / "share/kelvaro/README"), "new readme");
  EXPECT_EQ(read(prefix_ / "share/applications/kelvaro.desktop"), "new entry");
  EXPECT_EQ(::access(exe_.c_str(), X_OK), 0);
  struct stat info {};
  ASSERT_EQ(::stat(exe_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // One entry in bin/ means that the program is there and no working file or folder of the install
  // remains beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(prefix_ / "bin"), fs::directory_iterator()), 1);
}

TEST_F(Installed, InstallsTheDownloadedFileWhateverItsNameHoldsNow) {
  const auto update = package({file("bin/kelvaro", "new program", 0755)});
  // Another archive put in its place by name after the download was checked.
  write(dir_.path() / "other.tar", tar({file("bin/kelvaro", "other program", 0755)}));
  // From here on the path leads to the other archive. The text "new program" can then come only
  // from the file the package object already refers to, not from opening its path again.
  fs::rename(dir_.path() / "other.tar", update.path());
  const auto installed = install_program_package(update, exe_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read(exe_), "new program");
}

TEST_F(Installed, LinksInAPackageAreRefused) {
  const Entry program = file("bin/kelvaro", "new program", 0755);
  // A hard link and symbolic links, to a file of the package and outside it.
  for (const Entry& entry :
       {link('1', "share/kelvaro/README", "bin/kelvaro"),
        link('2', "share/kelvaro/README", "/etc/passwd"), link('2', "bin/kelvaro", "/bin/sh")}) {
    SCOPED_TRACE(std::string(1, entry.type) + " " + entry.name);
    // A link that takes the program's own name is the whole package; any other link follows a
    // valid program entry. The second form shows that a good entry ahead of the link is not
    // installed either.
    const auto installed =
        install(entry.name == program.name ? std::vector{entry} : std::vector{program, entry});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "update package entry " + entry.name + " is not a plain file or folder");
    expect_old_program_intact();
  }
}

// A package that replaces both data files and adds a third.
std::vector<Entry> update_with_a_new_file() {
  return {file("bin/kelvaro", "new program", 0755), file("share/applications/kelvaro.desktop", "new entry"),
          file("share/kelvaro/README", "new readme"), file("share/kelvaro/added", "added file")};
}

TEST_F(Installed, AFailureAfterANewDataFileMovedInRemovesItAndPutsBackWhatWasSetAside) {
  // The last data file's folder cannot be made (a file has its name): the
  // files moved in before it are undone.
  write(prefix_ / "share/zz", "a file, not a folder");
  auto entries = update_with_a_new_file();
  entries.push_back(file("share/zz/late", "late"));
  const auto installed = install(entries);
  ASSERT_FALSE(installed);
  // Checked separately because this file did not exist before the install: undoing it means
  // removal, not putting an old copy back.
  EXPECT_FALSE(fs::exists(prefix_ / "share/kelvaro/added"));
  expect_old_program_intact();
}

TEST_F(Installed, AnInstallFailingAfterAnyStepLeavesTheOldProgramWithItsOwnDataFiles) {
  // One package serves every round, so an install must leave it usable for the next one.
  const auto update = package(update_with_a_new_file());
  std::vector<std::string> seen;
  // Each round fails one step later than the last, on the same tree. A round therefore also
  // depends on the previous one having restored everything. The loop has no bound of its own and
  // ends with the first install that succeeds.
  for (std::size_t fail_at = 0;; ++fail_at) {
    std::vector<std::string> steps;
    const auto installed = install_program_package(update, exe_, [&](const std::string& step) -> Status {
      steps.push_back(step);
      // The step was just added, so the count is one ahead of the index: fail_at 0 fails at the
      // first step.
      if (steps.size() == fail_at + 1) return Failure{"failed after " + step};
      return {};
    });
    if (installed) {
      // Failing at the switch or later is no failure of the install.
      EXPECT_EQ(steps.back(), "switched");
      // Shows that the callback did return its failure in this round, at the last step, and that
      // the install succeeded in spite of it.
      EXPECT_EQ(fail_at + 1, steps.size());
      break;
    }
    SCOPED_TRACE("failed after " + steps.back());
    EXPECT_EQ(installed.error(), "failed after " + steps.back());
    EXPECT_FALSE(fs::exists(prefix_ / "share/kelvaro/added"));
    expect_old_program_intact();
    // Collects the steps whose failure undid the install, for the checks after the loop.
    seen.push_back(steps.back());
  }
  // Every kind of step was met, a data file set aside and not yet replaced among them.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "set aside share/kelvaro/README"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "moved share/kelvaro/added"), seen.end());
  EXPECT_EQ(read(exe_), "new program");
  EXPECT_EQ(read(prefix_ / "share/kelvaro/added"), "added file");
}

TEST_F(Installed, AnInstallKilledAfterAnyStepIsFinishedOrUndoneAsAWholeByTheNextStart) {
  using Outcome = InstallRecovery::Outcome;
  const auto update = package(update_with_a_new_file());
  for (std::size_t kill_at = 0;; ++kill_at) {
    // The installer is a child process, killed (SIGKILL) right after its
    // step number `kill_at`; it writes each step's name before taking it.
    const fs::path step_log = dir_.path() / "steps";
    // The log is opened for appending, so one left from the round before would mix its steps with
    // this round's.
    fs::remove(step_log);
    // The child works on the same folder as the parent. It leaves by a signal or by _exit, so the
    // parent's fixture and test framework are not torn down a second time.
    const pid_t child = ::fork();
    if (child == 0) {
      std::size_t count = 0;
      const auto installed = install_program_package(update, exe_, [&](const std::string& step) -> Status {
        // The stream is a temporary, closed before the next statement, so the step's name has
        // reached the file when the kill comes.
        std::ofstream(step_log, std::ios::app) << step << "\n";
        // SIGKILL cannot be caught: no destructor or error path of the installer gets to clean up,
        // which leaves the tree as a sudden end would.
        if (count++ == kill_at) ::raise(SIGKILL);
        return {};
      });
      ::_exit(installed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit means that kill_at lies beyond the last step, so the install ran to its end
    // and must have succeeded.
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::istringstream steps(read(step_log));
    std::string last;
    for (std::string line; std::getline(steps, line);) last = line;
    SCOPED_TRACE("killed after " + last);

    const auto recovered = recover_program_install(exe_);
    // After "unpacked" the installed files are still untouched, so the new ones are just dropped.
    // After "switched" the new program is in place and the install is completed. A kill at a step
    // between them has moved some data files, which must go back.
    const Outcome expected = last == "unpacked" ? Outcome::discarded
                             : last == "switched" ? Outcome::completed
                                                  : Outcome::undone;
    // Exactly one interrupted install is expected, as each earlier round was cleared up by its own
    // recovery.
    EXPECT_EQ(recovered.outcomes, std::vector<Outcome>{expected});
    // The new files are now installed, so the tree no longer suits another round and the loop ends
    // here.
    if (expected == Outcome::completed) {
      EXPECT_EQ(read(exe_), "new program");
      EXPECT_EQ(read(prefix_ / "share/applications/kelvaro.desktop"), "new entry");
      EXPECT_EQ(read(prefix_ / "share/kelvaro/README"), "new readme");
      EXPECT_EQ(read(prefix_ / "share/kelvaro/added"), "added file");
      EXPECT_EQ(std::distance(fs::directory_iterator(prefix_ / "bin"), fs::directory_iterator()), 1);
      break;
    }
    EXPECT_FALSE(fs::exists(prefix_ / "share/kelvaro/added"));
    expect_old_program_intact();
    // Nothing is left to recover.
    EXPECT_TRUE(recover_program_install(exe_).outcomes.empty());
  }
}

TEST_F(Installed, ARunningInstallIsNotTakenOverByAnotherStart) {
  const auto update = package(update_with_a_new_file());
  bool taken_over = false;
  // The recovery runs inside the callback, at a moment when data files have been moved but the
  // install is not finished. An empty list of outcomes means it took up nothing, and the install
  // must then still succeed.
  const auto installed = install_program_package(update, exe_, [&](const std::string& step) -> Status {
    // Another start now finds the install's folder and leaves it alone.
    if (step == "moved share/kelvaro/README") taken_over = !recover_program_install(exe_).outcomes.empty();
    return {};
  });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(taken_over);
  EXPECT_EQ(read(exe_), "new program");
  EXPECT_EQ(read(prefix_ / "share/kelvaro/README"), "new readme");
}

// A download's file is locked while it is written: a new download (in this
// process or in another of the user's, the lock is per open file) removes the
// files left by writers that ended, never one still being written.
TEST(PackageFile, ANewDownloadRemovesOnlyTheFilesNoWriterHolds) {
  TempDir dir;
  // Kept unfinished and in scope for the whole test, so that it counts as a download in progress.
  auto running = PackageFile::create(dir.path());
  ASSERT_TRUE(running) << running.error();
  ASSERT_TRUE(running->append("half of it"));
  // Named like a download's file but written and closed by the helper, so no writer holds it.
  const fs::path left = dir.path() / ".kelvaro-download-Ab12Cd";
  write(left, "left by a download that ended");

  // Creating the new file is what triggers the removal; no separate cleanup call is made.
  auto next = PackageFile::create(dir.path());
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(fs::exists(running->path())) << "a download in progress was removed";
  EXPECT_FALSE(fs::exists(left));
}

TEST_F(Installed, AMenuEntryNamesTheProgramWhereverItIsInstalled) {
  // Packages are laid out for /opt/kelvaro; this program lives elsewhere.
  const std::string entry = "[Desktop Entry]\nName=Kelvaro\nExec=/opt/kelvaro/bin/kelvaro\n"
                            "TryExec=/opt/kelvaro/bin/kelvaro\nIcon=com.kelvaro.desktop\n";
  const auto installed = install({file("bin/kelvaro", "new program", 0755),
                                  file("share/applications/kelvaro.desktop", entry),
                                  file("etc/xdg/autostart/kelvaro.desktop", entry),
                                  file("share/kelvaro/notes.txt", "Exec=/opt/kelvaro/bin/kelvaro\n")});
  ASSERT_TRUE(installed) << installed.error();
  // Only the program's path differs from the packaged entry; the name and icon lines must come
  // through unchanged.
  const std::string pointed = "[Desktop Entry]\nName=Kelvaro\nExec=" + exe_.string() + "\nTryExec=" + exe_.string() +
                              "\nIcon=com.kelvaro.desktop\n";
  EXPECT_EQ(read(prefix_ / "share/applications/kelvaro.desktop"), pointed);
  EXPECT_EQ(read(prefix_ / "etc/xdg/autostart/kelvaro.desktop"), pointed);
  // Only desktop entries are read.
  EXPECT_EQ(read(prefix_ / "share/kelvaro/notes.txt"), "Exec=/opt/kelvaro/bin/kelvaro\n");
}

TEST(DesktopEntry, ExecAndTryExecNamingAPackagesProgramNameTheInstalledOne) {
  struct Case {
    std::string program;
    std::string line;
    std::string expected;  // empty: unchanged
  };
  // For Exec, a path with a space is quoted, a percent sign is doubled because it starts a field
  // code, and a dollar sign gets a backslash that is itself doubled by the string escaping: /a$b%c
  // becomes "/a\\$b%%c" in the file. TryExec is a plain string without quotes or field codes, so
  // there only backslashes are doubled.
  const Case cases[] = {
      {"/home/me/.local/bin/kelvaro", "Exec=/opt/kelvaro/bin/kelvaro", "Exec=/home/me/.local/bin/kelvaro"},
      {"/home/me/.local/bin/kelvaro", "Exec=/opt/kelvaro/bin/kelvaro --hidden %U",
       "Exec=/home/me/.local/bin/kelvaro --hidden %U"},
      {"/home/me/.local/bin/kelvaro", "Exec = \"/opt/kel varo/bin/kelvaro\" x",
       "Exec=/home/me/.local/bin/kelvaro x"},
      {"/home/me/.local/bin/kelvaro", "TryExec=/opt/kelvaro/bin/kelvaro", "TryExec=/home/me/.local/bin/kelvaro"},
      // Quoting and escapes of the program's own path.
      {"/My Apps/bin/kelvaro", "Exec=/opt/kelvaro/bin/kelvaro", "Exec=\"/My Apps/bin/kelvaro\""},
      {"/My Apps/bin/kelvaro", "TryExec=/opt/kelvaro/bin/kelvaro", "TryExec=/My Apps/bin/kelvaro"},
      {"/a$b%c/bin/kelvaro", "Exec=/opt/kelvaro/bin/kelvaro", "Exec=\"/a\\\\$b%%c/bin/kelvaro\""},
      {"/a\\b/bin/kelvaro", "TryExec=/opt/kelvaro/bin/kelvaro", "TryExec=/a\\\\b/bin/kelvaro"},
      // Not the package's program, or not a key that starts it.
      {"/x/bin/kelvaro", "Exec=kelvaro", ""},
      {"/x/bin/kelvaro", "Exec=/usr/bin/other /opt/kelvaro/bin/kelvaro", ""},
      {"/x/bin/kelvaro", "Exec=/opt/kelvaro/bin/kelvaro-helper", ""},
      {"/x/bin/kelvaro", "X-Exec=/opt/kelvaro/bin/kelvaro", ""},
      {"/x/bin/kelvaro", "Name=/opt/kelvaro/bin/kelvaro", ""},
      {"/x/bin/kelvaro", "Exec=\"/opt/kelvaro/bin/kelvaro", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The lines around the tested one, and the missing newline at the end, show that the rest of
    // the text is kept as it was.
    const std::string text = "[Desktop Entry]\n" + c.line + "\nType=Application";
    // The second argument is the ending that marks the package's program: /opt/kelvaro/bin/kelvaro
    // matches, while kelvaro-helper and a bare kelvaro do not.
    EXPECT_EQ(point_desktop_entry_at(text, "/bin/kelvaro", c.program),
              "[Desktop Entry]\n" + (c.expected.empty() ? c.line : c.expected) + "\nType=Application");
  }
}

// Runs `body` in a child process without root's right to write anywhere,
// so a folder's write permission counts; the child's exit status.
int without_root(const std::function<bool()>& body) {
  // Exit status 0 or 1 is the body's true or false, 3 means that root's rights could not be given
  // up, and 4 that the child did not exit normally. The group is changed before the user, since
  // the right to change it goes with the root user.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

TEST_F(Installed, ADataFileThatCannotBeMovedLeavesTheOldProgramWithItsOwnData) {
  // bin/ and share/applications are writable; share/kelvaro is not.
  const auto update = package({file("bin/kelvaro", "new program", 0755),
                               file("share/applications/kelvaro.desktop", "new entry"),
                               file("share/kelvaro/README", "new readme")});
  // Root would pass any permission check, so the body will run as user 65534. That user has to own
  // the tree to be able to install into it.
  if (::geteuid() == 0) {
    ::chmod(dir_.path().c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      // This folder keeps its owner, so the child cannot write to it or change its mode back.
      if (entry.path() != prefix_ / "share/kelvaro") {
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
      }
    }
  }
  ::chmod((prefix_ / "share/kelvaro").c_str(), 0555);
  // The child's memory is lost to the parent, so the error text travels through a file in the
  // prefix, outside the folders that are compared later.
  const int status = without_root([&] {
    const auto installed = install_program_package(update, exe_);
    if (installed) return true;
    std::ofstream(prefix_ / "error") << installed.error();
    return false;
  });
  ::chmod((prefix_ / "share/kelvaro").c_str(), 0755);
  // Status 1 is a refused install; 0 would be a success, and 3 or 4 a child that never got to a
  // result.
  ASSERT_EQ(status, 1);
  // rfind() with position 0 matches at the start of the text alone, so this is a prefix test that
  // leaves the end of the message open.
  EXPECT_EQ(read(prefix_ / "error")
                .rfind("cannot install the update: the folder " +
                           (prefix_ / "share/kelvaro").string() + " is not writable",
                       0),
            0u)
      << read(prefix_ / "error");
  expect_old_program_intact();
}

}  // namespace
}  // namespace kelvaro
