#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/builder.h"
#include "diagnostics/model.h"

namespace kelvaro {

class SettingsStore;

// The page's report ("diagnostics_summary", "export_diagnostics_bundle"):
// trusted-device status "unknown", warnings computed from the inputs.
DiagnosticsReport diagnostics_summary_report(
    ServerStatus server, DiscoveryStatus discovery, AdapterStatus adapter, DesktopSettings settings,
    UpdateDiagnostics updates, AutostartStatus autostart, PairingSessionView pairing,
    std::vector<TrustedDeviceView> devices, std::vector<LogEntry> logs,
    const DiagnosticsHost& host = DiagnosticsHost::process());

// The page summary's reply body: the report's compact form.
std::variant<std::string, DiagnosticsWriteError> diagnostics_summary_json(DiagnosticsReport report);

// The exported text: the report's pretty form.
std::variant<std::string, DiagnosticsWriteError> diagnostics_bundle_json(DiagnosticsReport report);

// The details of a phone's "diagnostics_response": the report's value form
// (or {"ok":false} should it fail) with the member "checks" echoing `checks`.
// The report takes the standing named by `status_text` and warnings computed
// from the built report. Never fails.
nlohmann::json diagnostics_request_details(
    ServerStatus server, DiscoveryStatus discovery, AdapterStatus adapter, DesktopSettings settings,
    UpdateDiagnostics updates, AutostartStatus autostart, PairingSessionView pairing,
    std::vector<TrustedDeviceView> devices, std::vector<LogEntry> logs,
    std::string_view status_text, std::vector<std::string> checks,
    const DiagnosticsHost& host = DiagnosticsHost::process());

// The details of a phone's "health_response": {"adapter", "settings",
// "trustedDevice"} with the adapter and settings members a report would show,
// without the pointer counters and the autostart status. Never fails.
nlohmann::json health_check_details(std::string_view status_text, const AdapterStatus& adapter,
                                    const DesktopSettings& settings);

// The start-up line with the launch-relevant settings.
std::string startup_diagnostics_line(const DesktopSettings& settings,
                                     const std::vector<std::string>& arguments);

// Logs the start-up line (category system, level info) from a fresh settings
// snapshot; the setup routine calls it once after applying the settings.
void log_startup_diagnostics(const SettingsStore& settings, const LogStore& log,
                             const std::vector<std::string>& arguments = process_arguments());

}  // namespace kelvaro
