#pragma once
// The sweep of one run on behalf of the resident recovery scheduler: the recovery handler called
// directly with an envelope of the daemon's own (no request-id set, no authorization, no audit
// row), then the "daemon.recovery_sweep" event in a transaction of its own. Called from the
// scheduler's thread; the daemon hands SweepRun to the scheduler, whose tests pass their own.
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "rpc/envelope.h"
#include "toolkit/registration.h"

namespace corvaneld::db {
class Runner;
}  // namespace corvaneld::db

namespace corvaneld::recovery {

// recovery.sweep, recovery.auto, recovery.auto_publish_stale_artifacts. Parameters:
// repository_id, run_id, dry_run (only a JSON true). In one transaction: a live sweep expires the
// run's overdue leases; then every job whose expired lease (or, in a dry run, overdue current
// lease) names a session whose byline stands in the job's expected artifact files on disk has
// those files published and is completed, its dependents enqueued; a live sweep ends with the
// run's completion. Result: {run_id, dry_run, published_count, published, skipped_count,
// skipped}.
Result<json::Value> HandleRecoveryAuto(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope);

// The failure of a sweep while this daemon has no recovery handler built in.
inline constexpr std::string_view kErrNoRecoveryHandler =
    "recovery.sweep is not implemented in the Zelo daemon yet";

// Sweeps one run and returns the handler's result object. A failing handler's error is returned
// unchanged and nothing more happens; otherwise the event is appended (its failure is returned).
// An empty author records toolkit::kDaemonAuthor.
Result<json::Value> SweepRun(Context& ctx, db::Runner& runner, std::string_view repository_id,
                             std::string_view run_id, std::string_view author);
// SweepRun with the given recovery handler in place of the room's (null: the plain failure
// kErrNoRecoveryHandler).
Result<json::Value> sweepRunWith(toolkit::HandlerFn handler, Context& ctx, db::Runner& runner,
                                 std::string_view repository_id, std::string_view run_id,
                                 std::string_view author);

}  // namespace corvaneld::recovery
