#include "runs/run.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "rpc/codes.h"
#include "runs/transitions.h"
#include "toolkit/bulk_writes.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::runs {

using toolkit::appendEvent;
using toolkit::asMap;
using toolkit::intValue;
using toolkit::nowString;
using toolkit::queryRows;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;
namespace {

constexpr char kMarkRunning[] =
    "UPDATE corvaneld.runs SET state = 'running', started_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND run_id = $2::text";
// The run's root jobs: those no dependency row names as the dependent.
#define CV_ROOT_JOBS_SQL                                                                      \
  "corvaneld.jobs j WHERE j.repository_id = $1::text AND j.run_id = $2::text AND NOT EXISTS " \
  "(SELECT 1 FROM corvaneld.job_dependencies d WHERE d.repository_id = j.repository_id AND "  \
  "d.job_id = j.job_id)"
// The root jobs locked, in the order their events take (jobs of one preparation share
// created_at; the id makes the order stable), with whether each is to be enqueued: a root job
// that run.retry_job already queued while the run was ready holds its live work message, and
// enqueueing it again would fail on the one-live-message rule, so the run could never start.
constexpr char kLockRootJobs[] =
    "SELECT " CV_ENQUEUE_JOB_COLUMNS
    ", NOT EXISTS (SELECT 1 FROM corvaneld.queue_messages m WHERE "
    "m.repository_id = j.repository_id AND m.job_id = j.job_id AND m.kind = 'work' AND "
    "m.state IN ('pending', 'claimed', 'acked')) AS enqueue_now FROM " CV_ROOT_JOBS_SQL
    " ORDER BY j.created_at, j.job_id COLLATE \"C\" FOR UPDATE OF j";
// One event id per root job, drawn for their enqueueing.
constexpr char kRootEventIDs[] =
    "SELECT nextval(pg_get_serial_sequence('corvaneld.events', 'event_id'))::bigint AS event_id "
    "FROM " CV_ROOT_JOBS_SQL;
#undef CV_ROOT_JOBS_SQL
static_assert(std::string_view(kRootEventIDs).find(toolkit::kNextEventIDExpression) !=
              std::string_view::npos);
// What a start of many jobs names in the tables it looks its jobs up in, besides its jobs: the
// run's dependency rows (a job with none is a root) and its live work messages (a root with one
// is not enqueued again). Each is counted only where the table's statistics count fewer rows than
// the run has jobs ($3), and named as the jobs (enough) where they count more.
#define CV_NAMED_UNLESS_COUNTED(table, count_sql)                                 \
  "CASE WHEN (SELECT c.reltuples FROM pg_class c WHERE c.oid = 'corvaneld." table \
  "'::regclass) >= $3::bigint THEN $3::bigint ELSE (" count_sql ") END"
const std::string kStartNamedRows =
    "SELECT " +
    toolkit::bulkRowsSetting(
        toolkit::BulkTable::kJobDependencies,
        CV_NAMED_UNLESS_COUNTED(
            "job_dependencies",
            "SELECT count(*) FROM corvaneld.jobs j JOIN corvaneld.job_dependencies d ON "
            "d.repository_id = j.repository_id AND d.job_id = j.job_id WHERE "
            "j.repository_id = $1::text AND j.run_id = $2::text")) +
    " AS dependency_rows, " +
    toolkit::bulkRowsSetting(
        toolkit::BulkTable::kQueueMessages,
        CV_NAMED_UNLESS_COUNTED("queue_messages",
                                "SELECT count(*) FROM corvaneld.queue_messages m WHERE "
                                "m.repository_id = $1::text AND m.run_id = $2::text AND m.kind = "
                                "'work' AND m.state IN ('pending', 'claimed', 'acked')")) +
    " AS live_messages";
#undef CV_NAMED_UNLESS_COUNTED

bool terminal(const std::string& state) {
  return state == "completed" || state == "failed" || state == "canceled";
}

Error invalidTransition(std::string message) {
  return rpc::NewError(rpc::codes::kInvalidTransition, std::move(message));
}

// An optional reason: the text when it is non-empty text, else the default.
std::string reasonParam(const rpc::Envelope& envelope, const char* fallback) {
  std::string reason = stringParam(envelope, "reason");
  return reason.empty() ? std::string(fallback) : reason;
}

Result<db::Row> lockRun(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                        std::string_view run_id) {
  return rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, true);
}

// The common frame of the run methods: repository_id, a non-empty run_id (else schema_invalid
// "<method> requires run_id"), then the body in one transaction.
template <typename Body>
Result<json::Value> runMethod(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope,
                              const char* method, Body body) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  if (run_id.empty())
    return rpc::NewError(rpc::codes::kSchemaInvalid, Sprintf("%s requires run_id", method));
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    return body(tx, repository_id, run_id);
  });
}

Result<json::Value> startRun(Context& ctx, db::TxRunner& tx, const std::string& repository_id,
                             const std::string& run_id) {
  db::Row run = TRY(lockRun(ctx, tx, repository_id, run_id));
  const WorkflowDocument document = TRY(workflowForRun(ctx, tx, repository_id, run));
  const json::Value& workflow = *document;
  const json::Value* provenance = workflow.find("provenance_mode");
  if (provenance != nullptr && provenance->is_string() &&
      provenance->as_string() == "sealed_patch") {
    return rpc::NewError(rpc::codes::kWorkflowError,
                         "provenance_mode sealed_patch is unsupported: no containment mechanism "
                         "shipped; sealed runs refuse to start rather than silently downgrading "
                         "to advisory");
  }
  const std::string state = textForm(run, "state");
  if (state == "needs_branch_confirmation") {
    return rpc::NewError(rpc::codes::kWorkflowError,
                         "branch confirmation is required before run start");
  }
  if (state == "running") return json::Obj({{"run_id", run_id}, {"state", "running"}});
  if (state != "ready") return invalidTransition("run cannot be started from its current state");

  // One round trip: the run marked running, its root jobs locked with which of them to enqueue,
  // the chain's head and an event id per root job and one for run.started. The messages, the
  // jobs' moves and the events are queued and go with the COMMIT, so a run of many jobs holds its
  // repository for a few statements, not a round trip per job.
  // A run of many jobs is a large write from its first read on: the root jobs' read (each of the
  // run's jobs looked up in job_dependencies and queue_messages), and every check of a message or
  // event against its job, are planned with the rows the write finds in each of those tables
  // counted in its statistics: the run's jobs in jobs, its dependency rows in job_dependencies
  // and its live work messages in queue_messages (none, or a few, for a run of independent jobs:
  // those tables are then left as they are).
  json::Value jobs_scratch;
  const size_t run_jobs =
      toolkit::listView(toolkit::member(workflow, "jobs"), jobs_scratch).as_array().size();
  std::vector<db::Statement> reads;
  if (run_jobs >= toolkit::kBulkWriteRows) {
    reads = toolkit::bulkWriteBeginsCounted(
        toolkit::BulkWrite::kRunStart,
        {kStartNamedRows, {repository_id, run_id, static_cast<int64_t>(run_jobs)}}, run_jobs);
  }
  const size_t at = reads.size();
  reads.push_back({kMarkRunning, {repository_id, run_id, nowString()}});
  reads.push_back({kLockRootJobs, {repository_id, run_id}});
  for (db::Statement& stmt : toolkit::chainHeadStatements(repository_id)) {
    reads.push_back(std::move(stmt));
  }
  reads.push_back({kRootEventIDs, {repository_id, run_id}});
  std::vector<db::StatementResult> read = TRY(tx.Pipeline(ctx, reads));
  toolkit::ChainPosition position = TRY(toolkit::chainPositionFrom(read[at + 2], read[at + 3]));
  for (const db::Row& drawn : read[at + 4].rows) {
    position.spare_ids.push_back(intValue(drawn.at("event_id")));
  }
  std::sort(position.spare_ids.begin(), position.spare_ids.end());
  TRY(enqueueDownstream(tx, repository_id, read[at + 1].rows, toolkit::BulkWrite::kRunStart,
                        position));
  TRY(toolkit::appendEventAt(
      tx, repository_id,
      {.run_id = run_id, .type = "run.started", .payload = json::Value::EmptyObject()}, position));
  return json::Obj({{"run_id", run_id}, {"state", "running"}});
}

Result<json::Value> pauseRun(Context& ctx, db::TxRunner& tx, const std::string& repository_id,
                             const std::string& run_id, const std::string& reason) {
  db::Row run = TRY(lockRun(ctx, tx, repository_id, run_id));
  const std::string state = textForm(run, "state");
  if (terminal(state)) {
    return invalidTransition(Sprintf("run is in terminal state %q and cannot be paused", state));
  }
  const db::Value& paused_at = run.at("paused_at");
  if (!paused_at.is_null()) {
    return json::Obj({{"run_id", run_id},
                      {"state", state},
                      {"paused_at", paused_at.ToJson()},
                      {"status", "already_paused"}});
  }
  const std::string now = nowString();
  TRY(tx.Exec(ctx,
              "UPDATE corvaneld.runs SET paused_at = $3::timestamptz, paused_reason = $4::text "
              "WHERE repository_id = $1::text AND run_id = $2::text AND paused_at IS NULL",
              {repository_id, run_id, now, reason}));
  TRY(appendEvent(
      ctx, tx, repository_id,
      {.run_id = run_id, .type = "run.paused", .payload = json::Obj({{"reason", reason}})}));
  return json::Obj(
      {{"run_id", run_id}, {"state", state}, {"paused_at", now}, {"status", "paused"}});
}

Result<json::Value> resumeRun(Context& ctx, db::TxRunner& tx, const std::string& repository_id,
                              const std::string& run_id) {
  db::Row run = TRY(lockRun(ctx, tx, repository_id, run_id));
  const std::string state = textForm(run, "state");
  if (terminal(state)) {
    return invalidTransition(
        Sprintf("run is in terminal state %q; use retry_job to revive", state));
  }
  std::string status = "not_paused";
  if (!run.at("paused_at").is_null()) {
    TRY(tx.Exec(ctx,
                "UPDATE corvaneld.runs SET paused_at = NULL, paused_reason = NULL "
                "WHERE repository_id = $1::text AND run_id = $2::text",
                {repository_id, run_id}));
    TRY(appendEvent(
        ctx, tx, repository_id,
        {.run_id = run_id, .type = "run.resumed", .payload = json::Value::EmptyObject()}));
    status = "resumed";
  }
  return json::Obj(
      {{"run_id", run_id}, {"state", state}, {"paused_at", nullptr}, {"status", status}});
}

Result<json::Value> cancelRun(Context& ctx, db::TxRunner& tx, const std::string& repository_id,
                              const std::string& run_id, const std::string& reason) {
  db::Row run = TRY(lockRun(ctx, tx, repository_id, run_id));
  const std::string state = textForm(run, "state");
  if (state == "canceled") {
    return json::Obj({{"run_id", run_id}, {"state", "canceled"}, {"status", "already_canceled"}});
  }
  if (state == "completed" || state == "failed") {
    return invalidTransition(Sprintf("run is in terminal state %q and cannot be canceled", state));
  }
  const std::string now = nowString();
  // Jobs waiting for a human or holding a stale lease keep their state: recovery decides those.
  TRY(tx.Exec(ctx,
              "UPDATE corvaneld.jobs SET state = 'canceled', completed_at = $3::timestamptz "
              "WHERE repository_id = $1::text AND run_id = $2::text AND "
              "state IN ('queued', 'running', 'blocked', 'claimed')",
              {repository_id, run_id, now}));
  TRY(tx.Exec(ctx,
              "UPDATE corvaneld.leases SET state = 'released', released_at = $3::timestamptz, "
              "release_reason = 'run_canceled' WHERE repository_id = $1::text AND "
              "run_id = $2::text AND state = 'active'",
              {repository_id, run_id, now}));
  TRY(tx.Exec(ctx,
              "UPDATE corvaneld.runs SET state = 'canceled', completed_at = $3::timestamptz, "
              "stop_reason = $4::text WHERE repository_id = $1::text AND run_id = $2::text",
              {repository_id, run_id, now, reason}));
  TRY(appendEvent(
      ctx, tx, repository_id,
      {.run_id = run_id, .type = "run.canceled", .payload = json::Obj({{"reason", reason}})}));
  TRY(closeRemainingSessions(ctx, tx, repository_id, run_id, "run_canceled", "run_canceled"));
  return json::Obj({{"run_id", run_id}, {"state", "canceled"}, {"status", "canceled"}});
}

Result<json::Value> retryJob(Context& ctx, db::TxRunner& tx, const std::string& repository_id,
                             const std::string& run_id, const std::string& job_id) {
  db::Row run = TRY(lockRun(ctx, tx, repository_id, run_id));
  const std::string run_state = textForm(run, "state");
  if (run_state == "completed") {
    return invalidTransition("run is completed; retry would revive a finished run");
  }
  db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
  if (textForm(job, "run_id") != run_id) {
    return invalidTransition("job does not belong to the requested run");
  }
  const std::string previous_state = textForm(job, "state");
  if (previous_state != "failed" && previous_state != "canceled" && previous_state != "blocked") {
    return invalidTransition(Sprintf(
        "job state %q is not retriable (must be failed, canceled, or blocked)", previous_state));
  }
  const int64_t attempt = intValue(job["attempt"]) + 1;
  const std::string now = nowString();
  TRY(tx.Exec(ctx,
              "UPDATE corvaneld.jobs SET state = 'queued', started_at = NULL, completed_at = NULL, "
              "current_lease_id = NULL, current_message_id = NULL, attempt = attempt + 1 "
              "WHERE repository_id = $1::text AND job_id = $2::text",
              {repository_id, job_id}));
  TRY(tx.Exec(ctx,
              "UPDATE corvaneld.blockers SET state = 'canceled', resolved_at = $3::timestamptz "
              "WHERE repository_id = $1::text AND job_id = $2::text AND resolved_at IS NULL",
              {repository_id, job_id, now}));
  // A lease the job still holds would keep every claim of its message failing on the
  // one-active-lease rule until it expired.
  TRY(tx.Exec(ctx,
              "UPDATE corvaneld.leases SET state = 'released', released_at = $3::timestamptz, "
              "release_reason = 'retried' WHERE repository_id = $1::text AND "
              "resource_type = 'job' AND resource_id = $2::text AND state = 'active'",
              {repository_id, job_id, now}));
  TRY(tx.Exec(
      ctx,
      "UPDATE corvaneld.queue_messages SET state = 'canceled', updated_at = $3::timestamptz "
      "WHERE repository_id = $1::text AND job_id = $2::text AND "
      "state IN ('pending', 'claimed', 'acked')",
      {repository_id, job_id, now}));
  TRY(enqueueJob(ctx, tx, repository_id, job_id));
  const bool revive = run_state == "failed" || run_state == "canceled";
  if (revive) {
    TRY(tx.Exec(ctx,
                "UPDATE corvaneld.runs SET state = 'running', completed_at = NULL, "
                "stop_reason = NULL WHERE repository_id = $1::text AND run_id = $2::text",
                {repository_id, run_id}));
    TRY(appendEvent(
        ctx, tx, repository_id,
        {.run_id = run_id,
         .type = "run.revived",
         .payload = json::Obj({{"trigger_job_id", job_id}, {"previous_run_state", run_state}})}));
  }
  TRY(appendEvent(
      ctx, tx, repository_id,
      {.run_id = run_id,
       .job_id = job_id,
       .type = "job.retried",
       .payload = json::Obj({{"previous_state", previous_state}, {"attempt", attempt}})}));
  return json::Obj({{"run_id", run_id},
                    {"job_id", job_id},
                    {"previous_state", previous_state},
                    {"new_state", "queued"},
                    {"run_revived", revive}});
}

}  // namespace

Result<json::Value> HandleRunStart(Context& ctx, db::Runner& runner,
                                   const rpc::Envelope& envelope) {
  return runMethod(ctx, runner, envelope, "run.start",
                   [&](db::TxRunner& tx, const std::string& repo, const std::string& run) {
                     return startRun(ctx, tx, repo, run);
                   });
}

Result<json::Value> HandleRunPause(Context& ctx, db::Runner& runner,
                                   const rpc::Envelope& envelope) {
  return runMethod(ctx, runner, envelope, "run.pause",
                   [&](db::TxRunner& tx, const std::string& repo, const std::string& run) {
                     return pauseRun(ctx, tx, repo, run, reasonParam(envelope, "operator_paused"));
                   });
}

Result<json::Value> HandleRunResume(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope) {
  return runMethod(ctx, runner, envelope, "run.resume",
                   [&](db::TxRunner& tx, const std::string& repo, const std::string& run) {
                     return resumeRun(ctx, tx, repo, run);
                   });
}

Result<json::Value> HandleRunCancel(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope) {
  return runMethod(ctx, runner, envelope, "run.cancel",
                   [&](db::TxRunner& tx, const std::string& repo, const std::string& run) {
                     return cancelRun(ctx, tx, repo, run,
                                      reasonParam(envelope, "operator_canceled"));
                   });
}

Result<json::Value> HandleRunRetryJob(Context& ctx, db::Runner& runner,
                                      const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  const std::string job_id = stringParam(envelope, "job_id");
  if (run_id.empty() || job_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "run.retry_job requires run_id and job_id");
  }
  return withTx(ctx, runner, repository_id,
                [&](db::TxRunner& tx) { return retryJob(ctx, tx, repository_id, run_id, job_id); });
}

}  // namespace corvaneld::runs
