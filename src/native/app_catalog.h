#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process_launcher.h"
#include "util/env.h"

namespace kelvaro {

// An application the agent knows, with where Windows installs it; relative
// paths use "\" as on Windows and are turned into this platform's separator
// when joined.
struct KnownApp {
  std::string_view id;
  std::string_view display_name;
  std::string_view executable;
  std::vector<std::string_view> relative_paths;
};

// chrome, edge, firefox, spotify, steam: the order of the installed list.
const std::vector<KnownApp>& known_apps();

// An entry of the launch allow-list.
struct AllowedApp {
  std::string id;
  std::string display_name;
  // Programs started by name when no installed executable is found.
  std::vector<std::string> launch_targets;

  AllowedApp(std::string app_id, std::string name, std::vector<std::string> targets)
      : id(std::move(app_id)), display_name(std::move(name)), launch_targets(std::move(targets)) {}

  bool operator==(const AllowedApp&) const = default;
};

// One application of the installed list.
struct AppCatalogEntry {
  std::string app_id;
  std::string display_name;
  std::string platform;
  std::optional<std::string> icon_png_base64;
  std::optional<std::string> icon_mime_type;
};

// {appId, displayName, platform} plus the icon keys only when present.
nlohmann::json serialize_app_catalog_entry(const AppCatalogEntry& entry);

// Trims, lower-cases ASCII and keeps only ASCII letters, digits, "_" and "-".
std::string normalize_app_id(std::string_view id);

// The allow-list entry of the platform for the normalised id; only "windows"
// has entries.
std::optional<AllowedApp> find_allowed_app(std::string_view platform, std::string_view id);

// The searches on disk behind launching and the installed list. Nothing is
// cached: every call looks again.
class AppCatalog {
 public:
  AppCatalog(std::shared_ptr<const Environment> environment, std::shared_ptr<ProcessLauncher> launcher);

  // Installation folders, then the "where" probe: the path of the first
  // candidate that exists, the bare executable name when only the probe
  // found it, or none.
  std::optional<std::string> locate_app_executable(const KnownApp& app) const;

  // Accepts the "installed:windows:" prefix, trims and lower-cases; only the
  // known ids are looked up.
  std::optional<std::string> resolve_installed_app(std::string_view id) const;

  // The known applications found on this computer, in the fixed order.
  std::vector<AppCatalogEntry> installed_apps() const;

  // {"apps": [entry, ...]}
  nlohmann::json list_installed_apps() const;

 private:
  std::vector<std::string> installation_folders() const;

  std::shared_ptr<const Environment> environment_;
  std::shared_ptr<ProcessLauncher> launcher_;
};

// The catalog over the agent's own environment and the system launcher.
AppCatalog system_app_catalog();

// {"apps": [...]} as the reply to a phone's request for its applications.
nlohmann::json list_installed_apps();

}  // namespace kelvaro
