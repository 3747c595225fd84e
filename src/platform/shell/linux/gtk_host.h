#pragma once

// The GTK shell's own pieces, shared by its files: the host (one per run) and
// its web view windows. Included only by the files of this folder.
//   gtk_host.cpp      the loop, the windows' creation, timed tasks, automation
//   host_window.cpp   one window: its GTK events, size, focus and navigation
//   page_channel.cpp  messages from the page and events to it
//   page_files.cpp    the page's own scheme, what it may load, downloads
//   tray_icon.cpp     the tray icon and its menu
//   gtk_shell.cpp     GtkShellBuilder: start, descriptor sweep, stop, restart

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app_state/app_state.h"
#include "platform/input/agent_windows.h"
#include "platform/shell/linux/gtk_shell.h"
#include "platform/shell/linux/tray_host_watch.h"
#include "server/runtime.h"

namespace kelvaro::gtk_shell {

template <class F>
GCallback callback(F* function) {
  return reinterpret_cast<GCallback>(function);
}

// Queues `task` on the main loop; never runs it on the calling thread, so a
// worker calling before the loop runs cannot end up owning the loop.
void queue_on_main(std::function<void()> task);

// Turns binary page arguments into a marked message; injected into every page.
extern const char* const kBytePayloadMarker;

class GtkHost;

// One web view window. The GTK window goes away when it is closed; the
// record stays so late callbacks find it gone instead of freed.
class HostWindow final : public ShellWindow {
 public:
  HostWindow(GtkHost& host, ShellWindowConfig config) : host_(host), config_(std::move(config)) {}

  std::string label() const override { return config_.label; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  Status set_size(double width, double height) override;
  Status center() override;

  bool alive() const { return window_ != nullptr; }
  void create(WebKitWebContext* context, const std::string& page_url, bool automation, GdkPixbuf* icon);
  WebKitWebView* view() const { return view_; }
  void load_page() {
    if (view_ != nullptr) webkit_web_view_load_uri(view_, page_url_.c_str());
  }
  const ShellWindowConfig& config() const { return config_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self);

  Status require_window() const {
    if (window_ == nullptr) return Failure{"window " + config_.label + " is closed"};
    return {};
  }
  void deliver(WindowEvent& event);
  void clear_hidden_minimized_state();

  GtkHost& host_;
  ShellWindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string page_url_;
  int last_width_ = 0;
  int last_height_ = 0;
  // A size asked for that the window system may not have applied yet.
  std::optional<std::pair<int, int>> requested_size_;
};

class GtkHost final : public ShellHost {
 public:
  GtkHost(ShellConfig config, const AppState& state, WindowEventHandler window_event, PageCommandHandler invoke,
          std::vector<std::string> argv)
      : config_(std::move(config)),
        state_(state),
        window_event_(std::move(window_event)),
        invoke_(std::move(invoke)),
        argv_(std::move(argv)),
        page_origin_(config_.page_scheme + "://" + config_.page_host) {}

  ~GtkHost() override {
    agent_windows().on_flood(nullptr);
    agent_windows().withdraw();
    // A timed task still waiting when the loop has ended is dropped.
    for (const guint source : timed_sources_) g_source_remove(source);
    if (tray_ != nullptr) g_object_unref(tray_);
    if (context_ != nullptr) g_object_unref(context_);
  }

  const AppState& state() const override { return state_; }
  Runtime& runtime() override { return *runtime_; }

  ShellWindow* window(std::string_view label) override {
    const auto found = windows_.find(std::string(label));
    if (found == windows_.end() || !found->second->alive()) return nullptr;
    return found->second.get();
  }

  Status build_tray(const TrayIconLook& look, const TrayMenu& menu,
                    std::function<void(const std::string&)> on_menu_event) override;
  bool has_tray(std::string_view id) const override { return tray_ != nullptr && tray_id_ == id; }
  bool tray_shown() const override;
  void watch_tray_shown(std::function<void(bool)> on_change) override { tray_shown_changed_ = std::move(on_change); }
  Status set_tray_menu(std::string_view id, const TrayMenu& menu) override;
  Status emit(std::string_view event, const std::string& json_payload) override;
  AutostartEntry& autostart() override { return *autostart_; }
  void exit(int status) override;
  void restart() override {
    if (!on_main_thread()) {
      queue_on_main([this] { restart(); });
      return;
    }
    restart_requested_ = true;
    exit(0);
  }
  void run_on_main(std::function<void()> task) override { queue_on_main(std::move(task)); }
  void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override;

  // Start-up, in the order `run` calls them.
  void set_runtime(std::unique_ptr<Runtime> runtime) { runtime_ = std::move(runtime); }
  void set_autostart(std::unique_ptr<AutostartEntry> entry) { autostart_ = std::move(entry); }
  void set_private_folder(std::filesystem::path folder) { private_folder_ = std::move(folder); }
  void watch_tray_host() {
    tray_watch_ = std::make_unique<TrayHostWatch>([this](bool) {
      if (tray_shown_changed_) tray_shown_changed_(tray_shown());
    });
  }
  void create_windows();
  // Phones' input into the windows is held to a budget where it is made (see
  // OwnWindowGate): the injector is told which windows are the agent's (those
  // of the display connection, see AgentWindows), and one warn line is logged
  // for each flood the budget refuses.
  void watch_injected_input();
  // Runs the loop unless an exit was asked for already; the exit status.
  int run_loop();
  void stop_runtime() {
    if (runtime_) runtime_->stop();
  }
  bool restart_requested() const { return restart_requested_; }
  const std::vector<std::string>& argv() const { return argv_; }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // For the windows.
  const std::string& page_origin() const { return page_origin_; }
  bool page_may_load(std::string_view uri) const;
  void open_externally(const std::string& uri);
  void window_event(HostWindow& window, WindowEvent& event) {
    if (window_event_) window_event_(*this, window, event);
  }
  void page_invocation(PageInvocation invocation) {
    if (invoke_) {
      invoke_(*this, std::move(invocation));
    } else {
      invocation.reply(PageReply{false, {}, "Command " + invocation.command + " not found"});
    }
  }
  void window_closed();

 private:
  static void serve_page_file(WebKitURISchemeRequest* request, gpointer self);
  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer);
  static gboolean on_download_destination(WebKitDownload* download, gchar* suggested, gpointer);
  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  static void on_tray_item(GtkMenuItem* item, gpointer self);

  GtkWidget* build_menu(const TrayMenu& menu);

  ShellConfig config_;
  AppState state_;
  WindowEventHandler window_event_;
  PageCommandHandler invoke_;
  std::vector<std::string> argv_;
  std::string page_origin_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<AutostartEntry> autostart_;
  std::filesystem::path private_folder_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<HostWindow>> windows_;
  AppIndicator* tray_ = nullptr;
  std::string tray_id_;
  std::unique_ptr<TrayHostWatch> tray_watch_;
  std::function<void(bool)> tray_shown_changed_;
  std::function<void(const std::string&)> tray_handler_;
  std::set<guint> timed_sources_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  bool loop_running_ = false;
  bool exit_requested_ = false;
  int exit_status_ = 0;
  bool restart_requested_ = false;
};

}  // namespace kelvaro::gtk_shell
