#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvaro {

class JsonEmitter;

// The state of the autostart entry as the settings reply and the diagnostics
// report carry it; keys "enabled" and "errorMessage" in this order.
struct AutostartStatus {
  // The entry is reported as enabled; false when the question failed.
  bool enabled = false;
  // Absent when the question was answered; the error text when it failed.
  std::optional<std::string> error_message;

  friend bool operator==(const AutostartStatus&, const AutostartStatus&) = default;

  void write(JsonEmitter& out) const;
};

// Appends `"key":{"enabled":...,"errorMessage":...}` in compact form; shared by
// the settings reply ("autostart") and the diagnostics summary
// ("autostartStatus") so both write identical text.
void write_autostart_status_compact(std::string& out, std::string_view key,
                                    const AutostartStatus& status);

}  // namespace kelvaro
