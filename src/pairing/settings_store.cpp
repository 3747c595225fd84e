/*
 * Keeps one desktop settings record in memory behind a lock, together with the file it is written
 * to. Loading reads and migrates that file, or falls back to the defaults, and writes the outcome
 * back at once. A later change is made under the write lock, which is released before save() takes
 * the read lock to serialise the record. Copies of a store point at the same shared state, so a
 * change made through one shows through the others.
 */
#include "pairing/settings_store.h"

#include "pairing/file_io.h"
#include "util/guarded.h"
#include "util/text.h"

namespace kelvaro {

namespace {

constexpr const char* kLockPoisoned = "desktop settings lock poisoned";

// Only these exact spellings count: "True" or "on" is the same as an unset variable.
bool internal_qa_requested(const Environment& env) {
  const auto value = env.get("KELVARO_INTERNAL_QA");
  if (!value) return false;
  for (std::string_view yes : {"true", "TRUE", "yes", "YES", "1"}) {
    if (*value == yes) return true;
  }
  return false;
}

}  // namespace

DesktopSettings normalize_settings(DesktopSettings settings) {
  // The steps add up by stored version: a version 1 record passes both tests and has all four
  // flags forced on, version 2 only the automatic updates, and version 3 keeps its own four
  // values. The version must therefore be overwritten after the tests.
  if (settings.schema_version <= 2) settings.auto_update_enabled = true;
  if (settings.schema_version <= 1) {
    settings.autostart_enabled = true;
    settings.start_hidden = true;
    settings.first_launch_completed = true;
  }
  settings.schema_version = kSettingsSchemaVersion;
  settings.adapter_mode = AdapterMode::native;
  settings.native_mode_warning_accepted = true;
  return settings;
}

struct SettingsStore::Shared {
  Shared(std::filesystem::path path, DesktopSettings first, LogStore log_store)
      : file(std::move(path)), settings(std::move(first)), logs(std::move(log_store)) {}
  StoredFile file;
  Guarded<DesktopSettings> settings;
  LogStore logs;
};

SettingsStore SettingsStore::load(std::filesystem::path path, LogStore logs,
                                  const Environment& env) {
  remove_stale_temporary_files(path);
  DesktopSettings settings;
  bool keep_aside = false;
  std::string reason;
  if (auto text = read_text_file(path); !text) {
    reason = text.error();
    std::error_code ec;
    // A missing file leaves nothing to preserve, while one that exists but cannot be read is kept.
    // With the error code a failed check gives false and does not throw.
    keep_aside = std::filesystem::exists(path, ec);
  } else if (to_valid_utf8(*text) != *text) {
    reason = "file is not valid UTF-8";
    keep_aside = true;
  } else if (auto parsed = DesktopSettings::deserialize(*text); !parsed) {
    reason = parsed.error();
    keep_aside = true;
  } else {
    settings = normalize_settings(std::move(*parsed));
  }
  if (!reason.empty())
    logs.warn(LogCategory::settings, "Using default desktop settings: " + reason);
  // Comes after the fallback and the migration, so it overrides either, and before the save below,
  // which then sees it too.
  if (internal_qa_requested(env)) settings.user_experience_mode = UserExperienceMode::internalQa;

  SettingsStore store(std::make_shared<Shared>(std::move(path), std::move(settings), logs));
  // Has to be set before the save below, which would otherwise replace the unreadable original.
  if (keep_aside) store.shared_->file.keep_aside_before_next_save();
  if (auto saved = store.save(); !saved) {
    logs.warn(LogCategory::settings,
              "Could not persist desktop settings defaults: " + saved.error());
  }
  return store;
}

const std::filesystem::path& SettingsStore::path() const { return shared_->file.path(); }

DesktopSettings SettingsStore::snapshot() const {
  auto settings = shared_->settings.read();
  if (!settings) return DesktopSettings{};
  return **settings;
}

Status SettingsStore::save() const {
  return shared_->file.save([this]() -> Result<std::string> {
    // Writing the default record over a poisoned one would lose the user's
    // settings; the save fails instead.
    auto settings = shared_->settings.read();
    if (!settings) return Failure{kLockPoisoned};
    try {
      return (*settings)->serialize_pretty();
    } catch (const std::exception& error) {
      return Failure{std::string(error.what())};
    }
  });
}

Result<DesktopSettings> SettingsStore::update(const DesktopSettingsPatch& patch) const {
  {
    // The inner block drops the write guard before save() asks for the same lock to read.
    auto settings = shared_->settings.write();
    if (!settings) return Failure{kLockPoisoned};
    (*settings)->apply_patch(patch);
  }
  // When the save fails, the patched record stays in memory, and a later save writes it.
  if (auto saved = save(); !saved) return Failure{saved.error()};
  // Reads the record afresh, so a change by another thread since the block above may be included.
  return snapshot();
}

Result<DesktopSettings> SettingsStore::replace(DesktopSettings replacement) const {
  {
    auto settings = shared_->settings.write();
    if (!settings) return Failure{kLockPoisoned};
    **settings = normalize_settings(std::move(replacement));
  }
  if (auto saved = save(); !saved) return Failure{saved.error()};
  return snapshot();
}

void SettingsStore::poison_for_test() const { shared_->settings.poison(); }

}  // namespace kelvaro
