#pragma once

#include <chrono>
#include <thread>

namespace kelvaro::testing {

// Polls until the condition holds or five seconds have passed; for state that
// another thread changes (never for timing goals).
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace kelvaro::testing
