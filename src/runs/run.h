#pragma once
// The operator methods that move a prepared run through its life: run.start enqueues the root
// jobs of a ready run, run.pause and run.resume set and clear the pause mark (a mark, not a
// state), run.cancel stops the run and its open jobs, run.retry_job sends one failed, canceled or
// blocked job back to the queue and revives a failed or canceled run. Each handler refuses
// missing parameters before any transaction, then locks the run row first inside one
// transaction. run.cancel is also called directly by the cross-repository cancel, with an
// envelope of its own. Handlers may run on any thread, each with its own transaction.
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::runs {

// Parameters: repository_id, run_id. Result: {run_id, state}.
Result<json::Value> HandleRunStart(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope);
// Parameters: repository_id, run_id, reason (default "operator_paused").
// Result: {run_id, state, paused_at, status}.
Result<json::Value> HandleRunPause(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope);
// Parameters: repository_id, run_id. Result: {run_id, state, paused_at, status}.
Result<json::Value> HandleRunResume(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope);
// Parameters: repository_id, run_id, reason (default "operator_canceled").
// Result: {run_id, state, status}.
Result<json::Value> HandleRunCancel(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope);
// Parameters: repository_id, run_id, job_id.
// Result: {run_id, job_id, previous_state, new_state, run_revived}.
Result<json::Value> HandleRunRetryJob(Context& ctx, db::Runner& runner,
                                      const rpc::Envelope& envelope);

// A run's workflow document (an object; empty when the stored value is not one), shared rather
// than copied, since a workflow holds every job's definition.
using WorkflowDocument = std::shared_ptr<const json::Value>;

// The run's workflow document, read from its snapshot (never from the file again).
Result<WorkflowDocument> workflowForRun(Context& ctx, db::Queryer& tx,
                                        std::string_view repository_id, const db::Row& run);

}  // namespace corvaneld::runs
