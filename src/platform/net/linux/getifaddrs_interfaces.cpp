// Interface enumeration through getifaddrs(3).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/files/errno_text.h"
#include "platform/net/network_interfaces.h"

namespace kelvaro {

// Takes one pass over the system's list and makes one entry per address, so an interface with an
// IPv4 and two IPv6 addresses appears three times under the same name.
InterfaceEnumeration enumerate_network_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // Saved at once, as later calls may overwrite errno.
    const int code = errno;
    return InterfaceError{os_error_text(code)};
  }
  // Frees the whole list on every way out, also when push_back throws; the entries hold copies of
  // names and octets and outlive it.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);

  std::vector<InterfaceAddress> entries;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so this comes before sa_family is read.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    // Only addresses that are ready for use: the interface is up and has a link.
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_RUNNING) == 0) continue;
    const bool point_to_point = (it->ifa_flags & IFF_POINTOPOINT) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in address{};
      std::memcpy(&address, it->ifa_addr, sizeof address);
      std::array<std::uint8_t, 4> octets{};
      // s_addr is in network byte order, so a plain byte copy puts the most significant octet
      // first.
      std::memcpy(octets.data(), &address.sin_addr.s_addr, 4);
      entries.push_back(InterfaceAddress::v4(it->ifa_name, octets, point_to_point));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 address{};
      std::memcpy(&address, it->ifa_addr, sizeof address);
      std::array<std::uint8_t, 16> octets{};
      std::memcpy(octets.data(), address.sin6_addr.s6_addr, 16);
      entries.push_back(InterfaceAddress::v6(it->ifa_name, octets, point_to_point));
    }
  }
  return entries;
}

}  // namespace kelvaro
