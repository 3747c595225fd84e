/*
 * Answers launch requests from prepared tables and logs each one. Both launch methods log first,
 * then look for a failure by program name; a run goes on to the statuses by whole command and ends
 * at the default. One mutex guards the log and the tables, and the getters return copies, so a
 * result stays valid while other threads launch.
 */
#include "platform/process/recording_launcher.h"

namespace kelvaro {

StartOutcome RecordingProcessLauncher::start_detached(const ProcessCommand& command) {
  std::lock_guard lock(mutex_);
  // Logged before the failure lookup, so refused starts also show up in `calls` and `started`.
  calls_.push_back({Kind::start_detached, command});
  const auto failure = start_failures_.find(command.program);
  if (failure != start_failures_.end()) return LaunchError{failure->second};
  return std::nullopt;
}

RunOutcome RecordingProcessLauncher::run_and_wait(const ProcessCommand& command) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Kind::run_and_wait, command});
  const auto failure = start_failures_.find(command.program);
  if (failure != start_failures_.end()) return LaunchError{failure->second};
  for (const auto& [known, status] : exit_statuses_) {
    // Program and arguments must all match; the same program with other arguments gets the
    // default.
    if (known == command) return status;
  }
  return default_exit_status_;
}

void RecordingProcessLauncher::fail_start(const std::string& program, std::string message) {
  std::lock_guard lock(mutex_);
  start_failures_[program] = std::move(message);
}

void RecordingProcessLauncher::set_exit_status(const ProcessCommand& command, int status) {
  std::lock_guard lock(mutex_);
  exit_statuses_.emplace_back(command, status);
}

void RecordingProcessLauncher::set_default_exit_status(int status) {
  std::lock_guard lock(mutex_);
  default_exit_status_ = status;
}

std::vector<RecordingProcessLauncher::Call> RecordingProcessLauncher::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ProcessCommand> RecordingProcessLauncher::started() const {
  std::lock_guard lock(mutex_);
  std::vector<ProcessCommand> commands;
  for (const auto& call : calls_) {
    if (call.kind == Kind::start_detached) commands.push_back(call.command);
  }
  return commands;
}

void RecordingProcessLauncher::clear() {
  std::lock_guard lock(mutex_);
  // Empties the log alone; prepared failures and statuses stay in force.
  calls_.clear();
}

}  // namespace kelvaro
