#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pairing/data_dir.h"
#include "pairing/file_io.h"
#include "test_support.h"

namespace kelvaro {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
namespace fs = std::filesystem;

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

TEST(DataDirectory, InAWorldWritableFolderItMustBePrivate) {
  TempDir dir;
  const auto shared = dir.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);

  const auto mine = shared / "Kelvaro";
  ASSERT_TRUE(ensure_parent_directory(mine / "f.json"));
  EXPECT_EQ(fs::status(mine).permissions() & fs::perms::all, fs::perms::owner_all);

  const auto open = shared / "Open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const auto refused = ensure_parent_directory(open / "f.json");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not private"), std::string::npos);

  // An ordinary parent is left to the user's own permissions.
  ASSERT_TRUE(ensure_parent_directory(dir.path() / "a" / "b" / "f.json"));
}

TEST(StoredFile, SavesAreWholeAndLeaveNoTemporaryFiles) {
  TempDir dir;
  StoredFile file(dir.path() / "x.json");
  ASSERT_TRUE(file.save([] { return Result<std::string>("first"); }));
  ASSERT_TRUE(file.save([] { return Result<std::string>("second"); }));
  EXPECT_EQ(read_file(file.path()), "second");
  const auto failed = file.save([] { return Result<std::string>(Failure{"writer failed"}); });
  EXPECT_EQ(failed.error(), "writer failed");
  EXPECT_EQ(read_file(file.path()), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kelvaro
