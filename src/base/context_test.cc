/*
 * Tests that Background is never done. Tests that cancellation travels synchronously down the tree
 * but never up it. Tests that children inherit an earlier parent deadline, that the timer thread
 * fires a deadline unprompted, and that a child of a done parent is born done. Also covers Sleep
 * waking on cancel and OnDone running once, never after Reset.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelReachesGrandchildAtOnce) {
  auto parent = WithCancel(Background());
  auto child = WithCancel(parent.ctx);
  // The 1 h timeout cannot expire during the test, so only the parent's cancel can end this
  // context.
  auto grandchild = WithTimeout(child.ctx, 1h);
  std::atomic<bool> fired{false};
  DoneRegistration reg = grandchild.ctx.OnDone([&] { fired = true; });

  parent.cancel();
  // No polling: the callback ran on the cancelling thread.
  EXPECT_TRUE(fired);
  EXPECT_TRUE(Is(grandchild.ctx.Err(), kErrCanceled));
  EXPECT_TRUE(Is(child.ctx.Err(), kErrCanceled));
  // These contexts are already done, so cancel leaves their error unchanged.
  child.cancel();
  grandchild.cancel();
}

TEST(Context, CancellingAChildLeavesTheParentAlone) {
  auto parent = WithCancel(Background());
  auto child = WithCancel(parent.ctx);
  child.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_FALSE(parent.ctx.Done());
  parent.cancel();
}

TEST(Context, ParentDeadlineWinsOverALaterChildDeadline) {
  auto parent = WithTimeout(Background(), 50ms);
  auto child = WithTimeout(parent.ctx, 1h);
  ASSERT_TRUE(child.ctx.Deadline().has_value());
  EXPECT_EQ(*child.ctx.Deadline(), *parent.ctx.Deadline());
  // 30 s is only an upper bound; the wait returns once the inherited 50 ms deadline passes.
  EXPECT_TRUE(child.ctx.WaitFor(30s));
  EXPECT_TRUE(Is(child.ctx.Err(), kErrDeadlineExceeded));
  child.cancel();
  parent.cancel();
}

TEST(Context, DeadlineFiresWithoutAnyoneAsking) {
  auto t = WithTimeout(Background(), 20ms);
  std::atomic<bool> fired{false};
  DoneRegistration reg = t.ctx.OnDone([&] { fired = true; });
  // Polls up to 3000 × 10 ms = 30 s reading only fired, never Err or Done, which would cancel the
  // context themselves; so firing proves the timer thread did it.
  for (int i = 0; i < 3000 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  t.cancel();
  // A cancel after the deadline keeps the deadline's error.
  EXPECT_TRUE(Is(t.ctx.Err(), kErrDeadlineExceeded));
}

TEST(Context, ChildOfADoneParentIsBornDone) {
  auto parent = WithCancel(Background());
  parent.cancel();
  auto child = WithCancel(parent.ctx);
  EXPECT_TRUE(Is(child.ctx.Err(), kErrCanceled));
  child.cancel();
}

TEST(Context, SleepWakesOnCancel) {
  auto c = WithCancel(Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  Error err = Sleep(c.ctx, 1h);
  canceller.join();
  EXPECT_TRUE(Is(err, kErrCanceled));
  // Background is never done, so Sleep runs the full 1 ms and returns an empty Error.
  EXPECT_FALSE(Sleep(Background(), 1ms));
}

TEST(Context, OnDoneRunsOnceAndNotAfterReset) {
  auto c = WithCancel(Background());
  int ran = 0, reset_ran = 0;
  DoneRegistration kept = c.ctx.OnDone([&] { ++ran; });
  DoneRegistration dropped = c.ctx.OnDone([&] { ++reset_ran; });
  // Reset erases the callback before any cancel, so reset_ran stays 0.
  dropped.Reset();
  c.cancel();
  // The second cancel returns early in CancelState, so ran stays at 1.
  c.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(reset_ran, 0);
  // Registering on a done context runs the callback at once.
  int late = 0;
  DoneRegistration r = c.ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace velmora
