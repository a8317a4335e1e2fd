#pragma once
// The completion of a job on behalf of its session by the recovery methods (the sweep, the
// resume of a process blocker, auto-finalize): the required artifacts checked, job, work message
// and lease settled, "job.completed" appended, then the dependents enqueued and, where the
// caller asks, the run decided. Each caller loads and checks the job itself first; they differ in
// what becomes of the lease. Runs on the caller's transaction.
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"

namespace corvaneld::recovery {

struct Completion {
  std::string_view session_id;
  std::string_view lease_id;
  std::string_view message_id;  // "" when the job has no work message
  std::string_view summary;
  // The statement that settles the lease: $1 repository id, $2 lease id, $3 now.
  const char* lease_sql = nullptr;
  bool decide_run = true;  // maybeCompleteRun after the dependents
};

// Completes the job (a row the caller locked) and returns {status "completed", job_id}.
Result<json::Value> completeRecoveredJobRow(Context& ctx, db::TxRunner& tx,
                                            std::string_view repository_id, const db::Row& job,
                                            const Completion& completion);

}  // namespace corvaneld::recovery
