#pragma once
// checkpoint.resolve: an operator settles a human checkpoint (an open blocker of severity
// human_checkpoint). continue puts its job back into the queue on the same work message, or on a
// new one when it has none; cancel cancels the job and lets the run finish when nothing else is
// left. A run-level decision recorded with decision.record may be cited. Handlers may run on any
// thread, each with its own transaction.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::reviews {

// checkpoint.resolve. Parameters: repository_id, blocker_id, action ("continue" or "cancel"),
// decision_id (optional). Result: {status "resolved", blocker_id, job_id, action, decision_id,
// decision_artifact_id, run_state, downstream_jobs, next_actions}.
Result<json::Value> HandleCheckpointResolve(Context& ctx, db::Runner& runner,
                                            const rpc::Envelope& envelope);

}  // namespace corvaneld::reviews
