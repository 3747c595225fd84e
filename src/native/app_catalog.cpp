/*
 * Answers two separate questions about a small fixed set of Windows programs. Whether a program is
 * installed is settled by searching the disk through known_apps and then asking "where"; whether
 * an id may be launched is settled by find_allowed_app, which reads its own constant table and
 * never looks at the disk. The two tables share ids but are not derived from each other, so a new
 * program needs a row in both. The catalog keeps no results, and the free functions at the end
 * build a new one for each call.
 */
#include "native/app_catalog.h"

#include <array>
#include <filesystem>

#include "util/text.h"

namespace kelvaro {
namespace {

// Written in front of each id by installed_apps and taken off again by resolve_installed_app, so
// an id from the list can be handed back unchanged.
constexpr std::string_view kInstalledPrefix = "installed:windows:";

// The order is the search order, and it outranks the order of an app's own paths. For spotify,
// both paths under LocalAppData are tried before either one under AppData.
constexpr std::array<std::string_view, 4> kFolderVariables = {"ProgramFiles", "ProgramFiles(x86)",
                                                              "LocalAppData", "AppData"};

// Compares exactly, so the caller must trim and lower-case first. The pointer goes into the static
// table and stays valid after the call.
const KnownApp* find_known_app(std::string_view id) {
  for (const auto& app : known_apps()) {
    if (app.id == id) return &app;
  }
  return nullptr;
}

std::filesystem::path join_install_path(const std::string& folder, std::string_view relative) {
  std::string local(relative);
  // Outside Windows a backslash is an ordinary file-name character, so "Steam\steam.exe" would be
  // taken for one file name instead of a folder and a file.
  for (char& c : local) {
    if (c == '\\') c = static_cast<char>(std::filesystem::path::preferred_separator);
  }
  return std::filesystem::path(folder) / local;
}

}  // namespace

const std::vector<KnownApp>& known_apps() {
  // Built on the first call and unchanged afterwards, which is what lets find_known_app return
  // pointers into it.
  static const std::vector<KnownApp> apps = {
      {"chrome", "Google Chrome", "chrome.exe", {"Google\\Chrome\\Application\\chrome.exe"}},
      {"edge", "Microsoft Edge", "msedge.exe", {"Microsoft\\Edge\\Application\\msedge.exe"}},
      {"firefox", "Firefox", "firefox.exe", {"Mozilla Firefox\\firefox.exe"}},
      {"spotify", "Spotify", "spotify.exe", {"Spotify\\Spotify.exe", "Microsoft\\WindowsApps\\Spotify.exe"}},
      {"steam", "Steam", "steam.exe", {"Steam\\steam.exe"}},
  };
  return apps;
}

nlohmann::json serialize_app_catalog_entry(const AppCatalogEntry& entry) {
  nlohmann::json value = nlohmann::json::object();
  value["appId"] = entry.app_id;
  value["displayName"] = entry.display_name;
  value["platform"] = entry.platform;
  if (entry.icon_png_base64) value["iconPngBase64"] = *entry.icon_png_base64;
  if (entry.icon_mime_type) value["iconMimeType"] = *entry.icon_mime_type;
  return value;
}

// Unwanted characters are dropped, not replaced, so different inputs can give the same id: "
// Chrome! " and "chr.ome" both become "chrome". The result may be empty.
std::string normalize_app_id(std::string_view id) {
  std::string normalized;
  for (const char c : ascii_lower(trim(id))) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) normalized += c;
  }
  return normalized;
}

std::optional<AllowedApp> find_allowed_app(std::string_view platform, std::string_view id) {
  if (platform != "windows") return std::nullopt;
  struct Row {
    std::string_view id;
    std::string_view display_name;
    std::string_view target;
  };
  static constexpr std::array<Row, 5> kWindowsRows = {{
      {"edge", "Microsoft Edge", "msedge.exe"},
      {"chrome", "Google Chrome", "chrome.exe"},
      {"firefox", "Firefox", "firefox.exe"},
      {"spotify", "Spotify", "spotify.exe"},
      {"steam", "Steam", "steam.exe"},
  }};
  // Colons are dropped here and the installed prefix is not recognised: "installed:windows:edge"
  // becomes "installedwindowsedge" and matches no row. Such ids belong to resolve_installed_app.
  const std::string normalized = normalize_app_id(id);
  for (const auto& row : kWindowsRows) {
    if (row.id == normalized) {
      return AllowedApp(std::string(row.id), std::string(row.display_name), {std::string(row.target)});
    }
  }
  return std::nullopt;
}

AppCatalog::AppCatalog(std::shared_ptr<const Environment> environment, std::shared_ptr<ProcessLauncher> launcher)
    : environment_(std::move(environment)), launcher_(std::move(launcher)) {}

std::vector<std::string> AppCatalog::installation_folders() const {
  std::vector<std::string> folders;
  for (const auto variable : kFolderVariables) {
    auto value = environment_->get(variable);
    // A relative folder would make the search depend on the current directory.
    if (value && std::filesystem::path(*value).is_absolute()) folders.push_back(std::move(*value));
  }
  return folders;
}

std::optional<std::string> AppCatalog::locate_app_executable(const KnownApp& app) const {
  for (const auto& folder : installation_folders()) {
    for (const auto relative : app.relative_paths) {
      const auto candidate = join_install_path(folder, relative);
      // With an error code the check does not throw; a candidate that cannot be examined counts as
      // absent and the search goes on.
      std::error_code error;
      if (std::filesystem::exists(candidate, error) && !error) return to_valid_utf8(candidate.string());
    }
  }
  // Comes last because it starts a process and waits for it. "where" exits with 0 when it finds
  // the program on the search path; an outcome that holds no exit status counts as not found.
  const RunOutcome probe = launcher_->run_and_wait({"where", {std::string(app.executable)}});
  const int* status = std::get_if<int>(&probe);
  if (status != nullptr && *status == 0) return std::string(app.executable);
  return std::nullopt;
}

std::optional<std::string> AppCatalog::resolve_installed_app(std::string_view id) const {
  // The prefix is taken off before trimming and lower-casing, so "installed:windows: Edge "
  // becomes " Edge " and then "edge".
  if (id.starts_with(kInstalledPrefix)) id.remove_prefix(kInstalledPrefix.size());
  const std::string normalized = ascii_lower(trim(id));
  if (normalized.empty()) return std::nullopt;
  const KnownApp* app = find_known_app(normalized);
  if (app == nullptr) return std::nullopt;
  return locate_app_executable(*app);
}

std::vector<AppCatalogEntry> AppCatalog::installed_apps() const {
  std::vector<AppCatalogEntry> entries;
  for (const auto& app : known_apps()) {
    // Each program missing from the folders costs one "where" process, so a listing can start as
    // many processes as there are known programs.
    if (!locate_app_executable(app)) continue;
    entries.push_back({std::string(kInstalledPrefix) + std::string(app.id), std::string(app.display_name),
                       "windows", std::nullopt, std::nullopt});
  }
  return entries;
}

nlohmann::json AppCatalog::list_installed_apps() const {
  // Starts as an explicit array so that an empty list is sent as [] and not as null.
  nlohmann::json apps = nlohmann::json::array();
  for (const auto& entry : installed_apps()) apps.push_back(serialize_app_catalog_entry(entry));
  return nlohmann::json{{"apps", std::move(apps)}};
}

AppCatalog system_app_catalog() { return AppCatalog(process_environment(), system_process_launcher()); }

nlohmann::json list_installed_apps() { return system_app_catalog().list_installed_apps(); }

}  // namespace kelvaro
