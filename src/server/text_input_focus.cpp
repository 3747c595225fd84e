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

}  // namespace kelvaro
