#include "lib.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "app_state/app_state.h"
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
