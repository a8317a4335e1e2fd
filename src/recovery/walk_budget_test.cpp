#include "recovery/walk_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace corvaneld::recovery {
namespace {

using B = WalkBudget;

// A walk on a clock the test moves: statements of one id and one row each, sent until the budget
// has no room, the clock moved by `first` for the first round trip (its first statement and count),
// by `trip` for each later one and by `work` for the daemon's own work after each, in a run of
// `blocked` blocked jobs.
struct Walked {
  int64_t statements = 0;  // the walk's own, the count apart
  int counts = 0;
};
Walked Walk(int64_t first, int64_t trip, int64_t work, int64_t blocked) {
  int64_t now = 1000000;
  Walked walked;
  B budget([&] { return now; });
  const B::Count count = [&]() -> Result<int64_t> {
    ++walked.counts;
    now += trip;
    return blocked;
  };
  now += first;
  budget.FirstSent(std::min(blocked, B::kFloorBlocked), 1);
  walked.statements = 1;
  while (walked.statements < 100000) {
    now += work;
    const std::optional<B::Size> size = budget.Next(1, 1, 1, count).value();
    if (!size) break;
    now += trip;
    budget.Sent(1, 1);
    ++walked.statements;
  }
  return walked;
}

// The walk's time is the clock's since it began: the first statement's round trip, each later
// one's and the daemon's own work between them; past its first statements (the floor) a walk on
// a slow clock stops right there, and one on a quick clock goes on as far as the model lets it.
// The run holds 10,000 blocked jobs, an allowance of 22 ms once they are counted.
TEST(WalkBudget, TheWalksTimeIsTheClocksSinceItBegan) {
  struct Case {
    const char* name;
    int64_t first, trip, work;
    bool quick;  // whether the walk goes on well past the floor
  };
  const Case cases[] = {
      {"quick statements, no work between", 100, 100, 0, true},
      {"slow statements", 1000, 1000, 0, false},
      {"quick statements, the daemon's work between them slow", 100, 100, 1000, false},
      {"the first statement slow, the others quick", 30000, 100, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked walked = Walk(c.first, c.trip, c.work, 10000);
    EXPECT_EQ(walked.counts, 1);
    if (c.quick) {
      EXPECT_GT(walked.statements, B::kFloorStatements + 50);
    } else {
      EXPECT_EQ(walked.statements, B::kFloorStatements);
    }
  }
}

// In a run of kFloorBlocked blocked jobs or more, however slow each statement, the first
// kFloorStatements are sent, sized by their reads; the walk stops after them once the run is
// counted and the clock has spent its allowance. In a smaller run, counted whole in the first round
// trip, the clock rules from the start: a slow round trip ends the walk there, no count sent.
TEST(WalkBudget, ItsFirstStatementsAreSentWhateverTheClockInALargeRun) {
  for (const int64_t trip : {int64_t{0}, int64_t{200}, int64_t{40000}, int64_t{1000000}}) {
    SCOPED_TRACE(std::to_string(trip) + " µs a statement");
    const Walked large = Walk(trip, trip, 0, 1000);
    EXPECT_GE(large.statements, B::kFloorStatements);
    if (trip >= 40000) {
      EXPECT_EQ(large.statements, B::kFloorStatements);
    }
    EXPECT_EQ(large.counts, 1);
    const Walked small = Walk(trip, trip, 0, B::kFloorBlocked - 1);
    if (trip >= B::kBaseTime) {
      EXPECT_EQ(small.statements, 1);
    }
    EXPECT_EQ(small.counts, 0);
  }
}

// Where the clock stands still the model bounds the walk: each statement sized by Next keeps
// what the model charges within the allowance (past the floor, on both meters), the run is
// counted once, and what
// it adds (2 pages and 2 µs a blocked job) is what the walk may spend beyond the fixed allowance.
TEST(WalkBudget, EachStatementIsSizedToTheRoomTheModelLeaves) {
  struct Case {
    int64_t ids, per_id, least, blocked;
  };
  const Case cases[] = {{1, 1, 1, 0},         {1000, 1, 1, 0},    {1000, 2, 1, 50000},
                        {20000, 1, 2, 20000}, {3, 2, 1, 1000000}, {1, 1, 2, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ids) + " ids of " + std::to_string(c.per_id) + ", " +
                 std::to_string(c.blocked) + " blocked");
    const auto count_reads = [](int64_t entries) {
      return B::kLookupReads + (entries + B::kCountEntriesPerRead - 1) / B::kCountEntriesPerRead;
    };
    int64_t now = 0, counts = 0;
    B budget([&] { return now; });
    const B::Count count = [&]() -> Result<int64_t> {
      ++counts;
      return c.blocked;
    };
    // The first round trip: no dependents, the first count.
    const int64_t first = std::min(c.blocked, B::kFloorBlocked);
    budget.FirstSent(first, 0);
    int64_t reads = count_reads(first) + B::kLookupReads;
    int64_t time = B::kStatementTime + B::kLookupTime;
    const int64_t allowed_reads = B::kBaseReads + B::kReadsPerBlocked * c.blocked;
    const int64_t allowed_time = B::kBaseTime + B::kTimePerBlocked * c.blocked;
    int64_t statements = 1;
    while (true) {
      const int64_t counted = counts;
      const std::optional<B::Size> size = budget.Next(c.ids, c.per_id, c.least, count).value();
      if (counts > counted) {
        reads += count_reads(c.blocked);
        time += B::kStatementTime;
        ++statements;
      }
      if (!size) break;
      ASSERT_GE(size->ids, 1);
      ASSERT_LE(size->ids, c.ids);
      ASSERT_GE(size->limit, c.least);
      // The statement hands back as many rows as its limit allows.
      const int64_t lookups = size->ids * c.per_id;
      budget.Sent(lookups, size->limit);
      reads += B::kLookupReads * lookups + B::kRowReads * size->limit;
      time += B::kStatementTime + B::kLookupTime * lookups + B::kRowTime * size->limit;
      ++statements;
      ASSERT_LE(reads, allowed_reads);
      // Within the floor a statement is sized by its reads alone.
      if (statements > B::kFloorStatements) {
        ASSERT_LE(time, allowed_time);
      }
      ASSERT_EQ(budget.TimeSpent(), time);
    }
    EXPECT_EQ(counts, c.blocked >= B::kFloorBlocked ? 1 : 0);
    // Stopped for want of room: the least statement would not have fit.
    EXPECT_TRUE(reads + B::kLookupReads * c.per_id + B::kRowReads * c.least > allowed_reads ||
                time + B::kStatementTime + B::kLookupTime * c.per_id + B::kRowTime * c.least >
                    allowed_time);
  }
}

// The daemon's own work on a level is checked between statements: Going is true within the
// floor whatever the clock, and after it while the allowance is not spent; once it is, the run
// is counted (once), and the walk goes on only where the count made room.
TEST(WalkBudget, TheWorkBetweenStatementsGoesOnWhileThereIsRoom) {
  int64_t now = 0;
  int counts = 0;
  B budget([&] { return now; });
  const B::Count count = [&]() -> Result<int64_t> {
    ++counts;
    return 10000;  // 20 ms more
  };
  budget.FirstSent(B::kFloorBlocked, 0);
  now += 10 * B::kBaseTime;
  EXPECT_TRUE(budget.Going(count).value());  // within the floor
  for (int64_t i = 1; i < B::kFloorStatements; ++i) budget.Sent(0, 0);
  EXPECT_EQ(counts, 0);
  const int64_t allowance = B::kBaseTime + B::kTimePerBlocked * 10000;
  ASSERT_LT(budget.TimeSpent(), allowance);
  now = allowance - 1;
  EXPECT_TRUE(budget.Going(count).value());
  EXPECT_EQ(counts, 1);
  now = allowance;
  EXPECT_TRUE(budget.Going(count).value());
  now = allowance + 1;
  EXPECT_FALSE(budget.Going(count).value());
  EXPECT_FALSE(budget.Going(count).value());
  EXPECT_EQ(counts, 1);
}

}  // namespace
}  // namespace corvaneld::recovery
