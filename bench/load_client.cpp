#include "load_client.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "server/asio.h"

namespace kelvaro::bench {
namespace {

namespace websocket = beast::websocket;
using Steady = std::chrono::steady_clock;

struct Shared {
  std::mutex mutex;
  std::vector<double> samples_us;
  std::uint64_t replies = 0;
  Steady::time_point deadline;
};

net::awaitable<void> one_connection(const LoadPlan& plan, Shared& shared,
                                    std::shared_ptr<std::atomic<unsigned>> ready,
                                    Steady::time_point* start) {
  auto executor = co_await net::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(executor);
  co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), plan.port), net::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  co_await ws.async_handshake("127.0.0.1", "/", net::use_awaitable);
  ws.auto_fragment(false);
  ws.text(true);
  beast::flat_buffer buffer;
  for (const auto& frame : plan.warmup)
    co_await ws.async_write(net::buffer(frame), net::use_awaitable);
  for (unsigned i = 0; i < plan.warmup_replies; ++i) {
    buffer.consume(buffer.size());
    co_await ws.async_read(buffer, net::use_awaitable);
  }
  // Start together once every connection is open.
  ready->fetch_add(1);
  while (ready->load() < plan.connections) {
    net::steady_timer wait(executor, std::chrono::milliseconds(1));
    co_await wait.async_wait(net::use_awaitable);
  }
  if (*start == Steady::time_point{}) *start = Steady::now();

  std::vector<double> local;
  local.reserve(plan.round_trips);
  std::vector<Steady::time_point> sent(plan.in_flight);
  unsigned done = 0;
  while (done < plan.round_trips && Steady::now() < shared.deadline) {
    const unsigned batch = std::min(plan.in_flight, plan.round_trips - done);
    for (unsigned i = 0; i < batch; ++i) {
      sent[i] = Steady::now();
      co_await ws.async_write(net::buffer(plan.frame), net::use_awaitable);
    }
    for (unsigned i = 0; i < batch; ++i) {
      buffer.consume(buffer.size());
      co_await ws.async_read(buffer, net::use_awaitable);
      local.push_back(std::chrono::duration<double, std::micro>(Steady::now() - sent[i]).count());
    }
    done += batch;
  }
  co_await ws.async_close(websocket::close_code::normal, net::use_awaitable);
  std::lock_guard lock(shared.mutex);
  shared.replies += local.size();
  shared.samples_us.insert(shared.samples_us.end(), local.begin(), local.end());
}

double percentile(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

}  // namespace

LoadResult run_load(const LoadPlan& plan) {
  net::io_context io;
  Shared shared;
  auto ready = std::make_shared<std::atomic<unsigned>>(0);
  Steady::time_point start{};
  shared.deadline = Steady::now() + plan.time_budget;
  std::atomic<unsigned> finished{0};
  for (unsigned c = 0; c < plan.connections; ++c) {
    net::co_spawn(net::make_strand(io), one_connection(plan, shared, ready, &start),
                  [&finished](std::exception_ptr) { finished.fetch_add(1); });
  }
  // The client side uses a single thread, so the server gets the cores.
  io.run();
  const Steady::time_point end = Steady::now();
  LoadResult result;
  result.replies = shared.replies;
  result.seconds = std::chrono::duration<double>(end - start).count();
  std::sort(shared.samples_us.begin(), shared.samples_us.end());
  result.median_us = percentile(shared.samples_us, 0.5);
  result.p99_us = percentile(shared.samples_us, 0.99);
  return result;
}

}  // namespace kelvaro::bench
