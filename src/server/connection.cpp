/*
 * Builds the two callbacks that join a phone's connection to the command handler: each text frame
 * yields a serialized reply with its ready and authenticated flags, and each focus tick may yield
 * an event.
 */
#include "server/connection.h"

#include "server/handler.h"
#include "server/text_input_focus.h"
#include "util/console.h"

namespace kelvaro {

bool marks_connection_ready(const ServerMessage& reply) {
  if (!reply.ok) return false;
  switch (reply.type) {
    case ServerMessageType::ack:
    case ServerMessageType::pair_response:
    case ServerMessageType::diagnostics_response:
    case ServerMessageType::health_response:
      return true;
    default:
      return false;
  }
}

ConnectionHooks command_connection_hooks(const ServerContext& context) {
  ConnectionHooks hooks;
  hooks.on_text = [context](std::string_view text) {
    // A frame's log lines reach the console together, before its reply.
    const ConsoleBatch console;
    HandledFrame handled =
        handle_client_frame(text, context, context.pairing, context.adapters, context.logs);
    const bool ready = marks_connection_ready(handled.reply);
    return FrameReply{handled.reply.serialize(), ready, handled.authenticated};
  };
  // The announced state lives in the closure, so it lasts from tick to tick and starts empty for
  // each new set of hooks. Changing it is why the lambda is mutable.
  hooks.on_focus_tick = [announced =
                             std::optional<bool>()]() mutable -> std::optional<std::string> {
    if (std::optional<ServerMessage> event = poll_text_input_focus(announced))
      return event->serialize();
    return std::nullopt;
  };
  return hooks;
}

}  // namespace kelvaro
