#pragma once

// Whether a tray host shows our icon: a StatusNotifier watcher on the session
// bus with a host registered (what a panel with a notification area, or a
// desktop's AppIndicator support, provides). Without one the icon is drawn
// nowhere a person can use it. Follows the watcher and its hosts coming and
// going; runs on the GLib main loop.

#include <functional>
#include <memory>

namespace kelvaro {

class TrayHostWatch {
 public:
  // Asks the session bus once before returning (bounded by a short time
  // limit); `on_change` then runs on the main loop whenever the answer changes.
  explicit TrayHostWatch(std::function<void(bool present)> on_change);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool present() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether the default display has a tray of the older, embedding kind, where
// the indicator puts its icon when it finds no StatusNotifier host.
bool system_tray_on_display();

}  // namespace kelvaro
