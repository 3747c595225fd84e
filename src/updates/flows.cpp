/*
 * Runs one update check or install from start to end and turns the outcome into a reply for the
 * page or a log line. The check command and the start-up check share run_update_check, while the
 * install command does its own check and then goes on to download, verify and install. An enabled
 * flow makes its own updater, moves the shared status record along through UpdateService, and on a
 * failed step records the error before answering, so the stored status and the returned message
 * tell the same failure.
 */
#include "updates/flows.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "updates/release_date.h"

namespace kelvaro {

namespace {

// An absent value becomes JSON null, so its key still appears in the reply.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

std::string compact(const nlohmann::ordered_json& value) {
  // Texts from the feed or the system may carry stray bytes; never fail the reply.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Leaves update_available false and the optional fields empty; current_version keeps its default,
// the running program's version.
UpdateCheckResult check_result(bool ok, std::string message) {
  UpdateCheckResult result;
  result.ok = ok;
  result.message = std::move(message);
  return result;
}

UpdateInstallResult install_result(bool ok, bool installed, std::optional<std::string> version,
                                   std::string message) {
  UpdateInstallResult result;
  result.ok = ok;
  result.installed = installed;
  result.version = std::move(version);
  result.message = std::move(message);
  return result;
}

// The status record gets a copy of the error first, because the reply then takes the text by move.
UpdateCheckResult check_failed(const UpdateService& service, std::string error) {
  service.record_error(unix_time_millis(), error);
  return check_result(false, std::move(error));
}

// `version` is empty while no release has been found, and names the release once download, verify
// or install fails.
UpdateInstallResult install_failed(const UpdateService& service, std::string error,
                                   std::optional<std::string> version) {
  service.record_error(unix_time_millis(), error);
  return install_result(false, false, std::move(version), std::move(error));
}

}  // namespace

std::string UpdateCheckResult::write_compact() const {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["updateAvailable"] = update_available;
  j["currentVersion"] = current_version;
  j["availableVersion"] = optional_text(available_version);
  j["notes"] = optional_text(notes);
  j["date"] = optional_text(date);
  j["message"] = message;
  return compact(j);
}

std::string UpdateInstallResult::write_compact() const {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["installed"] = installed;
  j["version"] = optional_text(version);
  j["message"] = message;
  return compact(j);
}

UpdateCheckResult run_update_check(const UpdaterFactory& make_updater, const UpdateService& service,
                                   bool enabled) {
  // Stored before the early return, so the status shows the switch as off even when nothing is
  // checked. A disabled check counts as ok and leaves the earlier status text as it was.
  service.set_enabled(enabled);
  if (!enabled) return check_result(true, "automatic updates disabled");
  service.mark_checking();
  auto updater = make_updater();
  if (!updater) return check_failed(service, updater.error());
  auto found = updater->check();
  if (!found) return check_failed(service, found.error());
  // Two layers: the outer result is false when the check failed, the inner one is empty when there
  // is no release to offer.
  if (!*found) {
    service.record_check_result(unix_time_millis(), std::nullopt);
    return check_result(true, "up to date");
  }
  const UpdateRecord& update = **found;
  service.record_check_result(unix_time_millis(), update.version);
  UpdateCheckResult result;
  result.ok = true;
  result.update_available = true;
  result.current_version = update.current_version;
  result.available_version = update.version;
  result.notes = update.notes;
  if (update.date) result.date = format_release_date(*update.date);
  result.message = "update available";
  return result;
}

UpdateCheckResult check_for_updates(const SettingsStore& settings, const UpdateService& service,
                                    const LogStore& logs, const UpdaterFactory& make_updater) {
  logs.info(LogCategory::system, "Desktop update check requested.");
  return run_update_check(make_updater, service, settings.snapshot().auto_update_enabled);
}

UpdateInstallResult install_available_update(const SettingsStore& settings, const UpdateService& service,
                                             const LogStore& logs, const UpdaterFactory& make_updater,
                                             const std::function<void()>& start_restart) {
  logs.info(LogCategory::system, "Desktop update install requested.");
  const bool enabled = settings.snapshot().auto_update_enabled;
  service.set_enabled(enabled);
  if (!enabled) return install_result(false, false, std::nullopt, "automatic updates disabled");

  // The install makes a fresh check instead of using the result of an earlier check command, so it
  // acts on what this check finds.
  service.mark_checking();
  auto updater = make_updater();
  if (!updater) return install_failed(service, updater.error(), std::nullopt);
  auto found = updater->check();
  if (!found) return install_failed(service, found.error(), std::nullopt);
  if (!*found) {
    service.record_check_result(unix_time_millis(), std::nullopt);
    return install_result(true, false, std::nullopt, "up to date");
  }
  const UpdateRecord& update = **found;
  const std::string version = update.version;
  service.mark_installing();

  std::uint64_t downloaded = 0;
  // Counts bytes for the closing message only, and stops at the largest 64-bit value instead of
  // wrapping: with 4 left before the limit, a piece of 10 sets the count to the limit.
  auto package = updater->download(update, [&downloaded](std::size_t length, std::optional<std::uint64_t>) {
    const auto add = static_cast<std::uint64_t>(length);
    downloaded = add > std::numeric_limits<std::uint64_t>::max() - downloaded
                     ? std::numeric_limits<std::uint64_t>::max()
                     : downloaded + add;
  });
  if (!package) return install_failed(service, package.error(), version);
  // verify takes over the downloaded package, and install is given what verify returns, so a
  // package that fails here is not installed.
  auto verified = updater->verify(std::move(*package), update);
  if (!verified) return install_failed(service, verified.error(), version);
  if (auto installed = updater->install(update, *verified); !installed) {
    return install_failed(service, installed.error(), version);
  }

  // Moves the status on from "installing" to "update_available" with the installed version. The
  // restart is started after this, so no failed step can lead to one.
  service.record_check_result(unix_time_millis(), version);
  start_restart();
  return install_result(true, true, version,
                        "update installed (" + std::to_string(downloaded) + " bytes downloaded)");
}

void startup_update_check(const UpdaterFactory& make_updater, const UpdateService& service,
                          const LogStore& logs) {
  // Passing true sets the record's enabled flag and skips the disabled answer; the decision to run
  // at all lies with the caller. Both "up to date" and "update available" count as ok and are
  // logged as information.
  const UpdateCheckResult result = run_update_check(make_updater, service, true);
  if (result.ok) {
    logs.info(LogCategory::system, "Startup update check completed: " + result.message);
  } else {
    logs.warn(LogCategory::system, "Startup update check failed: " + result.message);
  }
}

}  // namespace kelvaro
