// The tray icon and its menu.
#include "platform/shell/linux/gtk_host.h"

#include "platform/files/file_io.h"

namespace kelvaro::gtk_shell {

void GtkHost::on_tray_item(GtkMenuItem* item, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kelvaro-item-id"));
  if (id != nullptr && host->tray_handler_) {
    // The handler may replace the menu that holds this item.
    const std::string item_id = id;
    host->tray_handler_(item_id);
  }
}

GtkWidget* GtkHost::build_menu(const TrayMenu& menu) {
  GtkWidget* shell = gtk_menu_new();
  for (const auto& entry : menu) {
    GtkWidget* item = nullptr;
    if (entry.separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
      if (entry.id) {
        g_object_set_data_full(G_OBJECT(item), "kelvaro-item-id", g_strdup(entry.id->c_str()), g_free);
        g_signal_connect(item, "activate", callback(&on_tray_item), this);
      }
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
  return shell;
}

Status GtkHost::build_tray(const TrayIconLook& look, const TrayMenu& menu,
                           std::function<void(const std::string&)> on_menu_event) {
  AppIndicator* indicator = app_indicator_new(look.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return Failure{"failed to create the tray icon"};
  if (!look.icon_png.empty() && !private_folder_.empty()) {
    // The indicator takes icons by name: the PNG goes into our private folder,
    // which becomes the indicator's icon path.
    const auto file = private_folder_ / (look.id + ".png");
    if (replace_file(file, look.icon_png)) {
      app_indicator_set_icon_theme_path(indicator, private_folder_.c_str());
      app_indicator_set_icon_full(indicator, look.id.c_str(), look.tooltip.c_str());
    }
  }
  app_indicator_set_title(indicator, look.tooltip.c_str());
  tray_handler_ = std::move(on_menu_event);
  app_indicator_set_menu(indicator, GTK_MENU(build_menu(menu)));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (tray_ != nullptr) g_object_unref(tray_);
  tray_ = indicator;
  tray_id_ = look.id;
  return {};
}

bool GtkHost::tray_shown() const {
  return (tray_watch_ && tray_watch_->present()) || system_tray_on_display();
}

Status GtkHost::set_tray_menu(std::string_view id, const TrayMenu& menu) {
  if (!has_tray(id)) return Failure{"no tray icon " + std::string(id)};
  // The old menu may be the one whose item is being activated: it is let go
  // only once the loop is idle again.
  GtkMenu* old_menu = app_indicator_get_menu(tray_);
  if (old_menu != nullptr) g_object_ref(old_menu);
  app_indicator_set_menu(tray_, GTK_MENU(build_menu(menu)));
  if (old_menu != nullptr) {
    g_idle_add(
        [](gpointer old) -> gboolean {
          g_object_unref(old);
          return G_SOURCE_REMOVE;
        },
        old_menu);
  }
  return {};
}

}  // namespace kelvaro::gtk_shell
