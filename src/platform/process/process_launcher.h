#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvaro {

// A program and its separate arguments, exactly as the caller built them; no
// command shell is ever involved.
struct ProcessCommand {
  std::string program;
  std::vector<std::string> arguments;

  bool operator==(const ProcessCommand&) const = default;
};

// Why a program could not be started: the system's description with its
// error number ("Permission denied (os error 13)"), or "program not found".
struct LaunchError {
  std::string message;

  bool operator==(const LaunchError&) const = default;
};

// Nothing when the program started, else the start error.
using StartOutcome = std::optional<LaunchError>;
// The program's exit status, or the start error.
using RunOutcome = std::variant<int, LaunchError>;

// Starts programs. A program given by bare name is searched on the search path
// only, never in the current directory, and no descriptor of the agent other
// than the three standard streams reaches the child.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts the program and returns at once. The child keeps the agent's
  // standard streams and is reaped by the launcher; the caller never waits.
  virtual StartOutcome start_detached(const ProcessCommand& command) = 0;

  // Runs the program with its standard streams discarded and waits for it.
  virtual RunOutcome run_and_wait(const ProcessCommand& command) = 0;
};

// The launcher of this platform, shared by the whole process.
std::shared_ptr<ProcessLauncher> system_process_launcher();

}  // namespace kelvaro
