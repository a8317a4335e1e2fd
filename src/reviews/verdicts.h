#pragma once
// Review verdicts: a reviewer that holds the lease of a running review job records accept,
// accept_with_findings, needs_revision or reject. The verdict row and the job's settlement go in
// one transaction: an accepting verdict completes the job (then the dependents whose gates opened
// are enqueued and the run is decided), reject fails it (and with it a running run), and
// needs_revision parks it as waiting_human behind an open human checkpoint. recordVerdict is the
// one verdict transition; review.verdict, review.submit and auto-finalize call it. Handlers may
// run on any thread, each with its own transaction.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"
#include "toolkit/toolkit.h"

namespace corvaneld::reviews {

// review.verdict, verdict. Parameters: repository_id, session_id, job_id, lease_id, verdict,
// findings_artifact_id (optional), rationale (optional). Result: the answer of recordVerdict.
Result<json::Value> HandleRecordVerdict(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope);

// Records the session's verdict on the job inside `tx` and settles the job by it. Locks the job,
// then the lease; refuses a job that is not a running review job, a missing attestation or
// required artifact, a findings artifact of another job and an unknown verdict word before it
// writes anything. Result: {status "completed"|"failed"|"waiting_human", job_id, verdict,
// verdict_id, blocker_id (needs_revision only)}.
Result<json::Value> recordVerdict(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                  std::string_view session_id, std::string_view job_id,
                                  std::string_view lease_id, std::string_view verdict,
                                  const toolkit::OptText& findings_artifact_id,
                                  const toolkit::OptText& rationale);

// invalid_transition when the job's workflow definition sets require_attested_lane and the
// session has no attached supervisor.
Status enforceRequiredAttestationForVerdict(Context& ctx, db::Queryer& tx,
                                            std::string_view repository_id, const db::Row& job,
                                            std::string_view session_id);

// The job's review posture: the review_posture of its review definition when non-empty text,
// else "neutral".
Result<std::string> resolveReviewPosture(Context& ctx, db::Queryer& tx,
                                         std::string_view repository_id, const db::Row& job);

// One new verdicts row, the only way verdicts are written. Its created_at is now, or one second
// after the job's latest verdict when that is not earlier: verdicts are ordered by whole-second
// time, so a second verdict in the same second (an override right after a reject) would otherwise
// tie with the first and lose half the time to its random id. `rationale` is passed as it is to
// be stored (null, or text, empty text included).
struct VerdictRow {
  std::string_view verdict_id;
  std::string_view run_id;
  std::string_view job_id;
  std::string_view session_id;
  std::string_view verdict;
  db::Arg rationale;
  toolkit::OptText findings_artifact_id;
  std::string_view posture;
};
Status insertVerdict(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                     const VerdictRow& row);

}  // namespace corvaneld::reviews
