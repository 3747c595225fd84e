/*
 * Pins down how desktop settings are written, read back, patched and cleaned up, including the
 * exact wording of the reader's errors. One JSON text holding the defaults is both the expected
 * pretty output and the base from which most file-reader inputs are made, by swapping or dropping
 * a single key's line. Patches arrive as already parsed JSON values, so their errors carry no line
 * and column, while errors from the text reader do. Results are asserted to hold a value before
 * they are dereferenced, because a failed read has only an error to show.
 */
#include "settings/desktop_settings.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

// Must match the pretty serializer byte for byte, with no newline after the last brace. The error
// cases also depend on its layout: adding, removing or moving a key shifts the line numbers they
// expect.
constexpr std::string_view kDefaultFile = R"({
  "schemaVersion": 3,
  "userExperienceMode": "simple",
  "adapterMode": "native",
  "remoteInputEnabled": true,
  "discoveryEnabled": true,
  "autoUpdateEnabled": true,
  "autostartEnabled": true,
  "startHidden": true,
  "firstLaunchCompleted": true,
  "minimizeToTray": true,
  "closeToTray": true,
  "serverPort": 8711,
  "serviceNameOverride": null,
  "lastSelectedTab": "dashboard",
  "nativeModeWarningAccepted": true,
  "window": {
    "rememberWindowState": true
  }
})";

// The default file with one key's line replaced (or removed when `with` is empty).
std::string file_with(std::string_view key, std::string_view with,
                      std::string text = std::string(kDefaultFile)) {
  // Searching with the quotes included matches the whole key and lands after the indentation,
  // which therefore stays in place. The key must exist in the text and its line must end in a
  // newline.
  const auto start = text.find("\"" + std::string(key) + "\"");
  const auto end = text.find('\n', start);
  // A replacement inherits the old line's trailing comma, so callers pass it without one. Removal
  // drops the comma too but keeps the indentation and newline, so later lines keep their numbers.
  std::string line = with.empty() ? "" : std::string(with) + (text[end - 1] == ',' ? "," : "");
  text.replace(start, end - start, line);
  return text;
}

TEST(DesktopSettings, WritesFileAndPageForms) {
  const DesktopSettings defaults;
  EXPECT_EQ(defaults.serialize_pretty(), kDefaultFile);
  DesktopSettings custom;
  // The embedded quotes check that string values are escaped in the output.
  custom.service_name_override = "Desk \"A\"";
  custom.window.remember_window_state = false;
  custom.adapter_mode = AdapterMode::mock;
  custom.user_experience_mode = UserExperienceMode::internalQa;
  EXPECT_EQ(custom.serialize_compact(),
            R"({"schemaVersion":3,"userExperienceMode":"internalQa","adapterMode":"mock",)"
            R"("remoteInputEnabled":true,"discoveryEnabled":true,"autoUpdateEnabled":true,)"
            R"("autostartEnabled":true,"startHidden":true,"firstLaunchCompleted":true,)"
            R"("minimizeToTray":true,"closeToTray":true,"serverPort":8711,)"
            R"("serviceNameOverride":"Desk \"A\"","lastSelectedTab":"dashboard",)"
            R"("nativeModeWarningAccepted":true,"window":{"rememberWindowState":false}})");
  // The window field is written as a bare key and value, without enclosing braces.
  EXPECT_EQ(serialize_window_field(custom.window), R"("window":{"rememberWindowState":false})");
}

// Uses values that differ from the defaults, so a field lost on the way would show up. An empty
// override must come back as an empty string rather than as no override, and the reader accepts
// any tab text and port 1 unchanged; it is apply_patch that filters tabs and resets the port.
TEST(DesktopSettings, ReadsItsOwnFileFormBack) {
  DesktopSettings custom;
  custom.service_name_override = "";
  custom.last_selected_tab = "anything";
  custom.server_port = 1;
  custom.first_launch_completed = false;
  auto read = DesktopSettings::deserialize(custom.serialize_pretty());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, custom);
}

TEST(DesktopSettings, FileReaderDefaultsForOptionalKeys) {
  std::string text = file_with("userExperienceMode", "");
  // Each pass feeds the previous result back in, so all four keys end up missing from one text.
  for (auto key : {"autoUpdateEnabled", "firstLaunchCompleted", "serviceNameOverride"})
    text = file_with(key, "", text);
  auto read = DesktopSettings::deserialize(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->user_experience_mode, UserExperienceMode::simple);
  EXPECT_TRUE(read->auto_update_enabled);
  // A missing key reads as false here, although a default-constructed object has true for this
  // field.
  EXPECT_FALSE(read->first_launch_completed);
  EXPECT_FALSE(read->service_name_override);

  // An enum value may also be given as an object whose single key is the variant name, with null
  // as its content.
  auto mock =
      DesktopSettings::deserialize(file_with("adapterMode", R"("adapterMode": {"mock": null})"));
  ASSERT_TRUE(mock) << mock.error();
  EXPECT_EQ(mock->adapter_mode, AdapterMode::mock);
}

TEST(DesktopSettings, FileReaderErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Replacing the window line leaves its old body behind as malformed JSON, but the reader stops
  // at the inner closing brace, in column 14, before reaching it. The port 70000 fails because it
  // exceeds the 16-bit maximum of 65535.
  const Case cases[] = {
      {"{}", "missing field `schemaVersion` at line 1 column 2"},
      {file_with("window", R"("window": {})"),
       "missing field `rememberWindowState` at line 17 column 14"},
      {file_with("closeToTray", ""), "missing field `closeToTray` at line 20 column 1"},
      {file_with("adapterMode", R"("adapterMode": "Native")"),
       "unknown variant `Native`, expected `mock` or `native` at line 4 column 25"},
      {file_with("userExperienceMode", R"("userExperienceMode": "qa")"),
       "unknown variant `qa`, expected one of `simple`, `advanced`, `internalQa` at line 3 column "
       "28"},
      {file_with("serverPort", R"("serverPort": 70000)"),
       "invalid value: integer `70000`, expected u16 at line 13 column 21"},
      {file_with("remoteInputEnabled", R"("remoteInputEnabled": "true")"),
       "invalid type: string \"true\", expected a boolean at line 5 column 30"},
      {file_with("startHidden", R"("startHidden": true, "startHidden": false)"),
       "duplicate field `startHidden` at line 9 column 36"},
      {std::string(kDefaultFile) + " x", "trailing characters at line 20 column 3"},
      {"[]",
       "invalid length 0, expected struct DesktopSettings with 16 elements at line 1 column 2"},
      {"null", "invalid type: null, expected struct DesktopSettings at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto read = DesktopSettings::deserialize(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(DesktopSettings, FileReaderSkipsUnknownKeysAndTakesTheArrayForm) {
  auto read = DesktopSettings::deserialize(
      file_with("lastSelectedTab", R"("lastSelectedTab": "x", "old": [{}])"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->last_selected_tab, "x");

  // The array form lists the 16 top-level fields in the order they are written, with the window as
  // a nested array of its own single field.
  auto array = DesktopSettings::deserialize(
      R"([3, "advanced", "mock", false, true, true, true, true, true, true, true, 8711, "n", "logs", true, [false]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->user_experience_mode, UserExperienceMode::advanced);
  EXPECT_EQ(array->service_name_override, "n");
  EXPECT_FALSE(array->window.remember_window_state);
}

// A null tab counts as not given, and an empty override counts as given. The window state is a
// flat key in a patch, so the nested window object is ignored like any other unknown key, and
// false wins over the true inside it.
TEST(DesktopSettingsPatch, ReadsObjectsAndArrays) {
  auto patch = DesktopSettingsPatch::from_value(nlohmann::json::parse(
      R"({"adapterMode":{"mock":null},"serviceNameOverride":"","lastSelectedTab":null,
          "rememberWindowState":false,"window":{"rememberWindowState":true},"other":1})"));
  ASSERT_TRUE(patch) << patch.error();
  DesktopSettingsPatch expected;
  expected.adapter_mode = AdapterMode::mock;
  expected.service_name_override = "";
  expected.remember_window_state = false;
  EXPECT_EQ(*patch, expected);

  // Builds an array of 14 nulls, one per patch field. Index 0 is the experience mode and index 13
  // the window state; the nulls between leave their fields unset.
  nlohmann::json array(14, nullptr);
  array[0] = "advanced";
  array[13] = true;
  auto from_array = DesktopSettingsPatch::visit_seq(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->user_experience_mode, UserExperienceMode::advanced);
  EXPECT_EQ(from_array->remember_window_state, true);
  EXPECT_FALSE(from_array->adapter_mode);
}

TEST(DesktopSettingsPatch, ReaderErrors) {
  struct Case {
    nlohmann::json value;
    std::string error;
  };
  // A doubly braced pair such as {{"adapterMode", 1}} becomes a JSON object with one key, since
  // nlohmann::json treats a list of string-led pairs as an object. The array lengths 13 and 15 sit
  // on either side of the accepted 14.
  const Case cases[] = {
      {nlohmann::json(13, nullptr),
       "invalid length 13, expected struct DesktopSettingsPatch with 14 elements"},
      {nlohmann::json(15, nullptr),
       "invalid length 15, expected struct DesktopSettingsPatch with 14 elements"},
      {"x", "invalid type: string \"x\", expected struct DesktopSettingsPatch"},
      {{{"adapterMode", 1}}, "invalid type: integer `1`, expected string or map"},
      {{{"adapterMode", nlohmann::json::object()}},
       "invalid value: map, expected map with a single key"},
      {{{"adapterMode", "Mock"}}, "unknown variant `Mock`, expected `mock` or `native`"},
      {{{"startHidden", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {{{"lastSelectedTab", 2}}, "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    auto patch = DesktopSettingsPatch::from_value(c.value);
    ASSERT_FALSE(patch) << c.value;
    EXPECT_EQ(patch.error(), c.error) << c.value;
  }
}

// The steps build on one settings object, so each expectation depends on the patches applied
// before it.
TEST(DesktopSettings, ApplyPatch) {
  DesktopSettings settings;
  settings.schema_version = 2;
  settings.server_port = 9000;
  settings.service_name_override = "Desk";
  settings.last_selected_tab = "devices";

  // Even an empty patch forces the schema version to 3 and the port to 8711, whatever was stored.
  // The copy is taken first and changed in just those two fields, so the comparison also proves
  // that nothing else moved.
  DesktopSettings untouched = settings;
  settings.apply_patch({});
  untouched.schema_version = 3;
  untouched.server_port = 8711;
  EXPECT_EQ(settings, untouched);

  DesktopSettingsPatch patch;
  // Tab names are case-sensitive: "Logs" is dropped and "devices" stays, yet the rest of the same
  // patch still applies. The lowercase "logs" further down is accepted.
  patch.last_selected_tab = "Logs";
  patch.remember_window_state = false;
  patch.adapter_mode = AdapterMode::mock;
  patch.native_mode_warning_accepted = false;
  settings.apply_patch(patch);
  EXPECT_EQ(settings.last_selected_tab, "devices");
  EXPECT_FALSE(settings.window.remember_window_state);
  EXPECT_EQ(settings.adapter_mode, AdapterMode::mock);
  EXPECT_EQ(settings.service_name_override, "Desk");

  patch = {};
  patch.last_selected_tab = "logs";
  patch.service_name_override = "";
  settings.apply_patch(patch);
  EXPECT_EQ(settings.last_selected_tab, "logs");
  EXPECT_EQ(settings.service_name_override, "");

  // A null override in the page's patch removes it, in both forms.
  for (const char* text : {R"({"serviceNameOverride":null})",
                           "[null,null,null,null,null,null,null,null,null,null,null,null,null,null]"}) {
    // Restored on each pass, as the previous removal would otherwise make the check pass by
    // itself.
    settings.service_name_override = "Desk";
    auto removal = DesktopSettingsPatch::from_value(nlohmann::json::parse(text));
    ASSERT_TRUE(removal) << removal.error();
    settings.apply_patch(*removal);
    EXPECT_FALSE(settings.service_name_override) << text;
  }
  // Leaving the key out differs from sending null: an empty object keeps the override.
  settings.service_name_override = "Desk";
  settings.apply_patch(*DesktopSettingsPatch::from_value(nlohmann::json::object()));
  EXPECT_EQ(settings.service_name_override, "Desk");
}

TEST(DesktopSettings, SanitizedTrimsTheOverride) {
  DesktopSettings settings;
  // The first pair spells out its type so that the plain braces after it can be deduced. A null
  // second member means no override is expected. The bytes C2 A0 are a UTF-8 no-break space, so
  // trimming has to cover more than ASCII blanks, and a name with nothing left after trimming
  // becomes no override.
  for (auto [stored, shown] : {std::pair<const char*, const char*>{"", nullptr},
                               {" \xC2\xA0\t", nullptr},
                               {"  Desk  ", "Desk"}}) {
    settings.service_name_override = stored;
    const auto copy = settings.sanitized();
    EXPECT_EQ(copy.service_name_override, shown ? std::optional<std::string>(shown) : std::nullopt)
        << stored;
  }
}

}  // namespace
}  // namespace kelvaro
