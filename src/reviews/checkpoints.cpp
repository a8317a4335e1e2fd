/*
 * Settles a human checkpoint in one withTx transaction. The request is validated first; then the
 * blocker row is locked, checked and marked resolved, and its job, if it has one, is requeued or
 * canceled together with its queue message. A cancel also lets the run finish, then one event is
 * appended and the run is read again for the reply. An error at any step undoes the earlier
 * writes, so the checks on the decision and the job may come in the middle of the work.
 */
#include "reviews/checkpoints.h"

#include <string>

#include "base/format.h"
#include "reviews/reviews.h"
#include "rpc/codes.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/next_actions.h"
#include "toolkit/toolkit.h"

namespace corvaneld::reviews {

using runs::enqueueJob;
using runs::maybeCompleteRun;

using toolkit::appendEvent;
using toolkit::columnText;
using toolkit::NextAction;
using toolkit::nextActions;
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

constexpr char kResolveBlocker[] =
    "UPDATE corvaneld.blockers SET state = 'resolved', resolved_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND blocker_id = $2::text";
// Several decisions may carry the same id in one run; the oldest one is cited, the artifact id
// breaking ties, so the same request always cites the same row.
constexpr char kCitedDecision[] =
    "SELECT artifact_id, job_id, session_id FROM corvaneld.artifacts WHERE repository_id = "
    "$1::text AND artifact_kind = 'decision' AND run_id = $2::text AND logical_name = $3::text "
    "ORDER BY created_at, artifact_id COLLATE \"C\" LIMIT 1";

// Keeps the message id and drops the lease, so the same message can be claimed again.
constexpr char kRequeueMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'pending', current_lease_id = NULL, "
    "updated_at = $3::timestamptz WHERE repository_id = $1::text AND message_id = $2::text";
// Goes with kRequeueMessage: job and message return to the queue with the same timestamp and
// without a lease.
constexpr char kRequeueJob[] =
    "UPDATE corvaneld.jobs SET state = 'queued', current_lease_id = NULL, "
    "ready_at = $3::timestamptz WHERE repository_id = $1::text AND job_id = $2::text";
// Prepares a job without a message for enqueueJob: it leaves waiting_human and gives up its lease,
// and enqueueJob then does the queueing.
constexpr char kUnqueuedJob[] =
    "UPDATE corvaneld.jobs SET state = 'blocked', current_lease_id = NULL "
    "WHERE repository_id = $1::text AND job_id = $2::text";
// Also clears current_message_id, so a canceled job no longer points at its message.
constexpr char kCancelJob[] =
    "UPDATE corvaneld.jobs SET state = 'canceled', current_lease_id = NULL, "
    "current_message_id = NULL, completed_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND job_id = $2::text";
constexpr char kCancelMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'canceled', current_lease_id = NULL, "
    "updated_at = $3::timestamptz WHERE repository_id = $1::text AND message_id = $2::text";

Error invalidTransition(std::string message) {
  return rpc::NewError(rpc::codes::kInvalidTransition, std::move(message));
}

// The checkpoint's job, locked; it must be waiting for the human.
Result<db::Row> lockWaitingJob(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                               std::string_view job_id) {
  // The final true asks for the row lock, so the state checked below cannot change before this
  // transaction ends.
  db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
  const std::string state = textForm(job, "state");
  if (state != "waiting_human") {
    return invalidTransition(Sprintf("checkpoint job is not in waiting_human (state=%q)", state));
  }
  return job;
}

}  // namespace

Result<json::Value> HandleCheckpointResolve(Context& ctx, db::Runner& runner,
                                            const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string blocker_id = stringParam(envelope, "blocker_id");
  const std::string action = stringParam(envelope, "action");
  if (blocker_id.empty() || action.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "checkpoint.resolve requires blocker_id and action");
  }
  // The comparison is exact: "Continue" is refused as an unknown action.
  if (action != "continue" && action != "cancel") {
    return invalidTransition(Sprintf("unknown checkpoint resolve action %q", action));
  }
  // An absent or empty decision_id becomes null, which means that no decision is cited. The text
  // is not trimmed, so " dec_1" does not match "dec_1".
  const OptText decision_id(stringParam(envelope, "decision_id"));

  // withTx takes the repository lock first, so this cannot deadlock with another writer that
  // locks the job before the blocker.
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    // Locked so that two requests cannot both see the blocker as open; the second one finds it
    // resolved and is refused.
    db::Row blocker =
        TRY(rowByID(ctx, tx, repository_id, "blockers", "blocker_id", blocker_id, true));
    if (textForm(blocker, "state") != "open") return invalidTransition("blocker is not open");
    if (textForm(blocker, "severity") != "human_checkpoint") {
      return invalidTransition("checkpoint resolve only applies to human_checkpoint blockers");
    }
    // The run comes from the blocker, not from the request, so a cited decision has to belong to
    // the same run.
    const std::string run_id = textForm(blocker, "run_id");
    OptText decision_artifact_id;
    if (!decision_id.is_null()) {
      // A decision id that matches nothing ends the request with the no-rows error, before
      // anything has been written.
      db::Row decision =
          TRY(oneRow(ctx, tx, kCitedDecision, {repository_id, run_id, *decision_id.get()}));
      // This checks the row the statement picked and is not a filter in the statement: an oldest
      // match bound to a job or session is refused, not passed over for a later one.
      if (!columnText(decision, "job_id").is_null() ||
          !columnText(decision, "session_id").is_null()) {
        return invalidTransition("decision artifact must be run-level (no job or session binding)");
      }
      decision_artifact_id = columnText(decision, "artifact_id");
    }

    const OptText job_id = columnText(blocker, "job_id");
    const std::string now = nowString();
    // Runs before the job's state is checked; if lockWaitingJob then refuses, the transaction
    // rolls back and the blocker stays open.
    TRY(tx.Exec(ctx, kResolveBlocker, {repository_id, blocker_id, now}));
    // Stays an empty array for a blocker without a job, so the reply has a list in either case.
    json::Value downstream = json::Value::EmptyArray();
    if (action == "continue") {
      if (!job_id.is_null()) {
        const std::string& id = *job_id.get();
        db::Row job = TRY(lockWaitingJob(ctx, tx, repository_id, id));
        const OptText message_id = columnText(job, "current_message_id");
        if (!message_id.is_null()) {
          TRY(tx.Exec(ctx, kRequeueMessage, {repository_id, *message_id.get(), now}));
          TRY(tx.Exec(ctx, kRequeueJob, {repository_id, id, now}));
        } else {
          // The job is taken out of waiting_human before enqueueJob gives it a new message and
          // moves it to queued.
          TRY(tx.Exec(ctx, kUnqueuedJob, {repository_id, id}));
          TRY(enqueueJob(ctx, tx, repository_id, id));
        }
        // Lists the dependents for the reply only; their states are not changed here.
        downstream = TRY(downstreamJobs(ctx, tx, repository_id, id));
      }
    } else {
      if (!job_id.is_null()) {
        const std::string& id = *job_id.get();
        db::Row job = TRY(lockWaitingJob(ctx, tx, repository_id, id));
        TRY(tx.Exec(ctx, kCancelJob, {repository_id, id, now}));
        // Reads the row fetched before kCancelJob ran. That statement sets current_message_id to
        // NULL, so a fresh read would lose the message that still has to be canceled.
        const OptText message_id = columnText(job, "current_message_id");
        if (!message_id.is_null()) {
          TRY(tx.Exec(ctx, kCancelMessage, {repository_id, *message_id.get(), now}));
        }
        downstream = TRY(downstreamJobs(ctx, tx, repository_id, id));
      }
      // Outside the job branch on purpose of reach: canceling a checkpoint that has no job can
      // finish the run too. It comes after the job update so that the canceled job counts as
      // finished, and before appendEvent, so run.completed precedes checkpoint.canceled in the
      // event log.
      TRY(maybeCompleteRun(ctx, tx, repository_id, run_id));
    }

    json::Value payload = json::Obj({{"blocker_id", blocker_id}, {"action", action}});
    // The event payload leaves the decision keys out when none is cited, whereas the reply carries
    // them as null.
    if (!decision_id.is_null()) {
      payload["decision_id"] = decision_id.ToJson();
      payload["decision_artifact_id"] = decision_artifact_id.ToJson();
    }
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id,
                     .job_id = job_id,
                     .artifact_id = decision_artifact_id,
                     .type = action == "continue" ? "checkpoint.resolved" : "checkpoint.canceled",
                     .payload = std::move(payload)}));
    // Read after maybeCompleteRun so that run_state shows a run that has just finished. Nothing is
    // written to the row here, so no lock is asked for.
    db::Row run = TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, false));
    const json::Value next_actions =
        action == "continue"
            ? nextActions({NextAction::kClaimAvailableWork, NextAction::kMonitorRunProgress})
            : nextActions({NextAction::kInspectRunState, NextAction::kExportRunEvidence});
    // The status is "resolved" for a cancel as well, since it describes the blocker; action tells
    // the two outcomes apart.
    return json::Obj({{"status", "resolved"},
                      {"blocker_id", blocker_id},
                      {"job_id", job_id.ToJson()},
                      {"action", action},
                      {"decision_id", decision_id.ToJson()},
                      {"decision_artifact_id", decision_artifact_id.ToJson()},
                      {"run_state", run.at("state").ToJson()},
                      {"downstream_jobs", std::move(downstream)},
                      {"next_actions", next_actions}});
  });
}

}  // namespace corvaneld::reviews
