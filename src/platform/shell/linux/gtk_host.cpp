// The host: its main loop, the windows it creates, timed tasks and the
// automation hooks a driven session uses.
#include "platform/shell/linux/gtk_host.h"

#include <X11/Xlib-xcb.h>
#include <gdk/gdkx.h>
#include <xcb/xcb.h>

#include <chrono>

#include "platform/input/input_budget.h"

namespace kelvaro::gtk_shell {

// Drives the shell's GTK side: create_windows builds one WebKit context and a HostWindow per
// configured window, then run_loop blocks in gtk_main until exit is called. Work from other
// threads comes in through queue_on_main. Delayed work goes through run_on_main_after, which
// records its source ids so that the host's destructor can remove those still waiting. The window
// map, the timer ids and the exit flags have no lock and belong to the main thread, which is why
// exit queues itself there first.
void queue_on_main(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  // GLib owns the heap copy from here and frees it through the destroy notify once the source is
  // removed. The default priority lets tasks compete with ordinary events instead of waiting for
  // an idle loop.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkHost::on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, host->config_.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", callback(&on_automation_view), self);
}

// A driven session works on the first window's page.
WebKitWebView* GtkHost::on_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  // The map is ordered by label, not by configuration: with "about" and "main" both alive, "about"
  // is driven.
  for (auto& [label, window] : host->windows_) {
    if (!window->alive()) continue;
    HostWindow* driven = window.get();
    // Queued so that the driver has the view before the load starts; create skipped the load for
    // this reason. If the window closes in between, load_page finds a null view_ and does nothing.
    queue_on_main([driven] { driven->load_page(); });
    return driven->view();
  }
  return nullptr;
}

void GtkHost::create_windows() {
  const std::string app_dir = config_.identifier.empty() ? "kelvaro" : config_.identifier;
  const auto data = std::filesystem::path(g_get_user_data_dir()) / app_dir / "webview";
  const auto cache = std::filesystem::path(g_get_user_cache_dir()) / app_dir / "webview";
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  // Registered before any window exists, because HostWindow::create may load a page of this scheme
  // at once.
  webkit_web_context_register_uri_scheme(context_, config_.page_scheme.c_str(), &serve_page_file, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.page_scheme.c_str());
  g_signal_connect(context_, "download-started", callback(&on_download), this);

  // WebKit's driver starts the program with its inspector address set; only
  // then may a driver session control the page.
  const bool automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", callback(&on_automation), this);
  }

  GdkPixbuf* icon = nullptr;
  if (!config_.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader != nullptr) {
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(config_.icon_png.data()),
                                  config_.icon_png.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        icon = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf it returns, so a reference is taken before the loader is
        // released. Bytes that do not decode leave icon null, and the windows are created without
        // one.
        if (icon != nullptr) g_object_ref(icon);
      }
      g_object_unref(loader);
    }
  }

  for (const auto& config : config_.windows) {
    auto window = std::make_unique<HostWindow>(*this, config);
    auto* raw = window.get();
    windows_[config.label] = std::move(window);
    raw->create(context_, page_origin_ + "/" + config.page, automation, icon);
  }
  if (icon != nullptr) g_object_unref(icon);
}

void GtkHost::watch_injected_input() {
  // Every window of the process (popups and dialogs too) is created by its
  // display connection, and carries an id from that connection's range.
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    const xcb_setup_t* setup = xcb_get_setup(XGetXCBConnection(gdk_x11_display_get_xdisplay(display)));
    // An X id belongs to this connection when its bits outside the mask equal the base: with base
    // 0x4400000 and mask 0x1fffff, 0x4400007 does.
    agent_windows().publish(WindowIdRange{setup->resource_id_base, setup->resource_id_mask});
  }
  agent_windows().on_flood([logs = state_.logs] {
    logs.warn(LogCategory::system,
              "Phones' input reaches the agent's window faster than it can take it: input into it beyond " +
                  std::to_string(InputBudget::kPerSecond / InputBudget::kKeyCost) + " keys, " +
                  std::to_string(InputBudget::kPerSecond / InputBudget::kButtonCost) + " clicks or " +
                  std::to_string(InputBudget::kPerSecond / InputBudget::kWheelStepCost) +
                  " wheel notches a second is refused until it slows down.");
  });
}

void GtkHost::window_closed() {
  // Closed windows keep their records, so the test is alive() and not an empty map.
  for (const auto& [label, window] : windows_) {
    if (window->alive()) return;
  }
  // The last window is gone: the program ends.
  exit(0);
}

void GtkHost::exit(int status) {
  // The update flows end the program from the run time's threads.
  if (!on_main_thread()) {
    queue_on_main([this, status] { exit(status); });
    return;
  }
  // The first request wins: exit(0) followed by exit(3) ends with status 0.
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_status_ = status;
  // Before the loop runs there is nothing to quit; the flag alone makes run_loop return at once.
  if (loop_running_) gtk_main_quit();
}

void GtkHost::run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
  struct Timed {
    GtkHost* host;
    guint source;
    std::function<void()> task;
  };
  auto* timed = new Timed{this, 0, std::move(task)};
  // The id is known only after this returns. Call it on the main thread, so that the timer cannot
  // fire before its id is stored.
  timed->source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Timed*>(data);
        // Forgotten before the task runs, so the destructor does not try to remove a source that
        // has already ended.
        self->host->timed_sources_.erase(self->source);
        self->task();
        return G_SOURCE_REMOVE;
      },
      timed, [](gpointer data) { delete static_cast<Timed*>(data); });
  timed_sources_.insert(timed->source);
}

int GtkHost::run_loop() {
  if (!exit_requested_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  return exit_status_;
}

}  // namespace kelvaro::gtk_shell
