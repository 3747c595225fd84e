#pragma once

// The update flows as the running agent starts them: the two page commands
// and the start-up check, with the updater of the application configuration,
// the shell's run time and its restart.

#include <string>

#include "pairing/log_store.h"
#include "updates/flows.h"
#include "updates/service.h"
#include "updates/worker.h"

namespace kelvaro {

class AppState;
class ShellHost;

// The release key built into the program: the Base64 text of its minisign
// public-key file (a build setting, KELVARO_UPDATE_PUBKEY).
std::string_view release_public_key();

// The updater settings of the application configuration.
UpdaterSettings agent_updater_settings();
// Makes the agent's updater: those settings, the libcurl client, the
// running program's own folder and the cancel flag of `worker`, the thread
// it runs on.
UpdaterFactory agent_updater_factory(const UpdateWorker& worker);

// Page command "check_for_updates": the UpdateCheckResult as compact JSON.
// Waits on the network: run it on the state's update worker.
std::string check_for_updates(ShellHost& app, const AppState& state);

// Page command "install_available_update": the UpdateInstallResult as
// compact JSON; a successful install schedules the restart before it answers.
std::string install_available_update(ShellHost& app, const AppState& state);

// The start-up update check; the setup routine runs it once on the update
// thread when automatic updates are on.
void startup_update_check(ShellHost& app, UpdateService updates, LogStore logs);

// Finishes or undoes an update install that was cut off (killed, power
// lost) and logs what it did; the setup routine runs it on the update thread
// at every start, before the start-up check.
void recover_interrupted_install(LogStore logs);

// Sleeps 250 ms on the run time's timer, then has the shell restart the
// program (on its main thread). Returns at once.
void restart_after_update(ShellHost& app);

}  // namespace kelvaro
