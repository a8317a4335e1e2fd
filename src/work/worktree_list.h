#pragma once
// worktree.list: the repository's per-job worktree records in every state, oldest first, each
// with its job's workflow job id. Reads only, one statement on the shared runner. Any thread.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::work {

// Parameters: repository_id, run_id (optional filter). Result: {worktrees: [...]}.
Result<json::Value> HandleWorktreeList(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope);

}  // namespace corvaneld::work
