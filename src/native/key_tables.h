#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro {

// Windows virtual-key codes of the key-name vocabulary, with their Windows values.
inline constexpr std::uint16_t VK_BACK = 0x08;
inline constexpr std::uint16_t VK_TAB = 0x09;
inline constexpr std::uint16_t VK_RETURN = 0x0D;
inline constexpr std::uint16_t VK_SHIFT = 0x10;
inline constexpr std::uint16_t VK_CONTROL = 0x11;
inline constexpr std::uint16_t VK_MENU = 0x12;
inline constexpr std::uint16_t VK_ESCAPE = 0x1B;
inline constexpr std::uint16_t VK_SPACE = 0x20;
inline constexpr std::uint16_t VK_LEFT = 0x25;
inline constexpr std::uint16_t VK_UP = 0x26;
inline constexpr std::uint16_t VK_RIGHT = 0x27;
inline constexpr std::uint16_t VK_DOWN = 0x28;
inline constexpr std::uint16_t VK_LWIN = 0x5B;
inline constexpr std::uint16_t VK_F11 = 0x7A;
inline constexpr std::uint16_t VK_VOLUME_MUTE = 0xAD;
inline constexpr std::uint16_t VK_VOLUME_DOWN = 0xAE;
inline constexpr std::uint16_t VK_VOLUME_UP = 0xAF;
inline constexpr std::uint16_t VK_MEDIA_NEXT_TRACK = 0xB0;
inline constexpr std::uint16_t VK_MEDIA_PREV_TRACK = 0xB1;
inline constexpr std::uint16_t VK_MEDIA_PLAY_PAUSE = 0xB3;
inline constexpr std::uint16_t VK_OEM_PLUS = 0xBB;
inline constexpr std::uint16_t VK_OEM_MINUS = 0xBD;

// One entry of the key-name vocabulary.
struct ShortcutKey {
  std::uint16_t code = 0;
  bool modifier = false;

  bool operator==(const ShortcutKey&) const = default;
};

// The key for a name that is already trimmed and lower-cased; nullopt for a
// name outside the vocabulary.
std::optional<ShortcutKey> shortcut_key(std::string_view name);

// Whether a code is sent with the extended-key flag: the arrows and the
// Windows key.
bool is_extended_key(std::uint16_t code);

// The key names a media command presses, for a platform ("windows" is the
// only one with rows); nullopt for an unknown platform or command. Commands
// are compared exactly.
std::optional<std::vector<std::string>> media_command_keys(std::string_view platform,
                                                           std::string_view command);

// The key names a browser action presses, in the same way.
std::optional<std::vector<std::string>> browser_action_keys(std::string_view platform,
                                                            std::string_view action);

}  // namespace kelvaro
