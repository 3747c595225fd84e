/*
 * Connects the update routines, which take settings, services and an updater factory, to the
 * running shell: the parts come from AppState, and check and install results go back as compact
 * JSON. An install is also handed a restart callback, which waits on the run time and then crosses
 * to the main thread. Recovery of an interrupted install needs no shell and only turns outcomes
 * into log lines.
 */
#include "updates/commands.h"

#include <chrono>
#include <memory>

#include "app_state/app_state.h"
#include "platform/install/program_install.h"
#include "platform/shell/shell_host.h"
#include "server/asio.h"
#include "server/runtime.h"

namespace kelvaro {

UpdaterSettings agent_updater_settings() {
  return {{std::string(update_feed_url())}, std::string(release_public_key()), "passive"};
}

UpdaterFactory agent_updater_factory(const UpdateWorker& worker) {
  // The worker is held by reference and the platform keeps a pointer to its cancel state, so the
  // worker must outlive the factory and the updaters it makes.
  return [&worker] {
    UpdaterPlatform platform;
    platform.cancel = &worker.cancelled();
    return Updater::create(agent_updater_settings(), std::move(platform));
  };
}

std::string check_for_updates(ShellHost& /*app*/, const AppState& state) {
  return check_for_updates(state.settings, state.updates, state.logs, agent_updater_factory(*state.update_worker)).write_compact();
}

std::string install_available_update(ShellHost& app, const AppState& state) {
  return install_available_update(state.settings, state.updates, state.logs,
                                  agent_updater_factory(*state.update_worker),
                                  [&app] { restart_after_update(app); })
      .write_compact();
}

void startup_update_check(ShellHost& app, UpdateService updates, LogStore logs) {
  startup_update_check(agent_updater_factory(*app.state().update_worker), updates, logs);
}

void recover_interrupted_install(LogStore logs) {
  for (const auto outcome : recover_program_install(current_executable_path()).outcomes) {
    switch (outcome) {
      case InstallRecovery::Outcome::completed:
        logs.info(LogCategory::system, "An update install that was cut off has been completed.");
        break;
      case InstallRecovery::Outcome::undone:
        logs.warn(LogCategory::system,
                  "An update install that was cut off has been undone: the program and its data files are as before.");
        break;
      case InstallRecovery::Outcome::discarded:
        break;
    }
  }
}

void restart_after_update(ShellHost& app) {
  auto timer = std::make_shared<net::steady_timer>(app.runtime().io_context(), std::chrono::milliseconds(250));
  // The handler holds the timer: if it were destroyed on return, the wait would be cancelled and
  // the handler, which ignores the error code, would restart without the 250 ms pause.
  timer->async_wait([timer, &app](const boost::system::error_code&) {
    // The handler runs on the run time, so the restart is passed to the main thread.
    app.run_on_main([&app] { app.restart(); });
  });
}

}  // namespace kelvaro
