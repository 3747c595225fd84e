#pragma once

// The autostart entry on a Linux desktop: an XDG autostart file,
// "IDENTIFIER.desktop" in the "autostart" folder of the user's configuration
// folder (XDG_CONFIG_HOME, else ~/.config), that starts the program's
// executable. Errors are the system's texts.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/shell_host.h"
#include "util/env.h"

namespace kelvaro {

// The desktop-entry text starting `program` with `args`.
std::string autostart_desktop_entry(const std::string& name, const std::string& program,
                                    const std::vector<std::string>& args);

// The file of the entry; empty when neither XDG_CONFIG_HOME nor HOME is usable.
std::filesystem::path autostart_entry_path(const Environment& env, const std::string& identifier);

class XdgAutostart final : public AutostartEntry {
 public:
  XdgAutostart(std::filesystem::path file, std::string name, std::string program, std::vector<std::string> args);

  // Writes the entry in one step (a new file renamed over the old one).
  Status enable() override;
  // Removes the entry; no entry is no error.
  Status disable() override;
  // Whether the entry exists.
  Result<bool> is_enabled() override;

 private:
  std::filesystem::path file_;
  std::string name_;
  std::string program_;
  std::vector<std::string> args_;
};

}  // namespace kelvaro
