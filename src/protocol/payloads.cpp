/*
 * Converts an already parsed JSON value into the typed argument record of one command. Each public
 * function pairs a constexpr table, which says what keys exist and which must be present, with a
 * lambda that stores the field of a given table index. parse_record joins the two and returns the
 * record or an error text. The lambdas know fields by index only, so a table and its lambda have
 * to be edited together. The device inside a pairing request is read by a nested parse whose error
 * is passed on to the outer one.
 */
#include "protocol/payloads.h"

#include <array>
#include <functional>

#include "json/value_reader.h"

namespace kelvaro {

namespace {

using json::Field;
using json::Presence;
using Value = nlohmann::json;

// A key marked this way must be present, otherwise the parse ends in an error such as "missing
// field `url`".
constexpr Presence kRequired = Presence::required;
// A key marked this way may be left out; the member then keeps the initialiser it has in the
// header.
constexpr Presence kDefault = Presence::defaulted;

// Reads `value` as the record `name` with the given fields; `read_field`
// fills field i of `record`.
template <class Record, std::size_t N>
ParseResult<Record> parse_record(
    const Value& value, std::string_view name, const std::array<Field, N>& fields,
    const std::function<void(Record&, std::size_t, const Value&)>& read_field) {
  // The record starts out with its member initialisers and read_field overwrites single members,
  // so {"dx":1,"dy":2} read as a pointer move leaves sensitivity at 1.0.
  return json::read_from_value<Record>([&] {
    Record record;
    // One flag per table entry, all false at first; the array is local, so no parse sees the flags
    // of another.
    std::array<bool, N> seen{};
    json::value_record(
        value, name, fields,
        [&](std::size_t i, const Value& field) { read_field(record, i, field); }, seen);
    return record;
  });
}

// Returns the bare record, not a ParseResult, because it runs inside the field callback of the
// outer parse, which has no way to return an error of its own.
MobileDevicePayload read_mobile_device(const Value& value) {
  static constexpr std::array<Field, 3> kFields{
      {{"name", kRequired}, {"platform", kDefault}, {"appVersion", kDefault}}};
  auto parsed =
      parse_record<MobileDevicePayload>(value, "MobileDevicePayload", kFields,
                                        [](MobileDevicePayload& r, std::size_t i, const Value& v) {
                                          if (i == 0) r.name = json::value_string(v);
                                          if (i == 1) r.platform = json::value_string(v);
                                          if (i == 2) r.app_version = json::value_string(v);
                                        });
  // json::fail has to leave this function: on failure there is no record for the dereference
  // below.
  if (!parsed) json::fail(parsed.error());
  return *parsed;
}

}  // namespace

// The lambda ignores the index because the table has one entry. A missing "checks" leaves the list
// empty.
ParseResult<DiagnosticsRequestPayload> parse_diagnostics_request_payload(const Value& value) {
  static constexpr std::array<Field, 1> kFields{{{"checks", kDefault}}};
  return parse_record<DiagnosticsRequestPayload>(
      value, "DiagnosticsRequestPayload", kFields,
      [](DiagnosticsRequestPayload& r, std::size_t, const Value& v) {
        r.checks = json::value_string_list(v);
      });
}

// mobileDevice is an object with a table of its own, so a device without a name fails the whole
// pairing request.
ParseResult<PairRequestPayload> parse_pair_request_payload(const Value& value) {
  static constexpr std::array<Field, 2> kFields{
      {{"pairingToken", kRequired}, {"mobileDevice", kRequired}}};
  return parse_record<PairRequestPayload>(value, "PairRequestPayload", kFields,
                                          [](PairRequestPayload& r, std::size_t i, const Value& v) {
                                            if (i == 0) r.pairing_token = json::value_string(v);
                                            if (i == 1) r.mobile_device = read_mobile_device(v);
                                          });
}

ParseResult<PointerMovePayload> parse_pointer_move_payload(const Value& value) {
  static constexpr std::array<Field, 3> kFields{
      {{"dx", kRequired}, {"dy", kRequired}, {"sensitivity", kDefault}}};
  return parse_record<PointerMovePayload>(value, "PointerMovePayload", kFields,
                                          [](PointerMovePayload& r, std::size_t i, const Value& v) {
                                            // All three fields are numbers, so the value is
                                            // converted once, before the index decides where it
                                            // goes.
                                            const double number = json::value_f64(v);
                                            if (i == 0) r.dx = number;
                                            if (i == 1) r.dy = number;
                                            if (i == 2) r.sensitivity = number;
                                          });
}

// With two fields, an index other than 0 can only mean action; a third field would need an
// explicit test, or it would overwrite action. {"button":"left"} gives action "click".
ParseResult<MouseClickPayload> parse_mouse_click_payload(const Value& value) {
  static constexpr std::array<Field, 2> kFields{{{"button", kRequired}, {"action", kDefault}}};
  return parse_record<MouseClickPayload>(value, "MouseClickPayload", kFields,
                                         [](MouseClickPayload& r, std::size_t i, const Value& v) {
                                           (i == 0 ? r.button : r.action) = json::value_string(v);
                                         });
}

// Both axes may be missing, so an empty object is a valid scroll of 0 by 0, whereas a null payload
// is an error.
ParseResult<ScrollPayload> parse_scroll_payload(const Value& value) {
  static constexpr std::array<Field, 2> kFields{{{"dx", kDefault}, {"dy", kDefault}}};
  return parse_record<ScrollPayload>(value, "ScrollPayload", kFields,
                                     [](ScrollPayload& r, std::size_t i, const Value& v) {
                                       (i == 0 ? r.dx : r.dy) = json::value_f64(v);
                                     });
}

// The key is required, so an empty object is an error and does not pass as empty text.
ParseResult<KeyboardTextPayload> parse_keyboard_text_payload(const Value& value) {
  static constexpr std::array<Field, 1> kFields{{{"text", kRequired}}};
  return parse_record<KeyboardTextPayload>(
      value, "KeyboardTextPayload", kFields,
      [](KeyboardTextPayload& r, std::size_t, const Value& v) { r.text = json::value_string(v); });
}

// Leaving out platformHint gives nullopt, while leaving out keys is an error.
ParseResult<KeyboardShortcutPayload> parse_keyboard_shortcut_payload(const Value& value) {
  static constexpr std::array<Field, 2> kFields{{{"keys", kRequired}, {"platformHint", kDefault}}};
  return parse_record<KeyboardShortcutPayload>(
      value, "KeyboardShortcutPayload", kFields,
      [](KeyboardShortcutPayload& r, std::size_t i, const Value& v) {
        if (i == 0) r.keys = json::value_string_list(v);
        if (i == 1) r.platform_hint = json::value_optional_string(v);
      });
}

// The word is stored without being compared to a list, so an unknown command still parses and must
// be turned down where it is carried out.
ParseResult<MediaCommandPayload> parse_media_command_payload(const Value& value) {
  static constexpr std::array<Field, 1> kFields{{{"command", kRequired}}};
  return parse_record<MediaCommandPayload>(value, "MediaCommandPayload", kFields,
                                           [](MediaCommandPayload& r, std::size_t, const Value& v) {
                                             r.command = json::value_string(v);
                                           });
}

ParseResult<BrowserActionPayload> parse_browser_action_payload(const Value& value) {
  static constexpr std::array<Field, 1> kFields{{{"action", kRequired}}};
  return parse_record<BrowserActionPayload>(
      value, "BrowserActionPayload", kFields,
      [](BrowserActionPayload& r, std::size_t, const Value& v) {
        r.action = json::value_string(v);
      });
}

// The key that may be missing comes first in this table: index 0 is browser and index 1 the
// required url. Swapping the entries without swapping the tests would put each text into the wrong
// member.
ParseResult<OpenUrlPayload> parse_open_url_payload(const Value& value) {
  static constexpr std::array<Field, 2> kFields{{{"browser", kDefault}, {"url", kRequired}}};
  return parse_record<OpenUrlPayload>(value, "OpenUrlPayload", kFields,
                                      [](OpenUrlPayload& r, std::size_t i, const Value& v) {
                                        if (i == 0) r.browser = json::value_optional_string(v);
                                        if (i == 1) r.url = json::value_string(v);
                                      });
}

ParseResult<LaunchAppPayload> parse_launch_app_payload(const Value& value) {
  static constexpr std::array<Field, 2> kFields{{{"appId", kRequired}, {"displayName", kDefault}}};
  return parse_record<LaunchAppPayload>(value, "LaunchAppPayload", kFields,
                                        [](LaunchAppPayload& r, std::size_t i, const Value& v) {
                                          if (i == 0) r.app_id = json::value_string(v);
                                          if (i == 1)
                                            r.display_name = json::value_optional_string(v);
                                        });
}

// Without requiresConfirmation the flag stays false, so a sender that wants confirmation has to
// say so.
ParseResult<SystemActionPayload> parse_system_action_payload(const Value& value) {
  static constexpr std::array<Field, 2> kFields{
      {{"action", kRequired}, {"requiresConfirmation", kDefault}}};
  return parse_record<SystemActionPayload>(
      value, "SystemActionPayload", kFields,
      [](SystemActionPayload& r, std::size_t i, const Value& v) {
        if (i == 0) r.action = json::value_string(v);
        if (i == 1) r.requires_confirmation = json::value_bool(v);
      });
}

// The key is required although the member has an initialiser: an empty object must not be read as
// a request to switch off.
ParseResult<RemoteInputSetEnabledPayload> parse_remote_input_set_enabled_payload(
    const Value& value) {
  static constexpr std::array<Field, 1> kFields{{{"enabled", kRequired}}};
  return parse_record<RemoteInputSetEnabledPayload>(
      value, "RemoteInputSetEnabledPayload", kFields,
      [](RemoteInputSetEnabledPayload& r, std::size_t, const Value& v) {
        r.enabled = json::value_bool(v);
      });
}

}  // namespace kelvaro
