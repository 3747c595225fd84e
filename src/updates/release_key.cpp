// The release key of this build, in a file of its own so that a test build
// of the program can be linked with another key.
#include "updates/commands.h"

namespace kelvaro {

std::string_view release_public_key() { return KELVARO_UPDATE_PUBKEY; }

}  // namespace kelvaro
