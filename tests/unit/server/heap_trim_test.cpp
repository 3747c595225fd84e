#include "server/heap_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "support/eventually.h"
#include "server/runtime.h"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Returns once the loop has run everything queued on it and then waited
// `delay` more: a trim scheduled so far has run by then.
bool past_any_trim(Runtime& runtime, std::chrono::milliseconds delay) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> passed = done->get_future();
  net::any_io_executor executor = runtime.io_context().get_executor();
  net::post(executor, [executor, delay, done] {
    auto timer = std::make_shared<net::steady_timer>(executor, delay + 1ms);
    timer->async_wait([timer, done](const boost::system::error_code&) { done->set_value(); });
  });
  return passed.wait_for(30s) == std::future_status::ready;
}

// A crowd that leaves is trimmed for once it has gone, not once a connection;
// a few connections that end never trim.
TEST(HeapTrim, TrimsOnceAfterManyConnectionsHaveEnded) {
  Runtime runtime{1};
  std::atomic<int> trims{0};
  auto heap = HeapTrim::create(
      runtime.io_context().get_executor(), [&] { ++trims; }, 10, 200ms);
  for (int i = 0; i < 9; ++i) heap->connection_ended();
  ASSERT_TRUE(past_any_trim(runtime, 200ms));
  EXPECT_EQ(trims.load(), 0);
  // The crowd ends while the loop is busy, so all of it has ended before the
  // trim can run, however slowly this thread goes.
  std::promise<void> release;
  net::post(runtime.io_context(), [busy = release.get_future().share()] { busy.wait(); });
  for (int i = 0; i < 25; ++i) heap->connection_ended();
  release.set_value();
  ASSERT_TRUE(eventually([&] { return trims.load() == 1; }));
  ASSERT_TRUE(past_any_trim(runtime, 200ms));
  EXPECT_EQ(trims.load(), 1);
  // Later endings count afresh.
  for (int i = 0; i < 10; ++i) heap->connection_ended();
  EXPECT_TRUE(eventually([&] { return trims.load() == 2; }));
}

// Connections on the workers hold the trimmer; at shutdown the last of them
// may go after the control loop it trims on (the sanitizer build reports a use
// after free if anything of that loop is still held).
TEST(HeapTrim, MayOutliveTheLoopItTrimsOn) {
  auto runtime = std::make_unique<Runtime>(1);
  auto heap = HeapTrim::create(runtime->io_context().get_executor(), [] {}, 1, 1h);
  heap->connection_ended();
  auto held = std::make_shared<net::steady_timer>(runtime->connection_context(), 1h);
  held->async_wait([held, heap](const boost::system::error_code&) {});
  heap.reset();
  held.reset();
  runtime.reset();
}

}  // namespace
}  // namespace kelvaro
