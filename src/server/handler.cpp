/*
 * Turns one text frame from a phone into one reply. The frame is parsed into an envelope first; a
 * pair request is then answered without device credentials, while every other kind must pass
 * authentication before it is handled. Actions have their payload parsed and are handed to the
 * adapter manager; health, diagnostics, the app list and ping are answered from the services
 * directly. A `Command` carries references to the envelope and the services through all these
 * steps, so it is valid only while the frame is being handled.
 */
#include "server/handler.h"

#include <functional>
#include <optional>
#include <variant>

#include "diagnostics/autostart_status.h"
#include "diagnostics/service.h"
#include "discovery/lan_address.h"
#include "native/app_catalog.h"
#include "protocol/envelope.h"
#include "protocol/payloads.h"
#include "updates/service.h"
#include "util/text.h"

namespace kelvaro {

namespace {

// What the diagnostics builders are told about a device that has just
// authenticated.
constexpr std::string_view kValidDevice = "valid";

// Every parsed command but the two high-rate ones is announced and logged on
// success; a refusal is always logged.
bool is_quiet(CommandKind kind) {
  return kind == CommandKind::pointer_move || kind == CommandKind::scroll;
}

// One command being handled: the envelope and what the log lines need.
struct Command {
  const CommandEnvelope& envelope;
  const ServerContext& context;
  const PairingService& pairing;
  const AdapterManager& adapters;
  const LogStore& logs;

  std::string_view type() const { return command_kind_as_str(envelope.kind); }
  // Ids are the phone's own text: escaped and bounded like every such value.
  std::string id_text() const { return envelope.id ? log_value(*envelope.id) : "<none>"; }
  const std::optional<std::string>& id() const { return envelope.id; }
};

// An action's payload read into its record and handed to the manager, or the
// failure text of a payload that did not parse.
using ActionOutcome = std::variant<AdapterOutcome, std::string>;

// Calls the manager only when `parse` succeeds, so a payload that does not parse never reaches an
// adapter. The two alternatives of the result stay distinct: text means the payload was refused,
// an outcome means the manager was asked, whether it succeeded or not. Callers name `Payload`
// explicitly because a lambda cannot be deduced as a std::function.
template <class Payload>
ActionOutcome run_action(const Command& command,
                         ParseResult<Payload> (*parse)(const nlohmann::json&),
                         const std::function<AdapterOutcome(const Payload&)>& call) {
  ParseResult<Payload> payload = parse(command.envelope.payload);
  if (!payload) return invalid_payload_failure_json(command.type(), payload.error());
  return call(*payload);
}

// Pairs each action kind with its parser and its manager call. The lambdas run before `run_action`
// returns, so capturing by reference is enough. Adding an action kind means adding a case here, or
// it ends in the default refusal.
ActionOutcome dispatch_action(const Command& command) {
  const AdapterManager& manager = command.context.adapters;
  switch (command.envelope.kind) {
    case CommandKind::pointer_move:
      return run_action<PointerMovePayload>(
          command, parse_pointer_move_payload,
          [&](const auto& p) { return manager.mouse_move(p.dx, p.dy, p.sensitivity); });
    case CommandKind::mouse_click:
      return run_action<MouseClickPayload>(command, parse_mouse_click_payload, [&](const auto& p) {
        return manager.mouse_click(p.button, p.action);
      });
    case CommandKind::scroll:
      return run_action<ScrollPayload>(command, parse_scroll_payload,
                                       [&](const auto& p) { return manager.scroll(p.dx, p.dy); });
    case CommandKind::keyboard_text:
      return run_action<KeyboardTextPayload>(
          command, parse_keyboard_text_payload,
          [&](const auto& p) { return manager.keyboard_text(p.text); });
    case CommandKind::keyboard_shortcut:
      return run_action<KeyboardShortcutPayload>(command, parse_keyboard_shortcut_payload,
                                                 [&](const auto& p) {
                                                   // The hint is a view into the payload, which
                                                   // `run_action` keeps alive until the manager
                                                   // returns. An absent hint stays empty rather than
                                                   // becoming empty text.
                                                   std::optional<std::string_view> hint;
                                                   if (p.platform_hint) hint = *p.platform_hint;
                                                   return manager.keyboard_shortcut(p.keys, hint);
                                                 });
    case CommandKind::media_command:
      return run_action<MediaCommandPayload>(
          command, parse_media_command_payload,
          [&](const auto& p) { return manager.media_command(p.command); });
    case CommandKind::browser_action:
      return run_action<BrowserActionPayload>(
          command, parse_browser_action_payload,
          [&](const auto& p) { return manager.browser_action(p.action); });
    case CommandKind::open_url:
      return run_action<OpenUrlPayload>(command, parse_open_url_payload, [&](const auto& p) {
        std::optional<std::string_view> browser;
        if (p.browser) browser = *p.browser;
        return manager.open_url(browser, p.url);
      });
    case CommandKind::launch_app:
      return run_action<LaunchAppPayload>(command, parse_launch_app_payload, [&](const auto& p) {
        std::optional<std::string_view> display_name;
        if (p.display_name) display_name = *p.display_name;
        return manager.launch_app(p.app_id, display_name);
      });
    case CommandKind::system_action:
      return run_action<SystemActionPayload>(
          command, parse_system_action_payload,
          [&](const auto& p) { return manager.system_action(p.action, p.requires_confirmation); });
    case CommandKind::remote_input_set_enabled:
      return run_action<RemoteInputSetEnabledPayload>(
          command, parse_remote_input_set_enabled_payload, [&](const auto& p) {
            AdapterOutcome outcome = manager.remote_input_set_enabled(p.enabled);
            // Only a switch the manager has accepted is stored, so a refused change does not come
            // back from the settings later.
            if (outcome_ok(outcome)) {
              // The switch outlives a restart; failing to save it does not
              // undo what the manager already did.
              DesktopSettingsPatch patch;
              patch.remote_input_enabled = p.enabled;
              if (auto saved = command.context.settings.update(patch); !saved) {
                command.logs.warn(LogCategory::settings,
                                  "Could not persist remote input setting: " + saved.error());
              }
            }
            return outcome;
          });
    default:
      // Only the action kinds are dispatched here.
      return invalid_payload_failure_json(command.type(), "not an action command");
  }
}

// The success reply shared by ping and the actions. The result is dumped to the log before it is
// moved into the reply; the other order would log an emptied value. A ping is not quiet, so it
// writes both lines, the second with its "pong" object, while a pointer_move writes neither.
ServerMessage accepted(const Command& command, nlohmann::json result) {
  if (!is_quiet(command.envelope.kind)) {
    command.logs.info(LogCategory::websocket, "Accepted command id=" + command.id_text() +
                                                  " type=" + std::string(command.type()));
    command.logs.info(LogCategory::adapter, "Adapter result: " + log_value(result.dump()));
  }
  return ServerMessage::ack(command.id(), "Command accepted", std::move(result));
}

// Brings three possible ends down to two replies. A result is acknowledged; a payload that did not
// parse and an adapter error both become failure text, which is logged and sent the same way. The
// rejection line does not depend on the kind, so a scroll with a bad payload is logged although a
// good one is not.
ServerMessage handle_action(const Command& command) {
  ActionOutcome outcome = dispatch_action(command);
  std::string failure;
  if (auto* text = std::get_if<std::string>(&outcome)) {
    failure = std::move(*text);
  } else {
    const AdapterOutcome& adapter_outcome = std::get<AdapterOutcome>(outcome);
    if (const AdapterActionResult* result = outcome_result(adapter_outcome)) {
      return accepted(command, serialize_adapter_action_result(*result));
    }
    // Relies on an outcome without a result holding an error: the pointer is dereferenced without
    // a check.
    failure = adapter_failure_to_json(*outcome_error(adapter_outcome));
  }
  command.logs.warn(LogCategory::websocket, "Rejected command id=" + command.id_text() +
                                                " type=" + std::string(command.type()) +
                                                " reason=" + log_value(failure));
  return ServerMessage::from_adapter_failure(command.id(), failure);
}

ServerMessage handle_health_check(const Command& command) {
  command.logs.info(LogCategory::diagnostics, "Authenticated health_check accepted.");
  const AdapterStatus adapter = command.adapters.status();
  const DesktopSettings settings = command.context.settings.snapshot().sanitized();
  return ServerMessage::health_response(command.id(),
                                        health_check_details(kValidDevice, adapter, settings));
}

ServerMessage handle_diagnostics_request(const Command& command) {
  std::vector<std::string> checks;
  // A payload that does not parse is not refused: the list of checks stays empty and the
  // diagnostics are sent all the same.
  if (auto payload = parse_diagnostics_request_payload(command.envelope.payload))
    checks = std::move(payload->checks);
  command.logs.info(LogCategory::diagnostics, "Authenticated diagnostics_request accepted.");
  const ServerContext& context = command.context;
  DesktopSettings settings = context.settings.snapshot().sanitized();
  // A fresh record: the live update check is deliberately not consulted.
  UpdateDiagnostics updates =
      UpdateDiagnostics::initial(std::string(update_feed_url()), settings.auto_update_enabled);
  // Building the status renews an expired pairing session, so this request can change the pairing
  // state although it only asks for information.
  ServerStatus server = build_server_status(context, command.pairing);
  DiscoveryStatus discovery = context.discovery.status();
  AdapterStatus adapter = command.adapters.status();
  // Autostart is reported as the stored setting; nothing here asks the system whether it is in
  // force.
  AutostartStatus autostart{context.settings.snapshot().autostart_enabled, std::nullopt};
  PairingSessionView session = command.pairing.current_session();
  std::vector<TrustedDeviceView> devices = command.pairing.store().list();
  // Read after the acceptance line above was written, so the entries can include this very
  // request.
  std::vector<LogEntry> recent = command.logs.recent();
  return ServerMessage::diagnostics_response(
      command.id(),
      diagnostics_request_details(std::move(server), std::move(discovery), std::move(adapter),
                                  std::move(settings), std::move(updates), std::move(autostart),
                                  std::move(session), std::move(devices), std::move(recent),
                                  kValidDevice, std::move(checks)));
}

ServerMessage handle_request_apps(const Command& command) {
  command.logs.info(LogCategory::system, "Authenticated app catalog request accepted.");
  // Built directly rather than through `accepted`, which would write the whole app list to the log
  // as an adapter result.
  return ServerMessage::ack(command.id(), "Installed apps listed", list_installed_apps());
}

// The phone proves itself here with the pairing token in its payload, not with device credentials.
// Success answers with the new device id and auth token and with the address to connect to. The
// caller takes the reply's `ok` as the sign that the phone is paired, so every refusal has to go
// out through a reply that is not ok.
ServerMessage handle_pair_request(const Command& command) {
  ParseResult<PairRequestPayload> payload = parse_pair_request_payload(command.envelope.payload);
  if (!payload) {
    command.logs.warn(LogCategory::pairing,
                      "Rejected pair_request payload: " + log_value(payload.error()));
    return ServerMessage::pair_rejected(command.id(), "invalid_message", payload.error());
  }
  const MobileDevicePayload& phone = payload->mobile_device;
  auto paired = command.pairing.pair_device(phone.name, phone.platform, payload->pairing_token);
  // Both the refusal and the success line below use this masked form. The auth token issued by the
  // pairing goes into the reply and into no log line here.
  const std::string masked_token = log_value(mask_token(payload->pairing_token));
  if (!paired) {
    const PairingError& error = paired.error();
    command.logs.warn(
        LogCategory::pairing,
        "Pair request rejected code=" + std::string(error.code()) + " token=" + masked_token);
    return ServerMessage::pair_rejected(command.id(), std::string(error.code()), error.text());
  }
  command.logs.info(LogCategory::pairing, "Pair request accepted for device " +
                                              log_value(paired->device.display_name) +
                                              " app_version=" + log_value(phone.app_version) +
                                              " using pairing token " + masked_token + ".");
  const ServerContext& context = command.context;
  // Looked up again for each pairing, so the phone is told the address selected at that moment.
  const LanAddress lan = select_lan_address(context.host.enumerate_interfaces);
  nlohmann::json desktop = {{"name", desktop_host_name(*context.host.environment)},
                            {"platform", "windows"}};
  nlohmann::json connection = {{"host", lan.address}, {"port", kServerPort}};
  return ServerMessage::pair_response(command.id(), paired->device.device_id, paired->auth_token,
                                      std::move(desktop), std::move(connection));
}

// Checks the device's credentials; a reply when they are refused.
std::optional<ServerMessage> authenticate(const Command& command) {
  const CommandEnvelope& envelope = command.envelope;
  const std::string prefix =
      "Rejected command id=" + command.id_text() + " type=" + std::string(command.type());
  if (!envelope.device_id) {
    command.logs.warn(LogCategory::auth, prefix + " validation=missing_device_id");
    return ServerMessage::error(command.id(), "missing_device_id",
                                "Command requires a trusted device id.");
  }
  if (!envelope.auth_token) {
    command.logs.warn(LogCategory::auth, prefix + " validation=missing_auth_token");
    return ServerMessage::error(command.id(), "missing_auth_token",
                                "Command requires a trusted device auth token.");
  }
  const std::string& device_id = *envelope.device_id;
  const std::string& token = *envelope.auth_token;
  auto device = command.pairing.authenticate_device(device_id, token);
  if (device) {
    if (!is_quiet(envelope.kind)) {
      command.logs.info(LogCategory::auth,
                        "Accepted auth for device=" + log_value(device->display_name) +
                            " token=" + log_value(mask_token(token)));
    }
    // An empty result is the pass. The caller sends back any reply returned from here as a
    // refusal, whatever it says.
    return std::nullopt;
  }
  const DeviceAuthError& error = device.error();
  switch (error.kind) {
    // An unknown id and a wrong token share one code, one text and one log line, so the reply does
    // not tell a phone whether the id exists.
    case DeviceAuthError::Kind::unknown_device:
    case DeviceAuthError::Kind::invalid_token:
      command.logs.warn(LogCategory::auth, "Rejected invalid auth for device_id=" +
                                               log_value(mask_for_log(device_id)) +
                                               " auth_token=" + log_value(mask_token(token)));
      return ServerMessage::error(command.id(), "invalid_auth_token",
                                  "Invalid trusted device auth token.");
    case DeviceAuthError::Kind::revoked:
      command.logs.warn(LogCategory::auth,
                        "Rejected revoked device id=" + log_value(mask_for_log(device_id)));
      return ServerMessage::error(command.id(), "revoked_device", "Device was revoked.");
    // Leaves the switch for the reply below, which is logged as an error rather than a warning:
    // the device store failed, and the credentials were not judged.
    case DeviceAuthError::Kind::store:
      break;
  }
  command.logs.error(LogCategory::auth, "Trusted device store error: " + error.message);
  return ServerMessage::error(command.id(), "invalid_message", error.message);
}

// The reply to a command from a phone that has authenticated.
ServerMessage handle_authenticated(const Command& command) {
  // Pairing never gets here, because the caller answers it before authentication. The default
  // takes every kind not named, so a new command that is not an action needs its own case; without
  // one it is refused as "not an action command".
  switch (command.envelope.kind) {
    case CommandKind::health_check:
      return handle_health_check(command);
    case CommandKind::diagnostics_request:
      return handle_diagnostics_request(command);
    case CommandKind::request_apps:
      return handle_request_apps(command);
    case CommandKind::ping:
      return accepted(command, nlohmann::json{{"message", "pong"}});
    default:
      return handle_action(command);
  }
}

}  // namespace

std::string mask_for_log(std::string_view text) { return mask_token(text); }

// Handles the frame in full, side effects included, and drops the authenticated flag for callers
// that need only the reply.
ServerMessage handle_client_message(std::string_view text, const ServerContext& context,
                                    const PairingService& pairing, const AdapterManager& adapters,
                                    const LogStore& logs) {
  return handle_client_frame(text, context, pairing, adapters, logs).reply;
}

// The flag tells whether the phone is known after this frame, which is not the same as success. A
// mouse_click with valid credentials and a bad payload gets a failure reply, yet the flag is true;
// a pair request sets it only when the pairing succeeded.
HandledFrame handle_client_frame(std::string_view text, const ServerContext& context,
                                 const PairingService& pairing, const AdapterManager& adapters,
                                 const LogStore& logs) {
  EnvelopeParseResult parsed = parse_command_envelope(text);
  if (const auto* error = std::get_if<EnvelopeParseError>(&parsed)) {
    const std::string display = error->display();
    logs.warn(LogCategory::websocket, "Rejected malformed message: " + log_value(display));
    // Only an unsupported command has a code of its own; any other parse error is an
    // "invalid_message". The reply carries no id, since there is no envelope to take one from.
    const char* code = error->kind == EnvelopeParseError::Kind::UnsupportedCommand
                           ? "unsupported_command"
                           : "invalid_message";
    return {ServerMessage::error(std::nullopt, code, display)};
  }
  // A reference into `parsed`, which the command below refers to in turn, so `parsed` has to stay
  // in place until the reply is built.
  const CommandEnvelope& envelope = std::get<CommandEnvelope>(parsed);
  const Command command{envelope, context, pairing, adapters, logs};

  if (!is_quiet(envelope.kind)) {
    logs.info(LogCategory::websocket,
              "Incoming command id=" + command.id_text() + " type=" + std::string(command.type()));
  }
  // Comes before authentication because a phone that is pairing has no auth token yet; after it,
  // no new phone could pair.
  if (envelope.kind == CommandKind::pair_request) {
    ServerMessage reply = handle_pair_request(command);
    // Read before the reply is moved into the result, so the flag does not depend on a moved-from
    // object.
    const bool paired = reply.ok;
    return {std::move(reply), paired};
  }
  if (std::optional<ServerMessage> refused = authenticate(command)) return {std::move(*refused)};

  // From here the frame's credentials are those of a trusted device.
  return {handle_authenticated(command), true};
}

}  // namespace kelvaro
