/*
 * Picks the one IPv4 address under which other devices on the local network are most likely to
 * reach this computer. The interface list is filtered to usable IPv4 addresses, each is given a
 * rank, and the lowest rank wins. If listing fails or nothing usable remains, the localhost
 * address is returned with a warning text; a real result carries no warning.
 */
#include "discovery/lan_address.h"

#include <algorithm>
#include <tuple>

#include "util/text.h"

namespace kelvaro {
namespace {

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// Rejects the unspecified address, link-local 169.254.x.x, loopback 127.x.x.x and multicast 224 to
// 239, none of which another device could use to reach this one.
bool is_usable(const std::array<std::uint8_t, 4>& ip) {
  if (ip == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
  if (ip[0] == 169 && ip[1] == 254) return false;
  if (ip[0] == 127) return false;
  if (ip[0] >= 224 && ip[0] <= 239) return false;
  return true;
}

std::uint32_t as_number(const std::array<std::uint8_t, 4>& ip) {
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
}

}  // namespace

LanAddress localhost_fallback_address() {
  return {"127.0.0.1", std::string("LAN IP could not be detected; localhost works only on this computer.")};
}

std::uint8_t rank_interface(std::string_view name, const std::array<std::uint8_t, 4>& ipv4, bool point_to_point) {
  const std::string lowered = ascii_lower(name);
  // "wl" also takes this platform's wireless names (wlp2s0, wlx...), so a
  // laptop's Wi-Fi wins over bridges such as docker0 or virbr0.
  const bool lan_like = starts_with_any(lowered, {"en", "eth", "wlan", "wl", "wi-fi", "wifi"}) ||
                        contains_any(lowered, {"ethernet"});
  const bool is_virtual = point_to_point || starts_with_any(lowered, {"utun", "tun", "tap", "ipsec", "pdp_ip"}) ||
                          contains_any(lowered, {"vpn", "tunnel"});
  const bool is_private = ipv4[0] == 10 || (ipv4[0] == 172 && ipv4[1] >= 16 && ipv4[1] <= 31) ||
                          (ipv4[0] == 192 && ipv4[1] == 168);
  std::uint8_t rank = is_private ? (lan_like ? 0 : 1) : (lan_like ? 2 : 3);
  if (is_virtual) rank = static_cast<std::uint8_t>(rank + 10);
  return rank;
}

std::vector<LanCandidate> collect_lan_candidates(const std::vector<InterfaceAddress>& entries) {
  std::vector<LanCandidate> candidates;
  for (const auto& entry : entries) {
    if (entry.family != InterfaceAddress::Family::ipv4) continue;
    const auto ip = entry.ipv4();
    if (!is_usable(ip)) continue;
    candidates.push_back({entry.name, ip, rank_interface(entry.name, ip, entry.point_to_point)});
  }
  return candidates;
}

LanAddress select_lan_address(const InterfaceEnumerator& enumerate) {
  const InterfaceEnumeration result = enumerate();
  const auto* entries = std::get_if<std::vector<InterfaceAddress>>(&result);
  if (entries == nullptr) return localhost_fallback_address();
  std::vector<LanCandidate> candidates = collect_lan_candidates(*entries);
  // The minimum of an empty list is its end iterator, which must not be dereferenced below.
  if (candidates.empty()) return localhost_fallback_address();
  // std::string compares bytes as unsigned char: UTF-8 byte order.
  const auto best = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::make_tuple(a.rank, std::string_view(a.name), as_number(a.ipv4)) <
           std::make_tuple(b.rank, std::string_view(b.name), as_number(b.ipv4));
  });
  return {format_ipv4(best->ipv4), std::nullopt};
}

LanAddress select_lan_address() { return select_lan_address(enumerate_network_interfaces); }

}  // namespace kelvaro
