#pragma once

// The agent's side of the window shell: the setup routine, the tray and its
// menu, the window behaviour, the second launch, the autostart state and the
// page-command dispatcher. Everything here talks to the running shell only
// through ShellHost, so it runs the same against the Linux shell and a test
// double. Called on the shell's main thread unless a comment says otherwise.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/autostart_status.h"
#include "platform/shell/shell_host.h"
#include "settings/desktop_settings.h"
#include "util/env.h"
#include "util/result.h"

namespace kelvaro {

class AppState;

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayId = "kelvaro-tray";
inline constexpr std::string_view kTrayTooltip = "Kelvaro Desktop";
inline constexpr std::string_view kOpenTabEvent = "kelvaro://open-tab";
// How long the start waits for a tray host when none shows the icon yet: at
// login the autostart entry may start the agent before the desktop's panel
// has registered its host.
inline constexpr std::chrono::milliseconds kTrayHostWait{5000};
// Tests that start agents on a display without a tray host set the wait here
// (whole milliseconds, 0 to kTrayHostWaitLimit), read once at start; nothing
// else a person sees changes with it.
inline constexpr std::string_view kTrayHostWaitVariable = "KELVARO_TRAY_HOST_WAIT_MS";
inline constexpr std::chrono::milliseconds kTrayHostWaitLimit{60000};
// Which case holds at start: a tray host shows the icon, or none does (the
// window is then shown at start and never hidden by a minimise).
inline constexpr std::string_view kTrayShownLine = "Tray icon shown by the desktop's tray host.";
inline constexpr std::string_view kNoTrayLine =
    "No tray host shows the tray icon: the window is shown at start and minimizes normally; "
    "start the program again to bring it back.";
// Logged when a tray host appears or goes while the agent runs.
inline constexpr std::string_view kTrayHostCameLine =
    "A tray host now shows the tray icon: the window minimizes and closes to the tray as set.";
inline constexpr std::string_view kTrayHostWentLine =
    "The tray host is gone: the window minimizes normally; start the program again to bring it back.";
// Logged after a close hid the window while no tray host shows the icon.
inline constexpr std::string_view kNoTrayWayBackLine =
    "No tray host shows the tray icon: start the program again to bring the window back.";

// --- Setup and runtime settings -----------------------------------------------

// The shell's one setup call: applies the stored settings, logs the start-up
// line, builds the tray, shows or keeps hiding the window, publishes the
// pairing state and starts the server, the LAN-address watch and the start-up
// update check. The only error is the tray's; the shell treats it as fatal.
Status setup(ShellHost& app);

// The start's wait for a tray host: kTrayHostWait, or what
// kTrayHostWaitVariable says when it holds a whole number of milliseconds
// within the limit.
std::chrono::milliseconds tray_host_wait(const Environment& env);

// Setup's window step and the start's tray case. With startHidden on the
// window is hidden, otherwise shown and focused. The case is logged at once
// when a tray host shows the icon, else as soon as one does within `wait`,
// else when that time is up: then a window started hidden and still hidden
// is shown and focused, since nobody could bring it up from the tray (a
// window already shown keeps its place and the focus stays where it is). A
// host coming or going after that is logged.
void show_window_at_start(ShellHost& app, const AppState& state,
                          std::chrono::milliseconds wait = kTrayHostWait);

// Pushes a settings record into the running services and writes or removes
// the autostart entry; every step runs whether or not its value changed.
void apply_runtime_settings(ShellHost& app, const AppState& state, const DesktopSettings& settings);

// Copies the current pairing session (renewed when expired) into discovery.
void sync_discovery_pairing(const AppState& state);

// Starts the once-per-run update check on the update thread when automatic
// updates are on.
void spawn_startup_update_check(ShellHost& app);

// --- Tray ----------------------------------------------------------------------

// The four entries: "show", "settings", a separator, "quit".
TrayMenu build_tray_menu(ShellHost& app);
Status build_tray(ShellHost& app);
// Replaces the tray's menu with a fresh identical one; success without a tray.
Status refresh_tray_menu(ShellHost& app);
// The tray's menu-event handler: the item's action, then a menu refresh.
void on_tray_menu_event(ShellHost& app, const std::string& item_id);
void handle_tray_menu_item(ShellHost& app, std::string_view item_id);
// Shows and focuses "main", sizes and centres it, then tells the page the tab.
void open_main_window_tab(ShellHost& app, std::string_view tab, double width, double height);

// --- Window, second launch, autostart --------------------------------------------

void on_window_event(ShellHost& app, ShellWindow& window, WindowEvent& event);
void on_second_instance(ShellHost& app, const std::vector<std::string>& args, const std::string& cwd);
// The autostart entry's state; a failed question is enabled false with its text.
AutostartStatus autostart_status(ShellHost& app);

// --- Page commands ---------------------------------------------------------------

// The agent's dispatcher: runs one of the 28 page commands (synchronous ones
// before returning, asynchronous ones as a task on app.runtime()) and replies
// exactly once. Returns false, without replying, for any other name.
bool invoke_handler(ShellHost& app, PageInvocation& invocation);

// One page invocation, whatever its name: "plugin:" names pass the permission
// check, the agent's names reach invoke_handler from the page's own origin in
// the window "main", and everything else is refused. Replies exactly once.
void handle_page_invocation(ShellHost& app, PageInvocation invocation);

}  // namespace kelvaro
