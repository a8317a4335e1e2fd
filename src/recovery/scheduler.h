#pragma once
// The resident recovery scheduler: beside the accept loop, one loop that sweeps every running run
// of every active repository at start and then each time the interval has passed after the
// previous pass ended, recording each run's outcome in its scheduler cursor. A pass that fails (the
// database away for a while) is logged and the next one follows after the interval: a passing
// fault never ends the daemon. A daemon limited to a number of passes (max_sweeps) is the
// exception: it is meant to end, so a run of failed passes in a row ends it with the last failure.
// It runs on a thread of its own and shares only the database and the root context with the rest
// of the daemon.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"

namespace corvaneld::recovery {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration DefaultSweepInterval = std::chrono::seconds(60);
inline constexpr Duration DefaultMinInterval = std::chrono::milliseconds(100);

inline constexpr std::string_view kReasonMaxSweeps = "max_sweeps_reached";
inline constexpr std::string_view kReasonCanceled = "context_canceled";
inline constexpr std::string_view kErrNoSweepFunc = "recovery scheduler requires a sweep function";

// With MaxSweeps given, this many failed passes in a row end the scheduler with a failure: only
// passes that succeed count towards the limit, so a database gone for good would otherwise keep a
// daemon meant to end running for ever. A pass that succeeds starts the count again.
inline constexpr int64_t kMaxFailedPassesInARow = 5;

// One pass.
using SweepFunc = std::function<Result<json::Value>(Context&)>;
// Waits the duration: true when it passed, false when the context ended first.
using WaitFunc = std::function<bool(Context&, Duration)>;
// Told of each pass that failed while the context was still live.
using PassFailedFunc = std::function<void(const Error&)>;

struct SchedulerOptions {
  Duration Interval = DefaultSweepInterval;
  // Zero or less: DefaultMinInterval.
  Duration MinInterval = Duration::zero();
  // Absent: no limit. Any given value, 0 and negatives included, still allows the first pass.
  // Only passes that succeeded count towards it.
  std::optional<int64_t> MaxSweeps;
  SweepFunc SweepOnce;
  // Absent: waitContext.
  WaitFunc Wait;
  // Absent: a failed pass goes unreported.
  PassFailedFunc OnPassFailed;
};

struct SchedulerResult {
  // Passes that succeeded.
  int64_t Sweeps = 0;
  // Passes that failed (and were followed by the next one after the interval, unless they were
  // the last of kMaxFailedPassesInARow in a row under MaxSweeps).
  int64_t FailedPasses = 0;
  // kReasonMaxSweeps or kReasonCanceled; empty when the scheduler ended with a failure.
  std::string Reason;
  // The context's cancellation (reason kReasonCanceled), the missing sweep function, or, under
  // MaxSweeps, the failed passes in a row that ended it (naming the last pass's failure).
  Status Error;
};

// Passes until MaxSweeps or the context's end. The first pass starts at once; the interval counts
// from the end of one pass, failed or not, to the start of the next. A failed pass is reported to
// OnPassFailed and does not count; one that fails because the context ended is the context's end.
// Under MaxSweeps, kMaxFailedPassesInARow failed passes in a row end it with a failure.
SchedulerResult RunScheduler(Context& ctx, const SchedulerOptions& options);

// The interval, or the minimum (minimum <= 0: DefaultMinInterval) when it is below it.
Duration EffectiveInterval(Duration interval, Duration minimum);
// Seconds as a duration, dropping the fraction of a nanosecond. Values too large for the clock,
// the infinities and NaN saturate to the longest duration; -infinity gives the shortest.
Duration IntervalFromSeconds(double seconds);
// True when the duration passed, false when the context ended first. Any duration is fine.
bool waitContext(Context& ctx, Duration d);

// One pass over the running runs of the active repositories.
class ActiveRunSweep {
 public:
  // The sweep of one run: (context, runner, repository id, run id, author).
  using RunSweepFunc = std::function<Result<json::Value>(Context&, db::Runner&, std::string_view,
                                                         std::string_view, std::string_view)>;
  // `runner` must outlive the sweep; an empty author records "corvaneld-zelo". Runs are swept
  // with `sweep_run` (the wiring passes the recovery subsystem's SweepRun); without one, each
  // run's sweep fails with kErrNoSweepFunc.
  ActiveRunSweep(db::Runner& runner, std::string author, RunSweepFunc sweep_run);
  // Lists the runs (all rows read first), sweeps them one after another and writes each cursor.
  // A run whose sweep fails gets a 'sweep_degraded' cursor and the pass goes on; a failure to list
  // or to write a cursor fails the pass at once. Result: {mode: "daemon", sweeps: [...]}.
  Result<json::Value> SweepOnce(Context& ctx);

 private:
  db::Runner* runner_;
  std::string author_;
  RunSweepFunc sweep_run_;
};

// Inserts or updates the run's 'recovery' cursor with the database's now(), no next sweep time,
// the result and the state; one statement on the runner, outside any transaction.
Status upsertSchedulerCursor(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                             std::string_view run_id, const json::Value& result,
                             std::string_view state);

// The started scheduler: Wait returns its one outcome (a failure, or none) once it has ended.
class SchedulerTask {
 public:
  SchedulerTask(std::thread thread, std::future<Status> outcome)
      : thread_(std::move(thread)), outcome_(std::move(outcome)) {}
  ~SchedulerTask();
  SchedulerTask(const SchedulerTask&) = delete;
  SchedulerTask& operator=(const SchedulerTask&) = delete;
  // Blocks until the scheduler has ended. Call once.
  Status Wait();

 private:
  std::thread thread_;
  std::future<Status> outcome_;
};

using LogFunc = std::function<void(const std::string&)>;

// Starts the scheduler thread over the root context with the shared runner, the author
// "corvaneld-zelo" and `sweep_run` for each run. Each failed pass is logged ("recovery scheduler
// pass failed: %v") and the scheduler goes on. When it ends without failure it logs "recovery
// scheduler stopped after %d sweep(s): %s" and, on reaching max_sweeps, cancels the root context
// (an orderly stop); on a failure other than the root context's own end (with max_sweeps given,
// kMaxFailedPassesInARow failed passes in a row) it cancels the root context without a log line
// (start-up reports it, and the daemon ends with status 1). `root` and `runner` must outlive the task.
std::unique_ptr<SchedulerTask> startRecoveryScheduler(Context& root, db::Runner& runner,
                                                      ActiveRunSweep::RunSweepFunc sweep_run,
                                                      int64_t max_sweeps, bool max_sweeps_given,
                                                      double interval_seconds, LogFunc log);

}  // namespace corvaneld::recovery
