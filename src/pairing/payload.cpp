#include "pairing/payload.h"

namespace kelvaro {

nlohmann::ordered_json PairingPayload::to_json() const {
  nlohmann::ordered_json j;
  j["app"] = app;
  j["v"] = v;
  j["kind"] = kind;
  j["desktop"]["name"] = desktop.name;
  j["desktop"]["platform"] = desktop.platform;
  j["desktop"]["agentVersion"] = desktop.agent_version;
  j["connection"]["host"] = connection.host;
  j["connection"]["port"] = connection.port;
  j["pairing"]["token"] = pairing.token;
  j["pairing"]["expiresAt"] = pairing.expires_at;
  j["pairing"]["ttlSeconds"] = pairing.ttl_seconds;
  return j;
}

std::string PairingPayload::serialize_pretty() const {
  // A desktop name from the environment may hold bytes that are not UTF-8;
  // they become U+FFFD rather than failing the whole status.
  return to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void serialize_pairing_payload_entry(nlohmann::ordered_json& object, std::string_view key,
                                     const PairingPayload& payload) {
  object[std::string(key)] = payload.to_json();
}

}  // namespace kelvaro
