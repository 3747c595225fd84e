#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pairing/payload.h"
#include "pairing/service.h"

namespace kelvaro {

// Snapshot of the server for the page and the diagnostics; fields in the
// order of its JSON keys.
struct ServerStatus {
  bool running = false;
  std::string bind_address;
  std::string host;
  std::uint16_t port = 8711;
  std::string pairing_token;
  std::string manual_pairing_code;
  std::string masked_pairing_token;
  std::uint64_t pairing_expires_at = 0;
  std::uint64_t pairing_ttl_seconds = 0;
  PairingState pairing_state = PairingState::active;
  PairingPayload pairing_payload;
  std::string pairing_payload_text;
  std::uint64_t trusted_device_count = 0;
  std::uint64_t connected_client_count = 0;
  std::optional<std::string> host_note;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  bool port_conflict = false;

  bool operator==(const ServerStatus&) const = default;

  // The eighteen keys in declared order; absent texts as null.
  nlohmann::ordered_json to_json() const;
  // Compact JSON text of to_json().
  std::string serialize() const;
};

}  // namespace kelvaro
