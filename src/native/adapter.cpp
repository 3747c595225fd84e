/*
 * Turns the adapter enums and action records into wire names and JSON. The two name functions hold
 * the spelling, and the writers go through them, so a name changes in one place. Success becomes a
 * JSON value that callers can extend, failure becomes finished text.
 */
#include "native/adapter.h"

namespace kelvaro {

std::string_view adapter_error_code_name(AdapterErrorCode code) {
  switch (code) {
    case AdapterErrorCode::permission_required: return "permission_required";
    case AdapterErrorCode::remote_input_disabled: return "remote_input_disabled";
    case AdapterErrorCode::unsupported_action: return "unsupported_action";
    case AdapterErrorCode::native_error: return "native_error";
    case AdapterErrorCode::invalid_payload: return "invalid_payload";
    case AdapterErrorCode::not_found: return "not_found";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. Without a default
  // case, compilers can warn when a new enumerator has no name.
  return "native_error";
}

std::string_view permission_status_name(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::granted: return "granted";
    case PermissionStatus::required: return "required";
    case PermissionStatus::unknown: return "unknown";
  }
  return "unknown";
}

nlohmann::json serialize_adapter_action_result(const AdapterActionResult& result) {
  nlohmann::json value = nlohmann::json::object();
  value["ok"] = result.ok;
  value["adapter"] = result.adapter;
  value["action"] = result.action;
  value["message"] = result.message;
  value["nativeInjection"] = result.native_injection;
  return value;
}

std::string serialize_adapter_action_error(const AdapterActionError& error) {
  // ordered_json writes members in the order they are assigned, so the order of the lines below is
  // the order in the text.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["ok"] = error.ok;
  value["adapter"] = error.adapter;
  value["action"] = error.action;
  value["code"] = adapter_error_code_name(error.code);
  // The indent of -1 in the dump below keeps the text on one line.
  value["message"] = error.message;
  // Invalid UTF-8 taken from a phone must not make the writer throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json permission_status_to_value(PermissionStatus status) {
  return std::string(permission_status_name(status));
}

void write_permission_status_compact(nlohmann::ordered_json& object, PermissionStatus status) {
  object["permissionStatus"] = permission_status_name(status);
}

void permission_status_field_to_value(nlohmann::json& object, std::string_view key,
                                      PermissionStatus status) {
  // An object that is still null becomes an object here; a value of another kind, such as an
  // array, makes nlohmann throw.
  object[std::string(key)] = permission_status_to_value(status);
}

}  // namespace kelvaro
