/*
 * Checks the order, nesting and giving up of named turns with real threads and short sleeps. Each
 * test holds "r" on the main thread in an optional, so that reset() releases it at a chosen
 * moment, and lets other threads queue behind it. The tests end with no slot in use or check that
 * count on the way, since the table is shared by the whole process.
 */
#include "base/turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvaneld::base {
namespace {

using std::chrono::milliseconds;

// Polls `ready` for up to two seconds.
void SleepUntil(const std::function<bool()>& ready) {
  // Returns after 2000 sleeps of 1 ms even if `ready` never became true.
  for (int i = 0; i < 2000 && !ready(); ++i) std::this_thread::sleep_for(milliseconds(1));
}

TEST(NamedTurnTest, WaitersAreServedInArrivalOrderAndOtherNamesDoNotWait) {
  Context ctx;
  std::optional<NamedTurn> first(std::in_place, "r");
  ASSERT_TRUE(first->ok());

  // Another name's turn is free while "r" is held.
  {
    NamedTurn other(ctx, "s", milliseconds(10));
    EXPECT_TRUE(other.ok());
  }

  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      started++;
      NamedTurn turn("r");
      ASSERT_TRUE(turn.ok());
      std::lock_guard<std::mutex> g(mu);
      order.push_back(i);
    });
    // Each arrives after the one before is queued.
    SleepUntil([&] { return started.load() == i + 1; });
    // `started` rises before the thread asks for its turn, so this pause gives it time to join the
    // queue.
    std::this_thread::sleep_for(milliseconds(20));
  }
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(order.empty()) << "nobody got the turn while it was held";
  }
  first.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(NamedTurnsInUse(), 0u);
}

TEST(NamedTurnTest, TheHoldingThreadTakesItAgainAndReleasesOnlyAtTheLast) {
  Context ctx;
  std::optional<NamedTurn> outer(std::in_place, "r");
  std::atomic<bool> got{false};
  std::thread waiter;
  {
    // Raises the depth from 1 to 2; leaving the block lowers it to 1, so the waiter must still
    // wait.
    NamedTurn inner(ctx, "r", milliseconds(10));
    EXPECT_TRUE(inner.ok());
    waiter = std::thread([&] {
      NamedTurn turn(ctx, "r", std::chrono::seconds(60));
      got = turn.ok();
    });
    std::this_thread::sleep_for(milliseconds(30));
  }
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(got.load()) << "the inner release must not hand the turn on";
  outer.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(NamedTurnsInUse(), 0u);
}

TEST(NamedTurnTest, AWaitEndsWithoutTheTurnAtItsLimitOrWhenItsContextEnds) {
  Context ctx;
  std::optional<NamedTurn> held(std::in_place, "r");

  // Runs on its own thread because the main one holds "r" and would get it again at once.
  std::thread([&] {
    NamedTurn late(ctx, "r", milliseconds(30));
    ASSERT_FALSE(late.ok());
    EXPECT_NE(late.status().error().text().find("r is busy"), std::string::npos)
        << late.status().error().text();
  }).join();

  Context request;
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    NamedTurn turn(request, "r", std::chrono::seconds(60));
    ended = true;
    EXPECT_FALSE(turn.ok());
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(ended.load());
  // The waiter's limit is 60 seconds, so a prompt join shows that cancelling woke it.
  request.Cancel();
  waiter.join();

  // Those who gave up left the queue: the next one gets the turn at once after the holder.
  held.reset();
  // Zero also shows that neither of the two failed waits left its entry behind.
  EXPECT_EQ(NamedTurnsInUse(), 0u);
  std::thread([&] {
    NamedTurn next(ctx, "r", milliseconds(10));
    EXPECT_TRUE(next.ok());
  }).join();
}

}  // namespace
}  // namespace corvaneld::base
