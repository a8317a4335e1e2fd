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

// The workflow documents of snapshots this daemon has read lately, each kept with the version of
// its row (the row's xmin, which any change of the row changes): a snapshot is written once, so a
// claim need not read and decode the whole document again for every job of the run. Bounded in
// count and in the memory the decoded documents hold (json::HeldBytes); a document that would
// take more than half of that is not kept. Any thread.
//
// The statement that reads the version of the snapshot of a session's run (one row: its
// workflow_snapshot_id and row_version; none when the session or its run is not there), for a
// caller's round trip.
db::Statement sessionWorkflowVersionStatement(std::string_view repository_id,
                                              std::string_view session_id);
// The document of the snapshot version that row names: kept, or read with `runner` (and kept when
// it fits). Null when the row is no longer that version or is gone.
Result<WorkflowDocument> workflowOfVersion(Context& ctx, db::Queryer& runner,
                                           std::string_view repository_id,
                                           const db::Row& version);

}  // namespace corvaneld::runs
