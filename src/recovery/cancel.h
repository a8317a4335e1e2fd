#pragma once
// Job cancellation: an operator cancels one job that has not ended, for a stated reason, and with
// the cascade also the blocked jobs that wait only for it, transitively; afterwards the run is
// decided. The two tables of job states recovery reasons with live here; both are built before
// serving and only read afterwards. Handlers may run on any thread.
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::recovery {

// blocked, queued, claimed, running, stale_lease, waiting_human.
const std::set<std::string, std::less<>>& cancelableJobStates();
// completed, failed, canceled, skipped.
const std::set<std::string, std::less<>>& terminalJobStates();

// recovery.cancel_job. Parameters: repository_id, run_id, job_id, reason, cascade. Result:
// {status "canceled", run_id, job_id, workflow_job_id, previous_state, reason, cascade,
// downstream_canceled, run_state, next_actions}.
Result<json::Value> HandleRecoveryCancelJob(Context& ctx, db::Runner& runner,
                                            const rpc::Envelope& envelope);

}  // namespace corvaneld::recovery
