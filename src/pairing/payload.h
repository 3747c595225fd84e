#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/program_version.h"

namespace kelvaro {

// The record behind the pairing QR code: what a phone needs to pair. It
// carries the pairing token only, never the manual code.
struct PairingPayload {
  struct Desktop {
    std::string name;
    std::string platform;
    std::string agent_version{program_version()};
    bool operator==(const Desktop&) const = default;
  };
  struct Connection {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Connection&) const = default;
  };
  struct Pairing {
    std::string token;
    std::uint64_t expires_at = 0;
    std::uint64_t ttl_seconds = 0;
    bool operator==(const Pairing&) const = default;
  };

  std::string app = "kelvaro";
  std::uint8_t v = 1;
  std::string kind = "pairing";
  Desktop desktop;
  Connection connection;
  Pairing pairing;

  bool operator==(const PairingPayload&) const = default;

  // Keys app, v, kind, desktop, connection, pairing in that order.
  nlohmann::ordered_json to_json() const;
  // The QR code's text: two-space indentation, no final line feed.
  std::string serialize_pretty() const;
};

// Writes the compact payload as the member `key` of an enclosing object.
void serialize_pairing_payload_entry(nlohmann::ordered_json& object, std::string_view key,
                                     const PairingPayload& payload);

}  // namespace kelvaro
