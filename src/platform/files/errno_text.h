#pragma once

#include <string>

namespace kelvaro {

// The system's text for an error number ("No such file or directory").
std::string errno_text(int error);

// The text with its number, for failures whose number helps a report:
// "Permission denied (os error 13)".
std::string os_error_text(int error);

}  // namespace kelvaro
