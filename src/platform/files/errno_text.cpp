#include "platform/files/errno_text.h"

#include <system_error>

namespace kelvaro {

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace kelvaro
