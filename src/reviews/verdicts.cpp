/*
 * Settles a review job by the verdict a reviewer records on it. A request enters at
 * HandleRecordVerdict, which checks the required parameters and opens a transaction. recordVerdict
 * then loads the job, runs its checks, writes the verdict row and the verdict.recorded event, and
 * branches on the verdict word. Accepting and rejecting verdicts share finishReviewJob, while
 * needs_revision goes to openHumanCheckpoint. The order matters: checks come before the first
 * write, and the verdict row comes before the calls that enqueue dependents or decide the run.
 */
#include "reviews/verdicts.h"

#include <string>

#include "base/format.h"
#include "rpc/codes.h"
#include "runs/run.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::reviews {

using runs::WorkflowDocument;
using runs::workflowForRun;

using runs::activeLeaseFor;
using runs::maybeCompleteRun;
using runs::maybeEnqueueDownstream;
using runs::sessionLaneAttestation;
using runs::verifyRequiredArtifacts;

using toolkit::appendEvent;
using toolkit::asList;
using toolkit::asMap;
using toolkit::columnText;
using toolkit::isText;
using toolkit::member;
using toolkit::newID;
using toolkit::nowString;
using toolkit::oneRow;
using toolkit::OptText;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// ---------------------------------------------------------------------------------------------
// Statements.

constexpr char kNextVerdictTime[] =
    "SELECT to_char(GREATEST($3::timestamptz, max(created_at) + interval '1 second') "
    "AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS at FROM corvaneld.verdicts "
    "WHERE repository_id = $1::text AND job_id = $2::text";
// created_at is a parameter rather than the database clock, because its value comes from
// kNextVerdictTime and may lie ahead of the current time.
constexpr char kInsertVerdict[] =
    "INSERT INTO corvaneld.verdicts (repository_id, verdict_id, run_id, job_id, session_id, "
    "verdict, rationale, findings_artifact_id, created_at, posture) VALUES ($1::text, $2::text, "
    "$3::text, $4::text, $5::text, $6::text, $7::text, $8::text, $9::timestamptz, $10::text)";
constexpr char kInsertCheckpoint[] =
    "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, job_id, session_id, "
    "severity, blocker_kind, description, state, created_at) VALUES ($1::text, $2::text, "
    "$3::text, $4::text, $5::text, 'human_checkpoint', 'revision_routing', $6::text, 'open', "
    "$7::timestamptz)";

// The job ends (completed or failed) and gives up its lease.
constexpr char kFinishJob[] =
    "UPDATE corvaneld.jobs SET state = $3::text, completed_at = $4::timestamptz, "
    "current_lease_id = NULL WHERE repository_id = $1::text AND job_id = $2::text";
// Used for a rejected job as well as an accepted one: the message counts as handled once a verdict
// exists, whichever way it went.
constexpr char kCompleteMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'completed', completed_at = $3::timestamptz, "
    "updated_at = $3::timestamptz, current_lease_id = NULL "
    "WHERE repository_id = $1::text AND message_id = $2::text";
// Unlike kFinishJob this leaves completed_at alone, since a parked job has not ended.
constexpr char kParkJob[] =
    "UPDATE corvaneld.jobs SET state = 'waiting_human', current_lease_id = NULL "
    "WHERE repository_id = $1::text AND job_id = $2::text";
constexpr char kBlockMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'blocked', current_lease_id = NULL, "
    "updated_at = $3::timestamptz WHERE repository_id = $1::text AND message_id = $2::text";
// Matches by lease id alone and does not look at the lease's present state, so callers must have
// checked the lease first, as recordVerdict does through activeLeaseFor.
constexpr char kReleaseLease[] =
    "UPDATE corvaneld.leases SET state = 'released', released_at = $3::timestamptz, "
    "release_reason = $4::text WHERE repository_id = $1::text AND lease_id = $2::text";

// Written both to the blocker row and to the event payload, so the two texts stay the same.
constexpr char kCheckpointDescription[] = "needs_revision verdict has no matching workflow cycle";

Error invalidTransition(std::string message) {
  return rpc::NewError(rpc::codes::kInvalidTransition, std::move(message));
}

// The first job definition of the run's workflow snapshot whose id is the job's workflow job id
// (and, when `type` is given, whose type is that text); null when there is none.
Result<json::Value> jobDefinition(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                                  const db::Row& job, std::string_view type) {
  db::Row run =
      TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", textForm(job, "run_id"), false));
  // The references taken below point into this document, so it has to stay in scope until the loop
  // is done.
  const WorkflowDocument document = TRY(workflowForRun(ctx, tx, repository_id, run));
  const json::Value& workflow = *document;
  const std::string workflow_job_id = textForm(job, "workflow_job_id");
  // Declared outside the loop because the view may refer to it for as long as the entries are
  // being walked.
  json::Value jobs_scratch;
  const json::Value& jobs = toolkit::listView(member(workflow, "jobs"), jobs_scratch);
  for (const json::Value& entry : jobs.as_array()) {
    json::Value entry_scratch;
    const json::Value& definition = toolkit::mapView(entry, entry_scratch);
    // Compared as text, so an entry whose id is missing or of another JSON type is skipped.
    if (!isText(member(definition, "id"), workflow_job_id)) continue;
    // An empty type switches this filter off. With "review", an entry that has the right id but
    // another type is passed over and the search goes on.
    if (!type.empty() && !isText(member(definition, "type"), type)) continue;
    // Returned by value, so the caller's definition outlives the document it was found in.
    return definition;
  }
  return json::Value();
}

// Completes (accepting verdict) or fails (reject) the review job, its work message and its lease.
Status finishReviewJob(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                       const db::Row& job, std::string_view session_id, std::string_view lease_id,
                       bool accepted, std::string_view summary) {
  // One timestamp serves the job, the message and the lease, so their end times agree exactly.
  const std::string now = nowString();
  const std::string job_id = textForm(job, "job_id");
  const OptText message_id = columnText(job, "current_message_id");
  TRY(tx.Exec(ctx, kFinishJob, {repository_id, job_id, accepted ? "completed" : "failed", now}));
  // A job without a current message has nothing to complete, and the event below then carries the
  // null message id.
  if (!message_id.is_null()) {
    TRY(tx.Exec(ctx, kCompleteMessage, {repository_id, *message_id.get(), now}));
  }
  // For accept the job becomes "completed", the lease reason is "verdict" and the event is
  // job.completed with the verdict word as its summary. For reject they are "failed", "reject" and
  // job.failed, and `summary` is not used.
  TRY(tx.Exec(ctx, kReleaseLease, {repository_id, lease_id, now, accepted ? "verdict" : "reject"}));
  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = textForm(job, "run_id"),
                   .job_id = job_id,
                   .message_id = message_id,
                   .lease_id = lease_id,
                   .actor_session_id = session_id,
                   .type = accepted ? "job.completed" : "job.failed",
                   .payload = accepted ? json::Obj({{"summary", summary}})
                                       : json::Obj({{"reason", "reject"}})}));
  return OkStatus();
}

// Parks the job behind a new open revision checkpoint; returns the blocker id.
Result<std::string> openHumanCheckpoint(Context& ctx, db::TxRunner& tx,
                                        std::string_view repository_id, const db::Row& job,
                                        std::string_view session_id, std::string_view lease_id) {
  const std::string blocker_id = TRY(newID("blk"));
  const std::string now = nowString();
  const std::string job_id = textForm(job, "job_id");
  const std::string run_id = textForm(job, "run_id");
  const OptText message_id = columnText(job, "current_message_id");
  TRY(tx.Exec(
      ctx, kInsertCheckpoint,
      {repository_id, blocker_id, run_id, job_id, session_id, kCheckpointDescription, now}));
  TRY(tx.Exec(ctx, kParkJob, {repository_id, job_id}));
  // The message is blocked rather than completed, because its job is waiting and not finished.
  if (!message_id.is_null()) {
    TRY(tx.Exec(ctx, kBlockMessage, {repository_id, *message_id.get(), now}));
  }
  // The reviewer gives up the lease here too, so it is not held while a human decides.
  TRY(tx.Exec(ctx, kReleaseLease, {repository_id, lease_id, now, "needs_revision"}));
  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = run_id,
                   .job_id = job_id,
                   .lease_id = lease_id,
                   .actor_session_id = session_id,
                   .type = "human_checkpoint.opened",
                   .payload = json::Obj(
                       {{"blocker_id", blocker_id}, {"description", kCheckpointDescription}})}));
  return blocker_id;
}

// The match is exact and case-sensitive, so "Accept" is unknown. A word added here also needs its
// own branch in recordVerdict, whose last path treats whatever is left as needs_revision.
bool knownVerdict(std::string_view verdict) {
  return verdict == "accept" || verdict == "accept_with_findings" || verdict == "needs_revision" ||
         verdict == "reject";
}

}  // namespace

Status enforceRequiredAttestationForVerdict(Context& ctx, db::Queryer& tx,
                                            std::string_view repository_id, const db::Row& job,
                                            std::string_view session_id) {
  // The empty type means the requirement is honoured whatever type the definition declares, unlike
  // the posture lookup, which asks for "review".
  const json::Value definition = TRY(jobDefinition(ctx, tx, repository_id, job, ""));
  const json::Value& required = member(definition, "require_attested_lane");
  // Only a JSON true switches the requirement on; an absent value or one of another type leaves
  // the verdict unrestricted.
  if (!required.is_bool() || !required.as_bool()) return OkStatus();
  const json::Value attestation = sessionLaneAttestation(ctx, tx, repository_id, session_id);
  const json::Value& attested = member(attestation, "attested");
  if (attested.is_bool() && attested.as_bool()) return OkStatus();
  std::string message =
      "review job requires an attached lane supervisor before recording a verdict";
  const json::Value& reason = member(attestation, "reason");
  // The reason is added only when there is one, giving for example "... recording a verdict
  // (no_attached_supervisor); recovery: ...".
  if (!reason.is_null()) message += Sprintf(" (%v)", reason);
  message += "; recovery: corvanel supervise start --session-id ";
  message += session_id;
  return invalidTransition(std::move(message));
}

Result<std::string> resolveReviewPosture(Context& ctx, db::Queryer& tx,
                                         std::string_view repository_id, const db::Row& job) {
  const json::Value definition = TRY(jobDefinition(ctx, tx, repository_id, job, "review"));
  const json::Value& posture = member(definition, "review_posture");
  if (posture.is_string() && !posture.as_string().empty()) return posture.as_string();
  return std::string("neutral");
}

Status insertVerdict(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                     const VerdictRow& row) {
  // An aggregate without GROUP BY yields one row even for a job with no verdicts. Its max is then
  // NULL, which GREATEST ignores in PostgreSQL, so the first verdict gets the current time. With a
  // latest verdict at 10:00:00 and a clock also at 10:00:00 the result is 10:00:01; at 10:00:05 it
  // is 10:00:05. Reading and inserting are two statements, so the lock recordVerdict takes on the
  // job is what stops two verdicts from reading the same maximum.
  db::Row at = TRY(oneRow(ctx, tx, kNextVerdictTime, {repository_id, row.job_id, nowString()}));
  return tx.Exec(
      ctx, kInsertVerdict,
      {repository_id, row.verdict_id, row.run_id, row.job_id, row.session_id, row.verdict,
       row.rationale, row.findings_artifact_id.ToArg(), textForm(at, "at"), row.posture});
}

Result<json::Value> recordVerdict(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                  std::string_view session_id, std::string_view job_id,
                                  std::string_view lease_id, std::string_view verdict,
                                  const OptText& findings_artifact_id, const OptText& rationale) {
  // This row is read once and reused to the end, so it keeps the values from before the updates,
  // including the current_message_id that the settlement needs.
  db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
  if (textForm(job, "job_type") != "review") {
    return invalidTransition("verdict is valid only for verdict-capable jobs");
  }
  // Called only for its check; the result is dropped. It precedes the state check, so a caller
  // with a lease of another job gets the lease error whatever state the job is in.
  TRY(activeLeaseFor(ctx, tx, repository_id, lease_id, session_id, job_id));
  if (textForm(job, "state") != "running") {
    return invalidTransition("review job must be running before verdict");
  }
  TRY(enforceRequiredAttestationForVerdict(ctx, tx, repository_id, job, session_id));
  TRY(verifyRequiredArtifacts(ctx, tx, repository_id, job_id));
  const std::string run_id = textForm(job, "run_id");
  // An id that names no artifact fails in the lookup itself, with that lookup's error rather than
  // invalid_transition.
  if (!findings_artifact_id.is_null()) {
    db::Row artifact = TRY(rowByID(ctx, tx, repository_id, "artifacts", "artifact_id",
                                   *findings_artifact_id.get(), false));
    if (textForm(artifact, "run_id") != run_id || textForm(artifact, "job_id") != job_id) {
      return invalidTransition("findings artifact belongs to a different job");
    }
  }
  const std::string verdict_id = TRY(newID("verdict"));
  const std::string posture = TRY(resolveReviewPosture(ctx, tx, repository_id, job));
  // The last check before the first write. The branches below rely on it, since they do not test
  // for needs_revision.
  if (!knownVerdict(verdict)) return invalidTransition(Sprintf("unknown verdict %q", verdict));

  TRY(insertVerdict(ctx, tx, repository_id,
                    {.verdict_id = verdict_id,
                     .run_id = run_id,
                     .job_id = job_id,
                     .session_id = session_id,
                     .verdict = verdict,
                     .rationale = rationale.ToArg(),
                     .findings_artifact_id = findings_artifact_id,
                     .posture = posture}));
  // Read for every verdict, also where the job does not demand attestation, so that the event
  // records the lane's state, such as "unattested".
  const json::Value attestation = sessionLaneAttestation(ctx, tx, repository_id, session_id);
  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = run_id,
                   .job_id = job_id,
                   .lease_id = lease_id,
                   .actor_session_id = session_id,
                   .type = "verdict.recorded",
                   .payload = json::Obj({{"verdict", verdict},
                                         {"posture", posture},
                                         {"lane_attestation", member(attestation, "state")}})}));

  // The job is finished first so that the next two calls see it completed. Dependents are enqueued
  // before the run is decided, so a dependent that was just queued counts when the run's end is
  // judged.
  if (verdict == "accept" || verdict == "accept_with_findings") {
    TRY(finishReviewJob(ctx, tx, repository_id, job, session_id, lease_id, true, verdict));
    TRY(maybeEnqueueDownstream(ctx, tx, repository_id, job_id));
    TRY(maybeCompleteRun(ctx, tx, repository_id, run_id));
    return json::Obj({{"status", "completed"},
                      {"job_id", job_id},
                      {"verdict", verdict},
                      {"verdict_id", verdict_id}});
  }
  // Dependents are not enqueued after a reject; the run is still decided, because a failed job can
  // end it.
  if (verdict == "reject") {
    TRY(finishReviewJob(ctx, tx, repository_id, job, session_id, lease_id, false, verdict));
    TRY(maybeCompleteRun(ctx, tx, repository_id, run_id));
    return json::Obj({{"status", "failed"},
                      {"job_id", job_id},
                      {"verdict", verdict},
                      {"verdict_id", verdict_id}});
  }
  // Neither dependents nor the run are touched here: the job is still open, and the answer carries
  // the blocker_id with which the checkpoint can be resolved.
  const std::string blocker_id =
      TRY(openHumanCheckpoint(ctx, tx, repository_id, job, session_id, lease_id));
  return json::Obj({{"status", "waiting_human"},
                    {"job_id", job_id},
                    {"verdict", verdict},
                    {"blocker_id", blocker_id},
                    {"verdict_id", verdict_id}});
}

// A missing repository_id is refused first, with its own error, and the other four parameters are
// then checked together before any transaction is opened.
Result<json::Value> HandleRecordVerdict(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string session_id = stringParam(envelope, "session_id");
  const std::string job_id = stringParam(envelope, "job_id");
  const std::string lease_id = stringParam(envelope, "lease_id");
  const std::string verdict = stringParam(envelope, "verdict");
  if (session_id.empty() || job_id.empty() || lease_id.empty() || verdict.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "review.verdict requires session_id, job_id, lease_id, and verdict");
  }
  const OptText findings_artifact_id(stringParam(envelope, "findings_artifact_id"));
  const OptText rationale(stringParam(envelope, "rationale"));
  // The lambda captures the strings above by reference and recordVerdict takes views of them, so
  // they must live until withTx returns.
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    return recordVerdict(ctx, tx, repository_id, session_id, job_id, lease_id, verdict,
                         findings_artifact_id, rationale);
  });
}

}  // namespace corvaneld::reviews
