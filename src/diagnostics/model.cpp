/*
 * Writes the diagnostics report and its sections as JSON through an abstract sink, so one set of
 * write methods serves the value, pretty and compact forms. The report's own write method emits a
 * key for each section and then lets that section write its object. On the way all of it passes
 * through a scrubbing wrapper placed around the real sink. The three public forms differ just in
 * the sink they create, and share a helper that turns an exception into an error value. Log
 * entries are converted to their report shape here too.
 */
#include "diagnostics/model.h"

#include <exception>

#include "diagnostics/json_forms.h"
#include "diagnostics/report_rules.h"

namespace kelvaro {

std::string_view trusted_device_diagnostic_status_name(TrustedDeviceDiagnosticStatus status) {
  switch (status) {
    case TrustedDeviceDiagnosticStatus::valid:
      return "valid";
    case TrustedDeviceDiagnosticStatus::missing:
      return "missing";
    case TrustedDeviceDiagnosticStatus::invalid:
      return "invalid";
    case TrustedDeviceDiagnosticStatus::revoked:
      return "revoked";
    // Leaves the switch instead of returning, so unknown and a value outside the listed ones share
    // the final return.
    case TrustedDeviceDiagnosticStatus::unknown:
      break;
  }
  return "unknown";
}

TrustedDeviceDiagnosticStatus trusted_device_diagnostic_status_from_text(std::string_view text) {
  if (text == "valid") return TrustedDeviceDiagnosticStatus::valid;
  if (text == "missing") return TrustedDeviceDiagnosticStatus::missing;
  if (text == "invalid") return TrustedDeviceDiagnosticStatus::invalid;
  if (text == "revoked") return TrustedDeviceDiagnosticStatus::revoked;
  // The match is exact and case-sensitive, so "Valid", an empty text and "unknown" itself all end
  // here. Unrecognised input is thus never mistaken for a valid device.
  return TrustedDeviceDiagnosticStatus::unknown;
}

void DesktopDiagnostics::write(JsonEmitter& out) const {
  // Like the other sections, this writes a bare object: the caller must have written the key
  // already, or be inside an array.
  out.begin_object();
  out.member("name", name);
  out.member("platform", platform);
  out.member("agentVersion", agent_version);
  out.end_object();
}

void ServerDiagnostics::write(JsonEmitter& out) const {
  out.begin_object();
  out.member("websocketRunning", websocket_running);
  out.member("host", host);
  // The explicit 64-bit type selects the integer overload. A narrower integer converts equally
  // well to bool and to the 64-bit type, which would make the call ambiguous.
  out.member("port", std::uint64_t{port});
  out.member("connectedClientCount", connected_client_count);
  out.member("errorCode", error_code);
  out.member("errorMessage", error_message);
  out.member("portConflict", port_conflict);
  out.end_object();
}

void PairingDiagnostics::write(JsonEmitter& out) const {
  // State and expiry are all that is written; the pairing token and manual code have no member
  // here.
  out.begin_object();
  out.member("enabled", enabled);
  out.member("expiresAt", expires_at);
  out.member("expired", expired);
  out.member("state", pairing_state_name(state));
  out.end_object();
}

void DiagnosticsTxtRecord::write(JsonEmitter& out) const {
  out.begin_object();
  out.member("key", key);
  out.member("value", value);
  out.end_object();
}

void DiscoveryDiagnostics::write(JsonEmitter& out) const {
  out.begin_object();
  out.member("enabled", enabled);
  out.member("running", running);
  // The enum goes out by name, next to the running flag the builder derived from it, so a reader
  // can tell apart the reasons for not running.
  out.member("state", discovery_state_name(state));
  out.member("serviceType", service_type);
  out.member("serviceName", service_name);
  out.member("errorMessage", error_message);
  // An array of objects has no member helper, so key, brackets and elements are written by hand.
  // Without records the result is an empty array, not null.
  out.key("txtRecords");
  out.begin_array();
  for (const auto& record : txt_records) record.write(out);
  out.end_array();
  out.end_object();
}

void TrustedDevicesDiagnostics::write(JsonEmitter& out) const {
  // Carries totals and a single display name rather than the device list.
  out.begin_object();
  out.member("count", count);
  out.member("revokedCount", revoked_count);
  out.member("latestValidDevice", latest_valid_device);
  out.end_object();
}

void TrustedDeviceDiagnostics::write(JsonEmitter& out) const {
  out.begin_object();
  // A single status under its own key "trustedDevice", separate from the totals under
  // "trustedDevices"; the two keys differ by one letter.
  out.member("status", trusted_device_diagnostic_status_name(status));
  out.end_object();
}

void PermissionsDiagnostics::write(JsonEmitter& out) const {
  out.begin_object();
  out.member("windowsInputPlaceholder", windows_input_placeholder);
  out.member("macosAccessibilityPlaceholder", macos_accessibility_placeholder);
  out.member("localNetworkNote", local_network_note);
  out.end_object();
}

void AdapterDiagnostics::write(JsonEmitter& out) const {
  out.begin_object();
  out.member("nativeInjectionEnabled", native_injection_enabled);
  out.member("status", status);
  out.member("requestedAdapterMode", requested_adapter_mode);
  out.member("activeAdapter", active_adapter);
  out.member("nativeAvailable", native_available);
  // The permission state is still an enum and needs its name here, whereas status and requested
  // mode were turned into text when the section was built.
  out.member("permissionStatus", permission_status_name(permission_status));
  out.member("remoteInputEnabled", remote_input_enabled);
  out.member("nativeControlEnabled", native_control_enabled);
  out.member("lastAdapterError", last_adapter_error);
  out.member("lastNativeAction", last_native_action);
  out.member("lastNativeError", last_native_error);
  out.member("keyboardTextLastResult", keyboard_text_last_result);
  out.member("browserActionLastResult", browser_action_last_result);
  out.member("launcherLastResult", launcher_last_result);
  out.member("pointerMoveReceived", pointer_move_received);
  out.member("pointerMoveDropped", pointer_move_dropped);
  out.member("lastPointerMoveAt", last_pointer_move_at);
  out.end_object();
}

void SettingsDiagnostics::write(JsonEmitter& out) const {
  out.begin_object();
  out.member("userExperienceMode", user_experience_mode);
  out.member("adapterMode", adapter_mode);
  out.member("remoteInputEnabled", remote_input_enabled);
  out.member("discoveryEnabled", discovery_enabled);
  out.member("autoUpdateEnabled", auto_update_enabled);
  out.member("autostartEnabled", autostart_enabled);
  // The nested object needs its key written first, because the status writes just its own braces
  // and members. The settings reply uses the same method, which keeps both layouts equal.
  out.key("autostartStatus");
  autostart_status.write(out);
  out.member("startHidden", start_hidden);
  out.member("firstLaunchCompleted", first_launch_completed);
  out.member("minimizeToTray", minimize_to_tray);
  out.member("closeToTray", close_to_tray);
  // Widened for the same reason as the port in the server section.
  out.member("serverPort", std::uint64_t{server_port});
  out.member("serviceNameOverride", service_name_override);
  out.member("lastSelectedTab", last_selected_tab);
  out.member("nativeModeWarningAccepted", native_mode_warning_accepted);
  out.member("rememberWindowState", remember_window_state);
  out.end_object();
}

void write_update_diagnostics(JsonEmitter& out, const UpdateDiagnostics& updates) {
  // Plays the part of a section's write method for the update state, and likewise relies on the
  // caller for the key.
  out.begin_object();
  out.member("supported", updates.supported);
  out.member("configured", updates.configured);
  out.member("enabled", updates.enabled);
  out.member("endpoint", updates.endpoint);
  out.member("currentVersion", updates.current_version);
  out.member("lastCheckedAt", updates.last_checked_at);
  out.member("updateAvailable", updates.update_available);
  out.member("availableVersion", updates.available_version);
  out.member("status", updates.status);
  out.member("errorMessage", updates.error_message);
  out.end_object();
}

void LifecycleDiagnostics::write(JsonEmitter& out) const {
  out.begin_object();
  out.member("buildMode", build_mode);
  out.member("devMode", dev_mode);
  out.member("buildChannel", build_channel);
  out.member("cpuArch", cpu_arch);
  out.member("appVersion", app_version);
  out.member("bundleIdentifier", bundle_identifier);
  out.member("appDataPath", app_data_path);
  out.member("settingsPath", settings_path);
  out.member("trustedDevicesPath", trusted_devices_path);
  out.member("launchMode", launch_mode);
  out.member("singleInstance", single_instance);
  // The builder fills this from the same server flag as the server section, and both channel
  // members from the same lookup, so those pairs agree within a report.
  out.member("portConflict", port_conflict);
  out.member("installerChannel", installer_channel);
  out.end_object();
}

void QaDiagnostics::write(JsonEmitter& out) const {
  out.begin_object();
  out.member("latestCommandErrorCodes", latest_command_error_codes);
  out.member("latestPairingError", latest_pairing_error);
  out.member("latestDiscoveryError", latest_discovery_error);
  // Repeats the adapter section's last error, so the latest failures can be read together in one
  // place.
  out.member("latestAdapterError", latest_adapter_error);
  out.end_object();
}

DiagnosticsLogEntry DiagnosticsLogEntry::from_log_entry(LogEntry entry) {
  DiagnosticsLogEntry out;
  // The entry is taken by value, so its timestamp can be moved out; callers that are done with a
  // log entry should move it in.
  out.ts = std::move(entry.timestamp);
  out.category = std::string(log_category_name(entry.category));
  out.severity = std::string(log_severity_name(entry.severity));
  // The rewriting happens just for entries shown in the log list. The builder's error lookups read
  // the messages before this step.
  out.message = rewrite_token_words(entry.message);
  return out;
}

void DiagnosticsLogEntry::write(JsonEmitter& out) const {
  out.begin_object();
  out.member("ts", ts);
  out.member("category", category);
  out.member("severity", severity);
  out.member("message", message);
  out.end_object();
}

void DiagnosticsReport::write(JsonEmitter& sink) const {
  // Sections must be given this wrapper, not the sink itself; a new section written straight to
  // the sink would bypass the scrubbing. The wrapper lives for this call and uses the report's own
  // scrubber, so it works the same for all output forms.
  ScrubbingEmitter out(sink, secret_scrubber);
  out.begin_object();
  out.member("app", app);
  out.member("agentVersion", agent_version);
  out.member("createdAt", created_at);
  out.member("platform", platform);
  out.member("ok", ok);
  // From here on each key is followed at once by its section's object. In the text forms the order
  // of these pairs is the order in the output; the value form sorts its keys, so there it has no
  // effect.
  out.key("desktop");
  desktop.write(out);
  out.key("server");
  server.write(out);
  out.key("pairing");
  pairing.write(out);
  out.key("discovery");
  discovery.write(out);
  out.key("trustedDevices");
  trusted_devices.write(out);
  out.key("trustedDevice");
  trusted_device.write(out);
  out.key("permissions");
  permissions.write(out);
  out.key("adapter");
  adapter.write(out);
  out.key("settings");
  settings.write(out);
  out.key("updates");
  write_update_diagnostics(out, updates);
  out.key("lifecycle");
  lifecycle.write(out);
  out.key("qa");
  qa.write(out);
  out.member("warnings", warnings);
  out.key("recentLogs");
  out.begin_array();
  // Written in stored order, which the builder makes newest first with at most 100 entries.
  for (const auto& entry : recent_logs) entry.write(out);
  out.end_array();
  out.end_object();
}

namespace {

// The writers cannot fail short of memory exhaustion; a failure still comes
// back as an error so that no caller ever receives half a text.
template <class Sink, class Take>
auto write_with(Sink& sink, const DiagnosticsReport& report, Take take)
    -> std::variant<decltype(take(sink)), DiagnosticsWriteError> {
  try {
    report.write(sink);
    // Reached only when the whole report was written. If writing throws, the partly filled sink is
    // left untaken and is discarded with the calling function.
    return take(sink);
  } catch (const std::exception& error) {
    // The message is copied into the result, since the exception object ends with this handler.
    return DiagnosticsWriteError{error.what()};
  }
}

}  // namespace

std::variant<nlohmann::json, DiagnosticsWriteError> DiagnosticsReport::to_value() const {
  JsonValueBuilder builder;
  // Moving the tree out is fine because the builder is local and not used afterwards. Its objects
  // list members in key order, so "adapter" comes before "app", unlike in the text forms.
  return write_with(builder, *this, [](JsonValueBuilder& b) { return b.take(); });
}

std::variant<std::string, DiagnosticsWriteError> DiagnosticsReport::write_pretty() const {
  // The 128 is a starting reservation, not a limit; the text grows as needed.
  JsonTextWriter writer(JsonTextWriter::Style::pretty, 128);
  return write_with(writer, *this, [](JsonTextWriter& w) { return w.take(); });
}

std::variant<std::string, DiagnosticsWriteError> DiagnosticsReport::write_compact() const {
  JsonTextWriter writer(JsonTextWriter::Style::compact, 128);
  // Holds the same members in the same order as the pretty form, without the white space between
  // them.
  return write_with(writer, *this, [](JsonTextWriter& w) { return w.take(); });
}

}  // namespace kelvaro
