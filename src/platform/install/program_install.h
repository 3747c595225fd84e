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
// step fails, so the old program keeps its own data files. An install that
// was cut off (killed, power lost) is finished or undone as a whole by the
// next start (recover_program_install): a journal in its folder says which
// data files it moves and which of them replace an earlier version.
// Desktop entries in a package are pointed at the program they are installed
// beside, whatever prefix the package was laid out for.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/install/package_file.h"
#include "util/result.h"

namespace kelvaro {

// The path of the running program's executable, read once (so it still names
// the file after an update replaced it).
const std::filesystem::path& current_executable_path();

// Called with the name of each step an install has just taken; a failure it
// returns ends the install there, as a failing step would (up to the switch).
// Tests stop or fail an install between its steps with it.
using InstallStepHook = std::function<Status(const std::string& step)>;

// Installs the downloaded package over the program whose executable is
// `executable`, reading it through the package's own descriptor. Only plain files and folders with relative
// names inside the prefix are accepted. Installs in this process run one at
// a time; installs of that program that were cut off are recovered first.
Status install_program_package(const PackageFile& package,
                               const std::filesystem::path& executable,
                               const InstallStepHook& between_steps = {});

// What became of the installs that were cut off.
struct InstallRecovery {
  enum class Outcome {
    discarded,  // stopped before it touched an installed file
    completed,  // the new program was in place: its install stands
    undone,     // the old program and its own data files are back
  };
  std::vector<Outcome> outcomes;
};

// Finishes or undoes every install of the program at `executable` that was
// cut off and whose installer is gone, and removes its folder.
InstallRecovery recover_program_install(const std::filesystem::path& executable);

}  // namespace kelvaro
