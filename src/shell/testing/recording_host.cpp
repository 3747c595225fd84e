/*
 * A call that can fail first goes through record(), which logs its line and looks up a planned
 * failure; the remembered state changes only when that gives no error, so the log shows attempts
 * and the state shows successes. Windows and the autostart entry have no lock of their own and
 * share the host's mutex. It isn't recursive, so record() runs before a caller locks, and handlers
 * are copied out and called after unlocking. Timed tasks follow a counted clock that moves only in
 * pass_time.
 */
#include "shell/testing/recording_host.h"

#include <sstream>

#include "native/mock_adapter.h"

namespace kelvaro {

namespace {

// Stream formatting drops trailing zeros, so 560.0 becomes "560", where std::to_string would give
// "560.000000".
std::string number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

AppStateOptions isolated_state_options(RecordingMdnsFactory& mdns) {
  AppStateOptions options;
  options.adapter_factory = [](AdapterMode mode) {
    // The label tells which mode was asked for, although both modes get the same kind of adapter.
    return AdapterSelection{mode == AdapterMode::native ? "native" : "mock",
                            std::make_shared<MockAdapter>("windows", [](std::string_view) {}), true,
                            std::nullopt};
  };
  options.discovery.create_responder = mdns.factory();
  options.discovery.enumerate_interfaces = [] { return InterfaceEnumeration{}; };
  return options;
}

// --- Window ---------------------------------------------------------------------------

Status RecordingWindow::show() {
  // The lock comes after record(), which takes the same mutex; holding it here already would
  // deadlock. A planned failure leaves visible_ as it was.
  Status status = host_.record("window " + label_ + " show");
  if (status) {
    std::lock_guard lock(host_.mutex_);
    visible_ = true;
  }
  return status;
}

Status RecordingWindow::hide() {
  Status status = host_.record("window " + label_ + " hide");
  if (status) {
    std::lock_guard lock(host_.mutex_);
    visible_ = false;
  }
  return status;
}

// No focus state is kept: a test sees focus only as a line and its place among the others.
Status RecordingWindow::set_focus() { return host_.record("window " + label_ + " set_focus"); }

Status RecordingWindow::unminimize() {
  Status status = host_.record("window " + label_ + " unminimize");
  if (status) {
    std::lock_guard lock(host_.mutex_);
    minimized_ = false;
  }
  return status;
}

// Even a question is logged and can fail, so a test can reach the branch of on_window_event that
// gives up when the answer is an error.
Result<bool> RecordingWindow::is_minimized() {
  Status status = host_.record("window " + label_ + " is_minimized");
  if (!status) return Failure{status.error()};
  std::lock_guard lock(host_.mutex_);
  return minimized_;
}

Result<bool> RecordingWindow::is_visible() {
  Status status = host_.record("window " + label_ + " is_visible");
  if (!status) return Failure{status.error()};
  std::lock_guard lock(host_.mutex_);
  return visible_;
}

// The size is in the logged line, such as "window main set_size 560x560", but not in the failure
// key, so one planned failure covers every size.
Status RecordingWindow::set_size(double width, double height) {
  return host_.record("window " + label_ + " set_size " + number(width) + "x" + number(height),
                      "window " + label_ + " set_size");
}

Status RecordingWindow::center() { return host_.record("window " + label_ + " center"); }

// Unlike is_visible(), this adds no line and can't meet a planned failure, so a test's own look
// doesn't disturb the log.
bool RecordingWindow::visible() const {
  std::lock_guard lock(host_.mutex_);
  return visible_;
}

bool RecordingWindow::minimized() const {
  std::lock_guard lock(host_.mutex_);
  return minimized_;
}

// Sets the flag alone: no line is logged and no window event follows, so a test of the minimise
// path has to call on_window_event itself.
void RecordingWindow::set_minimized(bool minimized) {
  std::lock_guard lock(host_.mutex_);
  minimized_ = minimized;
}

// --- Autostart ------------------------------------------------------------------------

Status RecordingShellHost::Autostart::enable() {
  Status status = host_.record("autostart enable");
  if (status) {
    std::lock_guard lock(host_.mutex_);
    // The field is public, but it is guarded by the host's mutex like the window flags.
    enabled = true;
  }
  return status;
}

Status RecordingShellHost::Autostart::disable() {
  Status status = host_.record("autostart disable");
  if (status) {
    std::lock_guard lock(host_.mutex_);
    enabled = false;
  }
  return status;
}

Result<bool> RecordingShellHost::Autostart::is_enabled() {
  Status status = host_.record("autostart is_enabled");
  if (!status) return Failure{status.error()};
  std::lock_guard lock(host_.mutex_);
  return enabled;
}

// --- Host -----------------------------------------------------------------------------

RecordingShellHost::RecordingShellHost(AppState state, unsigned threads)
    : state_(std::move(state)), runtime_(std::make_unique<Runtime>(threads)) {
  windows_.emplace("main", std::make_unique<RecordingWindow>(*this, "main"));
}

RecordingShellHost::~RecordingShellHost() { runtime_->stop(); }

// The line is kept even when the call is told to fail. The key must match exactly: "emit" fails an
// emit of any event, while "window main show" leaves other windows alone.
Status RecordingShellHost::record(const std::string& line, const std::string& operation) {
  std::lock_guard lock(mutex_);
  calls_.push_back(line);
  if (const auto failure = failures_.find(operation); failure != failures_.end()) {
    return Failure{failure->second};
  }
  return {};
}

// The pointer outlives the lock and stays good until set_window removes that label.
ShellWindow* RecordingShellHost::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

Status RecordingShellHost::build_tray(const TrayIconLook& look, const TrayMenu& menu,
                                      std::function<void(const std::string&)> on_menu_event) {
  // After a planned failure nothing is stored, so has_tray stays false and click_tray_item finds
  // no handler, unless an earlier build succeeded.
  Status status = record("tray build " + look.id, "tray build");
  if (!status) return status;
  std::lock_guard lock(mutex_);
  tray_look_ = look;
  tray_menu_ = menu;
  on_menu_event_ = std::move(on_menu_event);
  return status;
}

bool RecordingShellHost::has_tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return tray_look_ && tray_look_->id == id;
}

bool RecordingShellHost::tray_shown() const {
  std::lock_guard lock(mutex_);
  return tray_shown_;
}

// There is one watcher, and a later one replaces it. It isn't told the present answer, so
// show_window_at_start asks tray_shown() itself after registering.
void RecordingShellHost::watch_tray_shown(std::function<void(bool)> on_change) {
  std::lock_guard lock(mutex_);
  tray_shown_changed_ = std::move(on_change);
}

void RecordingShellHost::set_tray_shown(bool shown, bool tell) {
  std::function<void(bool)> changed;
  {
    std::lock_guard lock(mutex_);
    // Setting the same answer again is no change, so the watcher hears nothing.
    if (tray_shown_ == shown) return;
    tray_shown_ = shown;
    if (tell) changed = tray_shown_changed_;
  }
  // Called unlocked because the watcher may call back into the host.
  if (changed) changed(shown);
}

std::vector<std::chrono::milliseconds> RecordingShellHost::waiting_tasks() const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::milliseconds> delays;
  // What is left, not the delay first asked for: a task queued with 5000 ms shows 3000 after
  // pass_time(2000).
  for (const TimedTask& timed : timed_) delays.push_back(timed.due - now_);
  return delays;
}

void RecordingShellHost::pass_time(std::chrono::milliseconds elapsed) {
  std::unique_lock lock(mutex_);
  const auto until = now_ + elapsed;
  for (;;) {
    // The earliest task due by then (the oldest of equal ones) runs unlocked:
    // it may start new tasks.
    auto next = timed_.end();
    // The search starts afresh each round, since a task that ran may have added entries and made
    // old iterators invalid. A task due exactly at the end still runs.
    for (auto it = timed_.begin(); it != timed_.end(); ++it) {
      if (it->due <= until && (next == timed_.end() || it->due < next->due)) next = it;
    }
    if (next == timed_.end()) break;
    // The clock stops at the task's own due time, so delays it asks for count from there. In
    // pass_time(2000) from 0, a task due at 1000 that queues another with 500 gets it at 1500,
    // within the same call.
    now_ = next->due;
    // Moved out first, because the erase destroys the entry.
    std::function<void()> task = std::move(next->task);
    timed_.erase(next);
    lock.unlock();
    task();
    lock.lock();
  }
  now_ = until;
}

Status RecordingShellHost::set_tray_menu(std::string_view id, const TrayMenu& menu) {
  Status status = record("tray menu " + std::string(id), "tray menu");
  if (!status) return status;
  std::lock_guard lock(mutex_);
  tray_menu_ = menu;
  return status;
}

Status RecordingShellHost::emit(std::string_view event, const std::string& json_payload) {
  Status status = record("emit " + std::string(event) + " " + json_payload, "emit");
  if (!status) return status;
  // The listener gets this local copy, so its reference holds even if another emit makes events_
  // grow meanwhile. A failed emit leaves its line in the log but reaches neither events_ nor the
  // listener.
  Event recorded{std::string(event), json_payload};
  std::function<void(const Event&)> listener;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(recorded);
    listener = emit_listener_;
  }
  if (listener) listener(recorded);
  return status;
}

// The process keeps running; a repeated call overwrites the status, and a planned failure doesn't
// stop it from being stored.
void RecordingShellHost::exit(int status) {
  (void)record("exit " + std::to_string(status), "exit");
  std::lock_guard lock(mutex_);
  exit_status_ = status;
}

void RecordingShellHost::restart() {
  (void)record("restart");
  std::lock_guard lock(mutex_);
  ++restarts_;
}

void RecordingShellHost::run_on_main(std::function<void()> task) { task(); }

void RecordingShellHost::run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Even a zero delay waits here; pass_time(0) is enough to run it.
  timed_.push_back(TimedTask{now_ + delay, std::move(task)});
}

std::vector<std::string> RecordingShellHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingShellHost::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void RecordingShellHost::fail(const std::string& operation, std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  if (message) {
    failures_[operation] = std::move(*message);
  } else {
    failures_.erase(operation);
  }
}

void RecordingShellHost::set_window(const std::string& label, bool exists) {
  std::lock_guard lock(mutex_);
  if (!exists) {
    // This destroys the window, so pointers from window() or recorded_window() must not be used
    // afterwards. Asking for a label that already exists keeps that window and its flags.
    windows_.erase(label);
  } else if (windows_.find(label) == windows_.end()) {
    windows_.emplace(label, std::make_unique<RecordingWindow>(*this, label));
  }
}

RecordingWindow* RecordingShellHost::recorded_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

std::vector<RecordingShellHost::Event> RecordingShellHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void RecordingShellHost::on_emit(std::function<void(const Event&)> listener) {
  std::lock_guard lock(mutex_);
  emit_listener_ = std::move(listener);
}

std::optional<TrayIconLook> RecordingShellHost::tray_look() const {
  std::lock_guard lock(mutex_);
  return tray_look_;
}

TrayMenu RecordingShellHost::tray_menu() const {
  std::lock_guard lock(mutex_);
  return tray_menu_;
}

bool RecordingShellHost::click_tray_item(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_menu_event_;
  }
  if (!handler) return false;
  // The lock is released by now: on_tray_menu_event acts on the window and then refreshes the
  // menu, and both come back through this mutex.
  handler(item_id);
  return true;
}

// Reads the flag directly, so unlike is_enabled() it leaves no line.
bool RecordingShellHost::autostart_enabled() const {
  std::lock_guard lock(mutex_);
  return autostart_.enabled;
}

std::optional<int> RecordingShellHost::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

int RecordingShellHost::restart_count() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace kelvaro
