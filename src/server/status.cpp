/*
 * Turns a server status into JSON text. to_json fills an ordered object, so keys are written in
 * the order they are assigned here, and serialize dumps that object on one line.
 */
#include "server/status.h"

namespace kelvaro {

namespace {

// An unset text becomes null instead of dropping its key: with no error, errorCode is still
// present and null. Both branches are wrapped so that the conditional has a single type.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json ServerStatus::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["running"] = running;
  out["bindAddress"] = bind_address;
  out["host"] = host;
  out["port"] = port;
  out["pairingToken"] = pairing_token;
  out["manualPairingCode"] = manual_pairing_code;
  out["maskedPairingToken"] = masked_pairing_token;
  out["pairingExpiresAt"] = pairing_expires_at;
  out["pairingTtlSeconds"] = pairing_ttl_seconds;
  out["pairingState"] = pairing_state_name(pairing_state);
  out["pairingPayload"] = pairing_payload.to_json();
  out["pairingPayloadText"] = pairing_payload_text;
  out["trustedDeviceCount"] = trusted_device_count;
  out["connectedClientCount"] = connected_client_count;
  out["hostNote"] = optional_text(host_note);
  out["errorCode"] = optional_text(error_code);
  out["errorMessage"] = optional_text(error_message);
  out["portConflict"] = port_conflict;
  return out;
}

std::string ServerStatus::serialize() const {
  // Texts from the environment (the desktop name) may hold invalid UTF-8;
  // replacing it keeps the writer from failing.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kelvaro
