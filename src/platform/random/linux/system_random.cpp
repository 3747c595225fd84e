/*
 * Fills buffers from the kernel's random generator and shares one source across the process.
 */
#include "platform/random/system_random.h"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "platform/files/errno_text.h"

namespace kelvaro {

void SystemRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May deliver fewer bytes than asked, so each pass resumes at `done`; an empty span makes no
    // call.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RandomError("system random source failed: " + errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::shared_ptr<RandomSource> system_random() {
  static const auto random = std::make_shared<SystemRandom>();
  return random;
}

}  // namespace kelvaro
