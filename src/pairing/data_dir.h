#pragma once

#include <filesystem>

#include "util/env.h"

namespace kelvaro {

// The per-user folder of the settings and trusted-device files: "Kelvaro"
// under APPDATA when that is set (even empty), else ".local/share/Kelvaro"
// under HOME, else "Kelvaro" in the temporary directory. Nothing is created
// here; the first save creates it.
std::filesystem::path app_data_dir(const Environment& env);

// TMPDIR when set and not empty, else "/tmp".
std::filesystem::path system_temp_dir(const Environment& env);

}  // namespace kelvaro
