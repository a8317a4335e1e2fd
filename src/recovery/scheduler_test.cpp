#include "recovery/scheduler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
  int fail_on = 0;  // 1-based pass that fails; 0: none
  int waits_allowed = 1000;
  std::vector<Duration> waits;

  SchedulerOptions Options() {
    SchedulerOptions o;
    o.Interval = seconds(7);
    o.SweepOnce = [this](Context&) -> Result<json::Value> {
      ++passes;
      if (passes == fail_on) return Error::Text("list runs: boom");
      return json::Value::EmptyObject();
    };
    o.Wait = [this](Context&, Duration d) {
      waits.push_back(d);
      return static_cast<int>(waits.size()) <= waits_allowed;
    };
    return o;
  }
};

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

TEST(RunScheduler, EndsOnAFailingPassOrTheContextsEnd) {
  {
    Script s;
    s.fail_on = 2;
    Context ctx;
    SchedulerResult r = RunScheduler(ctx, s.Options());
    ASSERT_FALSE(r.Error.ok());
    EXPECT_EQ(r.Error.error().text(), "list runs: boom");
    EXPECT_EQ(r.Sweeps, 1);
    EXPECT_EQ(r.Reason, "");
  }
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
