#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelvaro {

// The whole content of a file. Errors are the system's text for the failure.
Result<std::string> read_text_file(const std::filesystem::path& file);

// The whole content of `file` when it is not a link and holds at most
// `limit` bytes; nothing when it cannot be read or is larger.
std::optional<std::string> read_small_file(const std::filesystem::path& file, std::size_t limit);

// Writes all of `bytes` to the descriptor `fd`; 0, or the error number.
int write_all(int fd, std::string_view bytes);

// Creates the folder of `file` with its missing ancestors; every folder
// created here is private (0700) whatever the umask. The folder of `file`
// must belong to this user: group or other permissions on it are removed,
// and a folder of another user is refused.
Status ensure_parent_directory(const std::filesystem::path& file);

// Replaces the file's content in one step: a new private (0600) file
// ".<name>.XXXXXX" in the same folder is written and flushed, then renamed
// over the old one, so a cut-off write never leaves a torn file. The
// temporary file stays locked until the rename.
Status replace_file(const std::filesystem::path& file, std::string_view content);

// Removes the temporary files of `file` that a killed writer left behind:
// our own regular files of that name pattern whose lock is free.
void remove_stale_temporary_files(const std::filesystem::path& file);

}  // namespace kelvaro
