/*
 * Checks how one IPv4 address is chosen from a list of network interfaces, and how IPv4 text is
 * parsed and formatted. Made-up interface lists go through select_lan_address, which prefers the
 * lowest rank, then the smaller name, then the numerically smaller address, and falls back to
 * loopback with a warning when nothing usable is left. Ranking and candidate collection are also
 * tested on their own, and one test reads the real interfaces of the machine.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/lan_address.h"

namespace kelvaro {
namespace {

using V4 = std::array<std::uint8_t, 4>;

// The lambda owns a copy of the entries, so the enumerator can outlive the caller's list and be
// called repeatedly.
InterfaceEnumerator fixed(std::vector<InterfaceAddress> entries) {
  return [entries] { return InterfaceEnumeration(entries); };
}

struct SelectionCase {
  const char* label;
  std::vector<InterfaceAddress> entries;
  const char* expected;
};

TEST(LanAddressSelection, PicksTheBestRankedAddress) {
  // Names compare byte by byte, so "W" sorts before "v". Addresses compare as numbers: a last
  // octet of 9 beats 10, though as text 10 would come first. First octet 240 is accepted, while
  // the fallback test shows 224 and 239 refused.
  const std::vector<SelectionCase> cases = {
      {"prefix name wins on equal rank",
       {InterfaceAddress::v4("Ethernet 2", V4{10, 0, 0, 3}), InterfaceAddress::v4("Ethernet", V4{192, 168, 1, 5})},
       "192.168.1.5"},
      {"upper-case sorts before lower-case",
       {InterfaceAddress::v4("vEthernet (WSL)", V4{172, 28, 16, 1}), InterfaceAddress::v4("Wi-Fi", V4{192, 168, 1, 20})},
       "192.168.1.20"},
      {"private non-LAN-like loses to LAN-like",
       {InterfaceAddress::v4("Local Area Connection* 10", V4{192, 168, 137, 1}),
        InterfaceAddress::v4("Wi-Fi", V4{192, 168, 0, 9})},
       "192.168.0.9"},
      {"public Wi-Fi beats point-to-point tunnel",
       {InterfaceAddress::v4("Ethernet 3", V4{10, 8, 0, 2}, true), InterfaceAddress::v4("Wi-Fi", V4{100, 64, 0, 7})},
       "100.64.0.7"},
      {"numerically smaller address on one adapter",
       {InterfaceAddress::v4("eth0", V4{10, 0, 0, 10}), InterfaceAddress::v4("eth0", V4{10, 0, 0, 9})},
       "10.0.0.9"},
      {"link-local is excluded",
       {InterfaceAddress::v4("Ethernet", V4{169, 254, 12, 7}), InterfaceAddress::v4("Other", V4{8, 8, 4, 4})},
       "8.8.4.4"},
      {"first octet 240 is still usable",
       {InterfaceAddress::v4("x", V4{240, 0, 0, 1}), InterfaceAddress::v4("lo", V4{127, 0, 0, 1})},
       "240.0.0.1"},
  };
  for (const auto& c : cases) {
    const LanAddress chosen = select_lan_address(fixed(c.entries));
    EXPECT_EQ(chosen.address, c.expected) << c.label;
    EXPECT_EQ(chosen.warning, std::nullopt) << c.label;
  }
}

TEST(LanAddressSelection, FallsBackToLoopbackWithWarning) {
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  // Each source lacks a usable address for its own reason: loopback, link-local, unspecified or
  // multicast, an empty list, and a failed enumeration, which is treated like an empty one.
  const std::vector<InterfaceEnumerator> sources = {
      fixed({InterfaceAddress::v4("lo", V4{127, 0, 0, 1}), InterfaceAddress::v6("lo", v6)}),
      fixed({InterfaceAddress::v4("Ethernet", V4{169, 254, 12, 7})}),
      fixed({InterfaceAddress::v4("eth0", V4{0, 0, 0, 0}), InterfaceAddress::v4("eth0", V4{224, 0, 0, 251}),
             InterfaceAddress::v4("eth0", V4{239, 255, 255, 250})}),
      fixed({}),
      [] { return InterfaceEnumeration(InterfaceError{"no access"}); },
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const LanAddress chosen = select_lan_address(sources[i]);
    EXPECT_EQ(chosen, localhost_fallback_address()) << i;
  }
  const LanAddress fallback = localhost_fallback_address();
  EXPECT_EQ(fallback.address, "127.0.0.1");
  // Must stop the test when empty, because the next lines dereference the optional.
  ASSERT_TRUE(fallback.warning);
  EXPECT_EQ(*fallback.warning, "LAN IP could not be detected; localhost works only on this computer.");
  EXPECT_EQ(fallback.warning->size(), 68u);
}

TEST(LanAddressSelection, RanksByNameAddressAndFlag) {
  struct Case {
    const char* name;
    V4 ip;
    bool p2p;
    std::uint8_t rank;
  };
  // The expected ranks add up: 0 for a LAN-like name with a private address, 1 for private only, 2
  // for LAN-like only, 3 for neither, plus 10 for a point-to-point flag or a tunnel-like name. So
  // "tap0" with a private address is 1 + 10 = 11. "My Tunnel" shows that such names also match
  // past their start, and the 172 rows pin the private range, with second octets 15 and 32 outside
  // and 31 inside.
  const std::vector<Case> cases = {
      {"Ethernet", {192, 168, 1, 5}, false, 0},
      {"vEthernet (WSL)", {172, 28, 16, 1}, false, 0},
      {"WLAN", {10, 1, 2, 3}, false, 0},
      {"enp3s0", {10, 1, 2, 3}, false, 0},
      {"wlp2s0", {192, 168, 1, 20}, false, 0},
      // Each LAN-like prefix on its own.
      {"eth0", {192, 168, 1, 6}, false, 0},
      {"WiFi 2", {192, 168, 1, 7}, false, 0},
      {"wi-fi", {100, 64, 0, 8}, false, 2},
      // Each virtual prefix on its own, with a LAN-like or plain address.
      {"tap0", {192, 168, 1, 8}, false, 11},
      {"utun3", {10, 0, 0, 9}, false, 11},
      {"ipsec0", {10, 0, 0, 9}, false, 11},
      {"pdp_ip0", {100, 64, 0, 9}, false, 13},
      {"docker0", {172, 17, 0, 1}, false, 1},
      {"Local Area Connection* 10", {192, 168, 137, 1}, false, 1},
      {"Wi-Fi", {100, 64, 0, 7}, false, 2},
      {"docker0", {8, 8, 8, 8}, false, 3},
      {"Ethernet 3", {10, 8, 0, 2}, true, 10},
      {"OpenVPN Connect", {10, 8, 0, 2}, false, 11},
      {"tun0", {1, 2, 3, 4}, false, 13},
      {"My Tunnel", {1, 2, 3, 4}, false, 13},
      {"ethernet", {172, 32, 0, 1}, false, 2},
      {"ethernet", {172, 15, 0, 1}, false, 2},
      {"ethernet", {172, 31, 0, 1}, false, 0},
      {"", {192, 168, 0, 1}, false, 1},
      // Only ASCII letters are lowered, so "É" never matches "e".
      {"\xC3\x89thernet", {192, 168, 0, 1}, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rank_interface(c.name, c.ip, c.p2p), c.rank) << c.name;
  }
}

TEST(LanAddressSelection, CandidatesKeepEnumerationOrderAndSkipIpv6) {
  std::array<std::uint8_t, 16> v6{};
  v6[0] = 0xfe;
  // "b" stays ahead of "a": collecting only filters and ranks, and ordering is left to the
  // selection.
  const auto candidates = collect_lan_candidates({InterfaceAddress::v4("b", V4{10, 0, 0, 2}),
                                                  InterfaceAddress::v6("a", v6),
                                                  InterfaceAddress::v4("a", V4{10, 0, 0, 1})});
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], (LanCandidate{"b", V4{10, 0, 0, 2}, 1}));
  EXPECT_EQ(candidates[1], (LanCandidate{"a", V4{10, 0, 0, 1}, 1}));
}

// Needs a loopback interface named "lo", as on Linux. The chosen address depends on the machine,
// so the test only requires a warning exactly when loopback was chosen.
TEST(LanAddressSelection, SystemEnumerationListsLoopback) {
  const InterfaceEnumeration listed = enumerate_network_interfaces();
  const auto* entries = std::get_if<std::vector<InterfaceAddress>>(&listed);
  ASSERT_NE(entries, nullptr);
  const auto loopback = InterfaceAddress::v4("lo", V4{127, 0, 0, 1});
  EXPECT_NE(std::find(entries->begin(), entries->end(), loopback), entries->end());
  const LanAddress chosen = select_lan_address();
  EXPECT_EQ(chosen.warning.has_value(), chosen.address == "127.0.0.1");
}

}  // namespace
}  // namespace kelvaro

namespace kelvaro {
namespace {

TEST(Ipv4Text, ParsesOnlyStrictDottedDecimal) {
  std::array<std::uint8_t, 4> ip{};
  ASSERT_TRUE(parse_ipv4("192.168.1.20", ip));
  EXPECT_EQ(format_ipv4(ip), "192.168.1.20");
  ASSERT_TRUE(parse_ipv4("0.0.0.0", ip));
  EXPECT_EQ(format_ipv4({255, 255, 255, 255}), "255.255.255.255");
  // A lone 0 is a valid part, but a leading zero, a value above 255, an empty part, a trailing dot
  // or a blank is refused.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.256", "01.2.3.4", "1..3.4", " 1.2.3.4", "1.2.3.a", "fe80::1"}) {
    EXPECT_FALSE(parse_ipv4(bad, ip)) << bad;
  }
}

}  // namespace
}  // namespace kelvaro
