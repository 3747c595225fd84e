#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace kelvaro {

// One address of one network interface, as the system reports it.
struct InterfaceAddress {
  enum class Family { ipv4, ipv6 };

  std::string name;
  Family family = Family::ipv4;
  // IPv4 uses the first four octets, most significant first; IPv6 all sixteen.
  std::array<std::uint8_t, 16> octets{};
  bool point_to_point = false;

  std::array<std::uint8_t, 4> ipv4() const { return {octets[0], octets[1], octets[2], octets[3]}; }

  static InterfaceAddress v4(std::string name, std::array<std::uint8_t, 4> address, bool point_to_point = false);
  static InterfaceAddress v6(std::string name, std::array<std::uint8_t, 16> address, bool point_to_point = false);

  bool operator==(const InterfaceAddress&) const = default;
};

// Why the interfaces could not be listed.
struct InterfaceError {
  std::string message;
};

using InterfaceEnumeration = std::variant<std::vector<InterfaceAddress>, InterfaceError>;

// Any source of interface addresses; tests hand in a fixed list.
using InterfaceEnumerator = std::function<InterfaceEnumeration()>;

// The addresses of every interface that is up and running, in the system's
// order. Blocking, stateless and safe from any thread.
InterfaceEnumeration enumerate_network_interfaces();

// Dotted-decimal text of an IPv4 address (no leading zeros).
std::string format_ipv4(const std::array<std::uint8_t, 4>& address);

// Reads strict dotted-decimal IPv4 text; false on anything else.
bool parse_ipv4(std::string_view text, std::array<std::uint8_t, 4>& out);

}  // namespace kelvaro
