/*
 * Turns the shared server context into what the page and the phone are shown: bind failures become
 * coded errors, and a status is put together from the LAN address, the pairing service and the
 * context's own state. The constructor puts the flags, the counter and the last error on the heap,
 * so copies of a context point to the same ones. A status is a series of separate reads with no
 * common lock, so its fields may belong to slightly different moments.
 */
#include "server/context.h"

#include "discovery/lan_address.h"
#include "util/text.h"

namespace kelvaro {

namespace {

// Valid means that the conversion to UTF-8 leaves the text exactly as it was.
bool is_valid_utf8(const std::string& text) { return to_valid_utf8(text) == text; }

}  // namespace

ServerStartError ServerStartError::from_bind_error(const std::error_code& error,
                                                   std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  // The comparison is with a portable condition, so a system's own code for an address in use
  // matches too when its category maps to it.
  if (error == std::errc::address_in_use) {
    return {"port_conflict",
            "Port " + port_text +
                " is already in use. Another Kelvaro instance may already be running.",
            true};
  }
  return {"server_start_failed", "Desktop remote server could not start on port " + port_text + ".",
          false};
}

ServerStartError ServerStartError::runtime_failed() {
  return {"server_runtime_failed", "Desktop remote server stopped unexpectedly.", false};
}

std::string BindAddress::to_string() const {
  return std::to_string(ipv4[0]) + "." + std::to_string(ipv4[1]) + "." + std::to_string(ipv4[2]) +
         "." + std::to_string(ipv4[3]) + ":" + std::to_string(port);
}

BindAddress default_bind_address() { return BindAddress{{0, 0, 0, 0}, kServerPort}; }

ServerContext::ServerContext(PairingService pairing_service, DiscoveryService discovery_service,
                             AdapterManager adapter_manager, SettingsStore settings_store,
                             LogStore log_store, ServerHostEnvironment host_environment)
    : pairing(std::move(pairing_service)),
      settings(std::move(settings_store)),
      bind_address(default_bind_address()),
      discovery(std::move(discovery_service)),
      adapters(std::move(adapter_manager)),
      logs(std::move(log_store)),
      starting(std::make_shared<std::atomic<bool>>(false)),
      running(std::make_shared<std::atomic<bool>>(false)),
      connected_clients(std::make_shared<std::atomic<std::uint64_t>>(0)),
      last_error(std::make_shared<Guarded<std::optional<ServerStartError>>>()),
      host(std::move(host_environment)) {}

std::string desktop_host_name(const Environment& environment) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (std::optional<std::string> value = environment.get(name); value && is_valid_utf8(*value))
      return *value;
  }
  return "Kelvaro Desktop";
}

ServerStatus build_server_status(const ServerContext& context, const PairingService& pairing) {
  const LanAddress lan = select_lan_address(context.host.enumerate_interfaces);
  const std::string desktop_name = desktop_host_name(*context.host.environment);
  // Read once, so that the token, code, expiry and state copied below all describe one session.
  const PairingSessionView session = pairing.current_session();

  ServerStatus status;
  status.pairing_payload =
      pairing.pairing_payload(lan.address, kServerPort, desktop_name, "windows");
  // A payload that cannot be serialized shows as an empty JSON object in the text; the structured
  // payload stays in the status and the rest is still filled in.
  try {
    status.pairing_payload_text = status.pairing_payload.serialize_pretty();
  } catch (...) {
    status.pairing_payload_text = "{}";
  }
  // Either the read access or the stored error may be absent; the error fields then keep their
  // defaults.
  if (auto cell = context.last_error->read()) {
    if (const std::optional<ServerStartError>& stored = **cell) {
      status.error_code = stored->code;
      status.error_message = stored->message;
      status.port_conflict = stored->port_conflict;
    }
  }
  status.running = context.running->load();
  status.bind_address = context.bind_address.to_string();
  status.trusted_device_count = pairing.store().list().size();
  status.connected_client_count = context.connected_clients->load();

  status.host = lan.address;
  status.port = kServerPort;
  status.pairing_token = session.token;
  status.manual_pairing_code = session.manual_code;
  status.masked_pairing_token = session.masked_token;
  status.pairing_expires_at = session.expires_at;
  status.pairing_ttl_seconds = session.ttl_seconds;
  status.pairing_state = session.state;
  status.host_note = lan.warning;
  return status;
}

}  // namespace kelvaro
