/*
 * Checks how a settings store loads, migrates, patches and saves its JSON record on a real file
 * system. Tests mostly put a file in a temporary folder, call the fixture's load(), then compare
 * the warnings, the snapshot in memory and the bytes on disk. Folder, log and environment belong
 * to the fixture, so a second load() within one test acts as a restart over whatever the first one
 * left behind.
 */
#include <gtest/gtest.h>

#include "pairing/settings_store.h"
#include "test_support.h"

namespace kelvaro {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::kDefaultSettingsFile;

class SettingsStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir.path() / "Kelvaro" / "desktop_settings.json"; }
  // Loads with the console lines captured; returns the warnings kept by the log.
  SettingsStore load(std::vector<std::string>* warnings = nullptr) {
    ::testing::internal::CaptureStderr();
    auto store = SettingsStore::load(path(), logs, env);
    ::testing::internal::GetCapturedStderr();
    if (warnings != nullptr) {
      for (const auto& entry : logs.recent()) warnings->push_back(entry.message);
    }
    // Cleared even when the caller asked for no warnings, so each load reports only its own
    // entries. Otherwise a second load in the same test would hand back the first one's warning at
    // index 0.
    logs.clear();
    return store;
  }
  void store_file(const DesktopSettings& settings) {
    write_file(path(), settings.serialize_pretty());
  }

  TempDir dir;
  LogStore logs;
  MapEnvironment env;
};

TEST_F(SettingsStoreTest, FirstStartWritesTheDefaultRecord) {
  std::vector<std::string> warnings;
  const auto store = load(&warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Using default desktop settings: No such file or directory");
  EXPECT_EQ(read_file(path()), kDefaultSettingsFile);
  EXPECT_EQ(store.snapshot(), DesktopSettings{});
  // Nothing was there to set aside, so a missing file must not be treated like a damaged one.
  EXPECT_FALSE(std::filesystem::exists(path().string() + ".bad"));
}

TEST_F(SettingsStoreTest, LoadRemovesTemporaryFilesLeftByAKilledSave) {
  // Seeding this file also creates the folder, but the settings file itself is still missing. The
  // load therefore has to clear the leftover and write the defaults.
  const auto stale = path().parent_path() / ".desktop_settings.json.q1W2e3";
  write_file(stale, "{\n  \"schemaVer");
  load();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(read_file(path()), kDefaultSettingsFile);
}

// Each stored flag starts false, so a true after loading can only come from migration. Schema 2
// turns on automatic updates but leaves the three startup flags false; 0 and 1 turn on all four; 3
// and 7 keep what was stored. Native mode and the accepted warning are forced whatever the schema,
// and even 7 is brought to 3.
TEST_F(SettingsStoreTest, MigrationByStoredSchemaVersion) {
  struct Case {
    std::uint16_t schema;
    bool auto_update;    // stored false; expected after load
    bool startup_flags;  // stored false; expected after load
  };
  for (const Case c : {Case{0, true, true}, Case{1, true, true}, Case{2, true, false},
                       Case{3, false, false}, Case{7, false, false}}) {
    DesktopSettings stored;
    stored.schema_version = c.schema;
    stored.auto_update_enabled = false;
    stored.autostart_enabled = stored.start_hidden = stored.first_launch_completed = false;
    stored.adapter_mode = AdapterMode::mock;
    stored.native_mode_warning_accepted = false;
    stored.server_port = 9000;
    // The surrounding spaces show that loading does not trim the name.
    stored.service_name_override = "  Desk ";
    store_file(stored);

    const auto loaded = load().snapshot();
    EXPECT_EQ(loaded.schema_version, 3) << c.schema;
    EXPECT_EQ(loaded.auto_update_enabled, c.auto_update) << c.schema;
    EXPECT_EQ(loaded.autostart_enabled, c.startup_flags) << c.schema;
    EXPECT_EQ(loaded.start_hidden, c.startup_flags) << c.schema;
    EXPECT_EQ(loaded.first_launch_completed, c.startup_flags) << c.schema;
    EXPECT_EQ(loaded.adapter_mode, AdapterMode::native);
    EXPECT_TRUE(loaded.native_mode_warning_accepted);
    EXPECT_EQ(loaded.server_port, 9000);
    EXPECT_EQ(loaded.service_name_override, "  Desk ");
    // The migrated record must reach the disk too, not just the snapshot.
    EXPECT_EQ(read_file(path()), loaded.serialize_pretty());
  }
}

TEST_F(SettingsStoreTest, InternalQaSwitchTakesOnlyExactValues) {
  const std::pair<const char*, UserExperienceMode> table[] = {
      {"true", UserExperienceMode::internalQa}, {"TRUE", UserExperienceMode::internalQa},
      {"yes", UserExperienceMode::internalQa},  {"YES", UserExperienceMode::internalQa},
      {"1", UserExperienceMode::internalQa},    {"Yes", UserExperienceMode::simple},
      {"YES ", UserExperienceMode::simple},     {"0", UserExperienceMode::simple},
  };
  for (const auto& [value, mode] : table) {
    // Each round needs a fresh start, because a saved mode outlives the variable: the internalQa
    // saved for "1" would otherwise still be there when "Yes" is expected to give simple.
    std::filesystem::remove(path());
    env.set("KELVARO_INTERNAL_QA", value);
    EXPECT_EQ(load().snapshot().user_experience_mode, mode) << value;
  }
  // Once saved, the mode is read back from the file without the variable.
  env.set("KELVARO_INTERNAL_QA", "YES");
  // The "0" round left simple in the file, so this load also shows the variable overriding a saved
  // mode.
  load();
  env.unset("KELVARO_INTERNAL_QA");
  EXPECT_EQ(load().snapshot().user_experience_mode, UserExperienceMode::internalQa);
}

TEST_F(SettingsStoreTest, UpdateAndReplace) {
  DesktopSettings stored;
  stored.server_port = 9000;
  store_file(stored);
  auto store = load();

  DesktopSettings replacement = store.snapshot();
  replacement.adapter_mode = AdapterMode::mock;
  // An old schema number makes replace() migrate the record as a load would: start_hidden goes in
  // false and comes back true, and mock becomes native.
  replacement.schema_version = 1;
  replacement.start_hidden = false;
  auto replaced = store.replace(replacement);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->adapter_mode, AdapterMode::native);
  EXPECT_TRUE(replaced->start_hidden);
  EXPECT_EQ(replaced->server_port, 9000);

  DesktopSettingsPatch patch;
  patch.adapter_mode = AdapterMode::mock;
  patch.remote_input_enabled = false;
  // Updating through a copy and then reading the original shows that copies share one record.
  const SettingsStore copy = store;
  auto updated = copy.update(patch);
  ASSERT_TRUE(updated) << updated.error();
  // Unlike replace(), a patch may set mock, and it stays in force for the running store.
  EXPECT_EQ(updated->adapter_mode, AdapterMode::mock);
  EXPECT_EQ(updated->server_port, 8711);
  EXPECT_EQ(store.snapshot(), *updated);
  EXPECT_EQ(read_file(path()), updated->serialize_pretty());

  // A one-field switch to mock lasts only until the next start.
  const auto restarted = load().snapshot();
  EXPECT_EQ(restarted.adapter_mode, AdapterMode::native);
  EXPECT_FALSE(restarted.remote_input_enabled);
}

TEST_F(SettingsStoreTest, DamagedFileIsKeptAsideAndReplacedByDefaults) {
  // The closing brace is missing, so parsing fails. The exact text must survive in the .bad file.
  const std::string damaged = "{\"schemaVersion\": 3";
  write_file(path(), damaged);
  std::vector<std::string> warnings;
  const auto store = load(&warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Using default desktop settings: ")) << warnings[0];
  // Some reason must follow the prefix, but its wording is left open.
  EXPECT_GT(warnings[0].size(), std::string("Using default desktop settings: ").size());
  EXPECT_EQ(read_file(path().string() + ".bad"), damaged);
  EXPECT_EQ(read_file(path()), kDefaultSettingsFile);

  // The byte 0xff never occurs in UTF-8, while the JSON around it is well formed, so the encoding
  // is the only thing wrong.
  write_file(path(), "{\"a\":\"\xff\"}");
  warnings.clear();
  load(&warnings);
  EXPECT_EQ(warnings.at(0), "Using default desktop settings: file is not valid UTF-8");
}

TEST_F(SettingsStoreTest, UnwritableFolderIsAWarningAndTheRecordStaysInMemory) {
  // A plain file takes the folder's name, so neither reading nor saving can succeed: one warning
  // for each.
  write_file(dir.path() / "Kelvaro", "a file where the folder should be");
  std::vector<std::string> warnings;
  const auto store = load(&warnings);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[1].starts_with("Could not persist desktop settings defaults: "))
      << warnings[1];

  DesktopSettingsPatch patch;
  patch.discovery_enabled = false;
  // The update reports failure because it cannot save, yet the patched value stays in memory.
  EXPECT_FALSE(store.update(patch));
  EXPECT_FALSE(store.snapshot().discovery_enabled);
}

TEST_F(SettingsStoreTest, PoisonedLockGivesDefaultsAndRefusesWrites) {
  DesktopSettings stored;
  // Differs from the default, so a snapshot equal to the defaults cannot be the stored record.
  stored.close_to_tray = false;
  store_file(stored);
  const auto store = load();
  // Read after loading, since the load itself may rewrite the file.
  const std::string before = read_file(path());
  store.poison_for_test();
  // A snapshot falls back to defaults, whereas the three writing calls return an error and leave
  // the file untouched.
  EXPECT_EQ(store.snapshot(), DesktopSettings{});
  EXPECT_EQ(store.update(DesktopSettingsPatch{}).error(), "desktop settings lock poisoned");
  EXPECT_EQ(store.replace(DesktopSettings{}).error(), "desktop settings lock poisoned");
  EXPECT_EQ(store.save().error(), "desktop settings lock poisoned");
  EXPECT_EQ(read_file(path()), before);
}

}  // namespace
}  // namespace kelvaro
