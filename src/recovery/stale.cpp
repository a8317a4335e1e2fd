/*
 * Handles two recovery requests about jobs whose leases have expired: one lists them for a run,
 * the other puts a single job back in the queue. Both check their parameters first and then work
 * inside one withTx call, where they look up the run, expire its overdue leases and only then
 * select, so even the listing can write. A requeue makes the job's current message pending again,
 * or inserts a new one if it has none, and records an event through the same transaction. Jobs
 * that write to the repository are requeued only with force and a justification.
 */
#include "recovery/stale.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "recovery/answers.h"
#include "rpc/codes.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"
#include "work/author.h"
#include "work/expiry.h"

namespace corvaneld::recovery {

using toolkit::appendEvent;
using toolkit::boolParam;
using toolkit::errorsIsNoRows;
using toolkit::isRepoWrite;
using toolkit::newID;
using toolkit::nowString;
using toolkit::oneRow;
using toolkit::OptText;
using toolkit::queryRows;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// Each job of the run with each lease that is its current one or an expired one of it, taken
// when the job is stale_lease or the lease expired.
constexpr char kSelectStale[] =
    "SELECT j.job_id, j.workflow_job_id, j.state AS job_state, j.write_scope_json, "
    "l.lease_id, l.owner_session_id, l.expires_at, l.released_at, l.release_reason, "
    "qm.message_id, qm.state AS message_state "
    "FROM corvaneld.jobs j "
    "LEFT JOIN corvaneld.leases l ON l.repository_id = j.repository_id AND "
    "  (l.lease_id = j.current_lease_id OR (l.resource_id = j.job_id AND l.state = 'expired')) "
    "LEFT JOIN corvaneld.queue_messages qm ON qm.repository_id = j.repository_id AND "
    "  qm.message_id = j.current_message_id "
    "WHERE j.repository_id = $1::text AND j.run_id = $2::text AND "
    "  (j.state = 'stale_lease' OR l.state = 'expired') "
    "ORDER BY j.workflow_job_id COLLATE \"C\", l.expires_at, l.lease_id COLLATE \"C\"";

// The job with its newest expired lease, both locked.
constexpr char kSelectRequeue[] =
    "SELECT j.job_id, j.run_id, j.workflow_job_id, j.state, j.role_id, j.lane_selector_json, "
    "j.max_attempts, j.write_scope_json, j.current_message_id, l.lease_id, "
    "qm.state AS message_state "
    "FROM corvaneld.jobs j "
    "JOIN corvaneld.leases l ON l.repository_id = j.repository_id AND l.resource_id = j.job_id "
    "  AND l.state = 'expired' "
    "LEFT JOIN corvaneld.queue_messages qm ON qm.repository_id = j.repository_id AND "
    "  qm.message_id = j.current_message_id "
    "WHERE j.repository_id = $1::text AND j.run_id = $2::text AND j.job_id = $3::text AND "
    "  j.state IN ('queued', 'blocked', 'stale_lease') "
    "ORDER BY l.expires_at DESC, l.lease_id COLLATE \"C\" DESC LIMIT 1 FOR UPDATE OF j, l";

// Leaves current_message_id as it is, so it must be paired with kPendingMessage; alone it would
// queue a job whose message might not be pending.
constexpr char kRequeueJob[] =
    "UPDATE corvaneld.jobs SET state = 'queued', current_lease_id = NULL "
    "WHERE repository_id = $1::text AND job_id = $2::text";
// Does not touch claim_count, so claims already made on the message still count after a requeue.
constexpr char kPendingMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'pending', current_lease_id = NULL, "
    "updated_at = $3::timestamptz WHERE repository_id = $1::text AND message_id = $2::text";
// The new message starts with no claims, and $8 serves as both its creation and its update time.
constexpr char kInsertMessage[] =
    "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, "
    "state, priority, target_role_id, target_lane_id, payload_json, claim_count, max_claims, "
    "created_at, updated_at) VALUES ($1::text, $2::text, $3::text, $4::text, 'work', 'pending', "
    "0, $5::text, $6::text, '{}'::jsonb, 0, $7::integer, $8::timestamptz, $8::timestamptz)";
// Differs from kRequeueJob in also pointing the job at a new message, for a job that had none.
constexpr char kQueueJobWithMessage[] =
    "UPDATE corvaneld.jobs SET state = 'queued', current_lease_id = NULL, "
    "current_message_id = $3::text WHERE repository_id = $1::text AND job_id = $2::text";

// The answer for a repo-write job without force. Force with a blank justification is turned down
// earlier, with its own message.
constexpr char kRepoWriteRefusal[] =
    "repo-write stale jobs require manual inspection; rerun with `--force --justification "
    "\"<reason>\"` to override after inspection";

// Describes one pair of job and lease. Both joins in kSelectStale are outer joins, so a
// stale_lease job without a matching lease or message is still listed, with null in those fields.
// The repo-write test alone selects the policy and the suggested actions: inspection by a person
// for such a job, an ordinary claim for the rest.
json::Value staleEntry(const db::Row& row) {
  const bool repo_write = isRepoWrite(row);
  return json::Obj({
      {"job_id", row.at("job_id").ToJson()},
      {"workflow_job_id", row.at("workflow_job_id").ToJson()},
      {"job_state", row.at("job_state").ToJson()},
      {"lease_id", row.at("lease_id").ToJson()},
      {"owner_session_id", row.at("owner_session_id").ToJson()},
      {"expires_at", row.at("expires_at").ToJson()},
      {"released_at", row.at("released_at").ToJson()},
      {"release_reason", row.at("release_reason").ToJson()},
      {"message_id", row.at("message_id").ToJson()},
      {"message_state", row.at("message_state").ToJson()},
      {"repo_write", repo_write},
      {"recovery_policy",
       repo_write ? "manual_inspection_required" : "safe_to_reclaim_when_pending"},
      {"next_actions", repo_write ? nextActions({NextAction::kInspectWorktreeAndArtifacts,
                                                 NextAction::kDecideRequeueOrCancel})
                                  : nextActions({NextAction::kRegisterOrSelectSession,
                                                 NextAction::kClaimAvailableWork})},
  });
}

// A new pending work message for the job (aimed at its role and lane), which becomes the job's
// current message; the job is queued without a lease.
Result<std::string> insertPendingMessageForJob(Context& ctx, db::TxRunner& tx,
                                               std::string_view repository_id, const db::Row& job,
                                               const std::string& now) {
  // The message is inserted before the job is updated, so the job never names a message that has
  // no row yet. The caller must have found that the job has no current message, because the update
  // replaces that reference.
  const std::string message_id = TRY(newID("msg"));
  const std::string job_id = textForm(job, "job_id");
  // The job's max_attempts becomes the message's max_claims: a job allowed 3 attempts gets a
  // message with claim_count 0 and max_claims 3.
  TRY(tx.Exec(ctx, kInsertMessage,
              {repository_id, message_id, textForm(job, "run_id"), job_id, textForm(job, "role_id"),
               OptText(work::jobLaneID(job)).ToArg(),
               static_cast<long long>(toolkit::intValue(job.at("max_attempts"))), now}));
  TRY(tx.Exec(ctx, kQueueJobWithMessage, {repository_id, job_id, message_id}));
  return message_id;
}

}  // namespace

// Although it answers a question, it runs in a transaction that may change leases, so it can't be
// treated as a pure read.
Result<json::Value> HandleRecoveryStaleLeases(Context& ctx, db::Runner& runner,
                                              const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  if (run_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "recovery.stale_leases requires run_id");
  }
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    // The row itself is not used; the lookup is there so that its failure ends the request before
    // leases are touched.
    TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, true));
    // Must come before the select, which looks for leases in state 'expired': one that is past its
    // time but not yet marked would otherwise be missed.
    TRY(work::expireLeases(ctx, tx, repository_id, run_id));
    const db::Rows rows = TRY(queryRows(ctx, tx, kSelectStale, {repository_id, run_id}));
    json::Value entries = json::Value::EmptyArray();
    for (const db::Row& row : rows) entries.push_back(staleEntry(row));
    const bool any = !rows.empty();
    // stale_count counts rows, not jobs, so a job with two expired leases adds 2 and appears twice
    // in stale_leases.
    return json::Obj({{"run_id", run_id},
                      {"stale_count", static_cast<long long>(rows.size())},
                      {"stale_leases", std::move(entries)},
                      {"next_actions", any ? nextActions({NextAction::kInspectWorktreeAndArtifacts,
                                                          NextAction::kDecideRequeueOrCancel})
                                           : json::Value::EmptyArray()}});
  });
}

// Takes one job from an expired lease back to 'queued' with a pending message. Asking again for a
// job already in that state succeeds, with the status already_reclaimable.
Result<json::Value> HandleRecoveryRequeueStale(Context& ctx, db::Runner& runner,
                                               const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  const std::string job_id = stringParam(envelope, "job_id");
  if (run_id.empty() || job_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "recovery.requeue_stale requires run_id and job_id");
  }
  const bool force = boolParam(envelope, "force");
  // Trimmed so that a justification of nothing but spaces counts as missing in the check below.
  const std::string justification = base::TrimSpace(stringParam(envelope, "justification"));
  // A label for the event, never an authorization: the audit row names the real client.
  const std::string author = stringParam(envelope, "recovery_author");
  // Checked before the job is read, so force needs a justification even for a job that turns out
  // not to be repo-write.
  if (force && justification.empty()) {
    return invalidTransition("--force requeue requires --justification");
  }
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, true));
    TRY(work::expireLeases(ctx, tx, repository_id, run_id));
    // No row can mean an unknown job, a job in a state other than queued, blocked or stale_lease,
    // or one without an expired lease. The caller gets the same answer for all of these, while
    // other database errors are passed on as they are.
    auto found = oneRow(ctx, tx, kSelectRequeue, {repository_id, run_id, job_id});
    if (!found.ok()) {
      if (errorsIsNoRows(found.error())) {
        return invalidTransition("job has no stale expired lease to requeue");
      }
      return std::move(found).error();
    }
    const db::Row& job = *found;
    const bool repo_write = isRepoWrite(job);
    if (repo_write && !force) return invalidTransition(kRepoWriteRefusal);
    // Taken from the row as selected, since the updates below would make it true in every case. It
    // affects only the reported status and payload: the updates and the event still follow.
    const bool already_reclaimable =
        textForm(job, "state") == "queued" && textForm(job, "message_state") == "pending";
    const std::string lease_id = textForm(job, "lease_id");
    const std::string now = nowString();
    OptText current = toolkit::columnText(job, "current_message_id");
    std::string message_id;
    // Reusing the message keeps its id and claim history; a new one is made only if the job refers
    // to none.
    if (!current.is_null()) {
      message_id = *current.get();
      TRY(tx.Exec(ctx, kRequeueJob, {repository_id, job_id}));
      TRY(tx.Exec(ctx, kPendingMessage, {repository_id, message_id, now}));
    } else {
      message_id = TRY(insertPendingMessageForJob(ctx, tx, repository_id, job, now));
    }
    // Force on a job that isn't repo-write overrides nothing, so force=true with repo_write=false
    // gives false here, and the justification is then left out of the event.
    const bool override_used = force && repo_write;
    json::Value payload =
        json::Obj({{"already_reclaimable", already_reclaimable}, {"repo_write", repo_write}});
    if (!author.empty()) payload["author"] = author;
    if (override_used) {
      payload["operator_override"] = true;
      payload["justification"] = justification;
    }
    // Uses the same tx as the updates, so the requeue and its record belong to one transaction.
    // The lease_id is the expired lease that led here; the job itself no longer refers to a lease.
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id,
                     .job_id = job_id,
                     .message_id = message_id,
                     .lease_id = lease_id,
                     .type = "recovery.stale_requeued",
                     .payload = std::move(payload)}));
    // The message_id is the reused or the newly inserted one, so the caller need not know which
    // path was taken.
    return json::Obj({{"status", already_reclaimable ? "already_reclaimable" : "requeued"},
                      {"run_id", run_id},
                      {"job_id", job_id},
                      {"workflow_job_id", job.at("workflow_job_id").ToJson()},
                      {"lease_id", lease_id},
                      {"message_id", message_id},
                      {"repo_write", repo_write},
                      {"operator_override", override_used},
                      {"next_actions", nextActions({NextAction::kRegisterOrSelectSession,
                                                    NextAction::kClaimAvailableWork})}});
  });
}

}  // namespace corvaneld::recovery
