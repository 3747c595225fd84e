#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvaro {

// Runs a save on a thread of its own when asked, so the threads that serve
// phones never write files. A save starts `delay` after the first request
// that finds none waiting; requests made before it starts share it, so a
// burst of them costs one write. The thread starts with the first request.
class DeferredSave {
 public:
  DeferredSave(std::function<void()> save, std::chrono::milliseconds delay);
  // Runs a waiting save at once, then ends the thread.
  ~DeferredSave();
  DeferredSave(const DeferredSave&) = delete;
  DeferredSave& operator=(const DeferredSave&) = delete;

  void request();
  // Runs a waiting save at once; returns when no save is waiting or running.
  void flush();
  void set_delay(std::chrono::milliseconds delay);

 private:
  void run();

  std::function<void()> save_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::chrono::milliseconds delay_;
  bool waiting_ = false;
  bool running_ = false;
  bool hurry_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelvaro
