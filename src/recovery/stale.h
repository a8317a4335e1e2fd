#pragma once
// Stale leases: the operator's list of a run's jobs whose lease ran out, and the requeue of one
// of them with a pending work message. Both lock the run row first and expire the run's overdue
// leases inside their own transaction, so listing, requeue and cancellation of one run never run
// side by side and a refusal undoes the expiry too. Handlers may run on any thread.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::recovery {

// recovery.stale_leases. Parameters: repository_id, run_id. Result: {run_id, stale_count,
// stale_leases, next_actions}; one entry per expired lease a job has had (and one for a
// stale_lease job without any).
Result<json::Value> HandleRecoveryStaleLeases(Context& ctx, db::Runner& runner,
                                              const rpc::Envelope& envelope);

// recovery.requeue_stale. Parameters: repository_id, run_id, job_id, force, justification,
// recovery_author. A queued, blocked or stale_lease job with an expired lease goes back to the
// queue; one that writes the repository only with force and a justification. Result: {status
// "requeued"|"already_reclaimable", run_id, job_id, workflow_job_id, lease_id, message_id,
// repo_write, operator_override, next_actions}.
Result<json::Value> HandleRecoveryRequeueStale(Context& ctx, db::Runner& runner,
                                               const rpc::Envelope& envelope);

}  // namespace corvaneld::recovery
