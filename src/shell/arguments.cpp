/*
 * Looks up one command argument at a time and turns it into a string, a flag or a settings patch.
 * The typed readers go through value(), which parses the JSON text on the first lookup and keeps
 * the outcome, good or bad, for later ones. Failures are worded by invalid(), so a typed reader
 * passes a lookup error on unchanged and wraps only its own conversion error.
 */
#include "shell/arguments.h"

#include "json/reader.h"
#include "json/value_reader.h"

namespace kelvaro {

// For example, set_last_selected_tab without its key gives "invalid args `tab` for command
// `set_last_selected_tab`: command set_last_selected_tab missing required key tab".
std::string CommandArgs::invalid(std::string_view key, std::string_view detail) const {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command_).append("`: ").append(detail);
  return text;
}

Result<const nlohmann::json*> CommandArgs::value(std::string_view key) const {
  if (!args_json_) {
    return Failure{invalid(key, "command " + std::string(command_) + " expected a value for key " +
                                    std::string(key) + " but the IPC call used a bytes payload")};
  }
  if (!parsed_) {
    parsed_ = json::read_document<nlohmann::json>(
        *args_json_, [](json::Reader& reader) { return reader.read_value(); });
  }
  if (!*parsed_) return Failure{invalid(key, parsed_->error())};
  const nlohmann::json& args = parsed_->value();
  // An array, null or other non-object document has no keys, so it ends as a missing key.
  const auto found = args.is_object() ? args.find(key) : args.end();
  if (found == args.end()) {
    return Failure{invalid(key, "command " + std::string(command_) + " missing required key " +
                                    std::string(key))};
  }
  // Points into parsed_, so it must not outlive this CommandArgs. A null under the key counts as
  // present and is left to the typed reader.
  return &*found;
}

Result<std::string> CommandArgs::string(std::string_view key) const {
  auto found = value(key);
  if (!found) return Failure{found.error()};
  auto text = json::read_from_value<std::string>([&] { return json::value_string(**found); });
  if (!text) return Failure{invalid(key, text.error())};
  return std::move(*text);
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto found = value(key);
  if (!found) return Failure{found.error()};
  auto flag = json::read_from_value<bool>([&] { return json::value_bool(**found); });
  if (!flag) return Failure{invalid(key, flag.error())};
  return *flag;
}

Result<DesktopSettingsPatch> CommandArgs::patch(std::string_view key) const {
  auto found = value(key);
  if (!found) return Failure{found.error()};
  auto patch = DesktopSettingsPatch::from_value(**found);
  if (!patch) return Failure{invalid(key, patch.error())};
  return std::move(*patch);
}

}  // namespace kelvaro
