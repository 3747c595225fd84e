#pragma once

// The permission set of the shell's own commands ("plugin:" names): the
// resolved table of what the page may call, fixed when the program is built.
// The agent's page commands are not in it; the dispatcher answers those.

#include <span>
#include <string_view>

namespace kelvaro {

// One granted command: allowed for windows whose label matches the pattern,
// from pages of the local origin, without a scope.
struct ResolvedCommand {
  std::string_view command;         // "plugin:window|title"
  std::string_view window_pattern;  // "main": a pattern without wildcards
  bool local = true;
};

class PermissionSet {
 public:
  explicit PermissionSet(std::span<const ResolvedCommand> allowed) : allowed_(allowed) {}

  // True when the table holds the command for this window label and context;
  // every other call is refused with "Command {} not allowed by ACL".
  bool allows(std::string_view command, std::string_view window_label, bool local_origin) const;
  // The granted commands in name order.
  std::span<const ResolvedCommand> allowed() const { return allowed_; }

 private:
  std::span<const ResolvedCommand> allowed_;
};

// The agent's set: the 92 commands of the core default sets, window "main",
// local pages only; nothing of the autostart and updater plugins.
const PermissionSet& app_permissions();

}  // namespace kelvaro
