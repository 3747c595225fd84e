#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvaro {

// Error codes an adapter action can fail with; only the wire name is written.
enum class AdapterErrorCode {
  permission_required,
  remote_input_disabled,
  unsupported_action,
  native_error,
  invalid_payload,
  not_found,
};

// "permission_required", "remote_input_disabled", ...
std::string_view adapter_error_code_name(AdapterErrorCode code);

enum class PermissionStatus { granted, required, unknown };

// "granted", "required" or "unknown".
std::string_view permission_status_name(PermissionStatus status);

// Success record of an adapter action.
struct AdapterActionResult {
  bool ok = true;
  std::string adapter;
  std::string action;
  std::string message;
  bool native_injection = false;

  AdapterActionResult() = default;
  AdapterActionResult(std::string adapter_name, std::string action_name, std::string message_text,
                      bool injected)
      : adapter(std::move(adapter_name)),
        action(std::move(action_name)),
        message(std::move(message_text)),
        native_injection(injected) {}

  bool operator==(const AdapterActionResult&) const = default;
};

// Failure record of an adapter action.
struct AdapterActionError {
  bool ok = false;
  std::string adapter;
  std::string action;
  AdapterErrorCode code = AdapterErrorCode::native_error;
  std::string message;

  AdapterActionError() = default;
  AdapterActionError(std::string adapter_name, std::string action_name, AdapterErrorCode error_code,
                     std::string message_text)
      : adapter(std::move(adapter_name)),
        action(std::move(action_name)),
        code(error_code),
        message(std::move(message_text)) {}

  bool operator==(const AdapterActionError&) const = default;
};

// The two-way result of every adapter action.
using AdapterOutcome = std::variant<AdapterActionResult, AdapterActionError>;

inline bool outcome_ok(const AdapterOutcome& outcome) {
  return std::holds_alternative<AdapterActionResult>(outcome);
}
// The outcome's result or error; nullptr when it is the other kind.
inline const AdapterActionResult* outcome_result(const AdapterOutcome& outcome) {
  return std::get_if<AdapterActionResult>(&outcome);
}
inline const AdapterActionError* outcome_error(const AdapterOutcome& outcome) {
  return std::get_if<AdapterActionError>(&outcome);
}

// Object value {ok, adapter, action, message, nativeInjection}; being a free
// JSON value its keys are written sorted.
nlohmann::json serialize_adapter_action_result(const AdapterActionResult& result);

// Compact JSON text with the members in declared order: ok, adapter, action,
// code (wire name), message.
std::string serialize_adapter_action_error(const AdapterActionError& error);

// The status name as a JSON string value.
nlohmann::json permission_status_to_value(PermissionStatus status);

// Appends the member "permissionStatus" to an object written in declared order
// (the compact writers keep member order through ordered_json).
void write_permission_status_compact(nlohmann::ordered_json& object, PermissionStatus status);

// Sets `key` to the status name in a free JSON object, replacing an existing
// member of that key.
void permission_status_field_to_value(nlohmann::json& object, std::string_view key,
                                      PermissionStatus status);

// The executor of remote actions. Implementations are immutable after
// creation and are used from several threads at once without a lock.
// Arguments are borrowed for the call; outcomes own their texts.
class InputAdapter {
 public:
  virtual ~InputAdapter() = default;

  virtual PermissionStatus permission_status() const = 0;
  virtual AdapterOutcome mouse_move(double dx, double dy, double sensitivity) const = 0;
  virtual AdapterOutcome mouse_click(std::string_view button, std::string_view action) const = 0;
  virtual AdapterOutcome scroll(double dx, double dy) const = 0;
  virtual AdapterOutcome keyboard_text(std::string_view text) const = 0;
  virtual AdapterOutcome keyboard_shortcut(const std::vector<std::string>& keys,
                                           std::optional<std::string_view> platform_hint) const = 0;
  virtual AdapterOutcome media_command(std::string_view command) const = 0;
  virtual AdapterOutcome browser_action(std::string_view action) const = 0;
  virtual AdapterOutcome open_url(std::optional<std::string_view> browser, std::string_view url) const = 0;
  virtual AdapterOutcome launch_app(std::string_view app_id,
                                    std::optional<std::string_view> display_name) const = 0;
  virtual AdapterOutcome system_action(std::string_view action, bool requires_confirmation) const = 0;
};

// Shared handle: the manager gives each running action its own copy.
using InputAdapterHandle = std::shared_ptr<const InputAdapter>;

}  // namespace kelvaro
