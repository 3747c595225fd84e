// The tray, the window's minimise and close behaviour and the second launch.

#include <charconv>
#include <memory>

#include "app_state/app_state.h"
#include "config/app_config.h"
#include "json/compact_writer.h"
#include "shell/shell.h"

namespace kelvaro {

namespace {

TrayMenuEntry item(std::string id, std::string text) {
  return TrayMenuEntry{std::move(id), std::move(text), false};
}

void show_and_focus(ShellHost& app) {
  if (ShellWindow* window = app.window(kMainWindowLabel)) {
    (void)window->show();
    (void)window->set_focus();
  }
}

// The tray case of this start, settled once.
struct TrayStart {
  ShellHost& app;
  LogStore logs;
  bool start_hidden;
  bool settled = false;

  void settle(bool shown) {
    settled = true;
    logs.info(LogCategory::system, std::string(shown ? kTrayShownLine : kNoTrayLine));
    // Without a tray host nobody sees the icon: a window started hidden could
    // not be found. One already shown (a second start brought it forward) is
    // left as it is, so the focus stays where the person has it now.
    if (shown || !start_hidden) return;
    if (ShellWindow* window = app.window(kMainWindowLabel)) {
      const Result<bool> visible = window->is_visible();
      if (!visible || !*visible) show_and_focus(app);
    }
  }
};

}  // namespace

std::chrono::milliseconds tray_host_wait(const Environment& env) {
  const std::optional<std::string> value = env.get(kTrayHostWaitVariable);
  if (!value || value->empty()) return kTrayHostWait;
  long long millis = 0;
  const char* end = value->data() + value->size();
  const auto [stop, error] = std::from_chars(value->data(), end, millis);
  if (error != std::errc() || stop != end || millis < 0 || millis > kTrayHostWaitLimit.count()) return kTrayHostWait;
  return std::chrono::milliseconds(millis);
}

void show_window_at_start(ShellHost& app, const AppState& state, std::chrono::milliseconds wait) {
  const bool start_hidden = state.settings.snapshot().start_hidden;
  if (start_hidden) {
    if (ShellWindow* window = app.window(kMainWindowLabel)) (void)window->hide();
  } else {
    show_and_focus(app);
  }

  auto start = std::make_shared<TrayStart>(TrayStart{app, state.logs, start_hidden});
  app.watch_tray_shown([start](bool shown) {
    if (!start->settled) {
      if (shown) start->settle(true);
      return;
    }
    start->logs.info(LogCategory::system, std::string(shown ? kTrayHostCameLine : kTrayHostWentLine));
  });
  if (app.tray_shown()) {
    start->settle(true);
    return;
  }
  // A tray that came without telling (an embedding tray on the display) counts
  // when the time is up.
  app.run_on_main_after(wait, [start, &app] {
    if (!start->settled) start->settle(app.tray_shown());
  });
}

TrayMenu build_tray_menu(ShellHost& /*app*/) {
  // The texts are the same whatever language the page shows.
  return TrayMenu{
      item("show", "Kelvaro Göster"),
      item("settings", "Ayarlar"),
      TrayMenuEntry{std::nullopt, {}, true},
      item("quit", "Çıkış"),
  };
}

Status build_tray(ShellHost& app) {
  const TrayMenu menu = build_tray_menu(app);
  const TrayIconLook look{std::string(kTrayId), std::string(kTrayTooltip),
                          std::string(default_window_icon_png())};
  return app.build_tray(look, menu,
                        [&app](const std::string& item_id) { on_tray_menu_event(app, item_id); });
}

Status refresh_tray_menu(ShellHost& app) {
  if (!app.has_tray(kTrayId)) return {};
  return app.set_tray_menu(kTrayId, build_tray_menu(app));
}

void on_tray_menu_event(ShellHost& app, const std::string& item_id) {
  handle_tray_menu_item(app, item_id);
  (void)refresh_tray_menu(app);
}

void handle_tray_menu_item(ShellHost& app, std::string_view item_id) {
  if (item_id == "show") {
    open_main_window_tab(app, "dashboard", 560.0, 560.0);
  } else if (item_id == "settings") {
    open_main_window_tab(app, "settings", 720.0, 640.0);
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void open_main_window_tab(ShellHost& app, std::string_view tab, double width, double height) {
  // Each step runs whatever the one before it gave; none unminimises.
  show_and_focus(app);
  if (ShellWindow* window = app.window(kMainWindowLabel)) {
    (void)window->set_size(width, height);
    (void)window->center();
  }
  std::string payload;
  json::append_compact_string(payload, tab);
  (void)app.emit(kOpenTabEvent, payload);
}

void on_window_event(ShellHost& app, ShellWindow& window, WindowEvent& event) {
  const AppState& state = app.state();
  switch (event.kind) {
    case WindowEvent::Kind::resized: {
      // Without a tray host a minimise stays an ordinary one.
      if (!state.settings.snapshot().minimize_to_tray || !app.tray_shown()) return;
      const Result<bool> minimized = window.is_minimized();
      if (!minimized || !*minimized) return;
      (void)window.hide();
      state.logs.info(LogCategory::system, "Window hidden to tray on minimize.");
      return;
    }
    case WindowEvent::Kind::close_requested:
      if (!state.settings.snapshot().close_to_tray) return;
      event.close_refused = true;
      (void)window.hide();
      state.logs.info(LogCategory::system, "Window hidden to tray on close.");
      if (!app.tray_shown()) state.logs.info(LogCategory::system, std::string(kNoTrayWayBackLine));
      return;
    case WindowEvent::Kind::other:
      return;
  }
}

void on_second_instance(ShellHost& app, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/) {
  app.state().logs.info(LogCategory::system,
                        "Secondary launch detected; existing Kelvaro window activated.");
  if (ShellWindow* window = app.window(kMainWindowLabel)) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  }
}

}  // namespace kelvaro
