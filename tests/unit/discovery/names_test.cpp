/*
 * Checks how a computer's name becomes the names and TXT records that mDNS discovery publishes. A
 * device name is picked from environment variables, then shaped into an instance name of limited
 * length and a host name under .local., while the TXT builder returns its pairs sorted by key. The
 * tests call these functions directly with fixed inputs and compare whole results, so no state
 * passes from one test to the next.
 */
#include <gtest/gtest.h>

#include "discovery/names.h"
#include "unit/build_version.h"

namespace kelvaro {
namespace {

// The name is trimmed first, and the prefix is added unless the name already begins with that
// word, in upper or lower case.
TEST(DiscoveryNames, InstanceName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DESKTOP-4K2J9", "Kelvaro DESKTOP-4K2J9"},
      {"KELVARO Lab", "KELVARO Lab"},
      {"  Office PC  ", "Kelvaro Office PC"},
      {"", "Kelvaro "},
      {" \t\u3000", "Kelvaro "},
      // 8 bytes of prefix + the first 22 bytes of the name.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Kelvaro ABCDEFGHIJKLMNOPQRSTUV"},
      // The 30th byte falls inside "é" (2 bytes): it is left out whole.
      {"ABCDEFGHIJKLMNOPQRSTU\u00e9Z", "Kelvaro ABCDEFGHIJKLMNOPQRSTU"},
      {"kelvaro-\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "kelvaro-\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const auto& [name, expected] : cases) {
    const std::string got = mdns_instance_name(name);
    EXPECT_EQ(got, expected) << name;
    // The limit counts bytes, not characters. The last case has 8 + 12 * 2 = 32 bytes, so one
    // whole two-byte letter goes and exactly 30 bytes stay.
    EXPECT_LE(got.size(), 30u) << name;
  }
}

// Blanks inside the name, the no-break space included, become a hyphen, while dots and non-ASCII
// letters are dropped. Separators at both ends are trimmed, and if nothing is left the label falls
// back to "desktop".
TEST(DiscoveryNames, HostName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DESKTOP-4K2J9", "kelvaro-desktop-4k2j9.local."},
      {"  Office PC  ", "kelvaro-office-pc.local."},
      {"__--B\u00fcro 2__", "kelvaro-bro-2.local."},
      {"\u00e9\u00e8!?.", "kelvaro-desktop.local."},
      {"", "kelvaro-desktop.local."},
      {"a.b\u00a0c", "kelvaro-ab-c.local."},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(mdns_host_name(name), expected) << name;
  EXPECT_EQ(sanitize_host_label("__--B\u00fcro 2__"), "bro-2");
}

TEST(DiscoveryNames, ConfigStartsEnabledOnPort8711) {
  const DiscoveryConfig config = DiscoveryConfig::create("PC");
  EXPECT_EQ(config, (DiscoveryConfig{"Kelvaro PC", "_kelvaro._tcp.local.", 8711, true}));
}

TEST(DiscoveryNames, DeviceNameFromEnvironment) {
  MapEnvironment env;
  EXPECT_EQ(discovery_device_name(env), "Kelvaro Desktop");
  env.set("HOSTNAME", "host-b");
  EXPECT_EQ(discovery_device_name(env), "host-b");
  env.set("COMPUTERNAME", "  Box ");
  EXPECT_EQ(discovery_device_name(env), "  Box ");
  env.set("COMPUTERNAME", "");
  EXPECT_EQ(discovery_device_name(env), "");
  // Bytes that are not valid UTF-8 make the lookup go on to HOSTNAME, whereas a variable that is
  // set but empty, as above, is taken as it is.
  env.set("COMPUTERNAME", "bad\xff");
  EXPECT_EQ(discovery_device_name(env), "host-b");
}

TEST(DiscoveryNames, TxtProperties) {
  using Pairs = std::vector<TxtProperty>;
  const Pairs base_disabled = {{"agentVersion", build_version::kText},
                               {"app", "kelvaro"},
                               {"deviceName", " PC \u00e9 "},
                               {"pairing", "disabled"},
                               {"platform", "windows"},
                               {"protocol", "websocket"},
                               {"securePairing", "qr_or_manual"},
                               {"v", "1"}};
  // The expiry passed here must not show up, because pairing is disabled.
  EXPECT_EQ(build_txt_properties(" PC \u00e9 ", "windows", false, 1700000000123ULL), base_disabled);

  Pairs enabled = base_disabled;
  enabled[3].second = "enabled";
  EXPECT_EQ(build_txt_properties(" PC \u00e9 ", "windows", true, std::nullopt), enabled);

  Pairs with_expiry = enabled;
  // Index 4 keeps the keys sorted: "pairingExpiresAt" comes after "pairing" and before "platform".
  with_expiry.insert(with_expiry.begin() + 4, {"pairingExpiresAt", "1700000000123"});
  EXPECT_EQ(build_txt_properties(" PC \u00e9 ", "windows", true, 1700000000123ULL), with_expiry);

  for (const auto& [platform, expected] : std::vector<std::pair<std::string, std::string>>{
           {"macos", "macos"}, {"Windows", "unknown"}, {"linux", "unknown"}}) {
    const auto props = build_txt_properties("x", platform, false, std::nullopt);
    // Without an expiry, index 4 holds the platform. The match is exact, so "Windows" with a
    // capital is unknown.
    EXPECT_EQ(props[4], (TxtProperty{"platform", expected})) << platform;
  }

  const auto map = txt_properties_to_map(with_expiry);
  EXPECT_EQ(map.size(), 9u);
  EXPECT_EQ(map.at("pairingExpiresAt"), "1700000000123");
}

}  // namespace
}  // namespace kelvaro
