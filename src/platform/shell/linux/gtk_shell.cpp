#include "platform/shell/linux/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "app_state/app_state.h"
#include "pairing/file_io.h"
#include "platform/install/program_install.h"
#include "platform/process/descriptors.h"
#include "platform/process/process_launcher.h"
#include "platform/shell/linux/exec_program.h"
#include "platform/shell/linux/input_budget.h"
#include "platform/shell/linux/input_filter.h"
#include "platform/shell/linux/instance_listener.h"
#include "platform/shell/linux/single_instance.h"
#include "platform/shell/linux/tray_host_watch.h"
#include "platform/shell/linux/xdg_autostart.h"
#include "server/runtime.h"

namespace kelvaro {

namespace {

template <class F>
GCallback callback(F* function) {
  return reinterpret_cast<GCallback>(function);
}

// Queues `task` on the main loop; never runs it on the calling thread, so a
// worker calling before the loop runs cannot end up owning the loop.
void queue_on_main(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The executable's path as read at start: once an update has renamed a new
// executable over it, /proc/self/exe names the replaced file instead.
std::string program_path() { return current_executable_path().string(); }

std::filesystem::path download_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir != nullptr && dir[0] == '/') {
    return dir;
  }
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// The page's suggested name reduced to one plain file name.
std::string download_file_name(const char* suggested) {
  std::string name = suggested != nullptr ? suggested : "";
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  std::string clean;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean.push_back(c);
  }
  while (!clean.empty() && clean.front() == '.') clean.erase(0, 1);
  return clean.empty() ? "download" : clean;
}

// "name.ext", else "name (1).ext", "name (2).ext", ...: an earlier download is never replaced.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  auto candidate = folder / name;
  const auto stem = candidate.stem().string();
  const auto extension = candidate.extension().string();
  for (int n = 1; std::filesystem::exists(candidate, ec) && n < 1000; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
  }
  return candidate;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

class GtkHost;

// The handler objects are made afresh now and then; their prototype stays.
constexpr const char* kBytePayloadMarker = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvaro;
  if (!handler) return;
  const prototype = Object.getPrototypeOf(handler);
  const post = prototype.postMessage;
  prototype.postMessage = function (message) {
    const args = message && message.args;
    const binary = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    return post.call(this, binary ? {cmd: message.cmd, bytes: true} : message);
  };
})();)js";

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

  Status build_tray(const TrayIconSpec& spec, const TrayMenu& menu,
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
  // Puts the input that reaches the windows on a budget (see InputFilter).
  void filter_input() {
    input_filter_ = std::make_unique<InputFilter>([this] {
      state_.logs.warn(LogCategory::system,
                       "Input reaches the window faster than it can take it: presses beyond " +
                           std::to_string(static_cast<int>(InputBudget::kPerSecond)) +
                           " a second are dropped until it slows down.");
    });
  }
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
  std::unique_ptr<InputFilter> input_filter_;
  std::function<void(bool)> tray_shown_changed_;
  std::function<void(const std::string&)> tray_handler_;
  std::set<guint> timed_sources_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  bool loop_running_ = false;
  bool exit_requested_ = false;
  int exit_status_ = 0;
  bool restart_requested_ = false;
};

// ---- windows ---------------------------------------------------------------

void HostWindow::create(WebKitWebContext* context, const std::string& page_url, bool automation, GdkPixbuf* icon) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.title.c_str());
  if (icon != nullptr) gtk_window_set_icon(window, icon);
  gtk_window_set_default_size(window, static_cast<int>(config_.width), static_cast<int>(config_.height));
  gtk_window_set_resizable(window, config_.resizable);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, config_.focus);
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config_.min_width);
    hints.min_height = static_cast<int>(config_.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelvaro", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kelvaro", callback(&on_page_message), this);

  // Binary data loses its kind on the way out of the page: a byte payload is
  // sent as a mark instead, so the command sees a bytes body.
  WebKitUserScript* marker = webkit_user_script_new(kBytePayloadMarker, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, marker);
  webkit_user_script_unref(marker);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", callback(&on_decide_policy), this);
  g_signal_connect(view_, "close", callback(&on_view_close), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", callback(&on_delete), this);
  g_signal_connect(window_, "destroy", callback(&on_destroy), this);
  g_signal_connect(window_, "configure-event", callback(&on_configure), this);
  g_signal_connect(window_, "window-state-event", callback(&on_state), this);
  g_signal_connect(window_, "realize", callback(&on_realize), this);
  // Realised now so that hidden windows exist on the display with their
  // functions set, as a window created hidden does elsewhere.
  gtk_widget_realize(window_);

  page_url_ = page_url;
  // A driven page loads once the driver's session has taken the view.
  if (!automation) load_page();
  if (config_.visible) show();
}

void HostWindow::on_realize(GtkWidget* widget, gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  if (window->config_.maximizable) return;
  // The window manager offers no maximise button or action for this window.
  gdk_window_set_functions(gtk_widget_get_window(widget),
                           static_cast<GdkWMFunction>(GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE |
                                                      GDK_FUNC_CLOSE));
}

Status HostWindow::show() {
  if (Status ok = require_window(); !ok) return ok;
  // The window manager's last word on a window it no longer manages can
  // still mark it minimised after it was hidden (see hide).
  if (!gtk_widget_get_visible(window_)) clear_hidden_minimized_state();
  gtk_widget_show(window_);
  return {};
}

Status HostWindow::hide() {
  if (Status ok = require_window(); !ok) return ok;
  gtk_widget_hide(window_);
  clear_hidden_minimized_state();
  return {};
}

// A hidden window is no longer minimised: GTK would otherwise map it again
// iconic (the state goes into its WM hints), and a show could never bring it
// up. Unmapped, this only clears the state.
void HostWindow::clear_hidden_minimized_state() {
  if (const Result<bool> minimized = is_minimized(); minimized && *minimized) {
    gtk_window_deiconify(GTK_WINDOW(window_));
  }
}

Status HostWindow::set_focus() {
  if (Status ok = require_window(); !ok) return ok;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr || !gtk_widget_get_visible(window_)) return Failure{"window is not shown"};
  gdk_window_focus(gdk_window, static_cast<guint32>(gtk_get_current_event_time()));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Status HostWindow::unminimize() {
  if (Status ok = require_window(); !ok) return ok;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Result<bool> HostWindow::is_minimized() {
  if (Status ok = require_window(); !ok) return Failure{ok.error()};
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr) return false;
  return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Status HostWindow::set_size(double width, double height) {
  if (Status ok = require_window(); !ok) return ok;
  if (!(width >= 1 && height >= 1)) return Failure{"invalid window size"};
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  requested_size_ = std::make_pair(w, h);
  return {};
}

Status HostWindow::center() {
  if (Status ok = require_window(); !ok) return ok;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                              : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return Failure{"no monitor"};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  if (requested_size_) std::tie(width, height) = *requested_size_;
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return {};
}

void HostWindow::deliver(WindowEvent& event) { host_.window_event(*this, event); }

gboolean HostWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  window->deliver(event);
  return event.close_refused ? TRUE : FALSE;
}

void HostWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  window->window_ = nullptr;
  window->view_ = nullptr;
  window->host_.window_closed();
}

gboolean HostWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  if (event->width != window->last_width_ || event->height != window->last_height_) {
    window->last_width_ = event->width;
    window->last_height_ = event->height;
    if (window->requested_size_ && *window->requested_size_ == std::make_pair(event->width, event->height)) {
      window->requested_size_.reset();
    }
    WindowEvent resized;
    resized.kind = WindowEvent::Kind::resized;
    window->deliver(resized);
  }
  return FALSE;
}

gboolean HostWindow::on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
  // Window managers that ignore the window's functions may still maximise it.
  if ((event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0 &&
      !static_cast<HostWindow*>(self)->config_.maximizable) {
    gtk_window_unmaximize(GTK_WINDOW(widget));
  }
  // Minimising and restoring count as resizing, as they do elsewhere; a
  // hidden window's state is not the user's doing (see hide).
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 && gtk_widget_get_visible(widget)) {
    WindowEvent resized;
    resized.kind = WindowEvent::Kind::resized;
    static_cast<HostWindow*>(self)->deliver(resized);
  }
  return FALSE;
}

void HostWindow::on_view_close(WebKitWebView*, gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  if (window->window_ != nullptr) gtk_widget_destroy(window->window_);
}

gboolean HostWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && window->host_.page_may_load(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr) window->host_.open_externally(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

// The page channel: {cmd, args} in, one reply out (a JSON text or an error).
gboolean HostWindow::on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  if (!jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "invalid page message");
    return TRUE;
  }
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  JSCValue* args = jsc_value_object_get_property(message, "args");
  if (!jsc_value_is_string(cmd)) {
    g_object_unref(cmd);
    g_object_unref(args);
    webkit_script_message_reply_return_error_message(reply, "invalid page message");
    return TRUE;
  }

  PageInvocation invocation;
  gchar* name = jsc_value_to_string(cmd);
  invocation.command = name;
  g_free(name);
  JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
  const bool marked_bytes = jsc_value_is_boolean(bytes) && jsc_value_to_boolean(bytes);
  g_object_unref(bytes);
  if (marked_bytes || jsc_value_is_array_buffer(args) || jsc_value_is_typed_array(args)) {
    invocation.args_json.reset();
  } else if (jsc_value_is_undefined(args)) {
    invocation.args_json = "{}";
  } else {
    gchar* json = jsc_value_to_json(args, 0);
    invocation.args_json = json != nullptr ? json : "{}";
    g_free(json);
  }
  g_object_unref(cmd);
  g_object_unref(args);

  invocation.window_label = window->config_.label;
  // Navigation never leaves our origin, so the page's address is the caller's.
  if (const char* uri = window->view_ != nullptr ? webkit_web_view_get_uri(window->view_) : nullptr) {
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
    gchar* text = webkit_security_origin_to_string(origin);
    invocation.origin = text != nullptr ? text : "";
    g_free(text);
    webkit_security_origin_unref(origin);
  }

  // The reply object and its script context belong to the main thread; the
  // reply may come from any thread, so both travel there and back.
  struct Target {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  auto* raw = new Target{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  std::shared_ptr<Target> target(raw, [](Target* t) {
    queue_on_main([t] {
      webkit_script_message_reply_unref(t->reply);
      g_object_unref(t->context);
      delete t;
    });
  });
  auto answered = std::make_shared<std::atomic<bool>>(false);
  invocation.reply = [target, answered](PageReply answer) {
    if (answered->exchange(true)) return;
    queue_on_main([target, answer = std::move(answer)] {
      if (answer.ok) {
        JSCValue* value = jsc_value_new_string(target->context, answer.json.c_str());
        webkit_script_message_reply_return_value(target->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(target->reply, answer.error.c_str());
      }
    });
  };
  window->host_.page_invocation(std::move(invocation));
  return TRUE;
}

// ---- host ------------------------------------------------------------------

bool GtkHost::page_may_load(std::string_view uri) const {
  const auto within = [&](std::string_view text) {
    return text.substr(0, page_origin_.size()) == page_origin_ &&
           (text.size() == page_origin_.size() || text[page_origin_.size()] == '/');
  };
  if (within(uri)) return true;
  // Downloads the page builds itself (the diagnostics export).
  constexpr std::string_view blob = "blob:";
  return uri.substr(0, blob.size()) == blob && within(uri.substr(blob.size()));
}

void GtkHost::open_externally(const std::string& uri) {
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  const std::string name = scheme != nullptr ? scheme : "";
  g_free(scheme);
  // Only web and mail addresses go to the desktop's programs.
  if (name != "http" && name != "https" && name != "mailto") return;
  system_process_launcher()->start_detached(ProcessCommand{"xdg-open", {uri}});
}

void GtkHost::serve_page_file(WebKitURISchemeRequest* request, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageAsset> asset;
  if (uri != nullptr && path != nullptr && host->page_may_load(uri) && host->config_.assets) {
    asset = host->config_.assets(path);
  }
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkHost::on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", callback(&on_download_destination), nullptr);
}

gboolean GtkHost::on_download_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const auto folder = download_folder();
  g_mkdir_with_parents(folder.c_str(), 0700);
  const auto target = free_download_path(folder, download_file_name(suggested));
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(download);
  }
  return TRUE;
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
  for (auto& [label, window] : host->windows_) {
    if (!window->alive()) continue;
    HostWindow* driven = window.get();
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

void GtkHost::window_closed() {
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
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_status_ = status;
  if (loop_running_) gtk_main_quit();
}

void GtkHost::run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
  struct Timed {
    GtkHost* host;
    guint source;
    std::function<void()> task;
  };
  auto* timed = new Timed{this, 0, std::move(task)};
  timed->source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Timed*>(data);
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

Status GtkHost::emit(std::string_view event, const std::string& json_payload) {
  if (!on_main_thread()) {
    queue_on_main([this, name = std::string(event), json_payload] { emit(name, json_payload); });
    return {};
  }
  const std::string script =
      "window.__kelvaroEvent && window.__kelvaroEvent(" + json_string(event) + ", " + json_payload + ");";
  bool sent = false;
  for (auto& [label, window] : windows_) {
    if (!window->alive()) continue;
    webkit_web_view_evaluate_javascript(window->view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    sent = true;
  }
  if (!sent) return Failure{"no page to send the event to"};
  return {};
}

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

Status GtkHost::build_tray(const TrayIconSpec& spec, const TrayMenu& menu,
                           std::function<void(const std::string&)> on_menu_event) {
  AppIndicator* indicator = app_indicator_new(spec.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return Failure{"failed to create the tray icon"};
  if (!spec.icon_png.empty() && !private_folder_.empty()) {
    // The indicator takes icons by name: the PNG goes into our private folder,
    // which becomes the indicator's icon path.
    const auto file = private_folder_ / (spec.id + ".png");
    if (replace_file(file, spec.icon_png)) {
      app_indicator_set_icon_theme_path(indicator, private_folder_.c_str());
      app_indicator_set_icon_full(indicator, spec.id.c_str(), spec.tooltip.c_str());
    }
  }
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  tray_handler_ = std::move(on_menu_event);
  app_indicator_set_menu(indicator, GTK_MENU(build_menu(menu)));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (tray_ != nullptr) g_object_unref(tray_);
  tray_ = indicator;
  tray_id_ = spec.id;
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

}  // namespace

// ---- builder ---------------------------------------------------------------

struct GtkShellBuilder::Registrations {
  std::optional<SecondInstanceHandler> second_instance;
  std::optional<std::filesystem::path> data_folder_owned_elsewhere;
  std::function<void(std::optional<long>)> on_handed_over;
  std::optional<std::vector<std::string>> autostart_args;
  std::optional<AppState> state;
  WindowEventHandler window_event;
  SetupHook setup;
  PageCommandHandler invoke;
  std::function<void()> on_stop;
};

GtkShellBuilder::GtkShellBuilder() : registrations_(std::make_unique<Registrations>()) {}
GtkShellBuilder::~GtkShellBuilder() = default;

GtkShellBuilder& GtkShellBuilder::single_instance(SecondInstanceHandler handler) {
  registrations_->second_instance = std::move(handler);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::autostart(std::vector<std::string> args) {
  registrations_->autostart_args = std::move(args);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::defer_to_data_folder_owner(std::filesystem::path data_lock_file) {
  registrations_->data_folder_owned_elsewhere = std::move(data_lock_file);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::on_handed_over(std::function<void(std::optional<long> pid)> hook) {
  registrations_->on_handed_over = std::move(hook);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::manage(const AppState& state) {
  if (registrations_->state) {
    std::fputs("state is already managed: the shell holds one value of each type\n", stderr);
    std::abort();
  }
  registrations_->state = state;
  return *this;
}

GtkShellBuilder& GtkShellBuilder::on_window_event(WindowEventHandler handler) {
  registrations_->window_event = std::move(handler);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::setup(SetupHook hook) {
  registrations_->setup = std::move(hook);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::invoke_handler(PageCommandHandler handler) {
  registrations_->invoke = std::move(handler);
  return *this;
}

GtkShellBuilder& GtkShellBuilder::on_stop(std::function<void()> hook) {
  registrations_->on_stop = std::move(hook);
  return *this;
}

namespace {

constexpr guint kDescriptorSweepSeconds = 2;

gboolean on_descriptor_sweep(gpointer) {
  mark_descriptors_close_on_exec();
  return G_SOURCE_CONTINUE;
}

gboolean on_stop_signal(gpointer host) {
  static_cast<GtkHost*>(host)->exit(0);
  return G_SOURCE_CONTINUE;
}

std::string current_directory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  return ec ? std::string() : path.string();
}

std::string error_text(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

// GTK sees only the program name: the arguments are the program's own (and a
// later launch hands them over unread).
Status open_display(int argc, char** argv) {
  int gtk_argc = argc > 0 ? 1 : 0;
  char** gtk_argv = argv;
  GError* error = nullptr;
  if (!gtk_init_with_args(&gtk_argc, &gtk_argv, nullptr, nullptr, nullptr, &error)) {
    return Failure{error_text(error, "cannot open display")};
  }
  return {};
}

}  // namespace

Result<int> GtkShellBuilder::run(ShellConfig config, int argc, char** argv) {
  Registrations& reg = *registrations_;
  if (reg.data_folder_owned_elsewhere) return hand_over_to_data_folder_owner(config, argc, argv);
  if (!reg.state) {
    std::fputs("no state is managed: the shell needs the application state\n", stderr);
    std::abort();
  }
  std::vector<std::string> original_args(argv, argv + argc);
  const std::string identifier = config.identifier;
  const std::string product_name = config.product_name;

  GtkHost host(std::move(config), *reg.state, reg.window_event, reg.invoke, original_args);
  // Started from a terminal, Ctrl+C or a polite kill ends the program normally.
  const guint stop_sources[] = {g_unix_signal_add(SIGINT, &on_stop_signal, &host),
                                g_unix_signal_add(SIGTERM, &on_stop_signal, &host)};
  std::optional<SingleInstance> instance;
  std::optional<InstanceListener> listener;
  guint sweep_source = 0;
  const auto finish = [&] {
    for (const guint source : stop_sources) g_source_remove(source);
    if (sweep_source != 0) g_source_remove(sweep_source);
    listener.reset();
    if (reg.on_stop) reg.on_stop();
    host.stop_runtime();
    instance.reset();
  };

  if (Status display = open_display(argc, argv); !display) {
    finish();
    return Failure{display.error()};
  }

  const auto environment = process_environment();
  const auto private_folder = instance_directory(*environment, identifier);
  if (private_folder) host.set_private_folder(*private_folder);

  if (reg.second_instance) {
    Result<SingleInstance> claimed = private_folder ? SingleInstance::claim(*private_folder, HandOver{original_args, current_directory()})
                                                    : Result<SingleInstance>(Failure{private_folder.error()});
    if (!claimed) {
      // Whoever holds the instance lock owns the data folder; a launch that
      // cannot settle with it must not run a second agent on the same files.
      finish();
      return Failure{claimed.error()};
    } else if (claimed->role() == SingleInstance::Role::handed_over) {
      finish();
      if (reg.on_handed_over) reg.on_handed_over(claimed->holder());
      return 0;
    } else {
      instance.emplace(std::move(*claimed));
      listener.emplace(instance->listen_fd(),
                       [&host, handler = *reg.second_instance](const HandOver& hand_over) {
                         handler(host, hand_over.args, hand_over.cwd);
                       });
    }
  }

  host.set_autostart(std::make_unique<XdgAutostart>(autostart_entry_path(*environment, identifier), product_name,
                                                    program_path(), reg.autostart_args.value_or(std::vector<std::string>{})));
  host.set_runtime(std::make_unique<Runtime>());
  host.watch_tray_host();
  host.filter_input();
  host.create_windows();
  // Libraries keep descriptors open without close-on-exec: WebKit's script
  // engine its random sources at once, its memory monitor files seconds
  // later. Marked now and then again every few seconds (one system call).
  mark_descriptors_close_on_exec();
  sweep_source = g_timeout_add_seconds(kDescriptorSweepSeconds, &on_descriptor_sweep, nullptr);

  if (reg.setup) {
    if (Status ready = reg.setup(host); !ready) {
      finish();
      return Failure{ready.error()};
    }
  }
  const int status = host.run_loop();
  finish();

  if (host.restart_requested()) {
    const std::string failure = exec_program(program_path(), host.argv());
    std::fprintf(stderr, "restart failed: %s\n", failure.c_str());
  }
  return status;
}

// A launch whose data folder another process owns reads and writes nothing
// there: it opens the display as every launch does, hands over to the owner
// through the single-instance socket and ends.
Result<int> GtkShellBuilder::hand_over_to_data_folder_owner(const ShellConfig& config, int argc, char** argv) {
  Registrations& reg = *registrations_;
  const std::vector<std::string> original_args(argv, argv + argc);
  if (Status display = open_display(argc, argv); !display) return Failure{display.error()};
  const auto private_folder = instance_directory(*process_environment(), config.identifier);
  if (!private_folder) return Failure{private_folder.error()};
  Result<SingleInstance> handed = SingleInstance::hand_over_to_owner(
      *private_folder, *reg.data_folder_owned_elsewhere, HandOver{original_args, current_directory()});
  if (!handed) return Failure{handed.error()};
  if (reg.on_handed_over) reg.on_handed_over(handed->holder());
  return 0;
}

}  // namespace kelvaro
