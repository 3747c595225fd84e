/*
 * Wraps the Linux calls that open, accept, tune and end TCP sockets, passing plain descriptors in
 * and out. The caller owns each descriptor returned and ends it once, through either the orderly
 * close or the reset. Failures are reported by return value, with no exception for a failed system
 * call.
 */
#include "platform/net/stream_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvaro {

int open_stream_socket(int family, int protocol) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
}

int accept_stream_connection(int listener, std::string& peer_address) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
  // Cleared before the failure check, so a reused string never keeps the previous peer.
  peer_address.clear();
  if (fd < 0) return fd;
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = nullptr;
  if (peer.ss_family == AF_INET) address = &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
  // An IPv4 peer on a dual-stack listener arrives here and reads as ::ffff:a.b.c.d.
  if (peer.ss_family == AF_INET6) address = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
  if (address && ::inet_ntop(peer.ss_family, address, text, sizeof text)) peer_address = text;
  return fd;
}

bool let_go_of_vanished_peer(int fd, std::chrono::seconds idle, std::chrono::seconds interval,
                             int probes) {
  const auto set = [fd](int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
  };
  // TCP_USER_TIMEOUT counts milliseconds, the keepalive options seconds: idle 60, interval 10 and
  // 3 probes give 90000.
  const auto user_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(idle + probes * interval);
  // Stops at the first option refused; those set before it stay set.
  return set(SOL_SOCKET, SO_KEEPALIVE, 1) &&
         set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count())) &&
         set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count())) &&
         set(IPPROTO_TCP, TCP_KEEPCNT, probes) &&
         set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(user_timeout.count()));
}

void close_socket(int fd) { ::close(fd); }

void reset_socket(int fd) {
  // Linger on with zero seconds makes close send a reset.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace kelvaro
