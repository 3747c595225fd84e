#pragma once

// The thread that runs update work (checks, downloads, installs), away from
// the threads that accept and serve phones and from the window's loop: a
// feed that hangs holds only this thread, and stopping it aborts the
// transfer in progress.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvaro {

class UpdateWorker {
 public:
  UpdateWorker() = default;
  ~UpdateWorker() { stop(); }
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

  // Runs `task` on the worker's thread after the tasks before it; the thread
  // starts with the first task. Dropped once the worker is stopped. A task
  // must catch its own exceptions; one that escapes is dropped here.
  void post(std::function<void()> task);

  // For good: raises the cancel flag (the running transfer or check ends at
  // its next progress call), drops the queued tasks and joins the thread.
  // Safe to call more than once and from any thread but the worker's own.
  void stop();

  // Raised by `stop`; long update work polls it.
  const std::atomic<bool>& cancelled() const { return cancelled_; }

 private:
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by lock_
  bool stopping_ = false;                    // guarded by lock_
  std::thread thread_;                       // started under lock_
  std::atomic<bool> cancelled_{false};
};

}  // namespace kelvaro
