/*
 * Builds address entries for both IP families and converts IPv4 addresses between octets and
 * dotted text. Both factories fill the same sixteen-octet array, and the family tells how much of
 * it counts. The parser accepts just the form the formatter writes, so text that parses formats
 * back unchanged.
 */
#include "platform/net/network_interfaces.h"

#include <charconv>

namespace kelvaro {

InterfaceAddress InterfaceAddress::v4(std::string name, std::array<std::uint8_t, 4> address, bool point_to_point) {
  InterfaceAddress entry;
  entry.name = std::move(name);
  entry.family = Family::ipv4;
  // The other twelve octets stay zero, which keeps equal IPv4 entries equal under the defaulted
  // comparison.
  for (std::size_t i = 0; i < 4; ++i) entry.octets[i] = address[i];
  entry.point_to_point = point_to_point;
  return entry;
}

InterfaceAddress InterfaceAddress::v6(std::string name, std::array<std::uint8_t, 16> address, bool point_to_point) {
  InterfaceAddress entry;
  entry.name = std::move(name);
  entry.family = Family::ipv6;
  entry.octets = address;
  entry.point_to_point = point_to_point;
  return entry;
}

std::string format_ipv4(const std::array<std::uint8_t, 4>& address) {
  std::string text;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(address[i]);
  }
  return text;
}

bool parse_ipv4(std::string_view text, std::array<std::uint8_t, 4>& out) {
  std::array<std::uint8_t, 4> result{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    const std::size_t len = pos - start;
    // "0" passes and "01" fails; three digits cap the value at 999, so from_chars cannot overflow.
    if (len == 0 || len > 3 || (len > 1 && text[start] == '0')) return false;
    unsigned value = 0;
    std::from_chars(text.data() + start, text.data() + pos, value);
    if (value > 255) return false;
    result[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return false;
  out = result;
  return true;
}

}  // namespace kelvaro
