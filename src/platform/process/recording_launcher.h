#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process/process_launcher.h"

namespace kelvaro {

// Test double: records every command as built and starts nothing. Starts and
// runs fail with the text set for the program, if any; otherwise starts
// succeed and runs end with the status set for that exact command, else with
// the default status (1).
class RecordingProcessLauncher final : public ProcessLauncher {
 public:
  enum class Kind { start_detached, run_and_wait };
  struct Call {
    Kind kind;
    ProcessCommand command;

    bool operator==(const Call&) const = default;
  };

  StartOutcome start_detached(const ProcessCommand& command) override;
  RunOutcome run_and_wait(const ProcessCommand& command) override;

  void fail_start(const std::string& program, std::string message);
  void set_exit_status(const ProcessCommand& command, int status);
  void set_default_exit_status(int status);

  std::vector<Call> calls() const;
  // Only the detached starts, in order.
  std::vector<ProcessCommand> started() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> start_failures_;
  std::vector<std::pair<ProcessCommand, int>> exit_statuses_;
  int default_exit_status_ = 1;
};

}  // namespace kelvaro
