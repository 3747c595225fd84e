#pragma once

// Files and folders that a writer keeps locked (flock) while it works on
// them, named "<prefix>" + six letters or digits (mkstemp's and mkdtemp's
// names). One whose lock is free was left by a writer that has ended.

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/files/unique_fd.h"

namespace kelvaro {

enum class EntryType { file, folder };

// Calls `take` for every abandoned entry of `folder` named `prefix` + six
// letters or digits: one of this user's, of `type` (a link is never
// followed), whose lock is free. `take` gets its path and the descriptor
// that holds its lock now; the path still names that locked entry.
void for_each_abandoned_entry(const std::filesystem::path& folder, std::string_view prefix,
                              EntryType type,
                              const std::function<void(const std::filesystem::path&, UniqueFd)>& take);

// Removes the abandoned files of `folder` named `prefix` + six letters or digits.
void remove_abandoned_files(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace kelvaro
