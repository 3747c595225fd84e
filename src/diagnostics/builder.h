#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/autostart_status.h"
#include "diagnostics/model.h"
#include "discovery/status.h"
#include "native/adapter_manager.h"
#include "pairing/data_dir.h"
#include "pairing/device_store.h"
#include "pairing/log_store.h"
#include "pairing/service.h"
#include "server/status.h"
#include "settings/desktop_settings.h"
#include "updates/service.h"
#include "util/clock.h"
#include "util/env.h"

namespace kelvaro {

// What the builder reads besides its arguments: the wall clock, the
// environment (KELVARO_BUILD_CHANNEL, HOME), the command line and the data
// directory. Tests replace them; `process()` is the real process.
struct DiagnosticsHost {
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const Environment> environment;
  std::function<std::vector<std::string>()> arguments;
  std::function<std::filesystem::path()> data_dir;

  static DiagnosticsHost process();
};

// Assembles one report out of the snapshots it is handed; never fails.
DiagnosticsReport build_diagnostics_report(
    ServerStatus server, DiscoveryStatus discovery, AdapterStatus adapter, DesktopSettings settings,
    UpdateDiagnostics updates, AutostartStatus autostart, PairingSessionView pairing,
    std::vector<TrustedDeviceView> devices, std::vector<LogEntry> logs,
    TrustedDeviceDiagnosticStatus device_status, std::vector<std::string> warnings,
    const DiagnosticsHost& host = DiagnosticsHost::process());

// The adapter and settings sections as a report shows them (also the source of
// the health-check reply).
AdapterDiagnostics adapter_diagnostics_from(AdapterStatus adapter);
SettingsDiagnostics settings_diagnostics_from(DesktopSettings settings, AutostartStatus autostart);

// The newest `limit` entries of the snapshot (oldest first), newest first.
std::vector<DiagnosticsLogEntry> collect_recent_diagnostics_logs(std::vector<LogEntry> snapshot,
                                                                 std::size_t limit = 100);

// The warning codes, in rule order, from the values a report shows.
std::vector<std::string> diagnostics_warnings(bool server_running, bool port_conflict,
                                              bool discovery_enabled, bool discovery_running,
                                              bool pairing_expired);

}  // namespace kelvaro
