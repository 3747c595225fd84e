// The bodies of the 28 page commands. Each reads its JSON arguments first
// (an argument failure changes nothing), then calls the services in the
// order the page relies on, and returns the reply as compact JSON text.

#include "shell/commands.h"

#include <algorithm>
#include <array>
#include <variant>

#include "app_state/app_state.h"
#include "diagnostics/service.h"
#include "json/compact_writer.h"
#include "server/background.h"
#include "shell/shell.h"
#include "updates/commands.h"

namespace kelvaro {

namespace {

constexpr std::string_view kNull = "null";

CommandReply null_reply() { return std::string(kNull); }

// Success carries no value of its own, so the page gets JSON null; a failure passes its text
// through.
CommandReply from_status(const Status& status) {
  if (!status) return Failure{status.error()};
  return null_reply();
}

// Folds a serializer's text-or-error variant into a reply. The alternatives are told apart by
// type, so Error must not be std::string and needs a `message` member.
template <class Error>
CommandReply from_written(std::variant<std::string, Error> written) {
  if (auto* text = std::get_if<std::string>(&written)) return std::move(*text);
  return Failure{std::move(std::get<Error>(written).message)};
}

// Quotes and escapes the text, so the page receives it as one JSON string even when the text is
// itself a JSON document.
CommandReply json_string_reply(std::string_view text) {
  std::string out;
  json::append_compact_string(out, text);
  return out;
}

// {"settings":{...},"autostart":{"enabled":...,"errorMessage":...}}
std::string settings_response(const DesktopSettings& settings, const AutostartStatus& autostart) {
  std::string out = "{\"settings\":";
  out += settings.serialize_compact();
  out += ',';
  // The autostart writer adds both key and value, while serialize_compact gives a bare object;
  // hence the key for one is written by hand above and the key for the other is passed in.
  write_autostart_status_compact(out, "autostart", autostart);
  out += '}';
  return out;
}

// --- Status, pairing, devices, logs -------------------------------------------------

CommandReply server_status(ShellHost&, const AppState& state, const CommandArgs&) {
  // Pushes the current pairing session into discovery before answering, so asking for the server
  // status also brings discovery's pairing state up to date.
  sync_discovery_pairing(state);
  return build_server_status(state.server, state.pairing).serialize();
}

CommandReply pairing_code(ShellHost&, const AppState& state, const CommandArgs&) {
  return serialize_pairing_session_view(state.pairing.current_session());
}

CommandReply rotate_pairing_code(ShellHost&, const AppState& state, const CommandArgs&) {
  // The session returned by rotate() feeds both discovery and the reply, so the two describe the
  // same session. The outcome of the discovery update is dropped: the rotation has already
  // happened and its new session must still reach the page.
  const PairingSessionView session = state.pairing.rotate();
  (void)state.discovery.set_pairing_state(session.state == PairingState::active, session.expires_at);
  return serialize_pairing_session_view(session);
}

CommandReply trusted_devices(ShellHost&, const AppState& state, const CommandArgs&) {
  return serialize_trusted_device_views(state.pairing.store().list());
}

CommandReply revoke_trusted_device(ShellHost&, const AppState& state, const CommandArgs& args) {
  const auto device_id = args.string("deviceId");
  if (!device_id) return Failure{device_id.error()};
  // The store decides what an unknown id means; its error text goes to the page as it stands.
  return from_status(state.pairing.store().revoke(*device_id));
}

CommandReply remove_trusted_device(ShellHost&, const AppState& state, const CommandArgs& args) {
  const auto device_id = args.string("deviceId");
  if (!device_id) return Failure{device_id.error()};
  return from_status(state.pairing.store().remove(*device_id));
}

CommandReply server_logs(ShellHost&, const AppState& state, const CommandArgs&) {
  return serialize_log_entries(state.logs.recent());
}

CommandReply clear_logs(ShellHost&, const AppState& state, const CommandArgs&) {
  // Nothing is logged about the clearing, so this command does not itself put a line into the log
  // it has just emptied.
  state.logs.clear();
  return null_reply();
}

CommandReply adapter_status(ShellHost&, const AppState& state, const CommandArgs&) {
  return serialize_adapter_status(state.adapters.status());
}

CommandReply update_status(ShellHost&, const AppState& state, const CommandArgs&) {
  return state.updates.status().write_compact();
}

// --- Discovery and diagnostics ------------------------------------------------------

CommandReply discovery_status(ShellHost&, const AppState& state, const CommandArgs&) {
  // Has to come before status() below, or the reply could show the pairing state of an earlier
  // session.
  sync_discovery_pairing(state);
  return from_written(state.discovery.status().serialize());
}

CommandReply set_discovery_enabled(ShellHost&, const AppState& state, const CommandArgs& args) {
  const auto enabled = args.boolean("enabled");
  if (!enabled) return Failure{enabled.error()};
  DesktopSettingsPatch patch;
  patch.discovery_enabled = *enabled;
  // A failed save is only a warning here. The switch still takes effect in the running agent, and
  // the page gets the resulting discovery status rather than an error.
  if (auto stored = state.settings.update(patch); !stored) {
    state.logs.warn(LogCategory::settings, "Could not persist discovery setting: " + stored.error());
  }
  // Discovery is switched on directly only while the server runs. With enabled true and no running
  // server, stop_with_enabled(true) keeps it stopped but marked as wanted, and the server task
  // starts it after binding its port. With enabled false, the server state does not matter and
  // stop_with_enabled(false) is used.
  const DiscoveryStatus status = *enabled && state.server.running->load()
                                     ? state.discovery.set_enabled(true)
                                     : state.discovery.stop_with_enabled(*enabled);
  return from_written(status.serialize());
}

CommandReply restart_discovery(ShellHost&, const AppState& state, const CommandArgs&) {
  sync_discovery_pairing(state);
  if (state.server.running->load()) {
    (void)state.discovery.stop();
    return from_written(state.discovery.start().serialize());
  }
  // With no running server there is nothing to restart, so discovery stays stopped and only takes
  // over the stored switch, ready for the next server start.
  const bool enabled = state.settings.snapshot().discovery_enabled;
  return from_written(state.discovery.stop_with_enabled(enabled).serialize());
}

// Steps shared by the summary and the export: the request line, the pairing
// state into discovery, then the nine snapshots in the report's order.
DiagnosticsReport summary_report(ShellHost& app, const AppState& state) {
  // Logged before the log snapshot is taken further down, so the request can show up in the report
  // it asked for.
  state.logs.info(LogCategory::diagnostics, "Desktop diagnostics summary requested.");
  // Must precede the discovery snapshot, which would otherwise carry the pairing state from the
  // last sync.
  sync_discovery_pairing(state);
  ServerStatus server = build_server_status(state.server, state.pairing);
  DiscoveryStatus discovery = state.discovery.status();
  AdapterStatus adapter = state.adapters.status();
  // The report gets a cleaned copy: an override of "  Desk " appears as "Desk", and a blank one as
  // none. The stored record keeps its text.
  DesktopSettings settings = state.settings.snapshot().sanitized();
  UpdateDiagnostics updates = state.updates.status();
  AutostartStatus autostart = autostart_status(app);
  PairingSessionView pairing = state.pairing.current_session();
  std::vector<TrustedDeviceView> devices = state.pairing.store().list();
  std::vector<LogEntry> logs = state.logs.recent();
  return diagnostics_summary_report(std::move(server), std::move(discovery), std::move(adapter),
                                    std::move(settings), std::move(updates), std::move(autostart),
                                    std::move(pairing), std::move(devices), std::move(logs));
}

CommandReply diagnostics_summary(ShellHost& app, const AppState& state, const CommandArgs&) {
  return from_written(diagnostics_summary_json(summary_report(app, state)));
}

CommandReply export_diagnostics_bundle(ShellHost& app, const AppState& state, const CommandArgs&) {
  // Written before the report is built, and followed by the summary's own request line, so one
  // export logs two lines and both precede the log snapshot.
  state.logs.info(LogCategory::diagnostics, "Desktop diagnostics bundle exported.");
  CommandReply text = from_written(diagnostics_bundle_json(summary_report(app, state)));
  // A serializer error leaves here as a failure; wrapping it below would turn it into a successful
  // reply holding the error text.
  if (!text) return text;
  // The bundle travels as a string, not as an object: a document {"a":1} is sent as "{\"a\":1}",
  // and the page has the finished text in hand.
  return json_string_reply(*text);
}

// --- Settings and adapter -----------------------------------------------------------

// After a stored whole record: re-apply, refresh the tray, read the autostart state.
CommandReply applied_settings_reply(ShellHost& app, const AppState& state,
                                    const Result<DesktopSettings>& stored) {
  // A failed save returns before anything is applied, so the running services keep the settings
  // they had.
  if (!stored) return Failure{stored.error()};
  // Comes before the autostart state is read for the reply, because applying the settings enables
  // or disables the autostart entry. In the other order the page would see the entry as it was
  // before the change.
  apply_runtime_settings(app, state, *stored);
  (void)refresh_tray_menu(app);
  return settings_response(*stored, autostart_status(app));
}

CommandReply desktop_settings(ShellHost& app, const AppState& state, const CommandArgs&) {
  const DesktopSettings settings = state.settings.snapshot();
  // The autostart part is asked from the entry itself, not taken from the record, so it can differ
  // from autostart_enabled, for instance when applying the setting failed. A failed query gives
  // enabled false along with its error text.
  return settings_response(settings, autostart_status(app));
}

CommandReply update_desktop_settings(ShellHost& app, const AppState& state, const CommandArgs& args) {
  const auto patch = args.patch("patch");
  if (!patch) return Failure{patch.error()};
  DesktopSettings next = state.settings.snapshot();
  // Native mode needs the warning accepted, either earlier in the record or in this same patch.
  // With the stored flag false, a patch setting only adapter_mode to native is refused, while one
  // that also sets native_mode_warning_accepted to true passes. An unset adapter_mode compares
  // unequal to native, so patches for other fields skip the check.
  if (patch->adapter_mode == AdapterMode::native && !next.native_mode_warning_accepted &&
      patch->native_mode_warning_accepted != true) {
    return Failure{std::string("native_mode_warning_required")};
  }
  // The patch goes onto a local copy, so the refusal above leaves the stored record alone, and
  // replace() then receives one complete record.
  next.apply_patch(*patch);
  return applied_settings_reply(app, state, state.settings.replace(std::move(next)));
}

CommandReply reset_desktop_settings(ShellHost& app, const AppState& state, const CommandArgs&) {
  // The defaults take the same path as any whole record, so the services follow at once: native
  // adapter mode, remote input, discovery and autostart on, and no service name override. The last
  // selected tab also returns to "dashboard".
  return applied_settings_reply(app, state, state.settings.replace(DesktopSettings{}));
}

CommandReply set_last_selected_tab(ShellHost&, const AppState& state, const CommandArgs& args) {
  const auto tab = args.string("tab");
  if (!tab) return Failure{tab.error()};
  DesktopSettingsPatch patch;
  patch.last_selected_tab = *tab;
  // Saving is the whole purpose of this command, so a failed save is its error. No service depends
  // on the tab, hence no re-apply and no tray refresh.
  const auto stored = state.settings.update(patch);
  if (!stored) return Failure{stored.error()};
  return null_reply();
}

CommandReply set_adapter_mode(ShellHost& app, const AppState& state, const CommandArgs& args) {
  const auto name = args.string("adapterMode");
  if (!name) return Failure{name.error()};
  AdapterMode mode;
  // Exact, lower-case names only; "Native" is refused. The refusal returns before the adapters or
  // the record are touched, and past it `mode` is assigned on both paths.
  if (*name == "native") {
    mode = AdapterMode::native;
  } else if (*name == "mock") {
    mode = AdapterMode::mock;
  } else {
    return Failure{"unsupported adapter mode: " + *name};
  }
  const AdapterStatus status = state.adapters.set_mode(mode);
  DesktopSettingsPatch patch;
  patch.adapter_mode = mode;
  // Choosing native through this command counts as accepting the warning, so a later
  // update_desktop_settings asking for native is not refused. Switching to mock leaves the stored
  // flag as it is.
  if (mode == AdapterMode::native) patch.native_mode_warning_accepted = true;
  if (auto stored = state.settings.update(patch); !stored) return Failure{stored.error()};
  (void)refresh_tray_menu(app);
  return serialize_adapter_status(status);
}

CommandReply set_remote_input_enabled(ShellHost& app, const AppState& state, const CommandArgs& args) {
  const auto enabled = args.boolean("enabled");
  if (!enabled) return Failure{enabled.error()};
  const AdapterStatus status = state.adapters.set_remote_input_enabled(*enabled);
  DesktopSettingsPatch patch;
  patch.remote_input_enabled = *enabled;
  // As with discovery, a failed save is logged and the switch still holds in the running agent.
  // The reply is the status returned by the adapters, not a reading of the stored record.
  if (auto stored = state.settings.update(patch); !stored) {
    state.logs.warn(LogCategory::settings, "Could not persist remote input setting: " + stored.error());
  }
  (void)refresh_tray_menu(app);
  return serialize_adapter_status(status);
}

// The page picks one of four names and has no say in the values: the text typed is "Kelvaro test"
// and the click is a left one. Any other name fails before an adapter is called.
CommandReply test_adapter_action(ShellHost&, const AppState& state, const CommandArgs& args) {
  const auto action = args.string("action");
  if (!action) return Failure{action.error()};
  AdapterOutcome outcome;
  if (*action == "mouse_move") {
    outcome = state.adapters.mouse_move(12.0, 0.0, 1.0);
  } else if (*action == "left_click") {
    outcome = state.adapters.mouse_click("left", "click");
  } else if (*action == "keyboard_text") {
    outcome = state.adapters.keyboard_text("Kelvaro test");
  } else if (*action == "browser_refresh") {
    outcome = state.adapters.browser_action("refresh");
  } else {
    return Failure{"unsupported adapter test action: " + *action};
  }
  // A null here means the outcome holds an error instead, which the dereference in the last line
  // relies on.
  if (const AdapterActionResult* result = outcome_result(outcome)) {
    return json::compact_text(serialize_adapter_action_result(*result));
  }
  return Failure{serialize_adapter_action_error(*outcome_error(outcome))};
}

// Shared by open_accessibility_settings and open_local_network_settings. It takes no action and
// answers null, so the page's call succeeds.
CommandReply open_settings_page(ShellHost&, const AppState&, const CommandArgs&) {
  return null_reply();
}

// --- Asynchronous -------------------------------------------------------------------

CommandReply check_for_updates_command(ShellHost& app, const AppState& state, const CommandArgs&) {
  // Runs on the update thread, the one that also gets the startup check, so the main thread is not
  // held while it works.
  return check_for_updates(app, state);
}

CommandReply install_available_update_command(ShellHost& app, const AppState& state,
                                              const CommandArgs&) {
  return install_available_update(app, state);
}

CommandReply start_server_command(ShellHost& app, const AppState& state, const CommandArgs&) {
  // Runs as a task on the same run time that it hands to start_server, so the page gets its answer
  // after the invocation call has returned.
  return start_server(app.runtime(), state).serialize();
}

CommandReply start_mock_server_command(ShellHost& app, const AppState& state, const CommandArgs&) {
  return start_mock_server(app.runtime(), state).serialize();
}

// The thread given here decides how the dispatcher runs a body. A main entry holds the main thread
// until it has replied, so lengthy work belongs on one of the other two. Names must be unique,
// since the lookup stops at the first match and a second entry would not be reached.
constexpr std::array kCommands{
    PageCommand{"server_status", CommandThread::main, server_status},
    PageCommand{"pairing_code", CommandThread::main, pairing_code},
    PageCommand{"rotate_pairing_code", CommandThread::main, rotate_pairing_code},
    PageCommand{"trusted_devices", CommandThread::main, trusted_devices},
    PageCommand{"revoke_trusted_device", CommandThread::main, revoke_trusted_device},
    PageCommand{"remove_trusted_device", CommandThread::main, remove_trusted_device},
    PageCommand{"server_logs", CommandThread::main, server_logs},
    PageCommand{"clear_logs", CommandThread::main, clear_logs},
    PageCommand{"discovery_status", CommandThread::main, discovery_status},
    PageCommand{"set_discovery_enabled", CommandThread::main, set_discovery_enabled},
    PageCommand{"restart_discovery", CommandThread::main, restart_discovery},
    PageCommand{"diagnostics_summary", CommandThread::main, diagnostics_summary},
    PageCommand{"export_diagnostics_bundle", CommandThread::main, export_diagnostics_bundle},
    PageCommand{"adapter_status", CommandThread::main, adapter_status},
    PageCommand{"set_adapter_mode", CommandThread::main, set_adapter_mode},
    PageCommand{"set_remote_input_enabled", CommandThread::main, set_remote_input_enabled},
    PageCommand{"desktop_settings", CommandThread::main, desktop_settings},
    PageCommand{"update_desktop_settings", CommandThread::main, update_desktop_settings},
    PageCommand{"reset_desktop_settings", CommandThread::main, reset_desktop_settings},
    PageCommand{"update_status", CommandThread::main, update_status},
    PageCommand{"set_last_selected_tab", CommandThread::main, set_last_selected_tab},
    PageCommand{"test_adapter_action", CommandThread::main, test_adapter_action},
    PageCommand{"open_accessibility_settings", CommandThread::main, open_settings_page},
    PageCommand{"open_local_network_settings", CommandThread::main, open_settings_page},
    PageCommand{"check_for_updates", CommandThread::update, check_for_updates_command},
    PageCommand{"install_available_update", CommandThread::update, install_available_update_command},
    PageCommand{"start_server", CommandThread::runtime, start_server_command},
    PageCommand{"start_mock_server", CommandThread::runtime, start_mock_server_command},
};

}  // namespace

// The span views a table with static storage, so callers may keep it.
std::span<const PageCommand> page_commands() { return kCommands; }

const PageCommand* find_page_command(std::string_view name) {
  const auto found = std::find_if(kCommands.begin(), kCommands.end(),
                                  [name](const PageCommand& command) { return command.name == name; });
  // The pointer stays valid for the whole run, which lets the dispatcher capture it in tasks that
  // outlive the call. Null makes the dispatcher answer that the command was not found.
  return found == kCommands.end() ? nullptr : &*found;
}

}  // namespace kelvaro
