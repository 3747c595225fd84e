/*
 * Holds the key vocabulary and the tables that say which keys a command presses. Translation takes
 * two steps: a command or action name gives a list of key names, and shortcut_key then gives the
 * virtual-key code of each name. The tables are constant and the lookups compare exactly, so
 * callers of shortcut_key must trim and lower-case beforehand.
 */
#include "native/key_tables.h"

#include <array>
#include <initializer_list>

namespace kelvaro {
namespace {

struct NamedKey {
  std::string_view name;
  ShortcutKey key;
};

// The flag marks keys that are held around a main key. A name marked true cannot form a shortcut
// by itself, so "win" alone is refused by send_key_chord. Several spellings may share one code, as
// "cmd" and "win" do.
constexpr std::array kNamedKeys = {
    NamedKey{"ctrl", {VK_CONTROL, true}},
    NamedKey{"control", {VK_CONTROL, true}},
    NamedKey{"alt", {VK_MENU, true}},
    NamedKey{"option", {VK_MENU, true}},
    NamedKey{"shift", {VK_SHIFT, true}},
    NamedKey{"win", {VK_LWIN, true}},
    NamedKey{"cmd", {VK_LWIN, true}},
    NamedKey{"meta", {VK_LWIN, true}},
    NamedKey{"command", {VK_LWIN, true}},
    NamedKey{"+", {VK_OEM_PLUS, false}},
    NamedKey{"plus", {VK_OEM_PLUS, false}},
    NamedKey{"-", {VK_OEM_MINUS, false}},
    NamedKey{"minus", {VK_OEM_MINUS, false}},
    NamedKey{"up", {VK_UP, false}},
    NamedKey{"down", {VK_DOWN, false}},
    NamedKey{"left", {VK_LEFT, false}},
    NamedKey{"right", {VK_RIGHT, false}},
    NamedKey{"enter", {VK_RETURN, false}},
    NamedKey{"space", {VK_SPACE, false}},
    NamedKey{"tab", {VK_TAB, false}},
    NamedKey{"esc", {VK_ESCAPE, false}},
    NamedKey{"escape", {VK_ESCAPE, false}},
    // "delete" is the backspace key, not the forward-delete key.
    NamedKey{"backspace", {VK_BACK, false}},
    NamedKey{"delete", {VK_BACK, false}},
    NamedKey{"f11", {VK_F11, false}},
    NamedKey{"volume_mute", {VK_VOLUME_MUTE, false}},
    NamedKey{"volume_down", {VK_VOLUME_DOWN, false}},
    NamedKey{"volume_up", {VK_VOLUME_UP, false}},
    NamedKey{"media_next", {VK_MEDIA_NEXT_TRACK, false}},
    NamedKey{"media_previous", {VK_MEDIA_PREV_TRACK, false}},
    NamedKey{"media_play_pause", {VK_MEDIA_PLAY_PAUSE, false}},
};

// Every name in a row must be known to shortcut_key and at least one must not be a modifier, or
// send_key_chord refuses the command.
struct KeyRow {
  std::string_view name;
  std::initializer_list<std::string_view> keys;
};

// "mute" and the player_volume rows press ordinary keys that the focused program interprets, while
// "volume_up" and "volume_down" press the system volume keys. "mute" therefore sends "m", not
// "volume_mute".
const std::array kWindowsMediaCommands = {
    KeyRow{"next", {"shift", "n"}},
    KeyRow{"previous", {"shift", "p"}},
    KeyRow{"mute", {"m"}},
    KeyRow{"play_pause", {"space"}},
    KeyRow{"fullscreen", {"f"}},
    KeyRow{"skip_intro", {"s"}},
    KeyRow{"seek_forward", {"right"}},
    KeyRow{"seek_backward", {"left"}},
    KeyRow{"player_volume_up", {"up"}},
    KeyRow{"player_volume_down", {"down"}},
    KeyRow{"volume_up", {"volume_up"}},
    KeyRow{"volume_down", {"volume_down"}},
};

// "fullscreen" is also a media command but presses another key there: F11 here, "f" in the media
// table.
const std::array kWindowsBrowserActions = {
    KeyRow{"back", {"alt", "left"}},     KeyRow{"forward", {"alt", "right"}},
    KeyRow{"refresh", {"ctrl", "r"}},    KeyRow{"new_tab", {"ctrl", "t"}},
    KeyRow{"close_tab", {"ctrl", "w"}},  KeyRow{"address_bar", {"ctrl", "l"}},
    KeyRow{"zoom_in", {"ctrl", "plus"}}, KeyRow{"zoom_out", {"ctrl", "minus"}},
    KeyRow{"fullscreen", {"f11"}},
};

// A template because the two tables differ in length, 12 and 9 rows. The platform is checked
// first, so another platform gets no keys whatever the name.
template <std::size_t N>
std::optional<std::vector<std::string>> find_row(const std::array<KeyRow, N>& rows,
                                                 std::string_view platform, std::string_view name) {
  if (platform != "windows") {
    return std::nullopt;
  }
  for (const auto& row : rows) {
    if (row.name == name) {
      return std::vector<std::string>(row.keys.begin(), row.keys.end());
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ShortcutKey> shortcut_key(std::string_view name) {
  // Letters and digits need no rows because their codes are the ASCII codes of the capital letter
  // or digit: "c" gives 0x41 + 2 = 0x43 and "7" gives 0x30 + 7 = 0x37. Other single characters,
  // such as "+" and "-", fall through to the table, and so does a capital letter, which finds
  // nothing.
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') {
      return ShortcutKey{static_cast<std::uint16_t>(0x41 + (c - 'a')), false};
    }
    if (c >= '0' && c <= '9') {
      return ShortcutKey{static_cast<std::uint16_t>(0x30 + (c - '0')), false};
    }
  }
  for (const auto& entry : kNamedKeys) {
    if (entry.name == name) {
      return entry.key;
    }
  }
  return std::nullopt;
}

bool is_extended_key(std::uint16_t code) {
  // The range works because the four arrow codes are consecutive, 0x25 to 0x28 in the order left,
  // up, right, down.
  return (code >= VK_LEFT && code <= VK_DOWN) || code == VK_LWIN;
}

std::optional<std::vector<std::string>> media_command_keys(std::string_view platform,
                                                           std::string_view command) {
  return find_row(kWindowsMediaCommands, platform, command);
}

std::optional<std::vector<std::string>> browser_action_keys(std::string_view platform,
                                                            std::string_view action) {
  return find_row(kWindowsBrowserActions, platform, action);
}

}  // namespace kelvaro
