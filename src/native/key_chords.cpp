/*
 * Turns key names into key-down and key-up events on an injector. Media commands and browser
 * actions are first translated into key names by the key tables and then take the same path as a
 * free shortcut, so send_key_chord is the one place that resolves names and fixes the event order.
 * Results made here carry the adapter name "native".
 */
#include "native/key_chords.h"

#include <cstdint>
#include <optional>

#include "native/key_tables.h"
#include "native/native_input.h"
#include "util/text.h"

namespace kelvaro {
namespace {

constexpr std::string_view kNative = "native";

// The extended flag depends on the code alone, so the down and the up event of a key carry it
// alike. Windows uses it to tell the arrow keys from the numeric keypad keys that share their
// codes.
bool send_key(InputInjector& injector, std::uint16_t code, bool up) {
  std::uint32_t flags = up ? KEYEVENTF_KEYUP : 0;
  if (is_extended_key(code)) {
    flags |= KEYEVENTF_EXTENDEDKEY;
  }
  return send_input_event(injector, InputEvent::keyboard(code, 0, flags));
}

// Joins the names as received, not the normalised ones: {"Ctrl", "C"} gives "Ctrl+C" in the
// success message.
std::string join_keys(const std::vector<std::string>& keys) {
  std::string joined;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) {
      joined += '+';
    }
    joined += keys[i];
  }
  return joined;
}

}  // namespace

namespace {

// A command or action looked up in its key table: unsupported when absent,
// else its chord, whose failure is returned unchanged and whose own success
// gives way to the caller's.
AdapterOutcome send_table_chord(InputInjector& injector,
                                const std::optional<std::vector<std::string>>& keys,
                                std::string_view action, std::string unsupported,
                                std::string message) {
  // No row means nothing is sent. This check must come before the dereference below.
  if (!keys) {
    return AdapterActionError(std::string(kNative), std::string(action),
                              AdapterErrorCode::unsupported_action, std::move(unsupported));
  }
  auto chord = send_key_chord(injector, *keys);
  if (!outcome_ok(chord)) {
    return chord;
  }
  return AdapterActionResult(std::string(kNative), std::string(action), std::move(message), true);
}

}  // namespace

AdapterOutcome send_key_chord(InputInjector& injector, const std::vector<std::string>& keys) {
  std::vector<std::uint16_t> modifiers;
  std::optional<std::uint16_t> main_key;
  // Resolves the whole list before the first event goes out, so an unknown name at the end still
  // leaves the keyboard untouched. Modifiers keep their order in the list, wherever the main key
  // stands.
  for (const auto& text : keys) {
    const std::string name = ascii_lower(trim(text));
    const auto key = shortcut_key(name);
    if (!key) {
      return AdapterActionError(std::string(kNative), "keyboard_shortcut",
                                AdapterErrorCode::invalid_payload,
                                "Unsupported shortcut key: " + name);
    }
    if (key->modifier) {
      modifiers.push_back(key->code);
    } else {
      main_key = key->code;  // the last main key wins
    }
  }
  // Reached with an empty list as well as with modifiers alone, such as {"ctrl"} or {"win"}.
  if (!main_key) {
    return AdapterActionError(std::string(kNative), "keyboard_shortcut",
                              AdapterErrorCode::invalid_payload,
                              "Shortcut must include a non-modifier key.");
  }
  // For {"ctrl", "shift", "t"} the events are 0x11 down, 0x10 down, 0x54 down, 0x54 up, 0x10 up,
  // 0x11 up. The modifiers must be down before the main key, or the receiving program sees a plain
  // "t".
  for (const std::uint16_t code : modifiers) {
    if (!send_key(injector, code, false)) {
      return keyboard_send_failure();
    }
  }
  if (!send_key(injector, *main_key, false) || !send_key(injector, *main_key, true)) {
    return keyboard_send_failure();
  }
  // Releasing in reverse nests the presses: the modifier pressed first is held longest.
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    if (!send_key(injector, *it, true)) {
      return keyboard_send_failure();
    }
  }
  return AdapterActionResult(std::string(kNative), "keyboard_shortcut",
                             "Posted shortcut " + join_keys(keys) + ".", true);
}

// The command is looked up exactly as given, without trimming or lower-casing; only the key names
// of its row are normalised later.
AdapterOutcome native_media_command(InputInjector& injector, std::string_view command) {
  return send_table_chord(injector, media_command_keys("windows", command), "media_command",
                          "Unsupported media command: " + std::string(command),
                          "Posted Windows media command " + std::string(command) + ".");
}

AdapterOutcome native_browser_action(InputInjector& injector, std::string_view action) {
  return send_table_chord(injector, browser_action_keys("windows", action), "browser_action",
                          "Unsupported browser action: " + std::string(action),
                          "Posted Windows browser shortcut for " + std::string(action) + ".");
}

}  // namespace kelvaro
