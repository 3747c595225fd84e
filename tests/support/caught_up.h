#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "server/asio.h"
#include "server/runtime.h"

namespace kelvaro::testing {

// Returns once the runtime's control context has run everything queued on it
// so far (false only if it hangs for thirty seconds). A server start already
// spawned has then claimed the server or given up: its task runs without a
// pause up to its first accept. For checking that something did not happen.
inline bool control_context_caught_up(Runtime& runtime) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> caught_up = done->get_future();
  net::post(runtime.io_context(), [done] { done->set_value(); });
  return caught_up.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

}  // namespace kelvaro::testing
