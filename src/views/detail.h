#pragma once
// One run, job, artifact or a run's verdicts of one posture in detail, and a run's events page by
// page. Only reads, statement by statement on the shared runner outside any transaction. Any
// thread.
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::views {

Result<json::Value> HandleRunEvents(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope);
Result<json::Value> HandleRunDetail(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope);
Result<json::Value> HandleJobDetail(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope);
Result<json::Value> HandleArtifactShow(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope);
Result<json::Value> HandleRunPostureVerdicts(Context& ctx, db::Runner& runner,
                                             const rpc::Envelope& envelope);

// run.events' `since_event_id`: 0 when absent or null, a whole number of at least 0, else
// schema_invalid "since_event_id must be a non-negative integer".
Result<int64_t> sinceEventID(const rpc::Envelope& envelope);

// Whether a run in `state` has finished: completed, failed or canceled.
bool terminalRun(std::string_view state);

// The run's workflow document from its snapshot; {} when it cannot be read. Never fails.
json::Value loadWorkflowSnapshot(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                                 const db::Row& run);

}  // namespace corvaneld::views
