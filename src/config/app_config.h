#pragma once

// The application configuration: the fixed record the window shell reads
// when it starts. Nothing here is read from a file or changed at run time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/embedded_assets.h"
#include "config/permissions.h"
#include "updates/version.h"
#include "util/program_version.h"

namespace kelvaro {

// The page's own origin: a URI scheme of the agent, served from the asset table.
inline constexpr std::string_view kPageScheme = "kelvaro";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "kelvaro://localhost";
inline constexpr std::string_view kPageUrl = "kelvaro://localhost/index.html";

struct AppIdentity {
  std::string product_name = "Kelvaro";
  std::string version{program_version()};
  std::string identifier = "com.kelvaro.desktop";
};
const AppIdentity& app_identity();

// The one window; sizes in logical pixels.
struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Kelvaro";
  double width = 560;
  double height = 560;
  double min_width = 400;
  double min_height = 500;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool create = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool visible = false;  // setup shows it or keeps it hidden
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool secure_scheme = false;  // the page's origin is plain, not secure
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool scripts_disabled = false;
  bool link_previews = true;
  bool autofill = true;
};
const WindowConfig& main_window_config();

// The shell's description of the program.
struct PackageInfo {
  std::string name = "Kelvaro";
  SemanticVersion version;
  std::string_view authors = "Kelvaro";
  std::string_view description = "Kelvaro desktop LAN remote agent.";
  std::string_view package_name = "kelvaro-desktop";
};

struct AppConfig {
  AppIdentity identity;
  std::vector<WindowConfig> windows;
  std::string dev_url;       // development builds only
  std::string frontend_dist;  // the built page that the asset table embeds
  std::vector<std::string> icons;
  // Plugin name -> settings; "updater": {"endpoints", "pubkey", "windows"}.
  nlohmann::ordered_json plugins;
  // Security: no content-security policy, no prototype freezing, no injected
  // global script object; the permission set lives in the context.
  std::optional<std::string> content_security_policy;
};

// The one record handed to the shell at start; read-only afterwards.
struct AppContext {
  AppConfig config;
  PackageInfo package;
  // 16 by 16 RGBA (1024 bytes) and the same icon as PNG; constant data.
  std::span<const unsigned char> default_window_icon;
  std::string_view default_window_icon_png;
  const PermissionSet* permissions = nullptr;
  std::unique_ptr<const EmbeddedAssetTable> assets;
};

// Builds the whole context from constants and the asset table.
AppContext build_app_context(EmbeddedAssetTable assets);
// Calls build_app_context and nothing else.
AppContext create_app_context(EmbeddedAssetTable assets);

std::span<const unsigned char> default_window_icon_rgba();
std::string_view default_window_icon_png();

}  // namespace kelvaro
