#pragma once
// Process reconciliation and resume. Agent processes started by a process adapter outside the
// daemon are recorded in process_executions; reconciliation probes those still recorded as
// running with signal 0, marks the vanished ones lost and parks a job whose required outputs (or
// review verdict) are missing behind a process_lost_with_outputs_missing blocker. An operator
// then resumes such a blocker: the job runs again under its extended lease and may be completed
// in the same request. Handlers may run on any thread.
#include <sys/types.h>

#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::recovery {

// The blocker kinds of the process adapter, and those of them that need force to resume.
const std::set<std::string, std::less<>>& processAdapterBlockerKinds();
const std::set<std::string, std::less<>>& processExitBlockerKinds();

// recovery.process_reconcile. Parameters: repository_id, run_id. Result: {run_id, checked_count,
// still_running, transitioned_to_lost, next_actions}.
Result<json::Value> HandleRecoveryProcessReconcile(Context& ctx, db::Runner& runner,
                                                   const rpc::Envelope& envelope);

// recovery.resume. Parameters: repository_id, blocker_id, complete, session_id, summary, force,
// extend_seconds (default 900). Result: {status "already_resolved"|"resolved_terminal_no_op"|
// "resumed"|"resumed_completed", ...}.
Result<json::Value> HandleRecoveryResume(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope);

// Whether the process of a pid read from the database is alive: only a pid that is positive and
// fits pid_t is ever signalled, and only with signal 0; success or EPERM (it exists, under
// another user) is alive, anything else vanished.
bool processAlive(int64_t pid);

// The function the probe sends signal 0 with (tests stand in for the kernel; null restores
// kill(2)). Install before handlers run.
using KillFunction = int (*)(pid_t, int);
void setKillFunction(KillFunction kill_function);

}  // namespace corvaneld::recovery
