/*
 * Checks that a worker runs its tasks in order on one separate thread, outlives a task that
 * throws, and on stop cancels the running task and drops the queued ones. The variables shared
 * with the tasks have no lock: the tests read them only after a promise is fulfilled or stop has
 * returned.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "updates/worker.h"

namespace kelvaro {
namespace {

TEST(UpdateWorker, RunsTasksInOrderOnOneThreadOfItsOwn) {
  UpdateWorker worker;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < 3; ++i) {
    worker.post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  worker.post([] { throw std::runtime_error("a task that fails ends only itself"); });
  // Being posted last, this signal shows that the number tasks are done and that the throw did not
  // end the thread.
  worker.post([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[2]);
}

TEST(UpdateWorker, StopCancelsTheRunningTaskAndDropsTheRest) {
  UpdateWorker worker;
  std::promise<void> started;
  bool saw_cancel = false;
  bool later_ran = false;
  // A transfer that would go on for ever unless cancelled.
  worker.post([&] {
    started.set_value();
    while (!worker.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_cancel = true;
  });
  worker.post([&] { later_ran = true; });
  // Without this wait, stop could come before the first task begins, and saw_cancel might stay
  // false.
  started.get_future().wait();
  worker.stop();  // returns once the thread has been joined
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(later_ran);
  worker.post([&] { later_ran = true; });
  worker.stop();
  EXPECT_FALSE(later_ran);
}

}  // namespace
}  // namespace kelvaro
