#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/input/input_event.h"

namespace kelvaro {

// What one input event asks of the X server, before key symbols are matched to
// key codes (which needs the server's keyboard map).
struct XAction {
  enum class Kind { relative_motion, absolute_motion, button, key };

  Kind kind = Kind::relative_motion;
  // Motion: pixels for relative motion; 0..65535 across the screen for
  // absolute motion.
  std::int32_t x = 0;
  std::int32_t y = 0;
  // Button: the X button number (1 left, 2 middle, 3 right, 4/5 wheel up and
  // down, 6/7 wheel left and right).
  unsigned button = 0;
  // Key: the key symbol; `text` asks for the level that produces that exact
  // character (Shift added when needed), otherwise the key is pressed as is.
  std::uint32_t keysym = 0;
  bool text = false;
  bool press = false;

  bool operator==(const XAction&) const = default;

  static XAction relative(std::int32_t dx, std::int32_t dy);
  static XAction absolute(std::int32_t nx, std::int32_t ny);
  static XAction button_event(unsigned number, bool is_press);
  static XAction key(std::uint32_t symbol, bool is_press, bool is_text);
};

// The most wheel notches one event turns; a larger amount is cut here so that
// a single huge value cannot flood the server with button clicks.
inline constexpr std::int64_t kMaxWheelNotchesPerEvent = 50;

// The X key symbol for a Windows virtual-key code; nullopt for codes without
// one.
std::optional<std::uint32_t> keysym_for_virtual_key(std::uint16_t vk);

// The X key symbol that types a character; nullopt for control characters
// that no key types (and for surrogates).
std::optional<std::uint32_t> keysym_for_code_point(char32_t code_point);

// Turns input events into X actions. It keeps the state that spans events:
// wheel amounts below one notch (kept per axis until they add up to a notch;
// a change of direction drops them) and the high surrogate of a character
// outside the Basic Multilingual Plane, typed with its low surrogate. Not
// thread-safe: the injector calls it under its own lock.
class XEventTranslator {
 public:
  // The actions for one event, in order; nullopt when the event cannot be
  // carried out (a virtual-key code without a key symbol). An empty list is
  // an event that changes nothing, such as a wheel amount below one notch.
  std::optional<std::vector<XAction>> translate(const InputEvent& event);

 private:
  std::vector<XAction> translate_mouse(const MouseInput& mouse);
  std::optional<std::vector<XAction>> translate_key(const KeyboardInput& key);
  std::vector<XAction> translate_unicode(const KeyboardInput& key);
  void add_wheel(std::size_t axis, std::int32_t amount, std::vector<XAction>& actions);

  std::array<std::int64_t, 2> wheel_rest_{0, 0};
  std::optional<std::uint16_t> pending_high_surrogate_;
};

}  // namespace kelvaro
