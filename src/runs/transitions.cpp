#include "runs/transitions.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "db/jsonb.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"
#include "toolkit/bulk_writes.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::runs {

using toolkit::appendEvent;
using toolkit::asList;
using toolkit::asMap;
using toolkit::asTime;
using toolkit::asUnixSeconds;
using toolkit::clock;
using toolkit::errorsIsNoRows;
using toolkit::existsRow;
using toolkit::firstRow;
using toolkit::intValue;
using toolkit::member;
using toolkit::newID;
using toolkit::nowString;
using toolkit::oneRow;
using toolkit::OptText;
using toolkit::queryRows;
using toolkit::rowByID;
using toolkit::rowByIDStatement;
using toolkit::textForm;
namespace {

// A JSON value as a text parameter: null (or absent) as SQL NULL, text as it is, anything else
// in its text form, so it simply never matches a text column it is compared with.
db::Arg jsonTextArg(const json::Value& v) {
  if (v.is_null()) return db::Arg();
  return db::Arg(textForm(v));
}

}  // namespace

Result<db::Row> activeLeaseFor(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                               std::string_view lease_id, std::string_view session_id,
                               std::string_view job_id) {
  return checkActiveLease(rowByID(ctx, tx, repository_id, "leases", "lease_id", lease_id, true),
                          session_id, job_id);
}

Result<db::Row> checkActiveLease(Result<db::Row> read, std::string_view session_id,
                                 std::string_view job_id) {
  db::Row lease = TRY(std::move(read));
  if (textForm(lease, "state") != "active") {
    return rpc::NewError(rpc::codes::kLeaseError, "lease is not active");
  }
  if (textForm(lease, "owner_session_id") != session_id) {
    return rpc::NewError(rpc::codes::kLeaseError, "lease is owned by another session");
  }
  if (!job_id.empty() && textForm(lease, "resource_id") != job_id) {
    return rpc::NewError(rpc::codes::kLeaseError, "lease does not belong to the job");
  }
  auto expires = lease.find("expires_at");
  if (expires != lease.end()) {
    // On the whole-second clock the expiry is written with: a lease granted at any fraction of
    // a second lasts at least the seconds granted, and it ends at the second at which the next
    // claim in the run expires it.
    const auto now = std::chrono::floor<std::chrono::seconds>(clock().Now());
    bool expired = false;
    if (auto at = asTime(expires->second)) {
      expired = *at < now;
    } else if (auto secs = asUnixSeconds(expires->second)) {
      // Beyond the clock's range (a heartbeat can push an expiry to year 1 or 9999): such an
      // instant is centuries away from now either way.
      expired = *secs < now.time_since_epoch().count();
    }
    if (expired) return rpc::NewError(rpc::codes::kLeaseError, "lease is expired");
  }
  return lease;
}

Result<bool> expectedArtifactPublished(Context& ctx, db::Queryer& tx,
                                       std::string_view repository_id, std::string_view job_id,
                                       const json::Value& entry) {
  return existsRow(
      ctx, tx,
      "SELECT 1 FROM corvaneld.artifacts WHERE repository_id = $1::text AND job_id = $2::text "
      "AND logical_name = $3::text AND artifact_kind = $4::text AND repo_path = $5::text LIMIT 1",
      {repository_id, job_id, jsonTextArg(member(entry, "logical_name")),
       jsonTextArg(member(entry, "kind")), jsonTextArg(member(entry, "path"))});
}

Status verifyRequiredArtifacts(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                               std::string_view job_id) {
  const db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, false));
  return verifyRequiredArtifactsOf(ctx, tx, repository_id, job);
}

Status verifyRequiredArtifactsOf(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                                 const db::Row& job) {
  const std::string job_id = textForm(job, "job_id");
  auto column = job.find("expected_artifacts_json");
  const json::Value expected = asList(column == job.end() ? db::Value() : column->second);
  for (const json::Value& entry : expected.as_array()) {
    const json::Value artifact = asMap(entry);
    const json::Value& required = member(artifact, "required");
    if (!required.is_bool() || !required.as_bool()) continue;
    const json::Value& name = member(artifact, "logical_name");
    const json::Value& kind = member(artifact, "kind");
    const json::Value& path = member(artifact, "path");
    const bool found = TRY(expectedArtifactPublished(ctx, tx, repository_id, job_id, artifact));
    if (!found) {
      return rpc::NewError(
          rpc::codes::kInvalidTransition,
          Sprintf("required artifact is missing: logical_name=%q, kind=%q, path=%q", name, kind,
                  path));
    }
  }
  return OkStatus();
}

namespace {

// Whether every dependency of the job `j` of the enclosing query has its upstream job completed
// and, where its gate asks for verdicts (`requires_verdict`, a non-empty list of names), the
// upstream's newest verdict (ties: the highest verdict id; none reads as "") among them. The job
// named by `completing` (SQL text: NULL, or the parameter of a job the transaction is completing)
// counts as completed.
#define CV_GATES_OPEN_SQL(completing)                                                             \
  "NOT EXISTS (SELECT 1 FROM corvaneld.job_dependencies g JOIN corvaneld.jobs u ON "              \
  "u.repository_id = g.repository_id AND u.job_id = g.depends_on_job_id WHERE "                   \
  "g.repository_id = j.repository_id AND g.job_id = j.job_id AND ((u.state <> 'completed' AND "   \
  "u.job_id IS DISTINCT FROM " completing ") OR "                                                 \
  "(jsonb_typeof(g.gate_json -> 'requires_verdict') = 'array' AND "                               \
  "jsonb_array_length(g.gate_json -> 'requires_verdict') > 0 AND NOT EXISTS (SELECT 1 FROM "      \
  "jsonb_array_elements(g.gate_json -> 'requires_verdict') AS r(name) WHERE r.name #>> '{}' = "   \
  "coalesce((SELECT v.verdict FROM corvaneld.verdicts v WHERE v.repository_id = g.repository_id " \
  "AND v.job_id = g.depends_on_job_id ORDER BY v.created_at DESC, v.verdict_id COLLATE \"C\" "    \
  "DESC LIMIT 1), '')))))"

constexpr char kGatesOpen[] = "SELECT " CV_GATES_OPEN_SQL("NULL::text")
                              " AS gates_open FROM corvaneld.jobs j WHERE "
                              "j.repository_id = $1::text AND j.job_id = $2::text";
// The dependents of a completed job, each locked, in a fixed order (so the events of one
// completion, and the order its row locks are taken in, are the same every time), with whether
// each is blocked and has all its gates open.
constexpr char kDownstream[] =
    "SELECT " CV_ENQUEUE_JOB_COLUMNS ", (j.state = 'blocked' AND " CV_GATES_OPEN_SQL("$3::text")
    ") AS enqueue_now FROM "
    "corvaneld.job_dependencies d JOIN corvaneld.jobs j ON j.repository_id = d.repository_id AND "
    "j.job_id = d.job_id WHERE d.repository_id = $1::text AND d.depends_on_job_id = $2::text "
    "ORDER BY d.job_id COLLATE \"C\" FOR UPDATE OF j";
#undef CV_GATES_OPEN_SQL

constexpr char kInsertWorkMessage[] =
    "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, "
    "state, priority, target_role_id, target_lane_id, payload_json, claim_count, max_claims, "
    "created_at, updated_at) VALUES ($1::text, $2::text, $3::text, $4::text, 'work', 'pending', "
    "0, $5::text, $6::text, '{}'::jsonb, 0, $7::integer, $8::timestamptz, $8::timestamptz)";
constexpr char kQueueJob[] =
    "UPDATE corvaneld.jobs SET state = 'queued', current_message_id = $3::text, "
    "ready_at = $4::timestamptz WHERE repository_id = $1::text AND job_id = $2::text";

// The same for many jobs at once, from a JSON list of {message_id, run_id, job_id, role_id,
// lane_id, max_claims} records, in one statement each.
constexpr char kInsertWorkMessages[] =
    "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, "
    "state, priority, target_role_id, target_lane_id, payload_json, claim_count, max_claims, "
    "created_at, updated_at) SELECT $1::text, m.message_id, m.run_id, m.job_id, 'work', "
    "'pending', 0, m.role_id, m.lane_id, '{}'::jsonb, 0, m.max_claims, $3::timestamptz, "
    "$3::timestamptz FROM json_to_recordset($2::json) AS m(message_id text, run_id text, "
    "job_id text, role_id text, lane_id text, max_claims integer)";
constexpr char kQueueJobs[] =
    "UPDATE corvaneld.jobs j SET state = 'queued', current_message_id = m.message_id, "
    "ready_at = $3::timestamptz FROM json_to_recordset($2::json) AS m(message_id text, "
    "job_id text) WHERE j.repository_id = $1::text AND j.job_id = m.job_id";

// The dependents of a completed job, as the dependency rows that name it: what a fan-out names in
// jobs and job_dependencies, counted before it reads them.
#define CV_DEPENDENCY_ROWS_SQL                                          \
  "FROM corvaneld.job_dependencies WHERE repository_id = $1::text AND " \
  "depends_on_job_id = $2::text"
// One event id per dependent, drawn for their enqueueing, and their count.
const std::string kDownstreamEventIDs =
    "SELECT " + std::string(toolkit::kNextEventIDExpression) + " AS event_id, " +
    toolkit::bulkRowsSetting("count(*) OVER ()") + " AS counted " CV_DEPENDENCY_ROWS_SQL;
#undef CV_DEPENDENCY_ROWS_SQL

// A job's enqueueing: the message and the job's move, and the event that records them.
struct stagedEnqueue {
  std::vector<db::Statement> writes;
  toolkit::Event event;
};

Result<stagedEnqueue> stageEnqueue(std::string_view repository_id, db::Row& job) {
  const std::string state = textForm(job, "state");
  if (state != "blocked" && state != "queued") {
    return rpc::NewError(rpc::codes::kInvalidTransition, "job is not enqueueable");
  }
  const std::string job_id = textForm(job, "job_id");
  const std::string message_id = TRY(newID("msg"));
  const std::string now = nowString();
  const json::Value selector = asMap(job["lane_selector_json"]);
  const json::Value& lane = member(selector, "lane_id");
  const OptText target_lane = lane.is_string() ? OptText(lane.as_string()) : OptText();
  const std::string run_id = textForm(job, "run_id");
  stagedEnqueue out;
  out.writes = {{kInsertWorkMessage,
                 {repository_id, message_id, run_id, job_id, textForm(job, "role_id"),
                  target_lane.ToArg(), intValue(job["max_attempts"]), now}},
                {kQueueJob, {repository_id, job_id, message_id, now}}};
  out.event = {.run_id = run_id,
               .job_id = job_id,
               .message_id = message_id,
               .type = "queue.message_enqueued",
               .payload = json::Obj({{"workflow_job_id", textForm(job, "workflow_job_id")}})};
  return out;
}

// enqueueJob on the job's row, locked by the caller in this transaction.
Result<std::string> enqueueLockedJob(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                     db::Row& job) {
  stagedEnqueue staged = TRY(stageEnqueue(repository_id, job));
  TRY(appendEvent(ctx, tx, repository_id, staged.event, std::move(staged.writes)));
  return *staged.event.message_id.get();
}

}  // namespace

Result<std::string> enqueueJob(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                               std::string_view job_id) {
  db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
  return enqueueLockedJob(ctx, tx, repository_id, job);
}

DownstreamReads downstreamReads(std::string_view repository_id, std::string_view completed_job_id,
                                bool being_completed) {
  DownstreamReads out;
  // The jobs and dependency rows the fan-out names, counted in their tables' statistics before
  // the read plans its lookups of them (and the plans made afresh, when they are many).
  out.statements = toolkit::bulkWriteBeginsCounted(
      toolkit::BulkWrite::kFanOut, {kDownstreamEventIDs, {repository_id, completed_job_id}});
  out.event_ids = toolkit::kBulkCountingStatement;
  out.dependents = out.statements.size();
  out.statements.push_back(
      {kDownstream,
       {repository_id, completed_job_id, being_completed ? db::Arg(completed_job_id) : db::Arg()}});
  return out;
}

Status enqueueDownstream(db::TxRunner& tx, std::string_view repository_id, db::Rows& dependents,
                         toolkit::BulkWrite write, toolkit::ChainPosition& position) {
  std::vector<db::Row*> ready;
  for (db::Row& job : dependents) {
    auto now = job.find("enqueue_now");
    if (now != job.end() && now->second.kind() == db::Value::Kind::kBool && now->second.as_bool()) {
      ready.push_back(&job);
    }
  }
  // The caller counted the jobs the messages and the events name before it read them
  // (bulkWriteBegins); the events name the messages, counted once filled.
  auto analyseMessages = [&] {
    using toolkit::BulkTable;
    using toolkit::BulkWrite;
    std::vector<db::Statement> statements =
        write == BulkWrite::kRunStart
            ? toolkit::bulkWriteFilled<BulkWrite::kRunStart, BulkTable::kQueueMessages>(
                  ready.size())
            : toolkit::bulkWriteFilled<BulkWrite::kFanOut, BulkTable::kQueueMessages>(ready.size());
    for (db::Statement& statement : statements) tx.Defer(std::move(statement));
  };
  if (position.spare_ids.size() < ready.size()) {
    return Error::Text(Sprintf("%d event ids drawn for %d jobs to enqueue",
                               static_cast<int>(position.spare_ids.size()),
                               static_cast<int>(ready.size())));
  }
  // With an event id for each: their messages in one statement, the jobs' moves in another and
  // their events in a third, all queued, in place of three statements a job.
  const std::string now = nowString();
  toolkit::RecordListWriter messages(ready.size());
  std::vector<toolkit::Event> events;
  events.reserve(ready.size());
  for (db::Row* row : ready) {
    db::Row& job = *row;
    const std::string state = textForm(job, "state");
    if (state != "blocked" && state != "queued") {
      return rpc::NewError(rpc::codes::kInvalidTransition, "job is not enqueueable");
    }
    std::string job_id = textForm(job, "job_id");
    std::string message_id = TRY(newID("msg"));
    std::string run_id = textForm(job, "run_id");
    const json::Value selector = asMap(job["lane_selector_json"]);
    const json::Value& lane = member(selector, "lane_id");
    messages.Begin();
    messages.Text("message_id", message_id);
    messages.Text("run_id", run_id);
    messages.Text("job_id", job_id);
    messages.Text("role_id", textForm(job, "role_id"));
    messages.OptionalText("lane_id", lane.is_string() ? OptText(lane.as_string()) : OptText());
    messages.Int("max_claims", static_cast<long long>(intValue(job["max_attempts"])));
    events.push_back(
        {.run_id = std::move(run_id),
         .job_id = std::move(job_id),
         .message_id = std::move(message_id),
         .type = "queue.message_enqueued",
         .payload = json::Obj({{"workflow_job_id", textForm(job, "workflow_job_id")}})});
  }
  if (ready.empty()) return OkStatus();
  db::Arg messages_arg = TRY(db::JSONBArg(messages.Finish()));
  tx.Defer({kInsertWorkMessages, {repository_id, messages_arg, now}});
  tx.Defer({kQueueJobs, {repository_id, std::move(messages_arg), now}});
  analyseMessages();
  return toolkit::appendEventsAt(tx, repository_id, events, position);
}

Status maybeEnqueueDownstream(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                              std::string_view completed_job_id) {
  // The chain's head (moved by the caller's own events, which go ahead of these reads) and an
  // event id for each dependent come with the dependents, so that their events follow in one
  // statement, as a completion's do.
  std::vector<db::Statement> statements = toolkit::chainHeadStatements(repository_id);
  const size_t at = statements.size();
  DownstreamReads reads =
      downstreamReads(repository_id, completed_job_id, /*being_completed=*/false);
  for (db::Statement& statement : reads.statements) statements.push_back(std::move(statement));
  std::vector<db::StatementResult> read = TRY(tx.Pipeline(ctx, statements));
  toolkit::ChainPosition position = TRY(toolkit::chainPositionFrom(read[0], read[1]));
  for (const db::Row& drawn : read[at + reads.event_ids].rows) {
    position.spare_ids.push_back(intValue(drawn.at("event_id")));
  }
  std::sort(position.spare_ids.begin(), position.spare_ids.end());
  return enqueueDownstream(tx, repository_id, read[at + reads.dependents].rows,
                           toolkit::BulkWrite::kFanOut, position);
}

Result<bool> dependenciesSatisfied(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                                   std::string_view job_id) {
  const db::Row row = TRY(oneRow(ctx, tx, kGatesOpen, {repository_id, job_id}));
  auto open = row.find("gates_open");
  return open != row.end() && open->second.kind() == db::Value::Kind::kBool &&
         open->second.as_bool();
}

std::set<std::string> requiredVerdicts(const json::Value& gate_value) {
  std::set<std::string> names;
  if (!gate_value.is_array()) return names;
  for (const json::Value& v : gate_value.as_array()) names.insert(textForm(v));
  return names;
}

Result<std::string> latestVerdict(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                                  std::string_view job_id) {
  auto row = oneRow(ctx, tx,
                    "SELECT verdict FROM corvaneld.verdicts WHERE repository_id = $1::text AND "
                    "job_id = $2::text ORDER BY created_at DESC, verdict_id COLLATE \"C\" DESC "
                    "LIMIT 1",
                    {repository_id, job_id});
  if (!row.ok()) {
    if (errorsIsNoRows(row.error())) return std::string();
    return std::move(row).error();
  }
  return textForm(*row, "verdict");
}

namespace {

// A row when a job of the run `run` (SQL: the run id, or a subquery that yields it) is in one of
// `states` (a SQL list of quoted names), the job $2 left out when `but_job_2`. Each state is
// looked up on its own in the run's state index, which hands the run's jobs in that state in
// its own order: read in that order, the first row found ends the lookup. Planned as one
// filter over the run's jobs, the planner took the run's share of the table from the average
// run (the run id is not known when the statement is planned, or comes from a subquery) and
// preferred a sequential scan that stops at the first match; at a run's last completion there
// is none, and the scan read every job the repository ever had. A scan cannot hand the rows in
// the index's order without reading and sorting them all, so the lookup wins whatever the
// statistics say.
std::string runJobInStatesSQL(std::string_view run, std::string_view states, bool but_job_2) {
  return "SELECT 1 FROM unnest(ARRAY[" + std::string(states) +
         "]::text[]) AS s(state) CROSS JOIN LATERAL (SELECT 1 FROM corvaneld.jobs o WHERE "
         "o.repository_id = $1::text AND o.run_id = " +
         std::string(run) + " AND o.state = s.state" +
         (but_job_2 ? " AND o.job_id <> $2::text" : "") +
         " ORDER BY o.run_id, o.state, o.role_id LIMIT 1) AS found LIMIT 1";
}

}  // namespace

std::vector<db::Statement> runCompletionReads(std::string_view repository_id,
                                              std::string_view run_id) {
  return {rowByIDStatement(repository_id, "runs", "run_id", run_id, true),
          {runJobInStatesSQL("$2::text", "'failed'", false), {repository_id, run_id}},
          // The open states by name, not "NOT IN" the ended ones: each is a lookup in the run's
          // state index, where the other form read every job of the run, so that each
          // completion took longer the more of the run was done.
          {runJobInStatesSQL("$2::text", kOpenJobStatesSQL, false), {repository_id, run_id}}};
}

std::vector<db::Statement> runCompletionReadsOfJob(std::string_view repository_id,
                                                   std::string_view completing_job_id) {
  constexpr std::string_view kRunOfJob =
      "(SELECT run_id FROM corvaneld.jobs WHERE repository_id = $1::text AND "
      "job_id = $2::text)";
  return {{"SELECT * FROM corvaneld.runs WHERE repository_id = $1::text AND run_id = " +
               std::string(kRunOfJob) + " FOR UPDATE",
           {repository_id, completing_job_id}},
          {runJobInStatesSQL(kRunOfJob, "'failed'", false), {repository_id, completing_job_id}},
          {runJobInStatesSQL(kRunOfJob, kOpenJobStatesSQL, true),
           {repository_id, completing_job_id}}};
}

Status maybeCompleteRun(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                        std::string_view run_id) {
  // The run, locked, and whether it has failed and open jobs, in one round trip.
  std::vector<db::StatementResult> read =
      TRY(tx.Pipeline(ctx, runCompletionReads(repository_id, run_id)));
  return completeRunFrom(ctx, tx, repository_id, run_id, read);
}

Status completeRunFrom(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                       std::string_view run_id, std::vector<db::StatementResult>& read) {
  const db::Row run = TRY(firstRow(read[0]));
  const bool has_failed = !read[1].rows.empty();
  const bool has_open = !read[2].rows.empty();
  const std::string now = nowString();
  const bool running = textForm(run, "state") == "running";
  if (has_failed && running) {
    TRY(tx.Exec(ctx,
                "UPDATE corvaneld.runs SET state = 'failed', completed_at = $3::timestamptz, "
                "stop_reason = 'job_failed' WHERE repository_id = $1::text AND run_id = $2::text",
                {repository_id, run_id, now}));
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id,
                     .type = "run.failed",
                     .payload = json::Obj({{"reason", "job_failed"}})}));
    return closeRemainingSessions(ctx, tx, repository_id, run_id, "run_failed", "run_failed");
  }
  if (has_open || !running) return OkStatus();
  const bool any_completed = TRY(existsRow(
      ctx, tx, runJobInStatesSQL("$2::text", "'completed'", false), {repository_id, run_id}));
  if (any_completed) {
    TRY(tx.Exec(ctx,
                "UPDATE corvaneld.runs SET state = 'completed', completed_at = $3::timestamptz "
                "WHERE repository_id = $1::text AND run_id = $2::text",
                {repository_id, run_id, now}));
    TRY(appendEvent(
        ctx, tx, repository_id,
        {.run_id = run_id, .type = "run.completed", .payload = json::Value::EmptyObject()}));
    return closeRemainingSessions(ctx, tx, repository_id, run_id, "run_completed", "run_completed");
  }
  TRY(tx.Exec(ctx,
              "UPDATE corvaneld.runs SET state = 'canceled', completed_at = $3::timestamptz, "
              "stop_reason = 'all_jobs_canceled' WHERE repository_id = $1::text AND "
              "run_id = $2::text",
              {repository_id, run_id, now}));
  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = run_id,
                   .type = "run.canceled",
                   .payload = json::Obj({{"reason", "all_jobs_canceled"}})}));
  return closeRemainingSessions(ctx, tx, repository_id, run_id, "run_canceled", "run_canceled");
}

Status closeRemainingSessions(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                              std::string_view run_id, std::string_view source,
                              std::string_view reason) {
  // The session id only breaks ties between sessions registered in the same second.
  const db::Rows sessions = TRY(queryRows(
      ctx, tx,
      "SELECT session_id, role_id, lane_id FROM corvaneld.sessions WHERE repository_id = $1::text "
      "AND run_id = $2::text AND state = 'active' ORDER BY registered_at, session_id COLLATE \"C\" "
      "FOR UPDATE",
      {repository_id, run_id}));
  const std::string now = nowString();
  for (const db::Row& session : sessions) {
    const std::string session_id = textForm(session, "session_id");
    const bool holds_lease =
        TRY(existsRow(ctx, tx,
                      "SELECT 1 FROM corvaneld.leases WHERE repository_id = $1::text AND "
                      "owner_session_id = $2::text AND state = 'active' LIMIT 1",
                      {repository_id, session_id}));
    if (holds_lease) continue;
    TRY(tx.Exec(ctx,
                "UPDATE corvaneld.sessions SET state = 'closed', closed_at = $3::timestamptz, "
                "close_reason = $4::text WHERE repository_id = $1::text AND session_id = $2::text",
                {repository_id, session_id, now, reason}));
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id,
                     .actor_session_id = session_id,
                     .type = "session.closed",
                     .payload = json::Obj({{"session_id", session_id},
                                           {"role_id", session.at("role_id").ToJson()},
                                           {"lane_id", session.at("lane_id").ToJson()},
                                           {"reason", reason},
                                           {"source", source}})}));
  }
  return OkStatus();
}

namespace {

constexpr char kAttachedSupervisor[] =
    "SELECT supervisor_id, pid FROM corvaneld.process_supervisors WHERE "
    "repository_id = $1::text AND session_id = $2::text AND state = 'attached' "
    "ORDER BY started_at DESC LIMIT 1";

}  // namespace

db::Statement laneAttestationStatement(std::string_view repository_id,
                                       std::string_view session_id) {
  return {kAttachedSupervisor, {repository_id, session_id}};
}

json::Value laneAttestationFrom(const db::Rows& rows) {
  if (rows.empty()) {
    return json::Obj({{"attested", false},
                      {"state", "unattested"},
                      {"reason", "no_attached_supervisor"},
                      {"supervisor_id", nullptr},
                      {"pid", nullptr}});
  }
  const db::Row& row = rows.front();
  return json::Obj({{"attested", true},
                    {"state", "attested"},
                    {"reason", nullptr},
                    {"supervisor_id", row.at("supervisor_id").ToJson()},
                    {"pid", row.at("pid").ToJson()}});
}

json::Value sessionLaneAttestation(Context& ctx, db::Queryer& runner,
                                   std::string_view repository_id, std::string_view session_id) {
  const json::Value unattested = laneAttestationFrom({});
  // Inside a transaction a failed statement would abort the caller's whole transaction; the
  // savepoint confines the failure to this lookup. Savepoint, lookup and release travel in one
  // round trip; only a failure needs the rollback to the savepoint.
  const bool in_tx = dynamic_cast<db::TxRunner*>(&runner) != nullptr;
  Result<db::Rows> rows = db::Rows();
  if (in_tx) {
    // An ended context sends nothing, so there is no savepoint to return to.
    if (!ctx.Err().ok()) return unattested;
    auto ran = runner.Pipeline(ctx, {{"SAVEPOINT cv_lane_attestation", {}},
                                     laneAttestationStatement(repository_id, session_id),
                                     {"RELEASE SAVEPOINT cv_lane_attestation", {}}});
    if (!ran.ok()) {
      Context fresh;  // the cleanup must run even when the request's context has ended
      (void)runner.Exec(fresh, "ROLLBACK TO SAVEPOINT cv_lane_attestation");
      (void)runner.Exec(fresh, "RELEASE SAVEPOINT cv_lane_attestation");
      return unattested;
    }
    rows = std::move(ran->at(1).rows);
  } else {
    rows = queryRows(ctx, runner, kAttachedSupervisor, {repository_id, session_id});
  }
  if (!rows.ok()) return unattested;
  return laneAttestationFrom(*rows);
}

namespace {

// The whole label matches ^[a-z0-9._-]{1,64}$.
bool matchesOperatorLabelPattern(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> validateOperatorLabel(std::string_view label, const json::Value& workflow) {
  const std::string normalised = base::SimpleLower(base::TrimSpace(label));
  if (!matchesOperatorLabelPattern(normalised)) {
    return rpc::NewError(rpc::codes::kInvalidTransition,
                         "operator label must match ^[a-z0-9._-]{1,64}$");
  }
  bool reserved = normalised == "operator" || normalised == "attested" ||
                  normalised == "unattested" || normalised == "unknown";
  const json::Value lanes = asMap(member(workflow, "lanes"));
  for (const auto& [lane_id, unused] : lanes.as_object()) {
    (void)unused;
    if (base::SimpleLower(lane_id) == normalised) reserved = true;
  }
  if (reserved) {
    return rpc::NewError(rpc::codes::kInvalidTransition,
                         Sprintf("operator label %q is reserved", normalised));
  }
  return normalised;
}

bool workflowDeclaresFreshReviewer(const json::Value& workflow) {
  const json::Value jobs = asList(member(workflow, "jobs"));
  for (const json::Value& entry : jobs.as_array()) {
    const json::Value job = asMap(entry);
    const json::Value& type = member(job, "type");
    if (!type.is_string() || type.as_string() != "review") continue;
    const json::Value& policy = member(job, "reviewer_context_policy");
    const json::Value& fresh = member(job, "fresh_session_required");
    if ((policy.is_string() && policy.as_string() == "fresh") ||
        (fresh.is_bool() && fresh.as_bool())) {
      return true;
    }
  }
  return false;
}

}  // namespace corvaneld::runs
