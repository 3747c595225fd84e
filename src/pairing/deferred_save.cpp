#include "pairing/deferred_save.h"

namespace kelvaro {

DeferredSave::DeferredSave(std::function<void()> save, std::chrono::milliseconds delay)
    : save_(std::move(save)), delay_(delay) {}

DeferredSave::~DeferredSave() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DeferredSave::request() {
  {
    std::lock_guard lock(mutex_);
    if (waiting_) return;
    waiting_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

void DeferredSave::flush() {
  std::unique_lock lock(mutex_);
  if (!waiting_ && !running_) return;
  hurry_ = true;
  wake_.notify_all();
  idle_.wait(lock, [this] { return !waiting_ && !running_; });
}

void DeferredSave::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void DeferredSave::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return waiting_ || stopping_; });
    if (!waiting_) return;
    // Let the burst that asked for this save gather; a flush or the end of
    // the store cuts the wait short.
    wake_.wait_for(lock, delay_, [this] { return hurry_ || stopping_; });
    waiting_ = false;
    running_ = true;
    lock.unlock();
    try {
      save_();
    } catch (...) {
      // The save records its own outcome; nothing may end this thread.
    }
    lock.lock();
    running_ = false;
    if (!waiting_) hurry_ = false;
    idle_.notify_all();
  }
}

}  // namespace kelvaro
