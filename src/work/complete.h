#pragma once
// The two ways an agent ends its work on a job other than by releasing it: work.block parks the
// job behind a new open blocker (waiting for a human at a checkpoint, blocked otherwise), and
// work.complete finishes a running job whose required artifacts exist, then enqueues the
// dependents whose gates opened and decides the run. Both check the caller's lease under the
// job's and the lease's row locks, and each request commits all of its changes together or none.
// Handlers may run on any thread, each with its own transaction.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::work {

// work.block, block. Parameters: repository_id, session_id, job_id, lease_id, kind, severity,
// description. Result: {status "blocked", blocker_id}.
Result<json::Value> HandleBlockWork(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope);
// work.complete, complete. Parameters: repository_id, session_id, job_id, lease_id, summary
// (optional). Result: {status "completed", job_id}.
Result<json::Value> HandleCompleteWork(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope);

}  // namespace corvaneld::work
