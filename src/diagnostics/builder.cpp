/*
 * Turns snapshots of the server, discovery, adapter, settings, pairing, devices and logs into one
 * diagnostics report. The secret scrubber is built first, and log messages pass through it before
 * anything else reads them. The snapshots arrive by value and are moved apart section by section,
 * so a value needed twice is read before the move that consumes it; keep that order when adding
 * fields. Warning codes are computed by a helper here but handed in by the caller. Clock,
 * environment, command line and data directory are reached through the host.
 */
#include "diagnostics/builder.h"

#include <algorithm>
#include <utility>

#include "diagnostics/report_rules.h"
#include "pairing/data_dir.h"

namespace kelvaro {

DiagnosticsHost DiagnosticsHost::process() {
  // The arguments and the data directory are stored as callables, so they are looked up when a
  // report asks for them, not when the host is made.
  return DiagnosticsHost{system_clock(), process_environment(), &process_arguments,
                         [] { return app_data_dir(*process_environment()); }};
}

std::vector<DiagnosticsLogEntry> collect_recent_diagnostics_logs(std::vector<LogEntry> snapshot,
                                                                 std::size_t limit) {
  std::vector<DiagnosticsLogEntry> entries;
  // Taking the smaller of the two keeps a large limit from reserving memory for entries that do
  // not exist.
  entries.reserve(std::min(limit, snapshot.size()));
  // Walks from the back, where the newest entries are. With 250 entries and a limit of 100 it
  // yields number 250 down to 151; a limit of 0 or an empty snapshot yields nothing.
  for (auto it = snapshot.rbegin(); it != snapshot.rend() && entries.size() < limit; ++it) {
    entries.push_back(DiagnosticsLogEntry::from_log_entry(std::move(*it)));
  }
  return entries;
}

std::vector<std::string> diagnostics_warnings(bool server_running, bool port_conflict,
                                              bool discovery_enabled, bool discovery_running,
                                              bool pairing_expired) {
  std::vector<std::string> warnings;
  if (!server_running) warnings.emplace_back("websocket_server_stopped");
  if (port_conflict) warnings.emplace_back("port_conflict");
  // Disabled discovery hides the not-running code, since it explains it. A stopped server with
  // discovery disabled and idle gives "websocket_server_stopped", "discovery_disabled" and no
  // third code.
  if (!discovery_enabled) {
    warnings.emplace_back("discovery_disabled");
  } else if (!discovery_running) {
    warnings.emplace_back("discovery_not_running");
  }
  if (pairing_expired) warnings.emplace_back("pairing_code_expired");
  return warnings;
}

AdapterDiagnostics adapter_diagnostics_from(AdapterStatus adapter) {
  // Only these exact six characters count as the native adapter.
  const bool native = adapter.active_adapter == "native";
  AdapterDiagnostics a;
  a.native_injection_enabled = native;
  // Status follows the adapter in use, not the one asked for: a request for native while "mock" is
  // active reports requested mode "native" and status "mock_adapter_active". Other spellings such
  // as "Native" also count as mock here, while the active name is passed on unchanged.
  a.status = native ? "native_adapter_active" : "mock_adapter_active";
  a.requested_adapter_mode =
      adapter.requested_adapter_mode == AdapterMode::native ? "native" : "mock";
  a.active_adapter = std::move(adapter.active_adapter);
  a.native_available = adapter.native_available;
  a.permission_status = adapter.permission_status;
  a.remote_input_enabled = adapter.remote_input_enabled;
  a.native_control_enabled = adapter.native_control_enabled;
  a.last_adapter_error = std::move(adapter.last_adapter_error);
  a.last_native_action = std::move(adapter.last_native_action);
  a.last_native_error = std::move(adapter.last_native_error);
  a.keyboard_text_last_result = std::move(adapter.keyboard_text_last_result);
  a.browser_action_last_result = std::move(adapter.browser_action_last_result);
  a.launcher_last_result = std::move(adapter.launcher_last_result);
  a.pointer_move_received = adapter.pointer_move_received;
  a.pointer_move_dropped = adapter.pointer_move_dropped;
  a.last_pointer_move_at = adapter.last_pointer_move_at;
  return a;
}

SettingsDiagnostics settings_diagnostics_from(DesktopSettings settings, AutostartStatus autostart) {
  SettingsDiagnostics s;
  s.user_experience_mode = std::string(user_experience_mode_name(settings.user_experience_mode));
  s.adapter_mode = settings.adapter_mode == AdapterMode::native ? "native" : "mock";
  s.remote_input_enabled = settings.remote_input_enabled;
  s.discovery_enabled = settings.discovery_enabled;
  s.auto_update_enabled = settings.auto_update_enabled;
  s.autostart_enabled = settings.autostart_enabled;
  // The stored preference above and this queried state are kept apart, so a report can show that
  // they disagree.
  s.autostart_status = std::move(autostart);
  s.start_hidden = settings.start_hidden;
  s.first_launch_completed = settings.first_launch_completed;
  s.minimize_to_tray = settings.minimize_to_tray;
  s.close_to_tray = settings.close_to_tray;
  s.server_port = settings.server_port;
  s.service_name_override = std::move(settings.service_name_override);
  s.last_selected_tab = std::move(settings.last_selected_tab);
  s.native_mode_warning_accepted = settings.native_mode_warning_accepted;
  s.remember_window_state = settings.window.remember_window_state;
  return s;
}

DiagnosticsReport build_diagnostics_report(
    ServerStatus server, DiscoveryStatus discovery, AdapterStatus adapter, DesktopSettings settings,
    UpdateDiagnostics updates, AutostartStatus autostart, PairingSessionView pairing,
    std::vector<TrustedDeviceView> devices, std::vector<LogEntry> logs,
    TrustedDeviceDiagnosticStatus device_status, std::vector<std::string> warnings,
    const DiagnosticsHost& host) {
  DiagnosticsReport report;
  // Taken from the host's clock, so a fixed clock gives a repeatable creation time.
  report.created_at = unix_millis(host.clock->now());

  // The session's token and code must not leave in any text of the report, even
  // when a log line carried them in the clear.
  report.secret_scrubber = SecretScrubber(
      {pairing.token, pairing.manual_code, server.pairing_token, server.manual_pairing_code});
  // Rewrites the messages in place, so the error lookups and the recent log list further down both
  // start from scrubbed text. The scrubber stays in the report and is applied again when it is
  // written.
  for (auto& entry : logs) entry.message = report.secret_scrubber.scrub(entry.message);

  report.desktop.name = std::move(server.pairing_payload.desktop.name);

  report.server.websocket_running = server.running;
  report.server.host = std::move(server.host);
  report.server.port = server.port;
  report.server.connected_client_count = server.connected_client_count;
  report.server.error_code = std::move(server.error_code);
  report.server.error_message = std::move(server.error_message);
  report.server.port_conflict = server.port_conflict;

  report.pairing.state = pairing.state;
  // Both flags are derived from the state alone; the expiry time is not compared with the clock.
  // In a state other than active or expired, both are false.
  report.pairing.enabled = pairing.state == PairingState::active;
  report.pairing.expired = pairing.state == PairingState::expired;
  report.pairing.expires_at = pairing.expires_at;

  report.discovery.enabled = discovery.enabled;
  report.discovery.state = discovery.state;
  // Enabled is the switch and running the outcome, so discovery that is enabled but failed shows
  // true and false.
  report.discovery.running = discovery.state == DiscoveryState::running;
  report.discovery.service_type = std::move(discovery.service.service_type);
  report.discovery.service_name = std::move(discovery.service.service_name);
  report.discovery.error_message = std::move(discovery.error_message);
  // Must run before the copy below, or the sensitive records would enter the report.
  drop_sensitive_txt_records(discovery.txt_records);
  report.discovery.txt_records.reserve(discovery.txt_records.size());
  for (auto& record : discovery.txt_records) {
    report.discovery.txt_records.push_back({std::move(record.key), std::move(record.value)});
  }

  report.trusted_devices.count = devices.size();
  // Revoked devices are part of the total as well: three devices with one revoked give a count of
  // 3 and a revoked count of 1.
  report.trusted_devices.revoked_count = static_cast<std::uint64_t>(
      std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d.revoked; }));
  const auto latest =
      std::find_if(devices.begin(), devices.end(), [](const auto& d) { return !d.revoked; });
  // Takes the first device not revoked, in the order the caller supplied. With no devices, or all
  // of them revoked, the field keeps its default.
  if (latest != devices.end())
    report.trusted_devices.latest_valid_device = std::move(latest->display_name);

  report.trusted_device.status = device_status;

  // Copied, because the next line moves the adapter status away and the adapter section shows the
  // same error.
  report.qa.latest_adapter_error = adapter.last_adapter_error;
  report.adapter = adapter_diagnostics_from(std::move(adapter));
  // Read before the settings are moved, since the launch mode is decided further down.
  const bool start_hidden = settings.start_hidden;
  report.settings = settings_diagnostics_from(std::move(settings), std::move(autostart));

  report.updates = std::move(updates);

  auto& l = report.lifecycle;
  const Environment& env = *host.environment;
  l.build_channel = build_channel(env);
  // The three paths share one data directory and go through the masking with the host's
  // environment, so replacing the host changes both.
  l.app_data_path = mask_home_user_in_path(host.data_dir(), env);
  l.settings_path = mask_home_user_in_path(host.data_dir() / "desktop_settings.json", env);
  l.trusted_devices_path = mask_home_user_in_path(host.data_dir() / "trusted_devices.json", env);
  // The command line is read only when the setting does not decide already.
  l.launch_mode = start_hidden ? "start_hidden" : launch_mode(false, host.arguments());
  l.port_conflict = server.port_conflict;
  l.installer_channel = build_channel(env);

  // These lookups need the whole log, so they come before the list is moved into the collector; an
  // error older than the newest 100 entries can still be found.
  report.qa.latest_command_error_codes = latest_command_error_codes(logs);
  report.qa.latest_pairing_error = latest_error_message(logs, LogCategory::pairing);
  report.qa.latest_discovery_error = latest_error_message(logs, LogCategory::discovery);

  report.warnings = std::move(warnings);
  report.recent_logs = collect_recent_diagnostics_logs(std::move(logs), 100);
  return report;
}

}  // namespace kelvaro
