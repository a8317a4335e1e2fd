#include "recovery/cancel.h"

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "recovery/answers.h"
#include "rpc/codes.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"
#include "work/expiry.h"

namespace corvaneld::recovery {

using toolkit::appendEvent;
using toolkit::boolParam;
using toolkit::columnText;
using toolkit::nowString;
using toolkit::queryRows;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// The blocked dependents of $2 whose every other upstream job is completed or canceled.
constexpr char kSelectDependents[] =
    "SELECT j.job_id, j.workflow_job_id, j.state FROM corvaneld.job_dependencies d "
    "JOIN corvaneld.jobs j ON j.repository_id = d.repository_id AND j.job_id = d.job_id "
    "WHERE d.repository_id = $1::text AND d.depends_on_job_id = $2::text AND "
    "  j.state = 'blocked' AND NOT EXISTS ("
    "    SELECT 1 FROM corvaneld.job_dependencies o JOIN corvaneld.jobs u ON "
    "      u.repository_id = o.repository_id AND u.job_id = o.depends_on_job_id "
    "    WHERE o.repository_id = d.repository_id AND o.job_id = d.job_id AND "
    "      o.depends_on_job_id <> $2::text AND u.state NOT IN ('completed', 'canceled')) "
    "ORDER BY j.workflow_job_id COLLATE \"C\", j.job_id COLLATE \"C\"";

constexpr char kReleaseCurrentLease[] =
    "UPDATE corvaneld.leases SET state = 'released', released_at = $3::timestamptz, "
    "release_reason = 'canceled' WHERE repository_id = $1::text AND lease_id = $2::text AND "
    "state = 'active'";
constexpr char kMarkExpiredLeases[] =
    "UPDATE corvaneld.leases SET release_reason = COALESCE(release_reason, 'canceled') "
    "WHERE repository_id = $1::text AND resource_id = $2::text AND state = 'expired'";
constexpr char kCancelMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'canceled', current_lease_id = NULL, "
    "updated_at = $3::timestamptz WHERE repository_id = $1::text AND message_id = $2::text";
constexpr char kCancelJob[] =
    "UPDATE corvaneld.jobs SET state = 'canceled', current_lease_id = NULL, "
    "current_message_id = NULL, completed_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND job_id = $2::text";

Result<db::Rows> dependentsBlockedOnlyThrough(Context& ctx, db::TxRunner& tx,
                                              std::string_view repository_id,
                                              std::string_view job_id) {
  return queryRows(ctx, tx, kSelectDependents, {repository_id, job_id});
}

Result<json::Value> cancelSingleJob(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                    const db::Row& job, const std::string& reason,
                                    const std::string& now) {
  const std::string job_id = textForm(job, "job_id");
  const toolkit::OptText lease = columnText(job, "current_lease_id");
  const toolkit::OptText message = columnText(job, "current_message_id");
  std::vector<db::Statement> writes;
  if (!lease.is_null())
    writes.push_back({kReleaseCurrentLease, {repository_id, *lease.get(), now}});
  writes.push_back({kMarkExpiredLeases, {repository_id, job_id}});
  if (!message.is_null()) writes.push_back({kCancelMessage, {repository_id, *message.get(), now}});
  writes.push_back({kCancelJob, {repository_id, job_id, now}});
  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = job.at("run_id"),
                   .job_id = job_id,
                   .message_id = message,
                   .lease_id = lease,
                   .type = "job.canceled",
                   .payload = json::Obj({{"reason", reason},
                                         {"workflow_job_id", job.at("workflow_job_id").ToJson()}})},
                  std::move(writes)));
  return json::Obj({{"job_id", job_id},
                    {"workflow_job_id", job.at("workflow_job_id").ToJson()},
                    {"previous_state", job.at("state").ToJson()}});
}

}  // namespace

const std::set<std::string, std::less<>>& cancelableJobStates() {
  static const std::set<std::string, std::less<>> kStates = {
      "blocked", "queued", "claimed", "running", "stale_lease", "waiting_human"};
  return kStates;
}

const std::set<std::string, std::less<>>& terminalJobStates() {
  static const std::set<std::string, std::less<>> kStates = {"completed", "failed", "canceled",
                                                             "skipped"};
  return kStates;
}

Result<json::Value> HandleRecoveryCancelJob(Context& ctx, db::Runner& runner,
                                            const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  const std::string job_id = stringParam(envelope, "job_id");
  if (run_id.empty() || job_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "recovery.cancel_job requires run_id and job_id");
  }
  const std::string reason = base::TrimSpace(stringParam(envelope, "reason"));
  if (reason.empty()) return invalidTransition("cancel reason must not be empty");
  const bool cascade = boolParam(envelope, "cascade");

  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, true));
    const db::Row first = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
    if (textForm(first, "run_id") != run_id) {
      return invalidTransition("job does not belong to the requested run");
    }
    const std::string first_state = textForm(first, "state");
    if (cancelableJobStates().count(first_state) == 0) {
      return invalidTransition(
          Sprintf("job state %q is terminal and cannot be canceled", first_state));
    }
    TRY(work::expireLeases(ctx, tx, repository_id, run_id));
    const db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
    db::Rows level = TRY(dependentsBlockedOnlyThrough(ctx, tx, repository_id, job_id));
    if (!level.empty() && !cascade) {
      std::string names;
      for (const db::Row& dependent : level) {
        names += (names.empty() ? "" : ", ") + textForm(dependent, "workflow_job_id");
      }
      return invalidTransition(
          "job has blocked dependents whose only path is through this job; rerun with --cascade "
          "or cancel them explicitly: " +
          names);
    }
    const std::string now = nowString();
    json::Value canceled = TRY(cancelSingleJob(ctx, tx, repository_id, job, reason, now));

    json::Value downstream = json::Value::EmptyArray();
    if (cascade) {
      std::set<std::string> visited = {job_id};
      const std::string cascade_reason = "cascade:" + reason;
      while (!level.empty()) {
        db::Rows next;
        for (const db::Row& dependent : level) {
          const std::string dependent_id = textForm(dependent, "job_id");
          if (!visited.insert(dependent_id).second) continue;
          const db::Row row =
              TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", dependent_id, true));
          if (cancelableJobStates().count(textForm(row, "state")) == 0) continue;
          downstream.push_back(
              TRY(cancelSingleJob(ctx, tx, repository_id, row, cascade_reason, now)));
          db::Rows more = TRY(dependentsBlockedOnlyThrough(ctx, tx, repository_id, dependent_id));
          for (db::Row& r : more) next.push_back(std::move(r));
        }
        level = std::move(next);
      }
    }
    TRY(runs::maybeCompleteRun(ctx, tx, repository_id, run_id));
    const db::Row run = TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, false));
    return json::Obj({{"status", "canceled"},
                      {"run_id", run_id},
                      {"job_id", job_id},
                      {"workflow_job_id", job.at("workflow_job_id").ToJson()},
                      {"previous_state", canceled["previous_state"]},
                      {"reason", reason},
                      {"cascade", cascade},
                      {"downstream_canceled", std::move(downstream)},
                      {"run_state", run.at("state").ToJson()},
                      {"next_actions", nextActions({NextAction::kInspectRunState,
                                                    NextAction::kExportRunEvidence})}});
  });
}

}  // namespace corvaneld::recovery
