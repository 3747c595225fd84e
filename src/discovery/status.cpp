/*
 * Turns the state of the advertisement into the record and JSON that the rest of the agent reads.
 * The record is filled from the discovery config and runtime values, and serialization then writes
 * the whole status from that snapshot without consulting the service.
 */
#include "discovery/status.h"

#include <nlohmann/json.hpp>

namespace kelvaro {

std::string_view discovery_state_name(DiscoveryState state) {
  switch (state) {
    case DiscoveryState::running:
      return "running";
    case DiscoveryState::stopped:
      return "stopped";
    case DiscoveryState::error:
      return "error";
  }
  // Reached only by a value outside the enumeration, which then reads as stopped.
  return "stopped";
}

DiscoveryServiceRecord DiscoveryServiceRecord::create(const DiscoveryConfig& config, std::string_view device_name,
                                                      std::string_view platform, std::string_view host,
                                                      bool pairing_enabled,
                                                      std::optional<std::uint64_t> pairing_expires_at) {
  DiscoveryServiceRecord record;
  record.service_name = config.instance_name;
  record.service_type = config.service_type;
  record.host = std::string(host);
  record.port = config.port;
  record.device_name = std::string(device_name);
  record.platform = std::string(platform);
  record.pairing = pairing_enabled ? "enabled" : "disabled";
  // An expiry left over from an earlier pairing is hidden while pairing is off, matching the rule
  // for the TXT properties; it then appears as null in the JSON.
  record.pairing_expires_at = pairing_enabled ? pairing_expires_at : std::nullopt;
  record.protocol = "websocket";
  return record;
}

// Needs no escaping because the state names are plain lower-case words. As a later member, running
// is appended as ,"state":"running".
void write_discovery_state_compact(std::string& out, bool first_member, DiscoveryState state) {
  if (!first_member) out += ',';
  out += "\"state\":\"";
  out += discovery_state_name(state);
  out += '"';
}

std::variant<std::string, DiscoveryStatusError> DiscoveryStatus::serialize() const {
  using nlohmann::ordered_json;
  // The ordered type keeps insertion order, so the order of these assignments is the order in the
  // output; moving a line changes the JSON text.
  ordered_json s = ordered_json::object();
  s["serviceName"] = service.service_name;
  s["serviceType"] = service.service_type;
  s["host"] = service.host;
  s["port"] = service.port;
  s["deviceName"] = service.device_name;
  s["platform"] = service.platform;
  s["pairing"] = service.pairing;
  s["pairingExpiresAt"] = service.pairing_expires_at ? ordered_json(*service.pairing_expires_at) : ordered_json();
  s["protocol"] = service.protocol;

  ordered_json txt = ordered_json::array();
  for (const auto& record : txt_records) {
    ordered_json entry = ordered_json::object();
    entry["key"] = record.key;
    entry["value"] = record.value;
    txt.push_back(std::move(entry));
  }

  ordered_json root = ordered_json::object();
  root["enabled"] = enabled;
  root["state"] = discovery_state_name(state);
  root["service"] = std::move(s);
  root["txtRecords"] = std::move(txt);
  root["errorMessage"] = error_message ? ordered_json(*error_message) : ordered_json();
  // Text encoding is checked by dump(), not by the assignments above, so one badly encoded string
  // anywhere in the status yields an error instead of partial JSON.
  try {
    return root.dump();
  } catch (const nlohmann::json::exception& e) {
    return DiscoveryStatusError{e.what()};
  }
}

}  // namespace kelvaro
