#include "recovery/scheduler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvaneld::recovery {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SchedulerInterval, EffectiveIntervalAndConversionFromSeconds) {
  struct Case {
    double seconds;
    Duration want;  // effective, with the default minimum
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {60, seconds(60)},         {0.25, milliseconds(250)}, {0.1, milliseconds(100)},
      {0.01, milliseconds(100)}, {0, milliseconds(100)},    {-5, milliseconds(100)},
      {-inf, milliseconds(100)}, {inf, Duration::max()},    {std::nan(""), Duration::max()},
      {1e300, Duration::max()},  {9.3e9, Duration::max()},  // just beyond what int64 nanoseconds
                                                            // hold
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveInterval(IntervalFromSeconds(c.seconds), Duration::zero()), c.want)
        << c.seconds;
  }
  EXPECT_EQ(IntervalFromSeconds(1.5e-9), Duration(1));
  EXPECT_EQ(EffectiveInterval(milliseconds(50), milliseconds(20)), milliseconds(50));
  EXPECT_EQ(EffectiveInterval(milliseconds(10), milliseconds(20)), milliseconds(20));
  EXPECT_EQ(EffectiveInterval(milliseconds(10), milliseconds(-1)), DefaultMinInterval);
}

// A scheduler driven by a scripted sweep and a wait that only records what it was asked.
struct Script {
  int passes = 0;
  std::set<int> failing;  // 1-based passes that fail
  bool fail_all = false;
  int waits_allowed = 1000;
  std::vector<Duration> waits;
  std::vector<std::string> reported;  // failed passes, as OnPassFailed was told of them

  SchedulerOptions Options() {
    SchedulerOptions o;
    o.Interval = seconds(7);
    o.SweepOnce = [this](Context&) -> Result<json::Value> {
      ++passes;
      if (fail_all || failing.count(passes) > 0) {
        return Error::Text("list runs: boom " + std::to_string(passes));
      }
      return json::Value::EmptyObject();
    };
    o.Wait = [this](Context&, Duration d) {
      waits.push_back(d);
      return static_cast<int>(waits.size()) <= waits_allowed;
    };
    o.OnPassFailed = [this](const Error& e) { reported.push_back(e.text()); };
    return o;
  }
};

// Runs the scheduler over `s` with these passes failing and this limit.
SchedulerResult RunScript(Script& s, const std::set<int>& failing, bool fail_all,
                          int waits_allowed, std::optional<int64_t> max_sweeps) {
  s.failing = failing;
  s.fail_all = fail_all;
  s.waits_allowed = waits_allowed;
  SchedulerOptions o = s.Options();
  o.MaxSweeps = max_sweeps;
  Context ctx;
  return RunScheduler(ctx, o);
}

TEST(RunScheduler, MaxSweepsAllowsAtLeastOnePass) {
  for (int64_t max : {int64_t{-3}, int64_t{0}, int64_t{1}}) {
    Script s;
    SchedulerOptions o = s.Options();
    o.MaxSweeps = max;
    Context ctx;
    SchedulerResult r = RunScheduler(ctx, o);
    EXPECT_TRUE(r.Error.ok()) << max;
    EXPECT_EQ(r.Sweeps, 1) << max;
    EXPECT_EQ(r.Reason, "max_sweeps_reached");
    EXPECT_TRUE(s.waits.empty());
  }
  Script s;
  SchedulerOptions o = s.Options();
  o.MaxSweeps = 3;
  Context ctx;
  SchedulerResult r = RunScheduler(ctx, o);
  EXPECT_TRUE(r.Error.ok());
  EXPECT_EQ(r.Sweeps, 3);
  EXPECT_EQ(s.waits, (std::vector<Duration>{seconds(7), seconds(7)}));
}

// A failed pass is reported and the next one follows after the interval, as after a successful
// one; only successful passes count towards MaxSweeps.
TEST(RunScheduler, AFailedPassIsReportedAndTheNextFollowsAfterTheInterval) {
  struct Case {
    std::string name;
    std::set<int> failing;
    bool fail_all;
    std::optional<int64_t> max_sweeps;
    int waits_allowed;
    int64_t want_sweeps, want_failed;
    std::string want_reason;
    std::vector<std::string> want_reported;
  };
  const Case cases[] = {
      {"the first passes fail, then two succeed", {1, 2}, false, 2, 1000, 2, 2,
       "max_sweeps_reached", {"list runs: boom 1", "list runs: boom 2"}},
      {"one failure between successes", {2}, false, std::nullopt, 3, 3, 1, "context_canceled",
       {"list runs: boom 2"}},
      {"failures never reach the limit", {}, true, 1, 3, 0, 4, "context_canceled",
       {"list runs: boom 1", "list runs: boom 2", "list runs: boom 3", "list runs: boom 4"}},
  };
  for (const Case& c : cases) {
    Script s;
    SchedulerResult r = RunScript(s, c.failing, c.fail_all, c.waits_allowed, c.max_sweeps);
    EXPECT_EQ(r.Sweeps, c.want_sweeps) << c.name;
    EXPECT_EQ(r.FailedPasses, c.want_failed) << c.name;
    EXPECT_EQ(r.Reason, c.want_reason) << c.name;
    EXPECT_EQ(s.reported, c.want_reported) << c.name;
    // A wait of the whole interval after every pass but a last one that reached the limit.
    const int passes = static_cast<int>(c.want_sweeps + c.want_failed);
    const size_t want_waits = static_cast<size_t>(
        c.want_reason == "max_sweeps_reached" ? passes - 1 : passes);
    EXPECT_EQ(s.waits, std::vector<Duration>(want_waits, seconds(7))) << c.name;
    if (c.want_reason == "context_canceled") {
      ASSERT_FALSE(r.Error.ok()) << c.name;
      EXPECT_TRUE(r.Error.error().Is(ErrorKind::kCancelled)) << c.name;
    } else {
      EXPECT_TRUE(r.Error.ok()) << c.name;
    }
  }
}

// A daemon limited to a number of passes ends after kMaxFailedPassesInARow failed passes in a row,
// with a failure naming the last one; a success in between starts the count again, and without
// the limit failures never end the scheduler.
TEST(RunScheduler, FailedPassesInARowEndALimitedScheduler) {
  ASSERT_EQ(kMaxFailedPassesInARow, 5);
  struct Case {
    std::string name;
    std::set<int> failing;
    bool fail_all;
    std::optional<int64_t> max_sweeps;
    int waits_allowed;
    int64_t want_sweeps, want_failed;
    std::string want_failure;  // empty: ended by the context
  };
  const Case cases[] = {
      {"every pass fails under max_sweeps 1", {}, true, 1, 1000, 0, 5,
       "5 passes failed in a row with max_sweeps set; the last: list runs: boom 5"},
      {"under max_sweeps 0 too", {}, true, 0, 1000, 0, 5,
       "5 passes failed in a row with max_sweeps set; the last: list runs: boom 5"},
      {"a success after four failures starts the count again", {1, 2, 3, 4, 6, 7, 8, 9, 10},
       false, 3, 1000, 1, 9,
       "5 passes failed in a row with max_sweeps set; the last: list runs: boom 10"},
      {"without max_sweeps failures go on until the context ends", {}, true, std::nullopt, 20, 0,
       21, ""},
  };
  for (const Case& c : cases) {
    Script s;
    SchedulerResult r = RunScript(s, c.failing, c.fail_all, c.waits_allowed, c.max_sweeps);
    EXPECT_EQ(r.Sweeps, c.want_sweeps) << c.name;
    EXPECT_EQ(r.FailedPasses, c.want_failed) << c.name;
    EXPECT_EQ(s.reported.size(), static_cast<size_t>(c.want_failed)) << c.name;
    ASSERT_FALSE(r.Error.ok()) << c.name;
    if (c.want_failure.empty()) {
      EXPECT_TRUE(r.Error.error().Is(ErrorKind::kCancelled)) << c.name;
      EXPECT_EQ(r.Reason, "context_canceled") << c.name;
    } else {
      EXPECT_FALSE(r.Error.error().Is(ErrorKind::kCancelled)) << c.name;
      EXPECT_EQ(r.Error.error().text(), c.want_failure) << c.name;
      EXPECT_EQ(r.Reason, "") << c.name;
      // No wait after the pass that ended it.
      EXPECT_EQ(s.waits.size(), static_cast<size_t>(c.want_sweeps + c.want_failed - 1)) << c.name;
    }
  }
}

TEST(RunScheduler, EndsOnTheContextsEnd) {
  {
    Script s;
    s.waits_allowed = 2;  // the third wait sees the context end
    Context ctx;
    SchedulerResult r = RunScheduler(ctx, s.Options());
    ASSERT_FALSE(r.Error.ok());
    EXPECT_TRUE(r.Error.error().Is(ErrorKind::kCancelled));
    EXPECT_EQ(r.Sweeps, 3);
    EXPECT_EQ(r.Reason, "context_canceled");
  }
  {
    Script s;
    Context ctx;
    ctx.Cancel();
    SchedulerResult r = RunScheduler(ctx, s.Options());
    EXPECT_TRUE(r.Error.error().Is(ErrorKind::kCancelled));
    EXPECT_EQ(r.Sweeps, 0);
    EXPECT_EQ(s.passes, 0);
    EXPECT_EQ(r.Reason, "context_canceled");
  }
  {
    // A pass cut short by the context's end: an orderly stop, not a failed pass.
    Script s;
    SchedulerOptions o = s.Options();
    o.SweepOnce = [](Context& ctx) -> Result<json::Value> {
      ctx.Cancel();
      return Error::Text("list runs: canceling statement due to user request");
    };
    Context ctx;
    SchedulerResult r = RunScheduler(ctx, o);
    ASSERT_FALSE(r.Error.ok());
    EXPECT_TRUE(r.Error.error().Is(ErrorKind::kCancelled));
    EXPECT_EQ(r.Reason, "context_canceled");
    EXPECT_EQ(r.Sweeps, 0);
    EXPECT_EQ(r.FailedPasses, 0);
    EXPECT_TRUE(s.reported.empty());
    EXPECT_TRUE(s.waits.empty());
  }
  {
    SchedulerOptions o;
    Context ctx;
    SchedulerResult r = RunScheduler(ctx, o);
    ASSERT_FALSE(r.Error.ok());
    EXPECT_EQ(r.Error.error().text(), "recovery scheduler requires a sweep function");
    EXPECT_EQ(r.Sweeps, 0);
  }
}

TEST(RunScheduler, WaitContextHandlesAnyDuration) {
  Context live;
  EXPECT_TRUE(waitContext(live, Duration(1)));
  EXPECT_TRUE(waitContext(live, Duration::zero()));

  Context ended;
  ended.Cancel();
  EXPECT_FALSE(waitContext(ended, Duration::max()));
  EXPECT_FALSE(waitContext(ended, Duration(1)));

  // The longest wait ends when the context does (no deadline overflow, no busy loop).
  Context ctx;
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_FALSE(waitContext(ctx, Duration::max()));
  canceller.join();
}

}  // namespace
}  // namespace corvaneld::recovery
