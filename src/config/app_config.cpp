/*
 * Assembles the record the window shell starts from, using constants, the updater's settings and
 * the asset table passed in. build_app_context fills the configuration first, then moves it into
 * the context and adds version, icons and permissions. A version that does not parse aborts the
 * process.
 */
#include "config/app_config.h"

#include <cstdio>
#include <cstdlib>

#include "updates/commands.h"

namespace kelvaro {

namespace {

// The inputs are constants; a parse that fails is a fault of the build.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "application context: %s\n", what);
  std::abort();
}

}  // namespace

const AppIdentity& app_identity() {
  static const AppIdentity identity;
  return identity;
}

const WindowConfig& main_window_config() {
  static const WindowConfig window;
  return window;
}

AppContext build_app_context(EmbeddedAssetTable assets) {
  AppConfig config;
  config.identity = app_identity();
  config.windows.push_back(main_window_config());
  config.dev_url = "http://localhost:1420/";
  config.frontend_dist = "../dist";
  config.icons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};

  // The updater's own settings, in the order the shell's plugin reads them.
  const UpdaterSettings updater_settings = agent_updater_settings();
  // ordered_json keeps keys in insertion order, so the order of these assignments is the order the
  // shell sees.
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = updater_settings.endpoints;
  updater["pubkey"] = updater_settings.pubkey;
  updater["windows"] = nlohmann::ordered_json{{"installMode", updater_settings.install_mode}};
  config.plugins = nlohmann::ordered_json::object();
  config.plugins["updater"] = std::move(updater);

  AppContext context;
  context.config = std::move(config);
  // The heap allocation keeps the table's address unchanged when the context is moved, and makes
  // the context move-only.
  context.assets = std::make_unique<const EmbeddedAssetTable>(std::move(assets));
  // Reads the identity through context.config, since config has been moved from by now.
  const auto version = parse_semantic_version(context.config.identity.version);
  if (!version) fatal("the version is not a semantic version");
  context.package.version = *version;
  context.default_window_icon = default_window_icon_rgba();
  context.default_window_icon_png = default_window_icon_png();
  // Points at a function-local static, so the context does not own it.
  context.permissions = &app_permissions();
  return context;
}

AppContext create_app_context(EmbeddedAssetTable assets) { return build_app_context(std::move(assets)); }

}  // namespace kelvaro
