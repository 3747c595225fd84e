/*
 * Tests the desktop entry that starts a program at login, from its path through its text to the
 * file on disk. Path and text are checked as plain function results, with the environment passed
 * in as a map so the real one plays no part. The enable and disable tests then work on real files
 * in a temporary folder, and compare what was written with the text function's own result.
 */
#include "platform/shell/linux/xdg_autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace kelvaro {
namespace {

using testing_support::TempDir;

MapEnvironment env_of(std::initializer_list<std::pair<const char*, std::string>> values) {
  MapEnvironment env;
  for (const auto& [name, value] : values) env.set(name, value);
  return env;
}

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a text
// mismatch.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AutostartEntryPath, ConfigHomeElseDotConfig) {
  EXPECT_EQ(autostart_entry_path(env_of({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}), "com.x"),
            "/cfg/autostart/com.x.desktop");
  // A relative XDG_CONFIG_HOME counts as unset, so HOME decides.
  EXPECT_EQ(autostart_entry_path(env_of({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}}), "com.x"),
            "/home/u/.config/autostart/com.x.desktop");
  EXPECT_EQ(autostart_entry_path(env_of({{"HOME", "/home/u"}}), "com.x"),
            "/home/u/.config/autostart/com.x.desktop");
  EXPECT_EQ(autostart_entry_path(MapEnvironment{}, "com.x"), "");
}

TEST(AutostartDesktopEntry, StartsTheProgramWithQuotingWhereNeeded) {
  EXPECT_EQ(autostart_desktop_entry("Kelvaro", "/usr/bin/kelvaro", {}),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Kelvaro\nExec=/usr/bin/kelvaro\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Two layers of escaping add up: inside the quotes one backslash becomes two, and the entry's
  // string value doubles those to four. A dollar sign gets one backslash, which is then doubled; a
  // percent sign is doubled without a backslash.
  const struct {
    std::string program;
    std::string exec;
  } cases[] = {
      {"/opt/My Apps/kelvaro", R"(Exec="/opt/My Apps/kelvaro")"},
      {"/opt/a$b/k", R"(Exec="/opt/a\\$b/k")"},
      {"/opt/100%/k", R"(Exec="/opt/100%%/k")"},
      {"/opt/q\"/k", R"(Exec="/opt/q\\"/k")"},
      {"/opt/back\\slash/k", R"(Exec="/opt/back\\\\slash/k")"},
  };
  for (const auto& c : cases) {
    const auto entry = autostart_desktop_entry("Kelvaro", c.program, {});
    // The newlines on both sides make the whole line match, not just a part of it.
    EXPECT_NE(entry.find("\n" + c.exec + "\n"), std::string::npos) << c.program << "\n" << entry;
  }
}

TEST(XdgAutostart, EnableWritesDisableRemovesIsEnabledReads) {
  TempDir config;
  const auto file = config.path() / "autostart" / "com.kelvaro.desktop.desktop";
  XdgAutostart entry(file, "Kelvaro", "/usr/bin/kelvaro", {});
  ASSERT_TRUE(entry.is_enabled());
  // The outer result says whether the query worked, the inner bool is its answer.
  EXPECT_FALSE(*entry.is_enabled());
  // No entry: disabling is no error.
  EXPECT_TRUE(entry.disable());

  ASSERT_TRUE(entry.enable());
  EXPECT_TRUE(*entry.is_enabled());
  EXPECT_EQ(read(file), autostart_desktop_entry("Kelvaro", "/usr/bin/kelvaro", {}));
  // Enabling again rewrites the same entry.
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(read(file), autostart_desktop_entry("Kelvaro", "/usr/bin/kelvaro", {}));

  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(*entry.is_enabled());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(XdgAutostart, FailuresAreTheSystemsTexts) {
  TempDir config;
  // "autostart" is a plain file: nothing can be created below it.
  config.file("autostart", "not a folder");
  XdgAutostart entry(config.path() / "autostart" / "a.desktop", "Kelvaro", "/k", {});
  const Status enabled = entry.enable();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), "Not a directory");
  // A path below a plain file counts as no entry, so the query succeeds where enabling fails.
  const auto query = entry.is_enabled();
  ASSERT_TRUE(query);
  EXPECT_FALSE(*query);
}

}  // namespace
}  // namespace kelvaro
