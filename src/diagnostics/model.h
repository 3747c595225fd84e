#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/autostart_status.h"
#include "diagnostics/json_forms.h"
#include "diagnostics/report_rules.h"
#include "discovery/status.h"
#include "native/adapter.h"
#include "pairing/log_store.h"
#include "pairing/service.h"
#include "updates/service.h"
#include "util/program_version.h"

namespace kelvaro {

// Standing of the phone a report is made for; the page's report is "unknown".
enum class TrustedDeviceDiagnosticStatus { valid, missing, invalid, revoked, unknown };

std::string_view trusted_device_diagnostic_status_name(TrustedDeviceDiagnosticStatus status);
// "valid", "missing", "invalid", "revoked" by whole exact text; anything else unknown.
TrustedDeviceDiagnosticStatus trusted_device_diagnostic_status_from_text(std::string_view text);

// The records of the report. Fields are in declaration order, which is the
// member order of the pretty and compact forms; each writes itself once through
// a JsonEmitter, which serves all three forms.

struct DesktopDiagnostics {
  std::string name;
  std::string platform = "windows";
  std::string agent_version{program_version()};
  void write(JsonEmitter& out) const;
};

struct ServerDiagnostics {
  bool websocket_running = false;
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t connected_client_count = 0;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  bool port_conflict = false;
  void write(JsonEmitter& out) const;
};

struct PairingDiagnostics {
  bool enabled = false;
  std::uint64_t expires_at = 0;
  bool expired = false;
  PairingState state = PairingState::disabled;
  void write(JsonEmitter& out) const;
};

struct DiagnosticsTxtRecord {
  std::string key;
  std::string value;
  void write(JsonEmitter& out) const;
};

struct DiscoveryDiagnostics {
  bool enabled = false;
  bool running = false;
  DiscoveryState state = DiscoveryState::stopped;
  std::string service_type;
  std::string service_name;
  std::optional<std::string> error_message;
  std::vector<DiagnosticsTxtRecord> txt_records;
  void write(JsonEmitter& out) const;
};

struct TrustedDevicesDiagnostics {
  std::uint64_t count = 0;
  std::uint64_t revoked_count = 0;
  std::optional<std::string> latest_valid_device;
  void write(JsonEmitter& out) const;
};

struct TrustedDeviceDiagnostics {
  TrustedDeviceDiagnosticStatus status = TrustedDeviceDiagnosticStatus::unknown;
  void write(JsonEmitter& out) const;
};

struct PermissionsDiagnostics {
  std::string windows_input_placeholder = "not_checked_mock_adapter";
  std::string macos_accessibility_placeholder = "not_checked_mock_adapter";
  std::string local_network_note =
      "LAN access depends on OS firewall and local network permissions.";
  void write(JsonEmitter& out) const;
};

struct AdapterDiagnostics {
  bool native_injection_enabled = false;
  std::string status;
  std::string requested_adapter_mode;
  std::string active_adapter;
  bool native_available = false;
  PermissionStatus permission_status = PermissionStatus::unknown;
  bool remote_input_enabled = false;
  bool native_control_enabled = false;
  std::optional<std::string> last_adapter_error;
  std::optional<std::string> last_native_action;
  std::optional<std::string> last_native_error;
  std::optional<std::string> keyboard_text_last_result;
  std::optional<std::string> browser_action_last_result;
  std::optional<std::string> launcher_last_result;
  std::uint64_t pointer_move_received = 0;
  std::uint64_t pointer_move_dropped = 0;
  std::optional<std::uint64_t> last_pointer_move_at;
  void write(JsonEmitter& out) const;
};

struct SettingsDiagnostics {
  std::string user_experience_mode;
  std::string adapter_mode;
  bool remote_input_enabled = false;
  bool discovery_enabled = false;
  bool auto_update_enabled = false;
  bool autostart_enabled = false;
  AutostartStatus autostart_status;
  bool start_hidden = false;
  bool first_launch_completed = false;
  bool minimize_to_tray = false;
  bool close_to_tray = false;
  std::uint16_t server_port = 0;
  std::optional<std::string> service_name_override;
  std::string last_selected_tab;
  bool native_mode_warning_accepted = false;
  bool remember_window_state = false;
  void write(JsonEmitter& out) const;
};

struct LifecycleDiagnostics {
  std::string build_mode = "release";
  bool dev_mode = false;
  std::string build_channel;
  std::string cpu_arch = "x86_64";
  std::string app_version{program_version()};
  std::string bundle_identifier = "com.kelvaro.desktop";
  std::string app_data_path;
  std::string settings_path;
  std::string trusted_devices_path;
  std::string launch_mode;
  std::string single_instance = "enabled";
  bool port_conflict = false;
  std::string installer_channel;
  void write(JsonEmitter& out) const;
};

struct QaDiagnostics {
  std::vector<std::string> latest_command_error_codes;
  std::optional<std::string> latest_pairing_error;
  std::optional<std::string> latest_discovery_error;
  std::optional<std::string> latest_adapter_error;
  void write(JsonEmitter& out) const;
};

struct DiagnosticsLogEntry {
  std::string ts;
  std::string category;
  std::string severity;
  std::string message;

  // The only way an entry is made: token words in the message rewritten, id
  // and level dropped.
  static DiagnosticsLogEntry from_log_entry(LogEntry entry);
  void write(JsonEmitter& out) const;
};

// The update status record inside the report, keys as the page's update reply.
void write_update_diagnostics(JsonEmitter& out, const UpdateDiagnostics& updates);

// Error of a text or value writer; the partial output is discarded.
struct DiagnosticsWriteError {
  std::string message;
};

// Passes everything on to `inner`, scrubbing secrets out of every string value
// except those of members that hold only fixed values.
class ScrubbingEmitter final : public JsonEmitter {
 public:
  ScrubbingEmitter(JsonEmitter& inner, const SecretScrubber& scrubber)
      : inner_(inner), scrubber_(scrubber) {}
  void begin_object() override { inner_.begin_object(); }
  void end_object() override { inner_.end_object(); }
  void begin_array() override { inner_.begin_array(); }
  void end_array() override { inner_.end_array(); }
  void key(std::string_view name) override {
    fixed_ = holds_only_fixed_values(name);
    inner_.key(name);
  }
  void string(std::string_view value) override {
    if (fixed_) {
      inner_.string(value);
    } else {
      inner_.string(scrubber_.scrub(value));
    }
  }
  void boolean(bool value) override { inner_.boolean(value); }
  void unsigned_integer(std::uint64_t value) override { inner_.unsigned_integer(value); }
  void null() override { inner_.null(); }

 private:
  JsonEmitter& inner_;
  const SecretScrubber& scrubber_;
  // The member being written holds only fixed values (an array's elements
  // share their member's key).
  bool fixed_ = false;
};

struct DiagnosticsReport {
  std::string app = "kelvaro";
  std::string agent_version{program_version()};
  std::uint64_t created_at = 0;
  std::string platform = "windows";
  bool ok = true;
  DesktopDiagnostics desktop;
  ServerDiagnostics server;
  PairingDiagnostics pairing;
  DiscoveryDiagnostics discovery;
  TrustedDevicesDiagnostics trusted_devices;
  TrustedDeviceDiagnostics trusted_device;
  PermissionsDiagnostics permissions;
  AdapterDiagnostics adapter;
  SettingsDiagnostics settings;
  UpdateDiagnostics updates;
  LifecycleDiagnostics lifecycle;
  QaDiagnostics qa;
  std::vector<std::string> warnings;
  std::vector<DiagnosticsLogEntry> recent_logs;

  // Not a member of any form: applied to every text the forms write, so that no
  // secret leaves the agent inside a report.
  SecretScrubber secret_scrubber;

  // Writes the members through the scrubber, in declaration order.
  void write(JsonEmitter& out) const;

  // Value form: every object's members in ascending byte order of the keys.
  std::variant<nlohmann::json, DiagnosticsWriteError> to_value() const;
  // Pretty form (two-blank indent, declaration order), the exported text.
  std::variant<std::string, DiagnosticsWriteError> write_pretty() const;
  // Compact form (no white space, declaration order), the page's summary.
  std::variant<std::string, DiagnosticsWriteError> write_compact() const;
};

}  // namespace kelvaro
