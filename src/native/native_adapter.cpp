/*
 * Forwards each action to the free functions that do the work: pointer, wheel, keyboard, media and
 * browser actions go through the injector, while URLs, applications and system actions go through
 * the launcher. Outcomes come back unchanged, so failures are worded in those functions. Only URL
 * opening adds a step here, a check that must pass before a process starts.
 */
#include "native/native_adapter.h"

#include "native/key_chords.h"
#include "native/native_input.h"
#include "native/process_actions.h"

namespace kelvaro {

// The launcher is copied into launcher_ and only then moved into the catalog, so both hold the
// same one. This relies on launcher_ being declared before catalog_, since members are initialised
// in declaration order, not list order.
NativeAdapter::NativeAdapter(std::shared_ptr<InputInjector> injector, std::shared_ptr<ProcessLauncher> launcher,
                             std::shared_ptr<const Environment> environment)
    : injector_(std::move(injector)), launcher_(launcher), catalog_(std::move(environment), std::move(launcher)) {}

// Nothing is checked: synthesized input needs no grant on this desktop.
PermissionStatus NativeAdapter::permission_status() const { return PermissionStatus::granted; }

AdapterOutcome NativeAdapter::mouse_move(double dx, double dy, double /*sensitivity*/) const {
  return native_mouse_move(*injector_, dx, dy);
}

AdapterOutcome NativeAdapter::mouse_click(std::string_view button, std::string_view action) const {
  return native_mouse_click(*injector_, button, action);
}

AdapterOutcome NativeAdapter::scroll(double dx, double dy) const { return native_scroll(*injector_, dx, dy); }

AdapterOutcome NativeAdapter::keyboard_text(std::string_view text) const {
  return send_unicode_text(*injector_, text);
}

AdapterOutcome NativeAdapter::keyboard_shortcut(const std::vector<std::string>& keys,
                                                std::optional<std::string_view> /*platform_hint*/) const {
  return send_key_chord(*injector_, keys);
}

AdapterOutcome NativeAdapter::media_command(std::string_view command) const {
  return native_media_command(*injector_, command);
}

AdapterOutcome NativeAdapter::browser_action(std::string_view action) const {
  return native_browser_action(*injector_, action);
}

AdapterOutcome NativeAdapter::open_url(std::optional<std::string_view> browser, std::string_view url) const {
  // Holds either the parsed URL or the error; on an error the method returns here and nothing is
  // started.
  auto checked = validate_open_url(url);
  if (auto* error = std::get_if<AdapterActionError>(&checked)) return std::move(*error);
  // The serialised URL goes on, not the text as received.
  return open_url_windows(catalog_, *launcher_, browser, std::get<Url>(checked).href());
}

AdapterOutcome NativeAdapter::launch_app(std::string_view app_id, std::optional<std::string_view> display_name) const {
  return launch_app_windows(catalog_, *launcher_, app_id, display_name);
}

AdapterOutcome NativeAdapter::system_action(std::string_view action, bool /*requires_confirmation*/) const {
  return system_action_windows(*launcher_, action);
}

}  // namespace kelvaro
