#pragma once

#include <string>

namespace kelvaro {

// The system's text for an error number ("No such file or directory").
std::string errno_text(int error);

}  // namespace kelvaro
