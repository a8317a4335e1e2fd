#pragma once
// run.prepare: one workflow document of a registered repository becomes a run. The document is
// loaded and checked, stored once as the run's snapshot (every later operation on the run reads
// the snapshot, never the file again), and the run is written with its branch state, one blocked
// job per workflow job and the dependency rows with their gates. Nothing is enqueued here:
// run.start does that. Handlers may run on any thread, each with its own transaction.
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::runs {

// Parameters: repository_id, workflow (the file's path, absolute or relative to the repository
// root). Result: {run_id, state, branch_mode, suggested_branch_name}.
Result<json::Value> HandleRunPrepare(Context& ctx, db::Runner& runner,
                                     const rpc::Envelope& envelope);

// The body, inside the caller's transaction.
Result<json::Value> runPrepare(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                               std::string_view workflow_path);

// A job's fresh_session_required column: an explicit boolean true, or no such key at all on a
// "review" job whose reviewer_context_policy is "fresh".
bool effectiveFreshSessionRequired(const json::Value& job);

}  // namespace corvaneld::runs
