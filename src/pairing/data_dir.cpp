/*
 * Picks folders from environment variables alone, without touching the file system; the temporary
 * directory is the last resort when neither APPDATA nor HOME is set.
 */
#include "pairing/data_dir.h"

namespace kelvaro {

std::filesystem::path system_temp_dir(const Environment& env) {
  const auto tmp = env.get("TMPDIR");
  if (tmp && !tmp->empty()) return *tmp;
  return "/tmp";
}

std::filesystem::path app_data_dir(const Environment& env) {
  if (const auto appdata = env.get("APPDATA")) return std::filesystem::path(*appdata) / "Kelvaro";
  if (const auto home = env.get("HOME"))
    return std::filesystem::path(*home) / ".local" / "share" / "Kelvaro";
  return system_temp_dir(env) / "Kelvaro";
}

}  // namespace kelvaro
