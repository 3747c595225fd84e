#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/process_launcher.h"
#include "util/env.h"

namespace kelvaro {

// What the Windows shell helpers the agent calls become on a Linux desktop.
// `fallback` is started when the command cannot be started or exits with a
// non-zero status.
struct DesktopCommand {
  ProcessCommand command;
  std::optional<ProcessCommand> fallback;

  bool operator==(const DesktopCommand&) const = default;
};

// "rundll32 url.dll,FileProtocolHandler URL" -> "xdg-open URL";
// "rundll32 user32.dll,LockWorkStation" -> "loginctl lock-session", falling
// back to "xdg-screensaver lock"; every other command is kept as it is.
DesktopCommand desktop_equivalent(const ProcessCommand& command);

// Searches the absolute directories of a PATH value for an executable regular
// file of that name. Empty and relative entries are skipped so that the
// current directory is never searched; a name holding "/" is never searched.
std::optional<std::string> find_on_search_path(std::string_view name, std::string_view path_value);

// fork/exec launcher. Children start in a session of their own, with default
// signal handling, every descriptor above the standard streams closed and the
// limit of open files the agent was started with (the agent raises its own).
// Detached children are reaped by a thread that waits for them. "where NAME"
// is answered by a search of PATH (status 0 found, 1 not).
class PosixProcessLauncher final : public ProcessLauncher {
 public:
  // PATH is read from `environment` at each start.
  explicit PosixProcessLauncher(std::shared_ptr<const Environment> environment = process_environment());

  StartOutcome start_detached(const ProcessCommand& command) override;
  RunOutcome run_and_wait(const ProcessCommand& command) override;

 private:
  std::string search_path() const;
  std::shared_ptr<const Environment> environment_;
};

}  // namespace kelvaro
