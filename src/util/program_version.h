#pragma once

#include <string_view>

namespace kelvaro {

// The version of this build ("0.1.2"), set once for the whole program by
// `project(kelvaro VERSION ...)` in the top CMakeLists.txt. Everything that
// reports the agent's version (status, pairing payload, TXT record,
// diagnostics, the update check) reads it here.
std::string_view program_version();

}  // namespace kelvaro
