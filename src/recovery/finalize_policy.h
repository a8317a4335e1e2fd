#pragma once
// Auto-finalize, up to the dry run: a job whose agent wrote its expected artifact files and went
// silent under a live lease can be finalized from those files when the run's workflow allows it
// (or an operator forces it). This part reads the policy, finds the candidates and holds every
// expected artifact file to publishing's rules and a few stricter ones of its own (a byline on
// every file, a stable modification time, lane evidence). Files are read through the artifact
// room's safe file read. Runs on the caller's transaction, from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"

namespace corvaneld::recovery {

// What one request asks of auto-finalize.
struct FinalizeRequest {
  std::string repository_id;
  std::string run_id;
  std::string job_id;  // "" for every job of the run
  bool force = false;
  bool allow_no_process_execution = false;
  int64_t mtime_grace_seconds = 30;
};

// {workflow_enabled, force, live_allowed, mtime_grace_seconds, allow_no_process_execution}, the
// workflow read from the run's snapshot (recovery.auto_finalize, else the top-level
// auto_finalize: true or {enabled: true}).
Result<json::Value> readAutoFinalizePolicy(Context& ctx, db::Queryer& tx,
                                           const FinalizeRequest& request);

// The candidate rows (no locks): claimed or running jobs of the run whose current lease is active
// and not expired, owned by an active session, with no work message or one claimed or acked;
// `job_id` narrows them to one job. Ordered by workflow job id.
Result<db::Rows> autoFinalizeCandidateRows(Context& ctx, db::Queryer& tx,
                                           const FinalizeRequest& request, std::string_view job_id);

// The evaluation of one candidate row: {eligible, entry}, the entry being the candidate object
// when eligible, else the skip object.
struct Evaluation {
  bool eligible = false;
  json::Value entry;
};
Result<Evaluation> evaluateAutoFinalizeCandidate(Context& ctx, db::Queryer& tx,
                                                 const FinalizeRequest& request,
                                                 const std::string& root, const db::Row& row);

// The answer for a run that is not running (an answer, not a refusal).
json::Value notRunningAnswer(const FinalizeRequest& request, bool dry_run,
                             const json::Value& policy, const std::string& state);

}  // namespace corvaneld::recovery
