// The version in a file of its own, so that a test build of the program can
// be linked as another version.
#include "util/program_version.h"

namespace kelvaro {

std::string_view program_version() { return KELVARO_VERSION; }

}  // namespace kelvaro
