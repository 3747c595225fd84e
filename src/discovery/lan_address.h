#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/network_interfaces.h"

namespace kelvaro {

// The IPv4 address phones are told to use, with a warning only in the fallback.
struct LanAddress {
  std::string address;
  std::optional<std::string> warning;

  bool operator==(const LanAddress&) const = default;
};

// One usable interface address during a selection. Rank: 0-3, plus 10 when
// the interface is virtual; lower is better.
struct LanCandidate {
  std::string name;
  std::array<std::uint8_t, 4> ipv4{};
  std::uint8_t rank = 0;

  bool operator==(const LanCandidate&) const = default;
};

// "127.0.0.1" with the warning that only this computer can reach it.
LanAddress localhost_fallback_address();

// The best LAN address of this computer, chosen afresh on every call; never
// fails (every failure gives the fallback).
LanAddress select_lan_address();
LanAddress select_lan_address(const InterfaceEnumerator& enumerate);

// Usable IPv4 entries (not 0.0.0.0, link-local, loopback or multicast), ranked,
// in the enumeration's order.
std::vector<LanCandidate> collect_lan_candidates(const std::vector<InterfaceAddress>& entries);

std::uint8_t rank_interface(std::string_view name, const std::array<std::uint8_t, 4>& ipv4, bool point_to_point);

}  // namespace kelvaro
