#pragma once
// How a run is progressing, as the status document and the all-repositories dashboard show it:
// the progress of each phase of a phased workflow with the phase the run is in, the number of
// jobs auto-finalize could take (counted in SQL, no file looked at), and the supervisors whose
// agents have stopped making progress. They only read, statement by statement on the runner
// given, outside any transaction; the stall rule uses the daemon's clock taken once per call.
// Any thread.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"

namespace corvaneld::views {

// {current_phase_id, phases}: one entry per phase of `workflow` that has an id, in the
// workflow's order, with its jobs counted by the state of their highest attempt in the run.
Result<json::Value> dashboardAllPhaseProgress(Context& ctx, db::Queryer& runner,
                                              std::string_view repository_id,
                                              std::string_view run_id, const json::Value& workflow);

// The newest verdict of each job of the run (accept included), keyed by job id: job_id,
// verdict_id, verdict, posture, created_at.
Result<json::Value> dashboardAllLatestVerdicts(Context& ctx, db::Queryer& runner,
                                               std::string_view repository_id,
                                               std::string_view run_id);

// "completed", "active", "failed", "canceled" or "pending" for a phase's job states.
std::string dashboardAllPhaseState(const std::vector<std::string>& states);

// The auto-finalize dry run of the run: the candidate jobs counted in SQL with the database's
// clock, under the policy below.
Result<json::Value> dashboardAllAutoFinalizeSummary(Context& ctx, db::Queryer& runner,
                                                    std::string_view repository_id,
                                                    std::string_view run_id,
                                                    const json::Value& workflow);

// The read-only reading of the workflow's auto-finalize policy, with the parameters a request
// would give fixed: workflow_enabled, force false, live_allowed, mtime_grace_seconds 30,
// allow_no_process_execution false. A recovery.auto_finalize that is present replaces the
// top-level auto_finalize whatever it holds, null included.
json::Value dashboardAllAutoFinalizePolicy(const json::Value& workflow);

// The attached supervisors of the repository (of the run when `run_id` is not empty) that hold
// an active job lease and have stalled: by the daemon's clock their lease has expired, or their
// last progress is at least 300 s old and the lease lasts at most a day.
Result<json::Value> dashboardAllSupervisorStalls(Context& ctx, db::Queryer& runner,
                                                 std::string_view repository_id,
                                                 std::string_view run_id);

}  // namespace corvaneld::views
