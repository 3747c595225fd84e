#include "util/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace kelvaro {

namespace {

// One lock for both streams: they often share one pipe or terminal, and a
// line longer than the pipe's atomic size is written in several pieces that
// another thread's line must not fall between.
std::mutex& console_lock() {
  static std::mutex lock;
  return lock;
}

void write_whole(ConsoleStream stream, std::string_view text) {
  const int fd = stream == ConsoleStream::out ? STDOUT_FILENO : STDERR_FILENO;
  const std::lock_guard<std::mutex> hold(console_lock());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Beyond this a batch is written out early; a buffer grown past it by one
// long line is given back after the write.
constexpr std::size_t kBatchLimit = 64 * 1024;

struct Batch {
  bool open = false;
  ConsoleStream stream = ConsoleStream::out;
  std::string pending;

  void write_out() {
    if (!pending.empty()) write_whole(stream, pending);
    pending.clear();
    if (pending.capacity() > kBatchLimit) pending.shrink_to_fit();
  }
};

thread_local Batch t_batch;

}  // namespace

void write_console(ConsoleStream stream, std::string_view line) {
  Batch& batch = t_batch;
  if (!batch.open) {
    write_whole(stream, line);
    return;
  }
  // Lines to the other stream go after the ones gathered so far, so a
  // console that shows both streams keeps their order.
  if (stream != batch.stream) batch.write_out();
  batch.stream = stream;
  batch.pending.append(line);
  if (batch.pending.size() >= kBatchLimit) batch.write_out();
}

ConsoleBatch::ConsoleBatch() : outer_(!t_batch.open) { t_batch.open = true; }

ConsoleBatch::~ConsoleBatch() {
  if (!outer_) return;
  Batch& batch = t_batch;
  batch.open = false;
  batch.write_out();
}

}  // namespace kelvaro
