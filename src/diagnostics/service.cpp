/*
 * Turns the agent's current status records into the diagnostics texts and values it hands out. The
 * page's summary and the exported bundle share one report and differ in its written form, while a
 * phone's request gets the value form with its checks added. The health reply skips the full
 * report and writes just the adapter and settings records through a scrubbing emitter. A separate
 * path composes one start-up line and logs it. The report functions take their inputs by value and
 * move them into the builder, so anything needed from them must be read before that call.
 */
#include "diagnostics/service.h"

#include <utility>

#include "pairing/settings_store.h"

namespace kelvaro {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

DiagnosticsReport diagnostics_summary_report(ServerStatus server, DiscoveryStatus discovery,
                                             AdapterStatus adapter, DesktopSettings settings,
                                             UpdateDiagnostics updates, AutostartStatus autostart,
                                             PairingSessionView pairing,
                                             std::vector<TrustedDeviceView> devices,
                                             std::vector<LogEntry> logs,
                                             const DiagnosticsHost& host) {
  // Has to run before the build call, which moves `server`, `discovery` and `pairing` away.
  auto warnings = diagnostics_warnings(server.running, server.port_conflict, discovery.enabled,
                                       discovery.state == DiscoveryState::running,
                                       pairing.state == PairingState::expired);
  return build_diagnostics_report(
      std::move(server), std::move(discovery), std::move(adapter), std::move(settings),
      std::move(updates), std::move(autostart), std::move(pairing), std::move(devices),
      std::move(logs), TrustedDeviceDiagnosticStatus::unknown, std::move(warnings), host);
}

std::variant<std::string, DiagnosticsWriteError> diagnostics_summary_json(
    DiagnosticsReport report) {
  return report.write_compact();
}

std::variant<std::string, DiagnosticsWriteError> diagnostics_bundle_json(DiagnosticsReport report) {
  return report.write_pretty();
}

nlohmann::json diagnostics_request_details(
    ServerStatus server, DiscoveryStatus discovery, AdapterStatus adapter, DesktopSettings settings,
    UpdateDiagnostics updates, AutostartStatus autostart, PairingSessionView pairing,
    std::vector<TrustedDeviceView> devices, std::vector<LogEntry> logs,
    std::string_view status_text, std::vector<std::string> checks, const DiagnosticsHost& host) {
  // The inputs are moved into the report, so it is built with an empty warnings list that is
  // filled in afterwards.
  DiagnosticsReport report = build_diagnostics_report(
      std::move(server), std::move(discovery), std::move(adapter), std::move(settings),
      std::move(updates), std::move(autostart), std::move(pairing), std::move(devices),
      std::move(logs), trusted_device_diagnostic_status_from_text(status_text), {}, host);
  // Reads the finished report's own fields because the status records have been moved from. The
  // warnings must be set before to_value, or they would be absent from the reply.
  report.warnings = diagnostics_warnings(report.server.websocket_running,
                                         report.server.port_conflict, report.discovery.enabled,
                                         report.discovery.running, report.pairing.expired);

  auto value = report.to_value();
  // Both outcomes are JSON objects, the double braces making {"ok":false} one as well, so adding a
  // member by key below works in either case.
  nlohmann::json details = std::holds_alternative<nlohmann::json>(value)
                               ? std::move(std::get<nlohmann::json>(value))
                               : nlohmann::json{{"ok", false}};
  JsonValueBuilder check_list;
  // The array is opened and closed even without checks, so an empty request is answered with an
  // empty list.
  check_list.begin_array();
  for (const auto& check : checks) check_list.string(check);
  check_list.end_array();
  details["checks"] = check_list.take();
  return details;
}

nlohmann::json health_check_details(std::string_view status_text, const AdapterStatus& adapter,
                                    const DesktopSettings& settings) {
  // This scrubber knows no secret values, so in the health reply it masks nothing but runs of 32
  // or more hexadecimal digits.
  const SecretScrubber scrubber;
  JsonValueBuilder builder;
  // Keeps references to `builder` and `scrubber`, so both must outlive it.
  ScrubbingEmitter out(builder, scrubber);
  out.begin_object();
  out.key("trustedDevice");
  out.begin_object();
  // The status text goes out as given, without the mapping to a known status that
  // diagnostics_request_details applies.
  out.member("status", status_text);
  out.end_object();
  out.key("adapter");
  adapter_diagnostics_from(adapter).write(out);
  out.key("settings");
  // The default autostart status merely fills the parameter; its member is erased again below.
  settings_diagnostics_from(settings, AutostartStatus{}).write(out);
  out.end_object();

  nlohmann::json details = builder.take();
  // The record writers are shared with the full report, so unwanted members are taken out of the
  // finished value. These names must match the written keys exactly: erasing an absent key does
  // nothing, so a renamed member would stay in the reply unnoticed.
  for (const char* key : {"pointerMoveReceived", "pointerMoveDropped", "lastPointerMoveAt"}) {
    details["adapter"].erase(key);
  }
  details["settings"].erase("autostartStatus");
  return details;
}

std::string startup_diagnostics_line(const DesktopSettings& settings,
                                     const std::vector<std::string>& arguments) {
  std::string line = "Startup diagnostics launchMode=";
  // Can read "start_hidden" while startHidden= that follows is false, namely when the mode comes
  // from the "--start-hidden" argument and not from the setting.
  line += launch_mode(settings.start_hidden, arguments);
  line += " startHidden=";
  line += flag(settings.start_hidden);
  line += " firstLaunchCompleted=";
  line += flag(settings.first_launch_completed);
  line += " autostartEnabled=";
  line += flag(settings.autostart_enabled);
  line += " autoUpdateEnabled=";
  line += flag(settings.auto_update_enabled);
  line += " minimizeToTray=";
  line += flag(settings.minimize_to_tray);
  line += " closeToTray=";
  line += flag(settings.close_to_tray);
  line += " adapterMode=";
  line += adapter_mode_name(settings.adapter_mode);
  line += " remoteInputEnabled=";
  line += flag(settings.remote_input_enabled);
  line += " discoveryEnabled=";
  line += flag(settings.discovery_enabled);
  return line;
}

void log_startup_diagnostics(const SettingsStore& settings, const LogStore& log,
                             const std::vector<std::string>& arguments) {
  // The whole line is composed from a single snapshot, so its flags belong to the same state of
  // the settings.
  log.log(LogCategory::system, LogLevel::info,
          startup_diagnostics_line(settings.snapshot(), arguments));
}

}  // namespace kelvaro
