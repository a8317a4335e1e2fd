#pragma once
// What happens around a verdict: review.submit, with which a reviewer hands in a review in one
// call (the claimed work acknowledged, the findings file published, the verdict recorded);
// review.override, with which an operator replaces the outcome of
// a review with an accepting verdict in the name of a session that has not judged the job (a
// fresh reviewer session the daemon registers itself when asked), and the list of a job's
// dependents that review and checkpoint answers carry. Handlers may run on any thread, each with
// its own transaction; review.submit reads and uploads its findings file before it.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::reviews {

// review.submit, submit_review. Parameters: repository_id, session_id, job_id, lease_id, path,
// verdict, logical_name (default "review"), kind (default "finding"), rationale (optional).
// Result: {artifact, verdict, job_state, run_state, blocker_id, downstream_jobs}.
Result<json::Value> HandleSubmitReview(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope);

// The checks of a submission that can be made before anything is written: a review job, claimed
// (with its work message) or running, under the session's active lease, with its attestation, and
// every required expected artifact either published already or the one being submitted. On a
// transaction's runner under the job's lock, or ahead of it on the shared runner.
Status prevalidateSubmitReview(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                               const db::Row& job, std::string_view session_id,
                               std::string_view lease_id, std::string_view logical_name,
                               std::string_view kind, std::string_view path);

// review.override. Parameters: repository_id, session_id, job_id, verdict (accept or
// accept_with_findings), rationale, findings_artifact_id (optional), auto_fresh_session (optional
// boolean). Result: {status "overridden", job_id, previous_verdict, verdict, verdict_id,
// findings_artifact_id, resolved_blockers} or {status "already_accepting", job_id,
// previous_verdict}.
Result<json::Value> HandleOverrideVerdict(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope);

// The session to record an override in: the requested one when it has no verdict on the job,
// else a new reviewer session of its run and lane, registered inside `tx`.
Result<std::string> resolveOverrideSession(Context& ctx, db::TxRunner& tx,
                                           std::string_view repository_id,
                                           std::string_view session_id, std::string_view job_id);

// The jobs that depend on `job_id`, as a list of {job_id, workflow_job_id, state} in the order of
// their created_at, then job_id.
Result<json::Value> downstreamJobs(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                                   std::string_view job_id);

}  // namespace corvaneld::reviews
