/*
 * Keeps the one update status record that the flows write and the page and diagnostics read.
 * Copies of UpdateService point to the same Shared block, and access to the record goes through
 * its Guarded lock. A flow normally marks a step as checking or installing and later replaces that
 * with a check result or an error. If the lock is poisoned, reads give a stand-alone "unavailable"
 * record and writes are dropped.
 */
#include "updates/service.h"

#include <nlohmann/json.hpp>

#include "util/guarded.h"

#ifndef KELVARO_UPDATE_FEED_URL
// Used only when the build does not define its own feed address.
#define KELVARO_UPDATE_FEED_URL "https://updates.kelvaro.invalid/Kelvaro/downloads/latest.json"
#endif

namespace kelvaro {

std::string_view update_feed_url() { return KELVARO_UPDATE_FEED_URL; }

UpdateDiagnostics UpdateDiagnostics::initial(std::string endpoint, bool enabled) {
  UpdateDiagnostics record;
  record.enabled = enabled;
  record.endpoint = std::move(endpoint);
  return record;
}

// Built from defaults rather than from the locked record, so the endpoint is empty and earlier
// check results do not show.
UpdateDiagnostics UpdateDiagnostics::unavailable() {
  UpdateDiagnostics record;
  record.configured = false;
  record.enabled = false;
  record.status = "unavailable";
  record.error_message = "update status lock poisoned";
  return record;
}

std::string UpdateDiagnostics::write_compact() const {
  // The return type is spelled out because the two returns differ, null or a value, and the lambda
  // serves both numbers and texts.
  const auto optional = [](const auto& value) -> nlohmann::ordered_json {
    if (!value) return nullptr;
    return *value;
  };
  nlohmann::ordered_json j;
  j["supported"] = supported;
  j["configured"] = configured;
  j["enabled"] = enabled;
  j["endpoint"] = endpoint;
  j["currentVersion"] = current_version;
  j["lastCheckedAt"] = optional(last_checked_at);
  j["updateAvailable"] = update_available;
  j["availableVersion"] = optional(available_version);
  j["status"] = status;
  j["errorMessage"] = optional(error_message);
  // Error texts from the updater may carry stray bytes; they must not fail the reply.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::uint64_t unix_time_millis(const Clock& clock) { return now_millis(clock); }

struct UpdateService::Shared {
  explicit Shared(UpdateDiagnostics first) : record(std::move(first)) {}
  Guarded<UpdateDiagnostics> record;
};

UpdateService::UpdateService(std::string endpoint, bool enabled)
    : shared_(std::make_shared<Shared>(UpdateDiagnostics::initial(std::move(endpoint), enabled))) {}

// Returns a full copy, so the caller can use it without holding the lock.
UpdateDiagnostics UpdateService::status() const {
  auto record = shared_->record.read();
  if (!record) return UpdateDiagnostics::unavailable();
  return **record;
}

// The setters are const because they change the shared record, not the handle. This one leaves the
// status text alone.
void UpdateService::set_enabled(bool enabled) const {
  if (auto record = shared_->record.write()) (*record)->enabled = enabled;
}

void UpdateService::mark_checking() const {
  if (auto record = shared_->record.write()) {
    (*record)->status = "checking";
    (*record)->error_message.reset();
  }
}

void UpdateService::mark_installing() const {
  if (auto record = shared_->record.write()) {
    (*record)->status = "installing";
    (*record)->error_message.reset();
  }
}

// An empty `version` means no update was found: it clears any version from an earlier check and
// sets "up_to_date".
void UpdateService::record_check_result(std::uint64_t now,
                                        std::optional<std::string> version) const {
  if (auto record = shared_->record.write()) {
    UpdateDiagnostics& r = **record;
    r.status = version ? "update_available" : "up_to_date";
    r.error_message.reset();
    r.last_checked_at = now;
    r.update_available = version.has_value();
    r.available_version = std::move(version);
  }
}

// Leaves update_available and available_version as they were, so a failed check does not erase a
// release found before.
void UpdateService::record_error(std::uint64_t now, std::string message) const {
  if (auto record = shared_->record.write()) {
    (*record)->status = "error";
    (*record)->error_message = std::move(message);
    (*record)->last_checked_at = now;
  }
}

void UpdateService::poison_for_test() const { shared_->record.poison(); }

}  // namespace kelvaro
