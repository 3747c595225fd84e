#pragma once

#include <string>
#include <string_view>

#include "native/adapter_manager.h"
#include "pairing/log_store.h"
#include "pairing/service.h"
#include "protocol/server_message.h"
#include "server/context.h"

namespace kelvaro {

// Turns one text frame from a phone into exactly one reply: parses the
// envelope, pairs or authenticates, carries the command out and logs every
// step with ids and tokens masked. Keeps no state between calls.
ServerMessage handle_client_message(std::string_view text, const ServerContext& context,
                                    const PairingService& pairing, const AdapterManager& adapters,
                                    const LogStore& logs);

// One frame's reply, and whether the frame paired the phone or authenticated
// it as a trusted device, whatever the command's own outcome (an action the
// desktop refused still comes from a known phone).
struct HandledFrame {
  ServerMessage reply;
  bool authenticated = false;
};

// handle_client_message, telling the connection whether its phone is known.
HandledFrame handle_client_frame(std::string_view text, const ServerContext& context,
                                 const PairingService& pairing, const AdapterManager& adapters,
                                 const LogStore& logs);

// A device id as log lines show it: "****" below nine characters, else the
// first four characters, "..." and the last four.
std::string mask_for_log(std::string_view text);

}  // namespace kelvaro
