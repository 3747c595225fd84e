#include "lib.h"

#include <csignal>

#include "pairing/log_store.h"

namespace kelvaro {

int run(int /*argc*/, char** /*argv*/) {
  // A closed console or a phone that hung up must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  LogStore logs;
  logs.info(LogCategory::system, "Desktop agent initialized.");

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}

}  // namespace kelvaro
