#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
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

// Ids are 64-bit and never reused while registered: with the counter started just below the
// limit, registering and removing short-lived callbacks across the wrap (and again onto the ids
// of the long-lived ones) never takes a long-lived callback away.
TEST(Context, CallbackIdsSurviveTheCounterLimit) {
  Context ctx;
  std::atomic<int> long_lived{0};
  ctx.SetNextCallbackIdForTesting(uint64_t{1} << 31);
  Context::CallbackId above_int = ctx.OnCancel([] {});
  EXPECT_GT(above_int, uint64_t{INT32_MAX});
  ctx.RemoveCallback(above_int);

  const uint64_t near_limit = UINT64_MAX - 2;
  ctx.SetNextCallbackIdForTesting(near_limit);
  Context::CallbackId a = ctx.OnCancel([&] { long_lived++; });
  Context::CallbackId b = ctx.OnCancel([&] { long_lived++; });
  for (int round = 0; round < 3; ++round) {
    // The counter comes back around onto the long-lived ids.
    ctx.SetNextCallbackIdForTesting(near_limit);
    for (int i = 0; i < 8; ++i) {
      Context::CallbackId id = ctx.OnCancel([] { FAIL() << "a removed callback ran"; });
      EXPECT_NE(id, 0u);
      EXPECT_NE(id, a);
      EXPECT_NE(id, b);
      ctx.RemoveCallback(id);
    }
  }
  EXPECT_EQ(ctx.CallbackCount(), 2u);
  ctx.Cancel();
  EXPECT_EQ(long_lived.load(), 2);
}

// A flush paid covers the commits owed before it began, and no commit owed after that.
TEST(OwedFlush, APaymentCoversOnlyWhatWasOwedBeforeIt) {
  OwedFlush owed;
  EXPECT_FALSE(owed.owed());
  owed.Owe();
  owed.Owe();
  EXPECT_TRUE(owed.owed());
  const uint64_t debt = owed.Debt();
  owed.Owe();  // committed while the flush ran: not covered by it
  owed.Paid(debt);
  EXPECT_TRUE(owed.owed());
  owed.Paid(owed.Debt());
  EXPECT_FALSE(owed.owed());
  owed.Paid(debt);  // a late report of an older payment takes nothing back
  EXPECT_FALSE(owed.owed());
  owed.Owe();
  EXPECT_TRUE(owed.owed());
}

}  // namespace
}  // namespace corvaneld
