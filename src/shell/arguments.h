#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/desktop_settings.h"
#include "util/result.h"

namespace kelvaro {

// The JSON arguments of one page command, read by key with the shell's error
// texts: "invalid args `{key}` for command `{command}`: {detail}", where the
// detail names a missing key, a raw byte body, or the JSON reader's message.
class CommandArgs {
 public:
  // `args_json` absent: the page sent raw bytes. The text is parsed on the
  // first read, so a command without arguments never looks at it.
  CommandArgs(std::string_view command, const std::optional<std::string>& args_json)
      : command_(command), args_json_(args_json) {}

  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // An object or an array of fourteen values (DesktopSettingsPatch).
  Result<DesktopSettingsPatch> patch(std::string_view key) const;

 private:
  // The value under `key`, or the formatted error text.
  Result<const nlohmann::json*> value(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view detail) const;

  std::string_view command_;
  const std::optional<std::string>& args_json_;
  mutable std::optional<Result<nlohmann::json>> parsed_;
};

}  // namespace kelvaro
