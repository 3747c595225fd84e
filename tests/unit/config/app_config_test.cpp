/*
 * Pins the fixed records the program starts from: identity, window, updater entry, icon and the
 * commands its page may call. The version comes from the build_version constants; the other
 * expectations are mostly literals, so an intended change has to be made here too. The permission
 * test counts the whole list by group and then probes single commands that must be allowed or
 * refused.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "unit/build_version.h"
#include "updates/commands.h"

namespace kelvaro {
namespace {

TEST(AppConfig, ContextHoldsTheFixedRecords) {
  const AppContext context = create_app_context(embedded_asset_table());
  EXPECT_EQ(context.config.identity.product_name, "Kelvaro");
  EXPECT_EQ(context.config.identity.version, build_version::kText);
  EXPECT_EQ(context.config.identity.identifier, "com.kelvaro.desktop");
  // The same version as the text above, in parsed form; its two trailing text fields must be
  // empty.
  EXPECT_EQ(context.package.version, (SemanticVersion{build_version::kMajor, build_version::kMinor,
                                                      build_version::kPatch, "", ""}));
  EXPECT_EQ(context.package.description, "Kelvaro desktop LAN remote agent.");
  EXPECT_EQ(context.package.package_name, "kelvaro-desktop");

  // Asserted because the next line takes a reference to element 0.
  ASSERT_EQ(context.config.windows.size(), 1u);
  const WindowConfig& window = context.config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Kelvaro");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(std::make_pair(window.width, window.height), std::make_pair(560.0, 560.0));
  EXPECT_EQ(std::make_pair(window.min_width, window.min_height), std::make_pair(400.0, 500.0));
  EXPECT_FALSE(window.max_width);
  EXPECT_FALSE(window.maximizable);
  EXPECT_TRUE(window.resizable);
  EXPECT_FALSE(window.visible);
  EXPECT_FALSE(window.center);
  // Address, origin and page name are separate constants, so changing one without the others fails
  // here.
  EXPECT_EQ(kPageUrl, std::string(kPageOrigin) + "/" + window.page);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(std::string(kPageOrigin).rfind(std::string(kPageScheme) + "://", 0), 0u);

  // The updater entry: exactly these keys, the feed as its one endpoint.
  const std::string pubkey = agent_updater_settings().pubkey;
  EXPECT_EQ(pubkey.size(), 152u);
  // Comparing the whole serialised text catches extra or missing keys as well as wrong values.
  // Feed address and key are pasted in unescaped, which works while neither holds a character that
  // JSON escapes.
  EXPECT_EQ(context.config.plugins.dump(),
            R"({"updater":{"endpoints":[")" + std::string(update_feed_url()) + R"("],"pubkey":")" + pubkey +
                R"(","windows":{"installMode":"passive"}}})");
  EXPECT_TRUE(update_feed_url().ends_with("/Kelvaro/downloads/latest.json"));
  EXPECT_EQ(update_feed_url().substr(0, 8), "https://");

  ASSERT_NE(context.assets, nullptr);
  EXPECT_NE(context.assets->find("/index.html"), nullptr);
  // Addresses are compared: the context must point at the shared permission set, not at an equal
  // copy.
  EXPECT_EQ(context.permissions, &app_permissions());
}

TEST(AppConfig, DefaultIconIsAnOpaqueSixteenSquare) {
  const auto rgba = default_window_icon_rgba();
  // 16 x 16 pixels at 4 bytes each make 1024.
  ASSERT_EQ(rgba.size(), 1024u);
  // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4.
  for (std::size_t i = 3; i < rgba.size(); i += 4) EXPECT_EQ(rgba[i], 255u) << i;
  const std::string_view png = default_window_icon_png();
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // IHDR: width and height 16, 8 bits, RGBA.
  EXPECT_EQ(png.substr(16, 10), std::string_view("\0\0\0\x10\0\0\0\x10\x08\x06", 10));
}

TEST(PermissionSet, NinetyTwoCommandsForTheMainWindow) {
  const PermissionSet& permissions = app_permissions();
  const auto allowed = permissions.allowed();
  // The group counts below add up to this number: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92.
  // Adding a command means changing both.
  ASSERT_EQ(allowed.size(), 92u);
  EXPECT_TRUE(std::is_sorted(allowed.begin(), allowed.end(), [](const auto& a, const auto& b) {
    return a.command < b.command;
  }));
  std::map<std::string, int> groups;
  for (const ResolvedCommand& entry : allowed) {
    EXPECT_EQ(entry.window_pattern, "main");
    EXPECT_TRUE(entry.local);
    const auto bar = entry.command.find('|');
    // "plugin:" is 7 characters long. In "plugin:window|internal_toggle_maximize" the bar is at
    // 13, so 6 characters from index 7 give "window".
    groups[std::string(entry.command.substr(7, bar - 7))]++;
  }
  EXPECT_EQ(groups, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                {"path", 8}, {"resources", 1}, {"tray", 12},
                                                {"webview", 4}, {"window", 28}}));
  EXPECT_TRUE(permissions.allows("plugin:window|internal_toggle_maximize", "main", true));
  // The same command and window as above, refused only because the last argument says the caller
  // is not local.
  EXPECT_FALSE(permissions.allows("plugin:window|internal_toggle_maximize", "main", false));
  // Having other commands of the same group in the list grants nothing: window, app and webview
  // have entries, yet these are refused. Autostart and updater have no entry at all.
  EXPECT_FALSE(permissions.allows("plugin:window|unminimize", "main", true));
  EXPECT_FALSE(permissions.allows("plugin:app|app_hide", "main", true));
  EXPECT_FALSE(permissions.allows("plugin:webview|create_webview_window", "main", true));
  EXPECT_FALSE(permissions.allows("plugin:autostart|is_enabled", "main", true));
  EXPECT_FALSE(permissions.allows("plugin:updater|download_and_install", "main", true));
  // The pattern must cover the whole label; starting with "main" is not enough.
  EXPECT_FALSE(permissions.allows("plugin:tray|new", "mainx", true));
}

}  // namespace
}  // namespace kelvaro
