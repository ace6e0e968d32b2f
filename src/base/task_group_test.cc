/*
 * Checks three things. Shutdown wakes tasks blocked in WaitFor and joins them before it returns.
 * Cancelling the parent reaches tasks through the group's derived context. Many short tasks all
 * run.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, ShutdownCancelsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.Go([&](const Context& ctx) {
        ctx.WaitFor(1h);
        ++finished;
      });
    }
    group.Shutdown();
    EXPECT_EQ(finished.load(), 4);
    // The count outside the scope is still 4, which shows the refused function never ran, even
    // after the destructor.
    EXPECT_FALSE(group.Go([&](const Context&) { ++finished; }));
  }
  EXPECT_EQ(finished.load(), 4);
}

TEST(TaskGroup, ParentCancellationReachesTasks) {
  auto parent = WithCancel(Background());
  TaskGroup group(parent.ctx);
  std::atomic<bool> saw_cancel{false};
  // The task records WaitFor's return value, which the test expects to be true once the parent is
  // cancelled.
  group.Go([&](const Context& ctx) { saw_cancel = ctx.WaitFor(1h); });
  parent.cancel();
  group.Wait();
  EXPECT_TRUE(saw_cancel);
}

TEST(TaskGroup, ManyShortTasksAreReaped) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) group.Go([&](const Context&) { ++ran; });
  group.Wait();
  EXPECT_EQ(ran.load(), 200);
}

}  // namespace
}  // namespace velmora
