#pragma once

#include <cstdint>

namespace kelvaro {

// One synthesized input event, shaped like the Windows input record the
// native adapter's rules are written in: a mouse part and a keyboard part,
// of which `type` says which one counts. Members the rules do not set stay 0.
inline constexpr std::uint32_t INPUT_MOUSE = 0;
inline constexpr std::uint32_t INPUT_KEYBOARD = 1;

// Mouse event flags, with the values Windows gives them.
inline constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr std::uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;

// Keyboard event flags, with the values Windows gives them.
inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = 0x0004;

// One notch of the wheel.
inline constexpr std::int32_t WHEEL_DELTA = 120;

// Absolute pointer coordinates span 0..65535 across the screen.
inline constexpr std::int32_t kAbsoluteCoordinateRange = 65536;

struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  // The signed wheel amount for wheel events, carried as the unsigned field.
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;

  bool operator==(const MouseInput&) const = default;
};

struct KeyboardInput {
  std::uint16_t vk = 0;
  // A UTF-16 code unit when `flags` has KEYEVENTF_UNICODE.
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;

  bool operator==(const KeyboardInput&) const = default;
};

struct InputEvent {
  std::uint32_t type = INPUT_MOUSE;
  MouseInput mi;
  KeyboardInput ki;

  bool operator==(const InputEvent&) const = default;

  static InputEvent mouse(std::int32_t dx, std::int32_t dy, std::uint32_t mouse_data,
                          std::uint32_t flags) {
    InputEvent event;
    event.type = INPUT_MOUSE;
    event.mi.dx = dx;
    event.mi.dy = dy;
    event.mi.mouse_data = mouse_data;
    event.mi.flags = flags;
    return event;
  }

  static InputEvent keyboard(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    InputEvent event;
    event.type = INPUT_KEYBOARD;
    event.ki.vk = vk;
    event.ki.scan = scan;
    event.ki.flags = flags;
    return event;
  }

  // The wheel amount as the signed value it stands for.
  std::int32_t wheel_amount() const { return static_cast<std::int32_t>(mi.mouse_data); }
};

}  // namespace kelvaro
