// Setup and the runtime settings: what the agent does once the shell's event
// loop is ready, and what every later application of the settings repeats.

#include "app_state/app_state.h"
#include "diagnostics/service.h"
#include "server/asio.h"
#include "server/background.h"
#include "shell/shell.h"
#include "updates/commands.h"

namespace kelvaro {

Status setup(ShellHost& app) {
  // Every step works on a clone; it shares every service with the managed state.
  AppState state = app.state().clone();
  state.logs.info(LogCategory::system, "Desktop agent initialized.");
  apply_runtime_settings(app, state, state.settings.snapshot());
  log_startup_diagnostics(state.settings, state.logs);

  if (Status tray = build_tray(app); !tray) return tray;
  show_window_at_start(app, state, tray_host_wait(*state.server.host.environment));

  sync_discovery_pairing(state);
  spawn_websocket_server(app.runtime(), state.clone());
  spawn_lan_address_watch(app.runtime(), state.discovery, state.server);
  spawn_startup_update_check(app);
  return {};
}

void apply_runtime_settings(ShellHost& app, const AppState& state, const DesktopSettings& settings) {
  (void)state.adapters.set_mode(settings.adapter_mode);
  (void)state.adapters.set_remote_input_enabled(settings.remote_input_enabled);
  (void)state.discovery.set_service_name_override(settings.service_name_override);
  state.updates.set_enabled(settings.auto_update_enabled);

  if (!settings.discovery_enabled) {
    (void)state.discovery.stop_with_enabled(false);
  } else if (state.server.running->load()) {
    (void)state.discovery.start();
  } else {
    // The server task starts advertising once it has bound its port.
    (void)state.discovery.stop_with_enabled(true);
  }

  AutostartEntry& entry = app.autostart();
  const Status applied = settings.autostart_enabled ? entry.enable() : entry.disable();
  if (applied) {
    const bool enabled = autostart_status(app).enabled;
    state.logs.info(LogCategory::settings,
                    std::string("Autostart ") + (enabled ? "enabled" : "disabled") + ".");
  } else {
    state.logs.warn(LogCategory::settings, "Could not apply autostart setting: " + applied.error());
  }
}

void sync_discovery_pairing(const AppState& state) {
  const PairingSessionView session = state.pairing.current_session();
  (void)state.discovery.set_pairing_state(session.state == PairingState::active, session.expires_at);
}

void spawn_startup_update_check(ShellHost& app) {
  const AppState& state = app.state();
  // An update install that was cut off is settled first, whatever the setting.
  state.update_worker->post([logs = state.logs] { recover_interrupted_install(logs); });
  if (!state.settings.snapshot().auto_update_enabled) return;
  // The task keeps only the handle, the update status and the log; it runs
  // on the update thread, never where phones are served.
  state.update_worker->post([&app, updates = state.updates, logs = state.logs] {
    startup_update_check(app, updates, logs);
  });
}

AutostartStatus autostart_status(ShellHost& app) {
  const Result<bool> answer = app.autostart().is_enabled();
  if (answer) return AutostartStatus{*answer, std::nullopt};
  return AutostartStatus{false, answer.error()};
}

}  // namespace kelvaro
