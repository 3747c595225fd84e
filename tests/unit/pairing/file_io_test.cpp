/*
 * Checks where the data folder lies, how it is kept private, and how a file in it is replaced as a
 * whole. The tests use real folders, modes, owners and locks, since the rules concern what the
 * system reports after a save. app_data_dir only picks a path from the environment; saving through
 * StoredFile creates the missing folders, and ensure_parent_directory repairs or refuses the one
 * that is there. The umask is shared by the whole process, so it is changed only within a scope
 * that puts it back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "pairing/data_dir.h"
#include "pairing/file_io.h"
#include "test_support.h"

namespace kelvaro {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
namespace fs = std::filesystem;

// APPDATA wins over HOME, and HOME over TMPDIR. APPDATA counts as set even when empty, which gives
// the relative path "Kelvaro".
TEST(AppDataDir, FollowsAppdataThenHomeThenTemp) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  const std::pair<Vars, fs::path> table[] = {
      {Vars{{"APPDATA", "/roam"}, {"HOME", "/home/u"}}, "/roam/Kelvaro"},
      {Vars{{"APPDATA", ""}}, "Kelvaro"},
      {Vars{{"HOME", "/home/u"}}, "/home/u/.local/share/Kelvaro"},
      {Vars{{"TMPDIR", "/var/tmp"}}, "/var/tmp/Kelvaro"},
      {Vars{}, "/tmp/Kelvaro"},
  };
  for (const auto& [vars, expected] : table)
    EXPECT_EQ(app_data_dir(MapEnvironment(vars)), expected);
}

// lstat describes a link itself and not its target. The mask strips the file type but keeps the
// set-id and sticky bits, so an unexpected one shows up in a comparison. If the call fails, the
// test is marked as failed and 0 is returned.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process umask for the scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

Result<std::string> content(std::string text) { return text; }

TEST(DataDirectory, FoldersWeCreateArePrivateWhateverTheUmask) {
  // 0277 takes even the owner's write and search bits from new folders.
  for (const mode_t mask : {mode_t{002}, mode_t{022}, mode_t{0277}}) {
    for (const bool share_exists : {false, true}) {
      SCOPED_TRACE("umask " + std::to_string(mask) + (share_exists ? ", share exists" : ", no share"));
      // Created before the umask changes and, as locals end in reverse order, removed after it is
      // restored.
      TempDir home;
      UmaskScope umask(mask);
      const auto local = home.path() / ".local";
      const auto share = local / "share";
      if (share_exists) fs::create_directories(share);
      // Measured under the same umask: with 002 an existing share is 0775 and has to stay so,
      // although Kelvaro inside it becomes 0700.
      const mode_t share_before = share_exists ? mode_of(share) : 0;

      const auto data = app_data_dir(MapEnvironment({{"HOME", home.str()}}));
      StoredFile file(data / "desktop_settings.json");
      ASSERT_TRUE(file.save([] { return content("first"); }));
      // Every later save works too (a group-writable share refused them).
      const auto second = file.save([] { return content("second"); });
      ASSERT_TRUE(second) << second.error();
      EXPECT_EQ(read_file(file.path()), "second");

      EXPECT_EQ(mode_of(data), 0700u);
      EXPECT_EQ(mode_of(file.path()), 0600u);
      if (share_exists) {
        // Folders that were there before are not ours to change.
        EXPECT_EQ(mode_of(share), share_before);
      } else {
        EXPECT_EQ(mode_of(share), 0700u);
        EXPECT_EQ(mode_of(local), 0700u);
      }
    }
  }
}

TEST(DataDirectory, OwnFolderIsRepairedOthersAreRefused) {
  TempDir dir;
  // Open to everyone, so that a child folder is tested both below a parent others can write to and
  // below the test's own folder.
  const auto shared = dir.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);

  // Ours, left open by an earlier start under a permissive umask: repaired,
  // also when only the group has rights.
  for (const auto& parent : {shared, dir.path()}) {
    for (const mode_t left : {mode_t{0775}, mode_t{0770}, mode_t{0750}, mode_t{0705}}) {
      const auto mine = parent / "Kelvaro";
      // Does nothing when the folder exists, as in the later rounds, where chmod loosens the
      // folder repaired a round before.
      fs::create_directories(mine);
      ::chmod(mine.c_str(), left);
      ASSERT_TRUE(ensure_parent_directory(mine / "f.json"));
      EXPECT_EQ(mode_of(mine), 0700u) << std::oct << left;
    }
  }

  // A link in a folder that others may write to could lead anywhere.
  const auto link = shared / "Link";
  // The target was just repaired to 0700, so the refusal can only be due to the link.
  fs::create_directory_symlink(shared / "Kelvaro", link);
  const auto through_link = ensure_parent_directory(link / "f.json");
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.error().find("not private"), std::string::npos);

  const auto plain_file = dir.file("plain", "x");
  EXPECT_FALSE(ensure_parent_directory(plain_file / "f.json"));

  // Skipping returns from the test, so the checks that need no root have to stay above this line.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  for (const auto& parent : {shared, dir.path()}) {
    const auto foreign = parent / "Foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    // The mode is already 0700, which leaves the foreign owner as the only reason to refuse.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const auto refused = ensure_parent_directory(foreign / "f.json");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not private"), std::string::npos);
  }
}

TEST(StoredFile, SavesAreWholeAndLeaveNoTemporaryFiles) {
  TempDir dir;
  StoredFile file(dir.path() / "x.json");
  ASSERT_TRUE(file.save([] { return Result<std::string>("first"); }));
  ASSERT_TRUE(file.save([] { return Result<std::string>("second"); }));
  EXPECT_EQ(read_file(file.path()), "second");
  // The callback supplies the content. When it fails, its error is passed on and the file keeps
  // the "second" of the save before.
  const auto failed = file.save([] { return Result<std::string>(Failure{"writer failed"}); });
  EXPECT_EQ(failed.error(), "writer failed");
  EXPECT_EQ(read_file(file.path()), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(StoredFile, StaleTemporaryFilesOfOursAreRemovedAtStart) {
  TempDir dir;
  const auto path = dir.path() / "x.json";
  dir.file("x.json", "{}");
  dir.file(".x.json.AbC123", "torn by a kill");
  // A writer that is still at work holds the lock on its temporary file.
  const auto live = dir.file(".x.json.Live99", "being written");
  // flock belongs to the opened file, not to the process, so the cleanup, which opens the file
  // anew, meets this lock even though it runs in the same process. The descriptor has to stay open
  // until the cleanup is done, because closing it releases the lock.
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Names that are not our temporary files.
  for (const char* other : {".x.json.AbC12", ".x.json.AbC1234", ".x.json.AbC-12", ".y.json.AbC123",
                            "x.json.AbC123", ".x.json.bad"})
    dir.file(other, "keep");
  // Folder has six letters and fits the pattern, so it survives only because it is a directory.
  fs::create_directory(dir.path() / ".x.json.Folder");

  remove_stale_temporary_files(path);
  ::close(held);

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"x.json", ".x.json.Live99", ".x.json.AbC12", ".x.json.AbC1234",
                                         ".x.json.AbC-12", ".y.json.AbC123", "x.json.AbC123", ".x.json.bad",
                                         ".x.json.Folder"}));
  EXPECT_EQ(read_file(path), "{}");
}

}  // namespace
}  // namespace kelvaro
