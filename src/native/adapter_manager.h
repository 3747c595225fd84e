#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/adapter.h"
#include "pairing/log_store.h"
#include "settings/desktop_settings.h"
#include "util/clock.h"

namespace kelvaro {

// What create_adapter gives for a mode.
struct AdapterSelection {
  std::string name;
  InputAdapterHandle adapter;
  bool native_available = true;
  std::optional<std::string> error;
};

// Makes a new adapter instance for a mode; injectable for tests.
using AdapterFactory = std::function<AdapterSelection(AdapterMode)>;

// A new NativeAdapter ("native") or MockAdapter for "windows" ("mock") over the
// agent's own input injector, process launcher, environment and console.
AdapterSelection create_adapter(AdapterMode mode);

// Snapshot of the manager, fields in the order of its JSON keys.
struct AdapterStatus {
  AdapterMode requested_adapter_mode = AdapterMode::mock;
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

  bool operator==(const AdapterStatus&) const = default;
};

// The fifteen keys in declared order, absent values as null.
nlohmann::ordered_json adapter_status_to_json(const AdapterStatus& status);
// Compact JSON text of adapter_status_to_json.
std::string serialize_adapter_status(const AdapterStatus& status);

// The one way from a request to an adapter: holds the active adapter, gates
// actions on the remote-input flag, shapes and counts pointer moves and
// remembers the latest outcomes. Copies share one state. Actions run with no
// lock held; adapters must not call back into the manager.
class AdapterManager {
 public:
  // Starts with a new mock adapter and remote input on.
  explicit AdapterManager(LogStore logs, AdapterFactory factory = create_adapter,
                          std::shared_ptr<const Clock> clock = system_clock());
  // Then brought to the given mode and flag, in that order, as the
  // application state does with the stored settings (two log lines).
  AdapterManager(LogStore logs, AdapterMode mode, bool remote_input_enabled, AdapterFactory factory = create_adapter,
                 std::shared_ptr<const Clock> clock = system_clock());
  AdapterManager(LogStore logs, const DesktopSettings& settings, AdapterFactory factory = create_adapter,
                 std::shared_ptr<const Clock> clock = system_clock());

  AdapterStatus status() const;
  AdapterStatus set_mode(AdapterMode mode) const;
  AdapterStatus set_remote_input_enabled(bool enabled) const;
  // The phone's switch: always a success naming the active adapter.
  AdapterOutcome remote_input_set_enabled(bool enabled) const;

  AdapterOutcome mouse_move(double dx, double dy, double sensitivity) const;
  AdapterOutcome mouse_click(std::string_view button, std::string_view action) const;
  AdapterOutcome scroll(double dx, double dy) const;
  AdapterOutcome keyboard_text(std::string_view text) const;
  AdapterOutcome keyboard_shortcut(const std::vector<std::string>& keys,
                                   std::optional<std::string_view> platform_hint) const;
  AdapterOutcome media_command(std::string_view command) const;
  AdapterOutcome browser_action(std::string_view action) const;
  AdapterOutcome open_url(std::optional<std::string_view> browser, std::string_view url) const;
  AdapterOutcome launch_app(std::string_view app_id, std::optional<std::string_view> display_name) const;
  AdapterOutcome system_action(std::string_view action, bool requires_confirmation) const;

  // Test hook: the state behaves as after a writer failed while holding it.
  void poison_for_test() const;

 private:
  struct Shared;

  AdapterOutcome run_action(std::string_view action,
                            const std::function<AdapterOutcome(const InputAdapter&)>& call) const;
  void record(std::string_view action, const AdapterOutcome& outcome) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvaro
