#include "server/runtime.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "server/asio.h"

namespace kelvaro {

namespace {

// A context that is run by one thread: the concurrency hint lets Asio keep
// work posted from that thread on the thread, with no wake-ups between threads.
struct Context {
  net::io_context io{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{
      net::make_work_guard(io)};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      // A handler that lets an exception escape must not take the thread
      // (and with it the process) down: drop it and keep serving.
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
        }
      }
    });
  }
};

unsigned pool_size(unsigned requested) {
  if (requested != 0) return requested;
  return std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
}

}  // namespace

struct Runtime::Impl {
  std::unique_ptr<Context> control = std::make_unique<Context>();
  std::vector<std::unique_ptr<Context>> workers;
  std::atomic<std::size_t> next{0};
};

Runtime::Runtime(unsigned workers) : impl_(std::make_unique<Impl>()) {
  const unsigned count = pool_size(workers);
  for (unsigned i = 0; i < count; ++i) impl_->workers.push_back(std::make_unique<Context>());
  impl_->control->start();
  for (auto& worker : impl_->workers) worker->start();
}

Runtime::~Runtime() {
  stop();
  // Destroying a context destroys the operations still pending on it, and with
  // them what they hold. Work on the control context may hold sockets of the
  // workers (a connection being handed over), never the other way round: the
  // control context goes first, while every worker is still there.
  impl_->control.reset();
  impl_->workers.clear();
}

net::io_context& Runtime::io_context() { return impl_->control->io; }

net::io_context& Runtime::connection_context() {
  const std::size_t index = impl_->next.fetch_add(1) % impl_->workers.size();
  return impl_->workers[index]->io;
}

unsigned Runtime::thread_count() const { return static_cast<unsigned>(impl_->workers.size()); }

void Runtime::stop() {
  const auto halt = [](Context& context) {
    context.work.reset();
    context.io.stop();
  };
  halt(*impl_->control);
  for (auto& worker : impl_->workers) halt(*worker);
  const auto join = [](Context& context) {
    if (context.thread.joinable()) context.thread.join();
  };
  join(*impl_->control);
  for (auto& worker : impl_->workers) join(*worker);
}

}  // namespace kelvaro
