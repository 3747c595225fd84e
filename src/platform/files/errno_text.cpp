/*
 * Turns error numbers into text through the standard generic category, optionally with the number
 * appended.
 */
#include "platform/files/errno_text.h"

#include <system_error>

namespace kelvaro {

std::string errno_text(int error) { return std::generic_category().message(error); }

std::string os_error_text(int error) {
  return errno_text(error) + " (os error " + std::to_string(error) + ")";
}

}  // namespace kelvaro
