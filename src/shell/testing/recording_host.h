#pragma once

// A ShellHost for tests and the page test server: it keeps the state and an
// async run time like the real shell, records every window, tray, event,
// autostart, exit and restart call as one line of text, and can be told to
// fail each operation. Safe to call from several threads.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "platform/mdns/recording_responder.h"
#include "platform/shell/shell_host.h"
#include "server/runtime.h"

namespace kelvaro {

class RecordingShellHost;

// Options for a state that reaches nothing outside the process: silent mock
// adapters for both modes, responders from `mdns`, no network interfaces.
AppStateOptions isolated_state_options(RecordingMdnsFactory& mdns);

// The recorded window "main" (or any label); its calls land in the host's log.
class RecordingWindow final : public ShellWindow {
 public:
  RecordingWindow(RecordingShellHost& host, std::string label) : host_(host), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  Status set_size(double width, double height) override;
  Status center() override;

  // What the window looks like after the calls so far.
  bool visible() const;
  bool minimized() const;
  void set_minimized(bool minimized);

 private:
  RecordingShellHost& host_;
  std::string label_;
  bool visible_ = false;
  bool minimized_ = false;
};

class RecordingShellHost final : public ShellHost {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  // Takes the state the shell would manage; `threads` sizes the run time.
  explicit RecordingShellHost(AppState state, unsigned threads = 2);
  ~RecordingShellHost() override;

  const AppState& state() const override { return state_; }
  Runtime& runtime() override { return *runtime_; }
  ShellWindow* window(std::string_view label) override;
  Status build_tray(const TrayIconLook& look, const TrayMenu& menu,
                    std::function<void(const std::string&)> on_menu_event) override;
  bool has_tray(std::string_view id) const override;
  // A tray host is there unless the test says otherwise (set_tray_shown).
  bool tray_shown() const override;
  void watch_tray_shown(std::function<void(bool)> on_change) override;
  Status set_tray_menu(std::string_view id, const TrayMenu& menu) override;
  Status emit(std::string_view event, const std::string& json_payload) override;
  AutostartEntry& autostart() override { return autostart_; }
  void exit(int status) override;
  void restart() override;
  // Runs the task at once on the calling thread.
  void run_on_main(std::function<void()> task) override;
  // Keeps the task until the test lets its time pass (pass_time).
  void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override;

  // --- For the test -------------------------------------------------------------

  // Lines such as "window main show", "tray build kelvaro-tray",
  // "tray menu kelvaro-tray", "emit kelvaro://open-tab \"dashboard\"",
  // "autostart enable", "exit 0", "restart"; oldest first.
  std::vector<std::string> calls() const;
  void clear_calls();
  // Makes the operation named by its line ("window main show", "tray build",
  // "tray menu", "emit", "autostart enable", "autostart disable",
  // "autostart is_enabled", "window main is_minimized", "window main
  // is_visible") fail with `message` until cleared with nullopt.
  void fail(const std::string& operation, std::optional<std::string> message);
  // Creates or removes the window with this label ("main" exists at first).
  void set_window(const std::string& label, bool exists);
  RecordingWindow* recorded_window(const std::string& label);

  std::vector<Event> events() const;
  // Called with each emitted event, after it is recorded (any thread).
  void on_emit(std::function<void(const Event&)> listener);

  std::optional<TrayIconLook> tray_look() const;
  // The latest menu the tray was built or refreshed with.
  TrayMenu tray_menu() const;
  // Delivers a menu event as the tray would; false without a tray.
  bool click_tray_item(const std::string& item_id);

  // Changes the answer and, unless `tell` is false (a tray nobody announces),
  // tells the watcher, as a host coming or going would.
  void set_tray_shown(bool shown, bool tell = true);
  // The delays of the tasks waiting in run_on_main_after, oldest first.
  std::vector<std::chrono::milliseconds> waiting_tasks() const;
  // Lets `elapsed` pass: runs, on the calling thread and in the order they
  // fall due, the waiting tasks whose delay has run out by then.
  void pass_time(std::chrono::milliseconds elapsed);
  bool autostart_enabled() const;
  std::optional<int> exit_status() const;
  int restart_count() const;

 private:
  friend class RecordingWindow;

  class Autostart final : public AutostartEntry {
   public:
    explicit Autostart(RecordingShellHost& host) : host_(host) {}
    Status enable() override;
    Status disable() override;
    Result<bool> is_enabled() override;
    bool enabled = false;

   private:
    RecordingShellHost& host_;
  };

  // Records the line; the failure set for it, if any.
  Status record(const std::string& line, const std::string& operation);
  Status record(const std::string& line) { return record(line, line); }

  AppState state_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::unique_ptr<RecordingWindow>, std::less<>> windows_;
  std::optional<TrayIconLook> tray_look_;
  bool tray_shown_ = true;
  struct TimedTask {
    std::chrono::milliseconds due;
    std::function<void()> task;
  };
  // Time passed so far (pass_time) and the tasks still waiting.
  std::chrono::milliseconds now_{0};
  std::vector<TimedTask> timed_;
  std::function<void(bool)> tray_shown_changed_;
  TrayMenu tray_menu_;
  std::function<void(const std::string&)> on_menu_event_;
  std::vector<Event> events_;
  std::function<void(const Event&)> emit_listener_;
  Autostart autostart_{*this};
  std::optional<int> exit_status_;
  int restarts_ = 0;
  // Last: stopped and joined first, while everything its tasks use still exists.
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace kelvaro
