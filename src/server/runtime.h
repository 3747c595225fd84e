#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace kelvaro {

// The agent's async run time. The server task and the LAN-address watch run on
// a control context with a thread of its own; phone connections are spread
// over a small pool of worker contexts, each run by exactly one thread. A
// connection stays on its context for its whole life, so its frames are read,
// handled and answered on one thread, without being handed between threads.
class Runtime {
 public:
  // workers 0 picks a pool sized from the machine (2 to 4 threads).
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The control context.
  boost::asio::io_context& io_context();
  // The worker context for the next connection, taken in turn. Thread-safe.
  boost::asio::io_context& connection_context();
  // Worker threads (the control thread not counted).
  unsigned thread_count() const;

  // Stops every context and joins the threads; also done by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvaro
