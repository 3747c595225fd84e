#include "platform/shell/linux/exec_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files/errno_text.h"
#include "platform/process/descriptors.h"

namespace kelvaro {

std::string exec_program(const std::string& program, const std::vector<std::string>& args) {
  // The new program raises the limit again itself, and must find the one the
  // agent was started with to hand on to the programs it starts.
  prepare_for_exec();
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program.c_str(), argv.data());
  return errno_text(errno);
}

}  // namespace kelvaro
