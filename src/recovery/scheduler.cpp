/*
 * Runs recovery passes on a background thread and records how each run's sweep went.
 * startRecoveryScheduler builds the options and the thread, RunScheduler repeats pass and wait
 * until a limit, a streak of failures or the context ends it, and ActiveRunSweep does the work of
 * one pass. Failures are kept at two levels: a run that cannot be swept marks only its own cursor,
 * while a failed listing or cursor write fails the pass. The outcome travels through a promise to
 * SchedulerTask, and the root context is how the loop and the daemon stop each other.
 */
#include "recovery/scheduler.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/format.h"
#include "db/jsonb.h"
#include "toolkit/toolkit.h"

namespace corvaneld::recovery {
namespace {

// The runs a pass sweeps, in a stable byte order of their ids.
constexpr std::string_view kListRunsSQL =
    "SELECT r.repository_id, r.run_id FROM corvaneld.runs r "
    "JOIN corvaneld.repositories p ON p.repository_id = r.repository_id "
    "WHERE p.state = 'active' AND r.state = 'running' "
    "ORDER BY r.repository_id COLLATE \"C\", r.created_at, r.run_id COLLATE \"C\"";

// The conflict key holds one recovery row per run, overwritten by each pass, so a run marked
// 'sweep_degraded' returns to 'active' with its next good sweep.
constexpr std::string_view kUpsertCursorSQL =
    "INSERT INTO corvaneld.scheduler_cursors (repository_id, run_id, cursor_kind, last_sweep_at, "
    "next_sweep_after, last_result_json, state) "
    "VALUES ($1::text, $2::text, 'recovery', now(), NULL, $3::jsonb, $4::text) "
    "ON CONFLICT (repository_id, run_id, cursor_kind) DO UPDATE SET last_sweep_at = now(), "
    "next_sweep_after = NULL, last_result_json = EXCLUDED.last_result_json, "
    "state = EXCLUDED.state";

// Waits longer than this are taken in slices, so no deadline computation can overflow.
constexpr Duration kWaitSlice = std::chrono::hours(24);

// Owns its strings, because the sweep and the cursor write take only views of them.
struct ActiveRun {
  std::string repositoryID;
  std::string runID;
};

}  // namespace

// A zero or negative interval also yields the minimum, so the loop cannot spin without a pause.
// With a minimum of 0, an interval of 50 ms becomes 100 ms and one of 60 s stays.
Duration EffectiveInterval(Duration interval, Duration minimum) {
  if (minimum <= Duration::zero()) minimum = DefaultMinInterval;
  if (interval > Duration::zero() && interval >= minimum) return interval;
  return minimum;
}

Duration IntervalFromSeconds(double seconds) {
  const double ns = seconds * 1e9;
  // The range is checked before the cast, since converting an out-of-range double to an integer is
  // undefined. 2^63 itself is one past the largest int64_t, hence >=, while -2^63 still fits,
  // hence the strict < below. 0.25 seconds gives 250000000.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(ns) || ns >= kTwo63) return Duration::max();
  if (ns < -kTwo63) return Duration::min();
  return Duration(static_cast<int64_t>(std::trunc(ns)));
}

bool waitContext(Context& ctx, Duration d) {
  // Sixty hours are waited as 24, 24 and 12. A zero or negative duration skips the loop, and the
  // check after it still reports a context that has already ended.
  while (d > Duration::zero()) {
    const Duration slice = d < kWaitSlice ? d : kWaitSlice;
    if (ctx.WaitFor(slice)) return false;
    d -= slice;
  }
  return !ctx.Cancelled();
}

SchedulerResult RunScheduler(Context& ctx, const SchedulerOptions& options) {
  SchedulerResult result;
  if (!options.SweepOnce) {
    result.Error = Error::Text(std::string(kErrNoSweepFunc));
    return result;
  }
  const Duration interval = EffectiveInterval(options.Interval, options.MinInterval);
  const WaitFunc wait = options.Wait ? options.Wait : WaitFunc(waitContext);
  // Moves only when MaxSweeps is set, because the condition that increments it tests the limit
  // first. FailedPasses, by contrast, counts each failure over the whole life of the loop.
  int64_t failed_in_a_row = 0;
  while (!ctx.Cancelled()) {
    auto pass = options.SweepOnce(ctx);
    if (pass.ok()) {
      failed_in_a_row = 0;
      ++result.Sweeps;
      // Tested after the increment and before the wait: a limit of 3 returns right after the third
      // good pass without a last interval, and a limit of 0 returns after the first.
      if (options.MaxSweeps.has_value() && result.Sweeps >= *options.MaxSweeps) {
        result.Reason = std::string(kReasonMaxSweeps);
        return result;
      }
    } else if (ctx.Cancelled()) {
      break;  // cut short by the end, which is no failure of the pass
    } else {
      // A database away for a while fails a pass or two; the next pass after the interval tries
      // again, rather than the daemon (and every agent it supervises) going down with it.
      ++result.FailedPasses;
      if (options.OnPassFailed) options.OnPassFailed(pass.error());
      // A daemon meant to end after its passes does not wait for a database that may never come
      // back: it ends with the reason.
      if (options.MaxSweeps.has_value() && ++failed_in_a_row >= kMaxFailedPassesInARow) {
        result.Error = Errorf("%d passes failed in a row with max_sweeps set; the last: %w",
                              failed_in_a_row, pass.error());
        return result;
      }
    }
    if (!wait(ctx, interval)) {
      result.Reason = std::string(kReasonCanceled);
      result.Error = Error::Cancelled();
      return result;
    }
  }
  // Reached when the context ended before a pass began or made one fail. The result matches that
  // of an interrupted wait, so callers see a single form of cancellation.
  result.Reason = std::string(kReasonCanceled);
  result.Error = Error::Cancelled();
  return result;
}

Status upsertSchedulerCursor(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                             std::string_view run_id, const json::Value& result,
                             std::string_view state) {
  // Converted before any SQL runs, so a result that cannot be encoded leaves the existing cursor
  // untouched.
  auto arg = db::JSONBArg(result);
  if (!arg.ok()) return std::move(arg).error();
  return runner.Exec(ctx, kUpsertCursorSQL, {repository_id, run_id, std::move(arg).value(), state});
}

ActiveRunSweep::ActiveRunSweep(db::Runner& runner, std::string author, RunSweepFunc sweep_run)
    : runner_(&runner), author_(std::move(author)), sweep_run_(std::move(sweep_run)) {
  // Keeps sweep_run_ callable at all times. The pass itself then succeeds while each run is
  // recorded as degraded with this error.
  if (!sweep_run_) {
    sweep_run_ = [](Context&, db::Runner&, std::string_view, std::string_view,
                    std::string_view) -> Result<json::Value> {
      return Error::Text(std::string(kErrNoSweepFunc));
    };
  }
}

// Copies the list first, then handles the runs in turn, writing each cursor before adding the
// entry. If a cursor write fails, TRY leaves at once: the entries gathered so far are dropped, the
// remaining runs wait for the next pass, and cursors already written stay.
Result<json::Value> ActiveRunSweep::SweepOnce(Context& ctx) {
  const std::string author = author_.empty() ? std::string(toolkit::kDaemonAuthor) : author_;
  auto rows = runner_->Query(ctx, kListRunsSQL);
  if (!rows.ok()) return std::move(rows).error();
  std::vector<ActiveRun> runs;
  runs.reserve(rows->size());
  for (const db::Row& row : rows.value()) {
    runs.push_back({row.at("repository_id").TextForm(), row.at("run_id").TextForm()});
  }

  json::Array entries;
  for (const ActiveRun& run : runs) {
    auto swept = sweep_run_(ctx, *runner_, run.repositoryID, run.runID, author);
    if (!swept.ok()) {
      const std::string text = swept.error().text();
      TRY(upsertSchedulerCursor(ctx, *runner_, run.repositoryID, run.runID,
                                json::Obj({{"error", json::Value(text)}}), "sweep_degraded"));
      entries.push_back(json::Obj({{"repository_id", json::Value(run.repositoryID)},
                                   {"run_id", json::Value(run.runID)},
                                   {"error", json::Value(text)}}));
      continue;
    }
    TRY(upsertSchedulerCursor(ctx, *runner_, run.repositoryID, run.runID, swept.value(), "active"));
    entries.push_back(json::Obj({{"repository_id", json::Value(run.repositoryID)},
                                 {"run_id", json::Value(run.runID)},
                                 {"result", swept.value()}}));
  }
  return json::Obj({{"mode", json::Value("daemon")}, {"sweeps", json::Value(std::move(entries))}});
}

// Joins because destroying a joinable std::thread terminates the process. It does not cancel
// anything, so it blocks until the loop ends by itself or through the root context.
SchedulerTask::~SchedulerTask() {
  if (thread_.joinable()) thread_.join();
}

Status SchedulerTask::Wait() {
  if (thread_.joinable()) thread_.join();
  // get() empties the future, so a second call would find it invalid and return OkStatus rather
  // than the real outcome.
  if (!outcome_.valid()) return OkStatus();
  return outcome_.get();
}

std::unique_ptr<SchedulerTask> startRecoveryScheduler(Context& root, db::Runner& runner,
                                                      ActiveRunSweep::RunSweepFunc sweep_run,
                                                      int64_t max_sweeps, bool max_sweeps_given,
                                                      double interval_seconds, LogFunc log) {
  std::promise<Status> promise;
  std::future<Status> outcome = promise.get_future();
  SchedulerOptions options;
  // The separate flag lets 0 be passed as a real limit instead of meaning none.
  if (max_sweeps_given) options.MaxSweeps = max_sweeps;
  options.Interval = IntervalFromSeconds(interval_seconds);
  // Held by shared_ptr so that copies of the callback use the same sweep, which lives as long as
  // any of them.
  auto sweep = std::make_shared<ActiveRunSweep>(runner, std::string(toolkit::kDaemonAuthor),
                                                std::move(sweep_run));
  options.SweepOnce = [sweep](Context& ctx) { return sweep->SweepOnce(ctx); };
  // Copies log, since the thread's lambda moves the original away further down.
  if (log) {
    options.OnPassFailed = [log](const Error& failure) {
      log(Sprintf("recovery scheduler pass failed: %v", failure));
    };
  }

  // The options, log and promise move into the thread, which therefore needs nothing from this
  // function's frame. Only root is held by reference.
  std::thread thread([&root, options = std::move(options), log = std::move(log),
                      promise = std::move(promise)]() mutable {
    SchedulerResult result = RunScheduler(root, options);
    if (result.Error.ok()) {
      if (log) {
        log(Sprintf("recovery scheduler stopped after %d sweep(s): %s", result.Sweeps,
                    result.Reason));
      }
      if (result.Reason == kReasonMaxSweeps) root.Cancel();
    } else if (!result.Error.error().Is(ErrorKind::kCancelled)) {
      root.Cancel();
    }
    // Comes last, so that whoever receives the outcome finds the root context already cancelled
    // wherever this thread had to cancel it.
    promise.set_value(std::move(result.Error));
  });
  return std::make_unique<SchedulerTask>(std::move(thread), std::move(outcome));
}

}  // namespace corvaneld::recovery
