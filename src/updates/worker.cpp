/*
 * Runs posted tasks one at a time, in order, on a thread that the first post starts and stop ends.
 */
#include "updates/worker.h"

namespace kelvaro {

void UpdateWorker::post(std::function<void()> task) {
  const std::lock_guard guard(lock_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_one();
}

void UpdateWorker::stop() {
  std::thread thread;
  {
    const std::lock_guard guard(lock_);
    stopping_ = true;
    cancelled_ = true;
    tasks_.clear();
    // Moving the thread out under the lock leaves a later stop nothing to join. The join itself
    // waits until the lock is released, because run needs it to see stopping_.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void UpdateWorker::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // The flows answer through their records; nothing may end this thread.
    }
  }
}

}  // namespace kelvaro
