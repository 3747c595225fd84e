/*
 * Answers input requests without performing them: an accepted action becomes one console line and
 * a success result, and a refused one becomes an error with no console line. Refusals come from
 * the shared key tables, the launch allow-list and the URL check, so callers can meet those errors
 * without real input being sent. Accepted actions go through mock_action_result. The platform and
 * console writer are set at construction and no method changes them.
 */
#include "native/mock_adapter.h"

#include <array>

#include "native/app_catalog.h"
#include "native/key_tables.h"
#include "native/process_actions.h"
#include "util/console.h"
#include "util/text.h"

namespace kelvaro {

// Written like the log lines: a buffered stream would split a long line into
// several writes that other threads' log lines could fall between.
void write_to_stdout(std::string_view line) { write_console(ConsoleStream::out, line); }

// The platform selects the rows used for media, browser and launch requests. Only "windows" has
// any, so with another value all three are refused.
MockAdapter::MockAdapter(std::string platform, ConsoleWriter console)
    : platform_(std::move(platform)), console_(std::move(console)) {}

// Only the console line gets the escaped text; the result carries the message as built. The last
// argument is false, where the native key functions pass true.
AdapterOutcome MockAdapter::mock_action_result(std::string_view action, std::string message) const {
  // The message carries the phone's own texts: escaped and bounded like any
  // phone-supplied value in a log line.
  console_("[kelvaro][adapter:" + platform_ + "] " + std::string(action) + ": " + log_value(message) + "\n");
  // The message is moved out here, so the console line has to be written first.
  return AdapterActionResult("mock", std::string(action), std::move(message), false);
}

AdapterOutcome MockAdapter::unsupported(std::string_view action, std::string message) const {
  return AdapterActionError("mock", std::string(action), AdapterErrorCode::unsupported_action, std::move(message));
}

// No permission is queried, so neither granted nor denied could be reported.
PermissionStatus MockAdapter::permission_status() const { return PermissionStatus::unknown; }

AdapterOutcome MockAdapter::mouse_move(double dx, double dy, double sensitivity) const {
  return mock_action_result("mouse_move", "Mock pointer move dx=" + format_number(dx) + ", dy=" + format_number(dy) +
                                              ", sensitivity=" + format_number(sensitivity));
}

AdapterOutcome MockAdapter::mouse_click(std::string_view button, std::string_view action) const {
  return mock_action_result("mouse_click",
                            "Mock mouse " + std::string(action) + " with " + std::string(button) + " button");
}

AdapterOutcome MockAdapter::scroll(double dx, double dy) const {
  return mock_action_result("scroll", "Mock scroll dx=" + format_number(dx) + ", dy=" + format_number(dy));
}

AdapterOutcome MockAdapter::keyboard_text(std::string_view text) const {
  return mock_action_result("keyboard_text", "Mock keyboard text: " + std::string(text));
}

// Names are not checked against the vocabulary: an unknown key succeeds here although
// send_key_chord would refuse it, and an empty list gives a message with no keys.
AdapterOutcome MockAdapter::keyboard_shortcut(const std::vector<std::string>& keys,
                                              std::optional<std::string_view> /*platform_hint*/) const {
  std::string joined;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) joined += '+';
    joined += keys[i];
  }
  return mock_action_result("keyboard_shortcut", "Mock shortcut " + joined);
}

AdapterOutcome MockAdapter::media_command(std::string_view command) const {
  // Only the existence of a row matters; the key names found are discarded.
  if (!media_command_keys(platform_, command)) {
    return unsupported("media_command", "Unsupported media command: " + std::string(command));
  }
  return mock_action_result("media_command", "Mock media command: " + std::string(command));
}

AdapterOutcome MockAdapter::browser_action(std::string_view action) const {
  if (!browser_action_keys(platform_, action)) {
    return unsupported("browser_action", "Unsupported browser action: " + std::string(action));
  }
  return mock_action_result("browser_action", "Mock browser action: " + std::string(action));
}

AdapterOutcome MockAdapter::open_url(std::optional<std::string_view> browser, std::string_view url) const {
  // The URL check's failure keeps its own adapter name.
  auto checked = validate_open_url(url);
  // On success the checked value is not used further, and the message below shows the URL as it
  // was passed in.
  if (auto* error = std::get_if<AdapterActionError>(&checked)) return std::move(*error);
  return mock_action_result("open_url", "Mock open URL in " + std::string(browser.value_or("default")) + ": " +
                                            std::string(url));
}

AdapterOutcome MockAdapter::launch_app(std::string_view app_id, std::optional<std::string_view> display_name) const {
  // The lookup normalises the id, so " Chrome " is accepted and logged as id=chrome. A refusal
  // quotes the id as received.
  const auto allowed = find_allowed_app(platform_, app_id);
  if (!allowed) return unsupported("launch_app", "App is not in the Kelvaro allowlist: " + std::string(app_id));
  // A supplied name wins even when it is empty; the allow-list name serves only when none was
  // given.
  const std::string name = display_name ? std::string(*display_name) : allowed->display_name;
  return mock_action_result("launch_app", "Mock launch app id=" + allowed->id + ", display_name=" + name);
}

AdapterOutcome MockAdapter::system_action(std::string_view action, bool /*requires_confirmation*/) const {
  // The one action that succeeds, and it does not lock anything. The confirmation flag has no
  // influence on the outcome.
  if (action == "lock") return mock_action_result("system_action", "Mock lock accepted; no native action executed.");
  // These names are recognised but refused with a message of their own, so a caller can tell them
  // from an unknown action. The error code is the same in both cases.
  static constexpr std::array<std::string_view, 4> kRefused = {"sleep", "restart", "shutdown", "monitor_off"};
  for (const auto refused : kRefused) {
    if (action == refused) return unsupported("system_action", "Not implemented for safety in this milestone.");
  }
  return unsupported("system_action", "Unsupported mock system action: " + std::string(action));
}

}  // namespace kelvaro
