#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/names.h"

namespace kelvaro {

enum class DiscoveryState { running, stopped, error };

// "running", "stopped" or "error".
std::string_view discovery_state_name(DiscoveryState state);

// What is (or would be) advertised.
struct DiscoveryServiceRecord {
  std::string service_name;
  std::string service_type;
  std::string host;
  std::uint16_t port = kDiscoveryPort;
  std::string device_name;
  std::string platform;
  std::string pairing;
  std::optional<std::uint64_t> pairing_expires_at;
  std::string protocol;

  static DiscoveryServiceRecord create(const DiscoveryConfig& config, std::string_view device_name,
                                       std::string_view platform, std::string_view host, bool pairing_enabled,
                                       std::optional<std::uint64_t> pairing_expires_at);

  bool operator==(const DiscoveryServiceRecord&) const = default;
};

struct DiscoveryTxtRecord {
  std::string key;
  std::string value;

  bool operator==(const DiscoveryTxtRecord&) const = default;
};

struct DiscoveryStatusError {
  std::string message;
};

// The snapshot of the advertisement that the rest of the agent sees.
struct DiscoveryStatus {
  bool enabled = true;
  DiscoveryState state = DiscoveryState::stopped;
  DiscoveryServiceRecord service;
  std::vector<DiscoveryTxtRecord> txt_records;
  std::optional<std::string> error_message;

  // Compact JSON, members in declared order, absent values as null; or the
  // writer's error (text that is not valid UTF-8).
  std::variant<std::string, DiscoveryStatusError> serialize() const;

  bool operator==(const DiscoveryStatus&) const = default;
};

// Appends the member "state" to a compact JSON object being written into `out`,
// with a comma first unless it is the object's first member.
void write_discovery_state_compact(std::string& out, bool first_member, DiscoveryState state);

}  // namespace kelvaro
