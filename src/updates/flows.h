#pragma once

// The update check and install flows behind the page's two update commands
// and the start-up check. Each records its steps in the update status and
// answers with a result record; failures travel inside it with `ok` false.

#include <functional>
#include <optional>
#include <string>

#include "pairing/log_store.h"
#include "pairing/settings_store.h"
#include "updates/service.h"
#include "updates/updater.h"
#include "util/program_version.h"
#include "util/result.h"

namespace kelvaro {

struct UpdateCheckResult {
  bool ok = false;
  bool update_available = false;
  std::string current_version{program_version()};
  std::optional<std::string> available_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string message;

  bool operator==(const UpdateCheckResult&) const = default;
  // Keys in declared order, absent values as null, no white space.
  std::string write_compact() const;
};

struct UpdateInstallResult {
  bool ok = false;
  bool installed = false;
  std::optional<std::string> version;
  std::string message;

  bool operator==(const UpdateInstallResult&) const = default;
  std::string write_compact() const;
};

// Makes the updater for one flow; the agent's reads the application
// configuration, tests give their own key, feed and install folder.
using UpdaterFactory = std::function<Result<Updater>()>;

// The check shared by the check command and the start-up check.
UpdateCheckResult run_update_check(const UpdaterFactory& make_updater, const UpdateService& service,
                                   bool enabled);

// The page's "check_for_updates": logs the request and checks with the
// stored automatic-update setting.
UpdateCheckResult check_for_updates(const SettingsStore& settings, const UpdateService& service,
                                    const LogStore& logs, const UpdaterFactory& make_updater);

// The page's "install_available_update": checks, downloads, verifies and
// installs; after a successful install it calls `start_restart` (which must
// not block) before answering.
UpdateInstallResult install_available_update(const SettingsStore& settings, const UpdateService& service,
                                             const LogStore& logs, const UpdaterFactory& make_updater,
                                             const std::function<void()>& start_restart);

// The start-up check's body: the check with updates on, then one log line.
void startup_update_check(const UpdaterFactory& make_updater, const UpdateService& service,
                          const LogStore& logs);

}  // namespace kelvaro
