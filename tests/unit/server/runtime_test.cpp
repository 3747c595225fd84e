#include "server/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "server/asio.h"

namespace kelvaro {
namespace {

// The thread that runs each of `count` handlers posted to the context.
std::set<std::thread::id> threads_running(net::io_context& context, int count) {
  std::vector<std::future<std::thread::id>> seen;
  for (int i = 0; i < count; ++i) {
    auto promise = std::make_shared<std::promise<std::thread::id>>();
    seen.push_back(promise->get_future());
    net::post(context, [promise] { promise->set_value(std::this_thread::get_id()); });
  }
  std::set<std::thread::id> ids;
  for (auto& id : seen) ids.insert(id.get());
  return ids;
}

TEST(Runtime, ConnectionsGoToWorkersInTurnEachServedByOneThreadOfItsOwn) {
  Runtime runtime{2};
  EXPECT_EQ(runtime.thread_count(), 2u);
  net::io_context& first = runtime.connection_context();
  net::io_context& second = runtime.connection_context();
  EXPECT_NE(&first, &second);
  EXPECT_EQ(&runtime.connection_context(), &first);
  EXPECT_NE(&first, &runtime.io_context());

  const auto on_first = threads_running(first, 50);
  const auto on_second = threads_running(second, 50);
  const auto on_control = threads_running(runtime.io_context(), 50);
  ASSERT_EQ(on_first.size(), 1u);
  ASSERT_EQ(on_second.size(), 1u);
  ASSERT_EQ(on_control.size(), 1u);
  EXPECT_NE(*on_first.begin(), *on_second.begin());
  EXPECT_NE(*on_first.begin(), *on_control.begin());
  EXPECT_NE(*on_first.begin(), std::this_thread::get_id());
}

TEST(Runtime, AHandlerThatThrowsLeavesItsThreadServing) {
  Runtime runtime{1};
  net::io_context& worker = runtime.connection_context();
  net::post(worker, [] { throw std::runtime_error("escaped"); });
  EXPECT_EQ(threads_running(worker, 3).size(), 1u);
}

// An accept waiting on the control context for a socket that belongs to a
// worker, left pending at shutdown: destroying the run time must not touch the
// worker after it is gone (the sanitizer build reports a use after free if it
// does).
TEST(Runtime, ShutdownWithAnAcceptPendingForAWorker) {
  auto runtime = std::make_unique<Runtime>(2);
  // Owned by its own handler, as a server task's frame owns its acceptor.
  auto acceptor = std::make_shared<tcp::acceptor>(
      runtime->io_context(), tcp::endpoint(net::ip::address_v4::loopback(), 0));
  std::promise<void> waiting;
  net::post(runtime->io_context(), [&, acceptor] {
    acceptor->async_accept(runtime->connection_context(),
                           [acceptor](const boost::system::error_code&, tcp::socket) {});
    waiting.set_value();
  });
  acceptor.reset();
  waiting.get_future().wait();
  runtime.reset();
}

}  // namespace
}  // namespace kelvaro
