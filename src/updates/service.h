#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/program_version.h"

namespace kelvaro {

// The release manifest's address: a build setting (KELVARO_UPDATE_FEED_URL).
std::string_view update_feed_url();

// What the updater last did, for the page and the diagnostics.
struct UpdateDiagnostics {
  bool supported = true;
  bool configured = true;
  bool enabled = false;
  std::string endpoint;
  std::string current_version{program_version()};
  std::optional<std::uint64_t> last_checked_at;
  bool update_available = false;
  std::optional<std::string> available_version;
  std::string status = "idle";
  std::optional<std::string> error_message;

  bool operator==(const UpdateDiagnostics&) const = default;

  // A new record: "idle", nothing checked yet.
  static UpdateDiagnostics initial(std::string endpoint, bool enabled);
  // The record shown when the status lock is poisoned.
  static UpdateDiagnostics unavailable();

  // The ten keys in declared order, absent values as null, no white space.
  std::string write_compact() const;
};

// Whole milliseconds since the Unix epoch, truncated; 0 before the epoch.
std::uint64_t unix_time_millis(const Clock& clock = *system_clock());

// A shared handle onto the one update status record; copies share it.
class UpdateService {
 public:
  UpdateService(std::string endpoint, bool enabled);

  // A copy of the record, or the "unavailable" record when the lock is poisoned.
  UpdateDiagnostics status() const;

  // Each setter changes the record in one step; on a poisoned lock it does nothing.
  void set_enabled(bool enabled) const;
  void mark_checking() const;
  void mark_installing() const;
  void record_check_result(std::uint64_t now, std::optional<std::string> version) const;
  void record_error(std::uint64_t now, std::string message) const;

  // Test hook: the record behaves as after a writer failed while holding it.
  void poison_for_test() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvaro
