// One web view window: its GTK events, size, focus and where its page may go.
#include "platform/shell/linux/gtk_host.h"

namespace kelvaro::gtk_shell {

// Builds one top-level GTK window around a WebKit view and keeps its state in step with what the
// window system reports. create connects the signals to static handlers that get this record as
// self; they turn close requests, size changes and minimising into WindowEvents for the host.
// Operations on the window start with require_window, so once on_destroy has cleared the pointers
// they return a Failure instead of touching a destroyed widget. Navigation is decided in
// on_decide_policy with the host's page_may_load. Everything here calls GTK directly and belongs
// on the main thread.
void HostWindow::create(WebKitWebContext* context, const std::string& page_url, bool automation, GdkPixbuf* icon) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.title.c_str());
  if (icon != nullptr) gtk_window_set_icon(window, icon);
  gtk_window_set_default_size(window, static_cast<int>(config_.width), static_cast<int>(config_.height));
  gtk_window_set_resizable(window, config_.resizable);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, config_.focus);
  // One positive minimum is enough to set the hint; the other then goes in as 0, which asks for no
  // real limit on that side.
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config_.min_width);
    hints.min_height = static_cast<int>(config_.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name must match the signal detail on the next line, or the page's messages reach no
  // handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelvaro", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kelvaro", callback(&on_page_message), this);

  // Binary data loses its kind on the way out of the page: a byte payload is
  // sent as a mark instead, so the command sees a bytes body.
  WebKitUserScript* marker = webkit_user_script_new(kBytePayloadMarker, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // It runs at document start, before the page's own scripts can send anything, and in the top
  // frame only.
  webkit_user_content_manager_add_script(content, marker);
  webkit_user_script_unref(marker);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Built with g_object_new because the context, the content manager and the automation flag can
  // be set only at construction.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation", automation, nullptr));
  // The view holds its own references to the settings and the content manager, so the local ones
  // are dropped.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", callback(&on_decide_policy), this);
  g_signal_connect(view_, "close", callback(&on_view_close), this);
  // The container takes over the view's floating reference. view_ is therefore only borrowed and
  // dies with the window, which is why on_destroy clears both pointers.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", callback(&on_delete), this);
  g_signal_connect(window_, "destroy", callback(&on_destroy), this);
  g_signal_connect(window_, "configure-event", callback(&on_configure), this);
  g_signal_connect(window_, "window-state-event", callback(&on_state), this);
  // Connected before the window is realised below; later, on_realize would miss the one moment it
  // is needed.
  g_signal_connect(window_, "realize", callback(&on_realize), this);
  // Realised now so that hidden windows exist on the display with their
  // functions set, as a window created hidden does elsewhere.
  gtk_widget_realize(window_);

  // Set before any load, since load_page reads it, both here and later from the automation
  // session.
  page_url_ = page_url;
  // A driven page loads once the driver's session has taken the view.
  if (!automation) load_page();
  if (config_.visible) show();
}

void HostWindow::on_realize(GtkWidget* widget, gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  // A maximizable window keeps the window manager's defaults; for others the list below names each
  // allowed function and leaves out maximise.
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
  // Hidden first: on a window still mapped, the deiconify would ask the window manager to bring it
  // back up.
  gtk_widget_hide(window_);
  clear_hidden_minimized_state();
  return {};
}

// A hidden window is no longer minimised: GTK would otherwise map it again
// iconic (the state goes into its WM hints), and a show could never bring it
// up. Unmapped, this only clears the state.
void HostWindow::clear_hidden_minimized_state() {
  // A Failure from is_minimized counts as not minimised, so nothing is cleared then.
  if (const Result<bool> minimized = is_minimized(); minimized && *minimized) {
    gtk_window_deiconify(GTK_WINDOW(window_));
  }
}

Status HostWindow::set_focus() {
  if (Status ok = require_window(); !ok) return ok;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr || !gtk_widget_get_visible(window_)) return Failure{"window is not shown"};
  // The time is that of the event being handled, or 0 (the current time) outside one; window
  // managers may use it to judge whether to grant focus.
  gdk_window_focus(gdk_window, static_cast<guint32>(gtk_get_current_event_time()));
  // Focus on the window alone does not choose a widget; this sends the keys to the page.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Status HostWindow::unminimize() {
  if (Status ok = require_window(); !ok) return ok;
  // This changes only the minimised state; a hidden window stays hidden until show.
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Result<bool> HostWindow::is_minimized() {
  if (Status ok = require_window(); !ok) return Failure{ok.error()};
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  // A window without a GdkWindow has no state yet and counts as not minimised, which is no
  // failure.
  if (gdk_window == nullptr) return false;
  return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> HostWindow::is_visible() {
  if (Status ok = require_window(); !ok) return Failure{ok.error()};
  // This is GTK's shown flag, so a minimised window still counts as visible.
  return gtk_widget_get_visible(window_) != FALSE;
}

Status HostWindow::set_size(double width, double height) {
  if (Status ok = require_window(); !ok) return ok;
  // Written as a negated test so that NaN is refused too, since its comparisons are false. 0.5 is
  // refused, while 1.9 passes and is cut to 1.
  if (!(width >= 1 && height >= 1)) return Failure{"invalid window size"};
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  // The resize takes effect later, so the size is remembered for center until on_configure reports
  // it.
  requested_size_ = std::make_pair(w, h);
  return {};
}

Status HostWindow::center() {
  if (Status ok = require_window(); !ok) return ok;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkDisplay* display = gtk_widget_get_display(window_);
  // The monitor under the window is preferred, then the primary one, then the first; a display may
  // have no primary monitor.
  GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                              : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return Failure{"no monitor"};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  // Right after set_size GTK may still report the old size, so a pending request takes precedence.
  if (requested_size_) std::tie(width, height) = *requested_size_;
  // The work area leaves out panels. For an area at 0,40 of 1920x1040 and a window of 800x600 this
  // gives 560,260. A window wider than the area gets a negative offset and overhangs both sides
  // equally.
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return {};
}

// The event is passed by reference so that the handler's answer, such as close_refused, comes back
// to the caller.
void HostWindow::deliver(WindowEvent& event) { host_.window_event(*this, event); }

gboolean HostWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  window->deliver(event);
  // TRUE stops GTK's default handling and the window stays; FALSE lets GTK destroy it, which leads
  // to on_destroy.
  return event.close_refused ? TRUE : FALSE;
}

void HostWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  // Cleared before window_closed is called: it looks for live windows, and this one must no longer
  // count or the program would not end with its last window.
  window->window_ = nullptr;
  window->view_ = nullptr;
  window->host_.window_closed();
}

gboolean HostWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  // Configure events also come for moves, so only a changed size is passed on. The stored size
  // starts at 0x0, which makes the first real size count as a change.
  if (event->width != window->last_width_ || event->height != window->last_height_) {
    window->last_width_ = event->width;
    window->last_height_ = event->height;
    if (window->requested_size_ && *window->requested_size_ == std::make_pair(event->width, event->height)) {
      // Only an exact match ends the request: after asking for 900x700, a report of 850x650 keeps
      // it and 900x700 clears it. It is cleared before the event is delivered, so a handler that
      // calls center gets the actual size.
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
    // changed_mask carries the bit in both directions, so minimising and restoring each deliver an
    // event even when width and height stay the same.
    resized.kind = WindowEvent::Kind::resized;
    static_cast<HostWindow*>(self)->deliver(resized);
  }
  return FALSE;
}

void HostWindow::on_view_close(WebKitWebView*, gpointer self) {
  auto* window = static_cast<HostWindow*>(self);
  // Destroying the widget directly emits no delete-event, so a close asked for by the page does
  // not pass through on_delete and cannot be refused there.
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
        // A missing address or one the host does not accept is dropped; unlike a new-window
        // request, it is not handed to open_externally.
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr) window->host_.open_externally(uri);
      // Ignoring the decision keeps WebKit from creating a second view; the address has already
      // gone to the host.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        // Content the view cannot display becomes a download, which the host receives through the
        // context's download-started signal.
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      // FALSE means undecided, so WebKit's default handling goes on and loads the response.
      return FALSE;
    }
  }
  return FALSE;
}

}  // namespace kelvaro::gtk_shell
