#pragma once

// Replaces this process with another program, as the restart after an
// update does. Nothing the agent has open reaches the new program: every
// descriptor above standard error is closed by the exec, whether or not it
// was opened close-on-exec (a library's socket, a descriptor inherited at
// start).

#include <string>
#include <vector>

namespace kelvaro {

// Marks every descriptor from 3 up close-on-exec, gives back the limit of open
// files the process started with and execs `program` with `args` (args[0]
// included); after a failed exec the process is expected to end. Returns only when the exec failed: the system's
// error text. The descriptors stay open in this process either way.
std::string exec_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelvaro
