#include "platform/shell/linux/exec_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kelvaro {
namespace {

// Runs exec_program in a child whose descriptor 40 is a pipe opened without
// close-on-exec, as a library's socket or an inherited descriptor would be,
// and returns what the new program found at descriptor 40.
std::string descriptor_40_after_exec() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    int leaked[2];
    if (::pipe(leaked) != 0 || ::dup2(leaked[0], 40) < 0 || ::dup2(out[1], 1) < 0) ::_exit(3);
    (void)exec_program(
        "/bin/sh", {"sh", "-c", "if [ -e /proc/$$/fd/40 ]; then echo open; else echo closed; fi"});
    ::_exit(4);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return text;
}

TEST(ExecProgram, NewProgramInheritsNoDescriptorAboveTheStandardStreams) {
  EXPECT_EQ(descriptor_40_after_exec(), "closed\n");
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
