#pragma once

// What the agent's shell code (src/shell/) needs of the running window shell.
// The Linux implementation (GTK 3, WebKitGTK 4.1, AppIndicator, an XDG
// autostart file, a per-user socket) lives in linux/; tests use a double.
// Everything here is called on the main thread unless a comment says otherwise.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelvaro {

class AppState;
class Runtime;

// One window of the shell, found by its label ("main").
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Result<bool> is_minimized() = 0;
  // Whether the window is shown (a minimised window counts as shown).
  virtual Result<bool> is_visible() = 0;
  // Logical (device-independent) pixels.
  virtual Status set_size(double width, double height) = 0;
  virtual Status center() = 0;
};

// A window event as the shell delivers it to the agent's handler.
struct WindowEvent {
  enum class Kind { resized, close_requested, other };
  Kind kind = Kind::other;
  // Set by the handler of a close request to keep the window open.
  bool close_refused = false;
};

// One tray menu entry: an item with id and text, or a separator (no id, no text).
struct TrayMenuEntry {
  std::optional<std::string> id;
  std::string text;
  bool separator = false;
};
using TrayMenu = std::vector<TrayMenuEntry>;

// The tray icon's look: its name, its tooltip and its picture.
struct TrayIconLook {
  std::string id;       // "kelvaro-tray"
  std::string tooltip;  // "Kelvaro Desktop"
  // PNG bytes of the icon; empty: no icon of its own.
  std::string icon_png;
};

// The autostart plugin: the per-user entry that starts the program at login.
class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// One reply to the page: the compact JSON text of the result value, or an
// error text (the page receives it as the failure of its call).
struct PageReply {
  bool ok = true;
  std::string json;   // when ok: the reply value as compact JSON
  std::string error;  // when !ok: the error text itself (not JSON-quoted)
};

// One command invocation from a page.
struct PageInvocation {
  std::string command;
  // The argument object as JSON text; absent when the page sent raw bytes.
  std::optional<std::string> args_json;
  std::string window_label;  // "main"
  std::string origin;        // the page's origin, e.g. "kelvaro://main"
  // Called exactly once, from any thread; the host hands it to the page on
  // its own main thread.
  std::function<void(PageReply)> reply;
};

// The application handle: the running shell with the agent's managed state.
class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // The one managed state and the async run time the background tasks use.
  virtual const AppState& state() const = 0;
  virtual Runtime& runtime() = 0;

  // The window with this label, or null when there is none.
  virtual ShellWindow* window(std::string_view label) = 0;

  // Builds the tray icon with its menu; `on_menu_event` gets the item id.
  virtual Status build_tray(const TrayIconLook& look, const TrayMenu& menu,
                            std::function<void(const std::string& item_id)> on_menu_event) = 0;
  virtual bool has_tray(std::string_view id) const = 0;
  // Whether the desktop shows tray icons at all (a tray host is running). When
  // it does not, the icon and its menu reach nobody, so the window must not
  // hide into the tray. Follows the host appearing or going at any time.
  virtual bool tray_shown() const = 0;
  // `on_change` runs on the main thread whenever tray_shown() changes.
  virtual void watch_tray_shown(std::function<void(bool shown)> on_change) = 0;
  virtual Status set_tray_menu(std::string_view id, const TrayMenu& menu) = 0;

  // Sends an event with a JSON payload to the page; lost when the page has
  // not subscribed yet.
  virtual Status emit(std::string_view event, const std::string& json_payload) = 0;

  virtual AutostartEntry& autostart() = 0;

  // Asks the event loop to end the process with this status.
  virtual void exit(int status) = 0;
  // Starts the program's own executable again and ends this process.
  virtual void restart() = 0;
  // Runs `task` on the main thread (callable from any thread).
  virtual void run_on_main(std::function<void()> task) = 0;
  // Runs `task` on the main thread once `delay` has passed; dropped unrun when
  // the shell ends first.
  virtual void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

}  // namespace kelvaro
