#pragma once

// The agent's background work as the program entry starts it. Header-only:
// the application state holds the server context, so code that takes the
// whole state lives with its callers rather than in the server library.

#include "app_state/app_state.h"
#include "server/lan_watch_task.h"
#include "server/runtime.h"
#include "server/server_task.h"

namespace kelvaro {

// The server task and the page's two start commands, given the whole state.
inline void spawn_websocket_server(Runtime& runtime, const AppState& state) {
  spawn_websocket_server(runtime, state.server);
}
inline ServerStatus start_server(Runtime& runtime, const AppState& state) {
  return start_server(runtime, state.server);
}
inline ServerStatus start_mock_server(Runtime& runtime, const AppState& state) {
  return start_mock_server(runtime, state.server);
}

// The setup order: the pairing state goes into the discovery TXT record, then
// the server task starts (it advertises once bound, when discovery is on),
// then the LAN-address watch.
inline void start_background_tasks(Runtime& runtime, const AppState& state) {
  const PairingSessionView session = state.pairing.current_session();
  state.discovery.set_pairing_state(session.state == PairingState::active, session.expires_at);
  spawn_websocket_server(runtime, state);
  spawn_lan_address_watch(runtime, state.discovery, state.server);
}

}  // namespace kelvaro
