#pragma once

#include <chrono>
#include <thread>

namespace kelvaro::testing {

// Polls until the condition holds or thirty seconds have passed; for state
// that another thread changes (never for timing goals). The limit only ends a
// real hang: a loaded machine may take seconds for what is usually instant.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace kelvaro::testing
