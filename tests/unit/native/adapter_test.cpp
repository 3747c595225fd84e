/*
 * Pins the JSON forms of the adapter value types, whose key order and spelling are compared as
 * exact text. Errors are written in declared field order, while results go through a sorted JSON
 * object, so the two outcome kinds order their keys differently. Permission status is checked as a
 * bare value, appended to an ordered object and written over an existing key.
 */
#include "native/adapter.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

TEST(AdapterErrorCode, WritesWireNamesInDeclaredOrder) {
  const char* names[] = {"permission_required", "remote_input_disabled", "unsupported_action",
                         "native_error",        "invalid_payload",       "not_found"};
  // Casting the index relies on the enumerators running from 0 to 5 without gaps, so inserting or
  // moving one shifts every name after it.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(adapter_error_code_name(static_cast<AdapterErrorCode>(i)), names[i]);
}

TEST(AdapterActionError, SerialisesCompactInDeclaredOrder) {
  const AdapterActionError error("native", "launch_app", AdapterErrorCode::not_found,
                                 "No launch target configured for \"X\"");
  EXPECT_EQ(serialize_adapter_action_error(error),
            R"({"ok":false,"adapter":"native","action":"launch_app","code":"not_found",)"
            R"("message":"No launch target configured for \"X\""})");
  // Text a phone sent may be invalid UTF-8; writing it must not fail.
  const AdapterActionError odd("mock", "media_command", AdapterErrorCode::unsupported_action,
                               "Unsupported media command: \xff");
  // The lone byte ff becomes the replacement character U+FFFD, which is ef bf bd in UTF-8. That
  // piece is an ordinary literal because a raw string would keep the escapes as plain text.
  EXPECT_EQ(serialize_adapter_action_error(odd),
            R"({"ok":false,"adapter":"mock","action":"media_command","code":"unsupported_action",)"
            "\"message\":\"Unsupported media command: \xef\xbf\xbd\"}");
}

TEST(AdapterActionResult, SerialisesAsSortedObject) {
  const AdapterActionResult result("mock", "scroll", "Mock scroll dx=0, dy=1", false);
  EXPECT_EQ(serialize_adapter_action_result(result).dump(),
            R"({"action":"scroll","adapter":"mock","message":"Mock scroll dx=0, dy=1","nativeInjection":false,)"
            R"("ok":true})");
}

TEST(PermissionStatus, JsonForms) {
  EXPECT_EQ(permission_status_to_value(PermissionStatus::required), nlohmann::json("required"));

  nlohmann::ordered_json compact = {{"activeAdapter", "mock"}};
  write_permission_status_compact(compact, PermissionStatus::granted);
  EXPECT_EQ(compact.dump(), R"({"activeAdapter":"mock","permissionStatus":"granted"})");

  // The key already exists with another value, so the call has to replace it and leave "other"
  // alone.
  nlohmann::json object = {{"permissionStatus", "granted"}, {"other", 1}};
  permission_status_field_to_value(object, "permissionStatus", PermissionStatus::unknown);
  EXPECT_EQ(object.dump(), R"({"other":1,"permissionStatus":"unknown"})");
}

}  // namespace
}  // namespace kelvaro
