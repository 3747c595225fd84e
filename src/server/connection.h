#pragma once

#include "protocol/server_message.h"
#include "server/context.h"
#include "server/ws_connection.h"

namespace kelvaro {

// True for the successful replies after which a connection receives the
// focus event: "ack", "pair_response", "diagnostics_response" and
// "health_response" with ok true.
bool marks_connection_ready(const ServerMessage& reply);

// The hooks of one phone connection: each text frame goes through
// handle_client_message with the context's services, and focus ticks through
// poll_text_input_focus with the connection's own announced state.
ConnectionHooks command_connection_hooks(const ServerContext& context);

}  // namespace kelvaro
