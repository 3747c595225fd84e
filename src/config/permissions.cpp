/*
 * Decides whether a page may call a given shell command, from a fixed allow list compiled into the
 * program. Each entry ties one command name to a window label and an origin kind, and whatever has
 * no entry is refused. The list must stay in byte order, because allows searches it by halving.
 * The array's size is written out by hand: too small a number fails to compile, while too large a
 * one adds entries with empty names at the end, which breaks the order.
 */
#include "config/permissions.h"

#include <algorithm>
#include <array>

namespace kelvaro {

namespace {

// What the page of the window "main" may call of the shell itself: reading the
// application's identity, events, images, menus, paths, the tray, and queries
// of its windows and web views. Sorted by name.
constexpr std::array<ResolvedCommand, 92> kAllowed{{
    {"plugin:app|bundle_type", "main", true},
    {"plugin:app|identifier", "main", true},
    {"plugin:app|name", "main", true},
    {"plugin:app|register_listener", "main", true},
    {"plugin:app|remove_listener", "main", true},
    {"plugin:app|shell_version", "main", true},
    {"plugin:app|supports_multiple_windows", "main", true},
    {"plugin:app|version", "main", true},
    {"plugin:event|emit", "main", true},
    {"plugin:event|emit_to", "main", true},
    {"plugin:event|listen", "main", true},
    {"plugin:event|unlisten", "main", true},
    {"plugin:image|from_bytes", "main", true},
    {"plugin:image|from_path", "main", true},
    {"plugin:image|new", "main", true},
    {"plugin:image|rgba", "main", true},
    {"plugin:image|size", "main", true},
    {"plugin:menu|append", "main", true},
    {"plugin:menu|create_default", "main", true},
    {"plugin:menu|get", "main", true},
    {"plugin:menu|insert", "main", true},
    {"plugin:menu|is_checked", "main", true},
    {"plugin:menu|is_enabled", "main", true},
    {"plugin:menu|items", "main", true},
    {"plugin:menu|new", "main", true},
    {"plugin:menu|popup", "main", true},
    {"plugin:menu|prepend", "main", true},
    {"plugin:menu|remove", "main", true},
    {"plugin:menu|remove_at", "main", true},
    {"plugin:menu|set_accelerator", "main", true},
    {"plugin:menu|set_as_app_menu", "main", true},
    {"plugin:menu|set_as_help_menu_for_nsapp", "main", true},
    {"plugin:menu|set_as_window_menu", "main", true},
    {"plugin:menu|set_as_windows_menu_for_nsapp", "main", true},
    {"plugin:menu|set_checked", "main", true},
    {"plugin:menu|set_enabled", "main", true},
    {"plugin:menu|set_icon", "main", true},
    {"plugin:menu|set_text", "main", true},
    {"plugin:menu|text", "main", true},
    {"plugin:path|basename", "main", true},
    {"plugin:path|dirname", "main", true},
    {"plugin:path|extname", "main", true},
    {"plugin:path|is_absolute", "main", true},
    {"plugin:path|join", "main", true},
    {"plugin:path|normalize", "main", true},
    {"plugin:path|resolve", "main", true},
    {"plugin:path|resolve_directory", "main", true},
    {"plugin:resources|close", "main", true},
    {"plugin:tray|get_by_id", "main", true},
    {"plugin:tray|new", "main", true},
    {"plugin:tray|remove_by_id", "main", true},
    {"plugin:tray|set_icon", "main", true},
    {"plugin:tray|set_icon_as_template", "main", true},
    {"plugin:tray|set_icon_with_as_template", "main", true},
    {"plugin:tray|set_menu", "main", true},
    {"plugin:tray|set_show_menu_on_left_click", "main", true},
    {"plugin:tray|set_temp_dir_path", "main", true},
    {"plugin:tray|set_title", "main", true},
    {"plugin:tray|set_tooltip", "main", true},
    {"plugin:tray|set_visible", "main", true},
    {"plugin:webview|get_all_webviews", "main", true},
    {"plugin:webview|internal_toggle_devtools", "main", true},
    {"plugin:webview|webview_position", "main", true},
    {"plugin:webview|webview_size", "main", true},
    {"plugin:window|activity_name", "main", true},
    {"plugin:window|available_monitors", "main", true},
    {"plugin:window|current_monitor", "main", true},
    {"plugin:window|cursor_position", "main", true},
    {"plugin:window|get_all_windows", "main", true},
    {"plugin:window|inner_position", "main", true},
    {"plugin:window|inner_size", "main", true},
    {"plugin:window|internal_toggle_maximize", "main", true},
    {"plugin:window|is_always_on_top", "main", true},
    {"plugin:window|is_closable", "main", true},
    {"plugin:window|is_decorated", "main", true},
    {"plugin:window|is_enabled", "main", true},
    {"plugin:window|is_focused", "main", true},
    {"plugin:window|is_fullscreen", "main", true},
    {"plugin:window|is_maximizable", "main", true},
    {"plugin:window|is_maximized", "main", true},
    {"plugin:window|is_minimizable", "main", true},
    {"plugin:window|is_minimized", "main", true},
    {"plugin:window|is_resizable", "main", true},
    {"plugin:window|is_visible", "main", true},
    {"plugin:window|monitor_from_point", "main", true},
    {"plugin:window|outer_position", "main", true},
    {"plugin:window|outer_size", "main", true},
    {"plugin:window|primary_monitor", "main", true},
    {"plugin:window|scale_factor", "main", true},
    {"plugin:window|scene_identifier", "main", true},
    {"plugin:window|theme", "main", true},
    {"plugin:window|title", "main", true},
}};

}  // namespace

// Grants a call only when command, window label and origin kind all match one entry. For example,
// "plugin:app|version" from window "main" with a local origin is allowed; the same call from
// another label, or with local_origin false, is refused. Names compare exactly and
// case-sensitively, so "plugin:app" alone matches nothing.
bool PermissionSet::allows(std::string_view command, std::string_view window_label,
                           bool local_origin) const {
  // Finds the first entry whose name is not less than the command, in about seven comparisons for
  // 92 entries. Only that entry is examined afterwards, so a second entry for the same command,
  // say for another window, would never be consulted; names must be unique for the answer to be
  // complete.
  const auto found = std::lower_bound(
      allowed_.begin(), allowed_.end(), command,
      [](const ResolvedCommand& entry, std::string_view name) { return entry.command < name; });
  // An unknown command lands on its next larger neighbour or on the end. "plugin:app|nam" lands on
  // "plugin:app|name", and the name check turns that into a refusal. The end test must come first,
  // as the end iterator cannot be dereferenced.
  if (found == allowed_.end() || found->command != command) return false;
  // The patterns hold no wildcards: a pattern matches its own label only.
  return found->window_pattern == window_label && found->local == local_origin;
}

// Returns the same set on every call, by reference, so build_app_context can keep its address.
const PermissionSet& app_permissions() {
  // Built on the first call, and the language makes that initialisation happen once even when
  // several threads arrive together.
  static const PermissionSet permissions(kAllowed);
  return permissions;
}

}  // namespace kelvaro
