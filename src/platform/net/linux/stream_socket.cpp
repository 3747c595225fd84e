#include "platform/net/stream_socket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace kelvaro {

int open_stream_socket(int family, int protocol) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
}

int accept_stream_connection(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void close_socket(int fd) { ::close(fd); }

void reset_socket(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace kelvaro
