#include "lib.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "app_state/app_state.h"
#include "diagnostics/service.h"
#include "server/background.h"

namespace kelvaro {

int run(int /*argc*/, char** /*argv*/) {
  // A closed console or a phone that hung up must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the wait below receives the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    const AppState state = AppState::create();
    state.logs.info(LogCategory::system, "Desktop agent initialized.");
    // The stored settings that shape what the phones see; the server task
    // reads the discovery switch itself when it binds.
    state.discovery.set_service_name_override(state.settings.snapshot().service_name_override);
    log_startup_diagnostics(state.settings, state.logs);
    Runtime runtime;
    start_background_tasks(runtime, state);

    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
  } catch (const std::exception& error) {
    // Only a failing random source gets here: there is no weaker fallback.
    std::fprintf(stderr, "[kelvaro][system][error] %s\n", error.what());
    return 1;
  }
}

}  // namespace kelvaro
