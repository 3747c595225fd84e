#include "platform/shell/linux/exec_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kelvaro {
namespace {

// Runs exec_program in a child whose descriptor `fd` is a pipe opened
// without close-on-exec, as a library's socket or an inherited descriptor
// would be, and returns what the new program found at that descriptor.
std::string descriptor_after_exec(int fd) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  // The pipe's own ends must not sit on the descriptor under test.
  const int out_read = ::fcntl(out[0], F_DUPFD_CLOEXEC, 50);
  const int out_write = ::fcntl(out[1], F_DUPFD_CLOEXEC, 50);
  ::close(out[0]);
  ::close(out[1]);
  const std::string check = "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi";
  const pid_t child = ::fork();
  if (child == 0) {
    int leaked[2];
    if (::pipe(leaked) != 0 || ::dup2(leaked[0], fd) < 0 || ::dup2(out_write, 1) < 0) ::_exit(3);
    if (leaked[0] != fd) ::close(leaked[0]);
    ::fcntl(fd, F_SETFD, 0);
    (void)exec_program("/bin/sh", {"sh", "-c", check});
    ::_exit(4);
  }
  ::close(out_write);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out_read, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out_read);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return text;
}

// The first descriptor above the standard streams included.
TEST(ExecProgram, NewProgramInheritsNoDescriptorAboveTheStandardStreams) {
  for (const int fd : {3, 4, 40}) EXPECT_EQ(descriptor_after_exec(fd), "closed\n") << fd;
}

TEST(ExecProgram, FailedExecReportsAndKeepsDescriptorsOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(exec_program("/nonexistent/kelvaro", {"kelvaro"}), "No such file or directory");
  EXPECT_GE(::fcntl(fds[0], F_GETFD), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kelvaro
