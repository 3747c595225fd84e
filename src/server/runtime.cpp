#include "server/runtime.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "server/asio.h"

namespace kelvaro {

struct Runtime::Impl {
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> workers;
};

namespace {

unsigned pool_size(unsigned requested) {
  if (requested != 0) return requested;
  return std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
}

}  // namespace

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  impl_->work.emplace(net::make_work_guard(impl_->io));
  const unsigned count = pool_size(threads);
  impl_->workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    impl_->workers.emplace_back([io = &impl_->io] {
      // A handler that lets an exception escape must not take the pool
      // thread (and with it the process) down: drop it and keep serving.
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

net::io_context& Runtime::io_context() { return impl_->io; }

unsigned Runtime::thread_count() const { return static_cast<unsigned>(impl_->workers.size()); }

void Runtime::stop() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& worker : impl_->workers) {
    if (worker.joinable()) worker.join();
  }
  impl_->workers.clear();
}

}  // namespace kelvaro
