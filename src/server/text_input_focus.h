#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "native/adapter.h"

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

}  // namespace kelvaro
