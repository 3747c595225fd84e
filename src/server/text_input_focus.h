#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "native/adapter.h"
#include "protocol/server_message.h"

namespace kelvaro {

// The state of text-input focus on the desktop, sent to a phone as the
// details of "text_input_focus_changed".
struct TextInputFocusState {
  bool focused = false;
  bool supported = false;
  PermissionStatus permission_status = PermissionStatus::unknown;
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::string source = "unsupported_platform";

  // A free JSON object: keys sorted, absent texts as null.
  nlohmann::json to_json() const;
};

// The focus probe of this platform: focus is not tracked, so the state is the
// fixed "unsupported" value.
TextInputFocusState current_text_input_focus();

// One focus tick of a connection: when the state's `focused` differs from
// what was last announced (nothing announced differs from both values), it is
// stored and the "text_input_focus_changed" event is returned.
std::optional<ServerMessage> poll_text_input_focus(
    std::optional<bool>& announced_focus,
    const TextInputFocusState& state = current_text_input_focus());

}  // namespace kelvaro
