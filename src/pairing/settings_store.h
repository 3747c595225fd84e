#pragma once

#include <filesystem>
#include <memory>

#include "pairing/data_dir.h"
#include "pairing/log_store.h"
#include "util/result.h"
#include "settings/desktop_settings.h"
#include "util/env.h"

namespace kelvaro {

// The normalisation of a read or replacing record: the migration by its
// stored schema version, then schema 3, native mode and the accepted warning.
DesktopSettings normalize_settings(DesktopSettings settings);

// The one current settings record and its file "desktop_settings.json".
// Copies share the record and the file.
class SettingsStore {
 public:
  // Reads the file (or takes the defaults, with a warning), normalises it,
  // applies KELVARO_INTERNAL_QA and writes the file back. Never fails; an
  // unreadable file is kept aside as "<name>.bad" before it is replaced.
  static SettingsStore load(std::filesystem::path path, LogStore logs,
                            const Environment& env = *process_environment());

  const std::filesystem::path& path() const;

  // A copy of the record; the default record when the lock is poisoned.
  DesktopSettings snapshot() const;
  Status save() const;
  // Applies the patch (no normalisation), saves, returns the new record.
  Result<DesktopSettings> update(const DesktopSettingsPatch& patch) const;
  // Stores the normalised record, saves, returns the new record.
  Result<DesktopSettings> replace(DesktopSettings settings) const;

  // Test hook: the record behaves as after a writer failed while holding it.
  void poison_for_test() const;

 private:
  struct Shared;
  explicit SettingsStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvaro
