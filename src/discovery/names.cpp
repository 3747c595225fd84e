/*
 * Derives the texts under which the agent is advertised: instance name, host name and TXT
 * properties. The device name comes from the environment and feeds two separate paths, one keeping
 * readable UTF-8 cut to a byte limit, the other reducing it to a plain ASCII host label. The
 * functions hold no state, so equal input gives equal names.
 */
#include "discovery/names.h"

#include <algorithm>

#include "util/program_version.h"
#include "util/text.h"

namespace kelvaro {
namespace {

// Byte length of the UTF-8 character starting at `pos` (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = 1;
  if (lead >= 0xF0) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = 3;
  } else if (lead >= 0xC0) {
    len = 2;
  }
  // A character cut off at the end of the text counts only the bytes that are left, so callers
  // never step past the end.
  return std::min(len, text.size() - pos);
}

std::optional<std::string> valid_variable(const Environment& environment, std::string_view name) {
  auto value = environment.get(name);
  // A value that the UTF-8 repair would alter was invalid, so it counts as unset and the next
  // source is tried.
  if (value && to_valid_utf8(*value) != *value) return std::nullopt;
  return value;
}

}  // namespace

DiscoveryConfig DiscoveryConfig::create(std::string_view device_name) {
  return {mdns_instance_name(device_name), std::string(kDiscoveryServiceType), kDiscoveryPort, true};
}

std::string discovery_device_name(const Environment& environment) {
  if (auto value = valid_variable(environment, "COMPUTERNAME")) return *value;
  if (auto value = valid_variable(environment, "HOSTNAME")) return *value;
  return "Kelvaro Desktop";
}

std::string truncate_dns_label(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t len = char_length(text, end);
    // The limit counts bytes, not characters: with 29 bytes taken, a two-byte letter is left out
    // whole and the result stays at 29.
    if (end + len > kMaxInstanceNameBytes) break;
    end += len;
  }
  return std::string(text.substr(0, end));
}

std::string mdns_instance_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  // Lower-casing serves the comparison only; the name keeps its own spelling. Otherwise the 8-byte
  // prefix leaves 22 bytes for the name.
  if (ascii_lower(trimmed).starts_with("kelvaro")) return truncate_dns_label(trimmed);
  return truncate_dns_label("Kelvaro " + std::string(trimmed));
}

std::string sanitize_host_label(std::string_view text) {
  std::string label;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = char_length(text, pos);
    const std::string_view character = text.substr(pos, len);
    pos += len;
    const char c = character[0];
    // Characters that match no branch are dropped, not replaced: "Büro_PC 2" becomes "bro-pc-2".
    if (len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      label += c;
    } else if (len == 1 && c >= 'A' && c <= 'Z') {
      label += static_cast<char>(c - 'A' + 'a');
    } else if ((len == 1 && (c == '-' || c == '_')) || is_blank(character)) {
      label += '-';
    }
  }
  // Each pass erases one dash of a pair, so "a---b" goes through "a--b" to "a-b".
  for (std::size_t at = label.find("--"); at != std::string::npos; at = label.find("--")) label.erase(at, 1);
  const auto first = label.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = label.find_last_not_of('-');
  return label.substr(first, last - first + 1);
}

std::string mdns_host_name(std::string_view device_name) {
  const std::string label = sanitize_host_label(device_name);
  if (label.empty()) return "kelvaro-desktop.local.";
  return "kelvaro-" + label + ".local.";
}

std::vector<TxtProperty> build_txt_properties(std::string_view device_name, std::string_view platform,
                                              bool pairing_enabled, std::optional<std::uint64_t> pairing_expires_at) {
  std::string platform_value = "unknown";
  if (platform == "windows" || platform == "macos") platform_value = std::string(platform);
  std::vector<TxtProperty> properties = {
      {"app", "kelvaro"},
      {"v", "1"},
      {"agentVersion", std::string(program_version())},
      {"deviceName", std::string(device_name)},
      {"platform", platform_value},
      {"pairing", pairing_enabled ? "enabled" : "disabled"},
      {"protocol", "websocket"},
      {"securePairing", "qr_or_manual"},
  };
  // The expiry key is left out altogether, not sent empty, when pairing is off or has no end time.
  if (pairing_enabled && pairing_expires_at) {
    properties.emplace_back("pairingExpiresAt", std::to_string(*pairing_expires_at));
  }
  std::sort(properties.begin(), properties.end(),
            [](const TxtProperty& a, const TxtProperty& b) { return a.first < b.first; });
  return properties;
}

TxtPropertyMap txt_properties_to_map(const std::vector<TxtProperty>& properties) {
  return TxtPropertyMap(properties.begin(), properties.end());
}

}  // namespace kelvaro
