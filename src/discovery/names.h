#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/env.h"

namespace kelvaro {

inline constexpr std::string_view kDiscoveryServiceType = "_kelvaro._tcp.local.";
inline constexpr std::uint16_t kDiscoveryPort = 8711;
inline constexpr std::string_view kDiscoveryPlatform = "windows";
inline constexpr std::size_t kMaxInstanceNameBytes = 30;

// The identity of the advertised service.
struct DiscoveryConfig {
  std::string instance_name;
  std::string service_type;
  std::uint16_t port = kDiscoveryPort;
  bool enabled = true;

  static DiscoveryConfig create(std::string_view device_name);

  bool operator==(const DiscoveryConfig&) const = default;
};

// One TXT property: key and value.
using TxtProperty = std::pair<std::string, std::string>;
using TxtPropertyMap = std::map<std::string, std::string>;

// COMPUTERNAME, else HOSTNAME (each only when set and valid UTF-8, used
// unchanged), else "Kelvaro Desktop".
std::string discovery_device_name(const Environment& environment);

// The DNS-SD instance name: the trimmed name, prefixed by "Kelvaro " unless it
// already starts with the product word, cut to 30 bytes.
std::string mdns_instance_name(std::string_view name);
// Longest prefix of at most 30 bytes that ends on a character boundary.
std::string truncate_dns_label(std::string_view text);

// "kelvaro-<label>.local.", or "kelvaro-desktop.local." when the label is empty.
std::string mdns_host_name(std::string_view device_name);
// Lower-case ASCII letters and digits, "-" for blanks, "-" and "_", runs of
// "-" collapsed and stripped from both ends.
std::string sanitize_host_label(std::string_view text);

// The TXT properties sorted by key; never holds a token or code.
std::vector<TxtProperty> build_txt_properties(std::string_view device_name, std::string_view platform,
                                              bool pairing_enabled, std::optional<std::uint64_t> pairing_expires_at);
TxtPropertyMap txt_properties_to_map(const std::vector<TxtProperty>& properties);

}  // namespace kelvaro
