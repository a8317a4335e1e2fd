#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvaneld {
namespace {

TEST(Context, CancelRunsCallbacksOnceAndWakesWaiters) {
  Context ctx;
  std::atomic<int> calls{0};
  ctx.OnCancel([&] { calls++; });
  int removed = ctx.OnCancel([&] { calls += 100; });
  ctx.RemoveCallback(removed);
  std::thread waiter([&] { ctx.Wait(); });
  EXPECT_TRUE(ctx.Err().ok());
  ctx.Cancel();
  ctx.Cancel();
  waiter.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_TRUE(ctx.Err().error().Is(ErrorKind::kCancelled));
  // Registering after the end runs the callback at once.
  ctx.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
}

TEST(Context, ChildEndsWithParentButNotTheOtherWay) {
  Context parent;
  {
    Context child(parent);
    child.Cancel();
    EXPECT_FALSE(parent.Cancelled());
  }
  Context child2(parent);
  EXPECT_FALSE(child2.WaitFor(std::chrono::milliseconds(1)));
  parent.Cancel();
  EXPECT_TRUE(child2.Cancelled());
}

}  // namespace
}  // namespace corvaneld
