#pragma once

#include "server/context.h"
#include "server/runtime.h"

namespace kelvaro {

// Starts the server task on the run time unless the context shows the server
// running or starting; returns at once and never fails. On failure the task
// logs "WebSocket server stopped: {}".
void spawn_websocket_server(Runtime& runtime, const ServerContext& context);

// The page's start command: spawns the task, then returns the status as it is
// now (normally before the bind).
ServerStatus start_server(Runtime& runtime, const ServerContext& context);
// Same as start_server; the adapter mode is left as it is.
ServerStatus start_mock_server(Runtime& runtime, const ServerContext& context);

}  // namespace kelvaro
