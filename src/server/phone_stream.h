#pragma once

// The TCP stream under a phone's WebSocket, with two limits the WebSocket
// layer does not set on its own: a write that makes no progress ends the
// connection, and the closing handshake ends in a bounded time. Included only
// by the connection task.

#include <chrono>
#include <cstddef>
#include <memory>

#include "server/asio.h"

namespace kelvaro {

// Watches the phone's writes: a write that has not completed `limit` after it
// started closes the stream. One timer serves all the writes of a connection
// and is armed only while a write is under way, so a write that completes at
// once costs a clock read.
struct WriteWatch {
  WriteWatch(const net::any_io_executor& executor, std::chrono::milliseconds stall_limit)
      : timer(executor), limit(stall_limit) {}

  net::steady_timer timer;
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point started{};
  bool writing = false;
  bool armed = false;
  bool stalled = false;
  // Cleared when the stream goes; the timer's handler holds the watch weakly.
  beast::tcp_stream* stream = nullptr;
};

void start_watched_write(const std::shared_ptr<WriteWatch>& watch);

class PhoneStream : public beast::tcp_stream {
 public:
  PhoneStream(tcp::socket socket, std::chrono::milliseconds write_stall_timeout,
              std::chrono::milliseconds close_timeout)
      : beast::tcp_stream(std::move(socket)),
        close_timeout_(close_timeout),
        watch_(std::make_shared<WriteWatch>(get_executor(), write_stall_timeout)) {
    watch_->stream = this;
  }
  ~PhoneStream() { watch_->stream = nullptr; }
  PhoneStream(const PhoneStream&) = delete;
  PhoneStream& operator=(const PhoneStream&) = delete;

  std::chrono::milliseconds close_timeout() const { return close_timeout_; }
  void set_close_timeout(std::chrono::milliseconds timeout) { close_timeout_ = timeout; }
  std::chrono::milliseconds write_stall_timeout() const { return watch_->limit; }
  // True once a write made no progress in time and the stream was closed.
  bool stalled() const { return watch_->stalled; }

  // Every write of the WebSocket layer comes through here.
  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return net::async_compose<WriteHandler, void(boost::system::error_code, std::size_t)>(
        WatchedWrite<ConstBufferSequence>{*this, buffers}, handler, *this);
  }

 private:
  template <class ConstBufferSequence>
  struct WatchedWrite {
    PhoneStream& stream;
    ConstBufferSequence buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t written = 0) {
      if (!started) {
        started = true;
        start_watched_write(stream.watch_);
        stream.beast::tcp_stream::async_write_some(buffers, std::move(self));
        return;
      }
      stream.watch_->writing = false;
      self.complete(ec, written);
    }
  };

  std::chrono::milliseconds close_timeout_;
  std::shared_ptr<WriteWatch> watch_;
};

// Ends the connection after the close frame: no more data goes to the phone,
// whatever it still sends is read and dropped until its end of stream or the
// time limit, then the socket is closed.
struct TimedTeardown {
  static constexpr std::size_t kScratchBytes = 16 * 1024;
  PhoneStream& stream;
  std::unique_ptr<char[]> scratch = std::make_unique<char[]>(kScratchBytes);
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t /*read*/ = 0) {
    if (!started) {
      started = true;
      stream.expires_after(stream.close_timeout());
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else if (ec) {
      boost::system::error_code ignored;
      stream.socket().close(ignored);
      // A phone that never closes its side has had its time; the closing
      // handshake ends as if it had.
      if (ec == net::error::eof || ec == beast::error::timeout) ec = {};
      self.complete(ec);
      return;
    }
    stream.async_read_some(net::buffer(scratch.get(), kScratchBytes), std::move(self));
  }
};

// Found by the WebSocket layer through argument-dependent lookup, in place of
// its own teardown, which waits for the phone's end of stream without any
// limit: a phone that never closes would stay connected, and counted, for good.
template <class Handler>
auto async_teardown(beast::role_type /*role*/, PhoneStream& stream, Handler&& handler) {
  return net::async_compose<Handler, void(boost::system::error_code)>(TimedTeardown{stream},
                                                                      handler, stream);
}

}  // namespace kelvaro
