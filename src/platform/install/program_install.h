#pragma once

// Replacing the installed program with a downloaded package.
//
// A package is a tar archive (gzip or xz compressed) of the installed
// program's folders relative to its prefix: "bin/kelvaro" plus any data files
// ("share/..."). The running executable is <prefix>/bin/<name>. Installing
// unpacks everything into a private folder beside the executable, moves the
// data files into place, and then renames the new executable over the old
// one: that one rename is the switch, so an install that is interrupted or
// fails at any earlier point leaves the old program in place and working.
// Data files it replaced are kept aside until then and put back when a later
// step fails, so the old program keeps its own data files.

#include <filesystem>

#include "util/result.h"

namespace kelvaro {

// The path of the running program's executable, read once (so it still names
// the file after an update replaced it).
const std::filesystem::path& current_executable_path();

// Installs the package in the file `package` over the program whose
// executable is `executable`. Only plain files and folders with relative
// names inside the prefix are accepted. Installs in this process run one at
// a time.
Status install_program_package(const std::filesystem::path& package,
                               const std::filesystem::path& executable);

}  // namespace kelvaro
