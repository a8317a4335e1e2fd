#pragma once
// recovery.auto_finalize: the dry run reports which jobs of a running run could be finalized from
// the expected artifact files their silent agents left; live mode (dry_run false, allowed by the
// workflow's policy or forced) publishes those files and completes each job, or records the
// verdict its finding declares for a review job, one transaction per job, so one job's failure
// undoes that job alone; a job's files are read and stored in object storage before its
// transaction opens. Handlers may run on any thread.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::recovery {

// Parameters: repository_id, run_id, job_id, dry_run (absent or null: true), force,
// allow_no_process_execution, mtime_grace_seconds (default 30). Result: {run_id, dry_run, policy,
// eligible_count, eligible, finalized_count, finalized, skipped_count, skipped}.
Result<json::Value> HandleRecoveryAutoFinalize(Context& ctx, db::Runner& runner,
                                               const rpc::Envelope& envelope);

}  // namespace corvaneld::recovery
