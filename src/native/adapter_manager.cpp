/*
 * Puts one switchable input adapter behind a lock and keeps a status snapshot of what it did. An
 * action shapes its input where needed, then passes through run_action, which copies the adapter
 * handle under the lock, calls the adapter without it and records the outcome under it again. Mode
 * and remote input switches change the same guarded state, so they affect actions that start
 * later, not one already running. When the lock gives no guard, status falls back to a fixed
 * record and actions return an error.
 */
#include "native/adapter_manager.h"

#include <algorithm>
#include <cmath>

#include "util/guarded.h"

namespace kelvaro {
namespace {

constexpr std::string_view kPoisoned = "adapter manager lock poisoned";

// The adapter and the fields of the snapshot; `fields.permission_status` is
// not kept, it is asked of the adapter at each snapshot.
struct ManagerState {
  // Replaced as a whole on a mode switch; an action works on its own copy of the handle.
  InputAdapterHandle adapter;
  AdapterStatus fields;

  // Keeps the latest text for the actions that have a field of their own. open_url and launch_app
  // share one, so each overwrites the other's; other actions, such as scroll, change nothing here.
  void set_last_result(std::string_view action, std::string text) {
    if (action == "keyboard_text") {
      fields.keyboard_text_last_result = std::move(text);
    } else if (action == "browser_action") {
      fields.browser_action_last_result = std::move(text);
    } else if (action == "open_url" || action == "launch_app") {
      fields.launcher_last_result = std::move(text);
    }
  }
};

// Built without touching the guarded state, which cannot be read when this is needed. Both error
// fields carry the lock message, so the reader can tell this record from a real mock status.
AdapterStatus fallback_status() {
  AdapterStatus status;
  status.requested_adapter_mode = AdapterMode::mock;
  status.active_adapter = "mock";
  status.native_available = false;
  status.permission_status = PermissionStatus::unknown;
  status.remote_input_enabled = false;
  status.native_control_enabled = false;
  status.last_adapter_error = std::string(kPoisoned);
  status.last_native_error = std::string(kPoisoned);
  return status;
}

// NaN and both infinities give the neutral 1.0 rather than a bound. Finite values are held within
// 0.1 to 5.0, so 0 becomes 0.1 and 9 becomes 5.
double shape_sensitivity(double sensitivity) {
  if (!std::isfinite(sensitivity)) return 1.0;
  return std::min(std::max(sensitivity, 0.1), 5.0);
}

// An overflowing product is an infinity and ends at the nearest bound.
double shape_delta(double delta, double sensitivity) {
  // Testing delta first keeps NaN out of the clamp, as sensitivity is already finite and above
  // zero. A delta of 100 at sensitivity 2 gives 200; at 5 the product 500 is cut to 250.
  if (!std::isfinite(delta)) return 0.0;
  return std::min(std::max(delta * sensitivity, -250.0), 250.0);
}

// An absent value is written as null instead of being left out, so the status has the same keys
// every time.
template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The manager's const methods can change this state because they reach it through a pointer. Only
// state is guarded; logs, factory and clock are set in the constructor and then used without the
// lock.
struct AdapterManager::Shared {
  Guarded<ManagerState> state;
  LogStore logs;
  AdapterFactory factory;
  std::shared_ptr<const Clock> clock;
};

// Member order in the output follows the order of these assignments.
nlohmann::ordered_json adapter_status_to_json(const AdapterStatus& status) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["requestedAdapterMode"] = adapter_mode_name(status.requested_adapter_mode);
  value["activeAdapter"] = status.active_adapter;
  value["nativeAvailable"] = status.native_available;
  write_permission_status_compact(value, status.permission_status);
  value["remoteInputEnabled"] = status.remote_input_enabled;
  value["nativeControlEnabled"] = status.native_control_enabled;
  value["lastAdapterError"] = nullable(status.last_adapter_error);
  value["lastNativeAction"] = nullable(status.last_native_action);
  value["lastNativeError"] = nullable(status.last_native_error);
  value["keyboardTextLastResult"] = nullable(status.keyboard_text_last_result);
  value["browserActionLastResult"] = nullable(status.browser_action_last_result);
  value["launcherLastResult"] = nullable(status.launcher_last_result);
  value["pointerMoveReceived"] = status.pointer_move_received;
  value["pointerMoveDropped"] = status.pointer_move_dropped;
  value["lastPointerMoveAt"] = nullable(status.last_pointer_move_at);
  return value;
}

std::string serialize_adapter_status(const AdapterStatus& status) {
  // Recorded texts can carry bytes a phone sent; writing must not fail on them.
  return adapter_status_to_json(status).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AdapterManager::AdapterManager(LogStore logs, AdapterFactory factory, std::shared_ptr<const Clock> clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->logs = std::move(logs);
  shared_->factory = std::move(factory);
  shared_->clock = std::move(clock);
  // Starts on the mock, so there is an adapter to call before any mode is chosen. The other
  // constructors rely on this and switch afterwards.
  AdapterSelection selection = shared_->factory(AdapterMode::mock);
  auto guard = shared_->state.write();
  if (!guard) return;
  ManagerState& state = **guard;
  state.adapter = std::move(selection.adapter);
  state.fields.requested_adapter_mode = AdapterMode::mock;
  state.fields.active_adapter = std::move(selection.name);
  state.fields.native_available = selection.native_available;
  // Remote input starts enabled here; the constructors that take a setting override it.
  state.fields.remote_input_enabled = true;
  state.fields.native_control_enabled = false;
  state.fields.last_adapter_error = std::move(selection.error);
}

AdapterManager::AdapterManager(LogStore logs, AdapterMode mode, bool remote_input_enabled, AdapterFactory factory,
                               std::shared_ptr<const Clock> clock)
    : AdapterManager(std::move(logs), std::move(factory), std::move(clock)) {
  // Runs after the delegated constructor, because set_mode needs the factory and the log store in
  // place. The factory is therefore called twice, even when mode is mock, and both switches leave
  // a log entry.
  set_mode(mode);
  set_remote_input_enabled(remote_input_enabled);
}

AdapterManager::AdapterManager(LogStore logs, const DesktopSettings& settings, AdapterFactory factory,
                               std::shared_ptr<const Clock> clock)
    : AdapterManager(std::move(logs), settings.adapter_mode, settings.remote_input_enabled, std::move(factory),
                     std::move(clock)) {}

AdapterStatus AdapterManager::status() const {
  const auto guard = shared_->state.read();
  if (!guard) return fallback_status();
  AdapterStatus status = (*guard)->fields;
  // Asked while the read guard is still held, so the permission belongs to the same adapter as the
  // copied fields.
  status.permission_status = (*guard)->adapter->permission_status();
  return status;
}

AdapterStatus AdapterManager::set_mode(AdapterMode mode) const {
  // The new adapter is built before the lock is taken, so slow creation does not hold up actions
  // or status readers.
  AdapterSelection selection = shared_->factory(mode);
  InputAdapterHandle previous;
  if (auto guard = shared_->state.write()) {
    ManagerState& state = **guard;
    state.fields.requested_adapter_mode = mode;
    // Follows the requested mode, not what the factory reports as available.
    state.fields.native_control_enabled = mode == AdapterMode::native;
    // Running actions keep the handle they copied; this one is let go after
    // the lock is released.
    previous = std::exchange(state.adapter, std::move(selection.adapter));
    state.fields.active_adapter = std::move(selection.name);
    state.fields.native_available = selection.native_available;
    state.fields.last_adapter_error = std::move(selection.error);
  }
  previous.reset();
  shared_->logs.info(LogCategory::adapter, "Adapter mode switched to " + std::string(adapter_mode_name(mode)) + ".");
  // Takes the lock afresh, so the snapshot may already include a change another thread made after
  // this switch.
  return status();
}

AdapterStatus AdapterManager::set_remote_input_enabled(bool enabled) const {
  if (auto guard = shared_->state.write()) (*guard)->fields.remote_input_enabled = enabled;
  shared_->logs.info(LogCategory::adapter, enabled ? "Remote input enabled." : "Remote input disabled.");
  return status();
}

AdapterOutcome AdapterManager::remote_input_set_enabled(bool enabled) const {
  set_remote_input_enabled(enabled);
  // The adapter name comes from a second snapshot. This outcome does not pass through record, so
  // the last action and error fields stay as they were.
  return AdapterActionResult(status().active_adapter, "remote_input_set_enabled",
                             enabled ? "Remote input enabled." : "Remote input disabled.", false);
}

// Concurrent actions are recorded in the order they finish, so the last one to finish determines
// these fields.
void AdapterManager::record(std::string_view action, const AdapterOutcome& outcome) const {
  auto guard = shared_->state.write();
  if (!guard) return;
  ManagerState& state = **guard;
  state.fields.last_native_action = std::string(action);
  if (const auto* error = outcome_error(outcome)) {
    // A not_found error with message "No such app" is stored as "not_found: No such app".
    std::string text = std::string(adapter_error_code_name(error->code)) + ": " + error->message;
    state.fields.last_native_error = text;
    state.fields.last_adapter_error = text;
    state.set_last_result(action, std::move(text));
  } else {
    state.fields.last_native_error.reset();
    // Success also clears an error left by the factory in set_mode, as both use this field.
    state.fields.last_adapter_error.reset();
    state.set_last_result(action, "ok: " + std::get<AdapterActionResult>(outcome).message);
  }
}

// Common path of the input actions. action is the name stored in the status and, for errors made
// here, in the outcome; call picks the adapter method.
AdapterOutcome AdapterManager::run_action(std::string_view action,
                                          const std::function<AdapterOutcome(const InputAdapter&)>& call) const {
  // These copies outlive the guard below. The handle keeps the adapter alive if set_mode replaces
  // it while the call runs.
  InputAdapterHandle adapter;
  std::string active_adapter;
  bool remote_input_enabled = false;
  {
    const auto guard = shared_->state.read();
    if (!guard) {
      return AdapterActionError("unknown", std::string(action), AdapterErrorCode::native_error,
                                std::string(kPoisoned));
    }
    adapter = (*guard)->adapter;
    active_adapter = (*guard)->fields.active_adapter;
    remote_input_enabled = (*guard)->fields.remote_input_enabled;
  }
  // No lock is held during the call, so a slow action blocks neither a mode switch nor other
  // actions. Remote input being turned off now does not stop this action, since the flag was read
  // above.
  AdapterOutcome outcome =
      remote_input_enabled
          ? call(*adapter)
          : AdapterOutcome(AdapterActionError(std::move(active_adapter), std::string(action),
                                              AdapterErrorCode::remote_input_disabled,
                                              "Remote input is disabled on this desktop."));
  // Refused actions are recorded too, so the status shows remote_input_disabled as the last error.
  record(action, outcome);
  return outcome;
}

AdapterOutcome AdapterManager::mouse_move(double dx, double dy, double sensitivity) const {
  // The sensitivity is shaped first because both deltas are multiplied by the shaped value.
  const double shaped_sensitivity = shape_sensitivity(sensitivity);
  const double shaped_dx = shape_delta(dx, shaped_sensitivity);
  const double shaped_dy = shape_delta(dy, shaped_sensitivity);
  // Counted before the gate: moves are counted while remote input is off.
  if (auto guard = shared_->state.write()) {
    AdapterStatus& fields = (*guard)->fields;
    fields.pointer_move_received += 1;
    fields.last_pointer_move_at = now_millis(*shared_->clock);
    // Counts moves that shape to zero on both axes, including NaN or infinite deltas. Such a move
    // still goes on to run_action, and it counts as received too.
    if (shaped_dx == 0.0 && shaped_dy == 0.0) fields.pointer_move_dropped += 1;
  }
  // The guard above has ended by now, which matters because run_action takes the lock itself. The
  // deltas passed on are already scaled by the sensitivity that goes with them.
  return run_action("mouse_move", [&](const InputAdapter& adapter) {
    return adapter.mouse_move(shaped_dx, shaped_dy, shaped_sensitivity);
  });
}

AdapterOutcome AdapterManager::mouse_click(std::string_view button, std::string_view action) const {
  // Capturing by reference is enough here and in the methods below, since run_action makes the
  // call before it returns.
  return run_action("mouse_click", [&](const InputAdapter& adapter) { return adapter.mouse_click(button, action); });
}

AdapterOutcome AdapterManager::scroll(double dx, double dy) const {
  // Scroll distances go to the adapter as received, without the shaping that mouse_move applies.
  return run_action("scroll", [&](const InputAdapter& adapter) { return adapter.scroll(dx, dy); });
}

AdapterOutcome AdapterManager::keyboard_text(std::string_view text) const {
  return run_action("keyboard_text", [&](const InputAdapter& adapter) { return adapter.keyboard_text(text); });
}

AdapterOutcome AdapterManager::keyboard_shortcut(const std::vector<std::string>& keys,
                                                 std::optional<std::string_view> platform_hint) const {
  return run_action("keyboard_shortcut",
                    [&](const InputAdapter& adapter) { return adapter.keyboard_shortcut(keys, platform_hint); });
}

AdapterOutcome AdapterManager::media_command(std::string_view command) const {
  return run_action("media_command", [&](const InputAdapter& adapter) { return adapter.media_command(command); });
}

AdapterOutcome AdapterManager::browser_action(std::string_view action) const {
  // The status records the fixed name "browser_action"; the particular action requested goes only
  // to the adapter.
  return run_action("browser_action", [&](const InputAdapter& adapter) { return adapter.browser_action(action); });
}

AdapterOutcome AdapterManager::open_url(std::optional<std::string_view> browser, std::string_view url) const {
  return run_action("open_url", [&](const InputAdapter& adapter) { return adapter.open_url(browser, url); });
}

AdapterOutcome AdapterManager::launch_app(std::string_view app_id,
                                          std::optional<std::string_view> display_name) const {
  return run_action("launch_app",
                    [&](const InputAdapter& adapter) { return adapter.launch_app(app_id, display_name); });
}

AdapterOutcome AdapterManager::system_action(std::string_view action, bool requires_confirmation) const {
  return run_action("system_action", [&](const InputAdapter& adapter) {
    // The confirmation flag is passed through unchecked, so acting on it is left to the adapter.
    return adapter.system_action(action, requires_confirmation);
  });
}

void AdapterManager::poison_for_test() const { shared_->state.poison(); }

}  // namespace kelvaro
