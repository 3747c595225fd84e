#include "platform/process/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace kelvaro {

namespace {

// Written once by raise_descriptor_limit before other threads exist; read-only
// after, so a forked child may read it.
bool limit_raised = false;
rlimit original_limit{};

// One system call on kernels since 5.11; false where it is missing.
bool close_on_exec_from(int first) {
  return ::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0;
}

}  // namespace

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  original_limit = limit;
  limit_raised = true;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return descriptor_limit();
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

std::uint64_t original_descriptor_limit() {
  return limit_raised ? original_limit.rlim_cur : descriptor_limit();
}

void restore_original_descriptor_limit() {
  if (!limit_raised) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = std::min(original_limit.rlim_cur, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void mark_descriptors_close_on_exec(int first) {
  first = std::max(first, 3);
  if (close_on_exec_from(first)) return;
  // Kernels before 5.11: each open descriptor on its own.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < first || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

void prepare_for_exec() {
  if (!close_on_exec_from(3)) {
    // Kernels before 5.11: every number below the limit, as reading
    // /proc/self/fd would allocate.
    rlimit limit{};
    const int end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                        : 1 << 20;
    for (int fd = 3; fd < end; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  restore_original_descriptor_limit();
}

}  // namespace kelvaro
