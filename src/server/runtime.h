#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace kelvaro {

// The agent's async run time: one io_context served by a small pool of worker
// threads. The server, its connections and the LAN-address watch run here.
class Runtime {
 public:
  // threads 0 picks a small pool sized from the machine (2 to 4 threads).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io_context();
  unsigned thread_count() const;

  // Stops the io_context and joins the workers; also done by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvaro
