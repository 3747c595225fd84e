#include "server/text_input_focus.h"

namespace kelvaro {

nlohmann::json TextInputFocusState::to_json() const {
  nlohmann::json object = nlohmann::json::object();
  object["focused"] = focused;
  object["supported"] = supported;
  object["permissionStatus"] = permission_status_to_value(permission_status);
  object["role"] = role ? nlohmann::json(*role) : nlohmann::json(nullptr);
  object["subrole"] = subrole ? nlohmann::json(*subrole) : nlohmann::json(nullptr);
  object["source"] = source;
  return object;
}

TextInputFocusState current_text_input_focus() { return TextInputFocusState{}; }

std::optional<ServerMessage> poll_text_input_focus(std::optional<bool>& announced_focus,
                                                   const TextInputFocusState& state) {
  if (announced_focus == state.focused) return std::nullopt;
  announced_focus = state.focused;
  return ServerMessage::text_input_focus_changed(state.to_json());
}

}  // namespace kelvaro
