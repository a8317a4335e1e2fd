/*
 * Checks the turn queue through RepositoryTurn with real threads and short sleeps. Each test holds
 * "r" on the main thread and lets other threads compete for it, since the holding thread itself
 * would get it again at once. The tests share the process-wide turns, so each gives up its own
 * before the next begins.
 */
#include "toolkit/turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvaneld::toolkit {
namespace {

using std::chrono::milliseconds;

// Polls `ready` for up to two seconds.
void SleepUntil(const std::function<bool()>& ready) {
  for (int i = 0; i < 2000 && !ready(); ++i) std::this_thread::sleep_for(milliseconds(1));
}

TEST(RepositoryTurnTest, WaitersAreServedInArrivalOrderAndReposDoNotWaitForEachOther) {
  Context ctx;
  std::optional<RepositoryTurn> first(std::in_place, ctx, "r");
  ASSERT_TRUE(first->ok());

  // Another repository's turn is free while "r" is held.
  {
    RepositoryTurn other(ctx, "s", milliseconds(10));
    EXPECT_TRUE(other.ok());
  }

  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      started++;
      RepositoryTurn turn(ctx, "r");
      ASSERT_TRUE(turn.ok());
      // Taken while the turn is held and, as the later local, released before it, so the vector
      // records the sequence of turns.
      std::lock_guard<std::mutex> g(mu);
      order.push_back(i);
    });
    // Each arrives after the one before is queued.
    SleepUntil([&] { return started.load() == i + 1; });
    // The counter rises before the constructor runs, so this pause gives the thread time to reach
    // the queue; without it two threads could queue in either order.
    std::this_thread::sleep_for(milliseconds(20));
  }
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(order.empty()) << "nobody got the turn while it was held";
  }
  first.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(RepositoryTurnsInUse(), 0u);
}

TEST(RepositoryTurnTest, TheHoldingThreadTakesItAgainAndReleasesOnlyAtTheLast) {
  Context ctx;
  std::optional<RepositoryTurn> outer(std::in_place, ctx, "r");
  std::atomic<bool> got{false};
  std::thread waiter;
  {
    RepositoryTurn inner(ctx, "r", milliseconds(10));
    EXPECT_TRUE(inner.ok());
    waiter = std::thread([&] {
      RepositoryTurn turn(ctx, "r");
      got = turn.ok();
    });
    std::this_thread::sleep_for(milliseconds(30));
  }
  // The depth is back from 2 to 1 here. Had the inner release passed the turn on, the queued
  // thread would have set got within this pause.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(got.load()) << "the inner release must not hand the turn on";
  outer.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(RepositoryTurnsInUse(), 0u);
}

TEST(RepositoryTurnTest, AWaitEndsWithoutTheTurnAtItsLimitOrWhenItsContextEnds) {
  Context ctx;
  std::optional<RepositoryTurn> held(std::in_place, ctx, "r");

  std::thread([&] {
    RepositoryTurn late(ctx, "r", milliseconds(30));
    ASSERT_FALSE(late.ok());
    EXPECT_NE(late.status().error().text().find("repository r is busy"), std::string::npos)
        << late.status().error().text();
  }).join();

  Context request;
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    RepositoryTurn turn(request, "r");
    ended = true;
    EXPECT_FALSE(turn.ok());
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(ended.load());
  request.Cancel();
  waiter.join();

  // Those who gave up left the queue: the next one gets the turn at once after the holder.
  held.reset();
  // With nobody queued the slot is erased. A leftover entry of either thread would have been
  // handed the turn instead, and the count would be 1.
  EXPECT_EQ(RepositoryTurnsInUse(), 0u);
  std::thread([&] {
    RepositoryTurn next(ctx, "r", milliseconds(10));
    EXPECT_TRUE(next.ok());
  }).join();
}

}  // namespace
}  // namespace corvaneld::toolkit
