#include "util/console.h"

#include <unistd.h>

#include <cerrno>

namespace kelvaro {

void write_console(ConsoleStream stream, std::string_view line) {
  const int fd = stream == ConsoleStream::out ? STDOUT_FILENO : STDERR_FILENO;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kelvaro
