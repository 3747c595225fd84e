/*
 * Tests how known applications are found on disk or through a "where" probe, and how ids are
 * matched for installed apps and for the launch allow-list. The fixture points the folder
 * variables at temporary directories, and tests create files there or set a probe's result. Each
 * catalog() call builds a new catalog over the same environment and launcher, so changes made
 * between calls are seen and probes add up over a whole test. The tables themselves are checked
 * first, since later tests rely on their order and paths.
 */
#include "native/app_catalog.h"

#include <gtest/gtest.h>

#include "unit/native/catalog_fixture.h"

namespace kelvaro {
namespace {

// The catalog over temporary installation folders.
class AppCatalogTest : public testing::CatalogFixture {
 protected:
  // Returns the commands in the order they were started, for all catalogs the test has created so
  // far.
  std::vector<ProcessCommand> probes() const {
    std::vector<ProcessCommand> commands;
    for (const auto& call : launcher_->calls()) commands.push_back(call.command);
    return commands;
  }
};

// Both tables row by row as the system defines them: the known applications
// with their install paths, and the launch allow-list with its targets.
TEST(AppCatalogTables, RowsAreExactlyTheDefinedOnes) {
  struct KnownRow {
    std::string id, display_name, executable;
    std::vector<std::string_view> paths;
  };
  const std::vector<KnownRow> known = {
      {"chrome", "Google Chrome", "chrome.exe", {"Google\\Chrome\\Application\\chrome.exe"}},
      {"edge", "Microsoft Edge", "msedge.exe", {"Microsoft\\Edge\\Application\\msedge.exe"}},
      {"firefox", "Firefox", "firefox.exe", {"Mozilla Firefox\\firefox.exe"}},
      {"spotify",
       "Spotify",
       "spotify.exe",
       {"Spotify\\Spotify.exe", "Microsoft\\WindowsApps\\Spotify.exe"}},
      {"steam", "Steam", "steam.exe", {"Steam\\steam.exe"}},
  };
  // Has to stop the test on a mismatch, because the loop below indexes known_apps() by the size of
  // the expected list.
  ASSERT_EQ(known_apps().size(), known.size());
  for (std::size_t i = 0; i < known.size(); ++i) {
    const auto& app = known_apps()[i];
    EXPECT_EQ(app.id, known[i].id);
    EXPECT_EQ(app.display_name, known[i].display_name) << app.id;
    EXPECT_EQ(app.executable, known[i].executable) << app.id;
    EXPECT_EQ(app.relative_paths, known[i].paths) << app.id;
  }

  const struct {
    const char* id;
    const char* display_name;
    const char* target;
  } allowed[] = {
      {"edge", "Microsoft Edge", "msedge.exe"}, {"chrome", "Google Chrome", "chrome.exe"},
      {"firefox", "Firefox", "firefox.exe"},    {"spotify", "Spotify", "spotify.exe"},
      {"steam", "Steam", "steam.exe"},
  };
  // Looked up by id, so the order of these rows does not matter, unlike the known applications
  // above, which are compared by position.
  for (const auto& row : allowed) {
    const auto app = find_allowed_app("windows", row.id);
    ASSERT_TRUE(app.has_value()) << row.id;
    EXPECT_EQ(app->id, row.id);
    EXPECT_EQ(app->display_name, row.display_name) << row.id;
    EXPECT_EQ(app->launch_targets, std::vector<std::string>{row.target}) << row.id;
  }
  EXPECT_FALSE(find_allowed_app("windows", "notepad").has_value());
}

TEST_F(AppCatalogTest, ListsFoundAppsInFixedOrderAndProbesTheRest) {
  // Edge is created before Chrome, but the result must list Chrome first: the order follows the
  // table and not the discovery. Steam has no file and is found only because its probe exits with
  // 0.
  program_files_x86_.touch("Microsoft/Edge/Application/msedge.exe");
  program_files_.touch("Google/Chrome/Application/chrome.exe");
  launcher_->set_exit_status(where("steam.exe"), 0);

  const nlohmann::json expected = nlohmann::json::parse(R"({"apps":[
    {"appId":"installed:windows:chrome","displayName":"Google Chrome","platform":"windows"},
    {"appId":"installed:windows:edge","displayName":"Microsoft Edge","platform":"windows"},
    {"appId":"installed:windows:steam","displayName":"Steam","platform":"windows"}]})");
  EXPECT_EQ(catalog().list_installed_apps(), expected);
  // Chrome and Edge are missing here because a file on disk makes the probe unnecessary.
  EXPECT_EQ(probes(), (std::vector<ProcessCommand>{where("firefox.exe"), where("spotify.exe"),
                                                   where("steam.exe")}));
}

TEST_F(AppCatalogTest, NothingInstalledGivesAnEmptyList) {
  EXPECT_EQ(catalog().list_installed_apps().dump(), R"({"apps":[]})");
  // One probe for each of the five known applications, as none has a file.
  EXPECT_EQ(probes().size(), 5u);
}

TEST_F(AppCatalogTest, SearchesFoldersInVariableOrderBeforeProbing) {
  const auto& spotify = known_apps()[3];
  // Guards the fixed index 3 above against a reordered table.
  ASSERT_EQ(spotify.id, "spotify");

  const auto per_user = app_data_.touch("Spotify/Spotify.exe");
  EXPECT_EQ(catalog().locate_app_executable(spotify), per_user.string());

  // The store install under LocalAppData comes before AppData.
  const auto store = local_app_data_.touch("Microsoft/WindowsApps/Spotify.exe");
  // The store file is the second path in Spotify's row, and the AppData file is the first. The
  // store one must still win, so all paths are tried in one folder before the next folder is
  // searched.
  EXPECT_EQ(catalog().locate_app_executable(spotify), store.string());

  // A folder of the executable's name counts as found, as the metadata query does.
  std::filesystem::create_directories(program_files_.path() / "Spotify" / "Spotify.exe");
  EXPECT_EQ(catalog().locate_app_executable(spotify),
            (program_files_.path() / "Spotify/Spotify.exe").string());
  // Each lookup found something on disk, so the probe was never needed.
  EXPECT_TRUE(probes().empty());
}

TEST_F(AppCatalogTest, UnsetAndRelativeFoldersAreSkipped) {
  env_->unset("ProgramFiles");
  env_->set("ProgramFiles(x86)", "relative/folder");
  // The folders skipped before this one must not end the search.
  app_data_.touch("Steam/steam.exe");
  EXPECT_EQ(catalog().resolve_installed_app("steam"),
            (app_data_.path() / "Steam/steam.exe").string());
  EXPECT_EQ(catalog().resolve_installed_app("chrome"), std::nullopt);
}

TEST_F(AppCatalogTest, ProbeFindsTheBareExecutableName) {
  launcher_->set_exit_status(where("msedge.exe"), 0);
  // A probe only tells that the name can be found, so the result is the bare name and not a full
  // path.
  EXPECT_EQ(catalog().resolve_installed_app("edge"), "msedge.exe");
  // A probe that cannot start counts as not found and is not passed on as an error.
  launcher_->fail_start("where", "program not found");
  EXPECT_EQ(catalog().resolve_installed_app("edge"), std::nullopt);
}

TEST_F(AppCatalogTest, ResolvesOnlyKnownIdsWithTheExactPrefix) {
  const auto edge = program_files_.touch("Microsoft/Edge/Application/msedge.exe").string();
  // The prefix is compared exactly and before any trimming; only the rest is trimmed and
  // lower-cased. So "installed:windows: Edge" plus a tab leaves " Edge" plus the tab and resolves
  // to edge, while a space before the prefix or capitals in it make the id unknown.
  const struct {
    const char* id;
    std::optional<std::string> expected;
  } cases[] = {
      {"installed:windows:edge", edge},
      {" EDGE ", edge},
      {"edge", edge},
      {"installed:windows: Edge\t", edge},
      {" installed:windows:edge", std::nullopt},
      {"INSTALLED:WINDOWS:edge", std::nullopt},
      {"e.d.g.e", std::nullopt},
      {"installed:windows:", std::nullopt},
      {"   ", std::nullopt},
      {"notepad", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog().resolve_installed_app(c.id), c.expected) << c.id;
  // Unknown ids are refused before any search.
  EXPECT_TRUE(probes().empty());
}

TEST(FindAllowedApp, NormalisesTheIdBeforeTheLookup) {
  // Matching is looser here than for installed apps: dots are dropped, so "e.d.g.e" becomes
  // "edge". Display names and prefixed ids still do not match, and the platform must be right as
  // well.
  const struct {
    const char* platform;
    const char* id;
    std::optional<AllowedApp> expected;
  } cases[] = {
      {"windows", "Spotify ", AllowedApp("spotify", "Spotify", {"spotify.exe"})},
      {"windows", "e.d.g.e", AllowedApp("edge", "Microsoft Edge", {"msedge.exe"})},
      {"windows", "STEAM", AllowedApp("steam", "Steam", {"steam.exe"})},
      {"windows", "Microsoft Edge", std::nullopt},
      {"windows", "installed:windows:edge", std::nullopt},
      {"windows", "safari", std::nullopt},
      {"linux", "edge", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_allowed_app(c.platform, c.id), c.expected) << c.id;
}

TEST(AppCatalogEntry, WritesIconKeysOnlyWhenPresent) {
  AppCatalogEntry entry{"installed:windows:edge", "Microsoft Edge", "windows", std::nullopt,
                        std::nullopt};
  EXPECT_EQ(
      serialize_app_catalog_entry(entry).dump(),
      R"({"appId":"installed:windows:edge","displayName":"Microsoft Edge","platform":"windows"})");
  // Only one of the two optional fields is set, so the other still adds no key. Sorted output puts
  // iconMimeType between displayName and platform.
  entry.icon_mime_type = "image/png";
  EXPECT_EQ(
      serialize_app_catalog_entry(entry).dump(),
      R"({"appId":"installed:windows:edge","displayName":"Microsoft Edge","iconMimeType":"image/png",)"
      R"("platform":"windows"})");
}

}  // namespace
}  // namespace kelvaro
