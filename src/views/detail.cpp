/*
 * Answers five read requests about a single run, job, artifact or posture, each by turning SQL
 * rows into one JSON reply. Every handler goes the same way: it checks the parameters, reads the
 * row that must exist, answers not_found when it is absent, and only then runs the queries that
 * depend on it. TRY leaves the handler with the error of a failed step, so later steps may rely on
 * earlier ones. The statements share no transaction, so a reply can mix states from moments apart.
 * Run detail tolerates a failed status or workflow read instead of failing.
 */
#include "views/detail.h"

#include <string>

#include "rpc/codes.h"
#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "toolkit/values.h"
#include "views/listings.h"
#include "views/status.h"

namespace corvaneld::views {

using toolkit::collectRows;
namespace {

constexpr std::string_view kRunState =
    "SELECT run_id, state FROM corvaneld.runs WHERE repository_id = $1::text AND "
    "run_id = $2::text";

// The strict > on event_id with ascending order makes the last id received the cursor for the next
// page: after 100 a page starts at the next existing id, with no repeats, and gaps in the ids do
// no harm.
constexpr std::string_view kRunEventsPage =
    "SELECT event_id, run_id, event_type, actor_session_id, job_id, payload_json, created_at "
    "FROM corvaneld.events WHERE repository_id = $1::text AND run_id = $2::text AND "
    "event_id > $3::bigint ORDER BY event_id LIMIT $4::bigint";

constexpr std::string_view kRunRow =
    "SELECT * FROM corvaneld.runs WHERE repository_id = $1::text AND run_id = $2::text";

// COLLATE "C" compares bytes, so the order does not change with the database locale. Attempts of
// one workflow job stand together, lowest first.
constexpr std::string_view kRunJobs =
    "SELECT * FROM corvaneld.jobs WHERE repository_id = $1::text AND run_id = $2::text "
    "ORDER BY workflow_job_id COLLATE \"C\", attempt";

constexpr std::string_view kSnapshotWorkflow =
    "SELECT workflow_json FROM corvaneld.workflow_snapshots WHERE repository_id = $1::text AND "
    "workflow_snapshot_id = $2::text LIMIT 1";

// A job id names that job; otherwise a workflow job id names its highest attempt.
constexpr std::string_view kJobOfRun =
    "SELECT * FROM corvaneld.jobs WHERE repository_id = $1::text AND run_id = $2::text AND "
    "(job_id = $3::text OR workflow_job_id = $3::text) "
    "ORDER BY (job_id = $3::text) DESC, attempt DESC LIMIT 1";

constexpr std::string_view kJobArtifacts =
    "SELECT * FROM corvaneld.artifacts WHERE repository_id = $1::text AND job_id = $2::text "
    "ORDER BY created_at, artifact_id COLLATE \"C\"";

// Newest first, which job.detail relies on: it takes the first row as the latest verdict. Verdicts
// with equal created_at fall back to the highest id.
constexpr std::string_view kJobVerdicts =
    "SELECT * FROM corvaneld.verdicts WHERE repository_id = $1::text AND job_id = $2::text "
    "ORDER BY created_at DESC, verdict_id COLLATE \"C\" DESC";

// The columns named here become the keys of the reply's artifact object. The run is not part of
// the condition because the request may omit it; the handler compares it afterwards.
constexpr std::string_view kArtifact =
    "SELECT artifact_id, run_id, job_id, session_id, logical_name, artifact_kind, repo_path, "
    "content_sha256, size_bytes, publish_mode, created_at, author_line, "
    "attestation_override_rationale FROM corvaneld.artifacts WHERE repository_id = $1::text AND "
    "artifact_id = $2::text";

constexpr std::string_view kRunBrief =
    "SELECT run_id, state, branch_name FROM corvaneld.runs WHERE repository_id = $1::text AND "
    "run_id = $2::text";

// $4: the artifact id as a literal LIKE pattern.
constexpr std::string_view kProvenanceTrail =
    "SELECT event_id, event_type, actor_session_id, job_id, artifact_id, lease_id, payload_json, "
    "created_at FROM corvaneld.events WHERE repository_id = $1::text AND run_id = $2::text AND "
    "event_type IN ('recovery.auto_published', 'provenance.publish_without_process_execution') "
    "AND (artifact_id = $3::text OR payload_json::text LIKE $4::text ESCAPE '\\') "
    "ORDER BY event_id";

// Both joins are inner, so a verdict without its job or session row drops out of the list and of
// its count. They also match repository_id, so an equal id in another repository cannot join.
constexpr std::string_view kPostureVerdicts =
    "SELECT v.verdict_id, v.verdict, v.rationale, v.created_at, v.job_id, "
    "v.findings_artifact_id, v.session_id, v.posture, j.workflow_job_id, j.role_id, "
    "j.lane_selector_json, s.slug AS session_slug FROM corvaneld.verdicts v "
    "JOIN corvaneld.jobs j ON j.repository_id = v.repository_id AND j.job_id = v.job_id "
    "JOIN corvaneld.sessions s ON s.repository_id = v.repository_id AND "
    "s.session_id = v.session_id "
    "WHERE v.repository_id = $1::text AND v.run_id = $2::text AND v.posture = $3::text "
    "ORDER BY v.created_at DESC, v.verdict_id COLLATE \"C\" DESC";

constexpr int64_t kEventsDefaultLimit = 100;
constexpr int64_t kEventsMaxLimit = 500;

Error schemaInvalid(std::string message) {
  return rpc::NewError(rpc::codes::kSchemaInvalid, std::move(message));
}
Error notFound(std::string message) {
  return rpc::NewError(rpc::codes::kNotFound, std::move(message));
}

json::Value count(size_t n) { return json::Value(static_cast<long long>(n)); }

// Gives an event its public shape: event_type becomes type and payload_json becomes payload. A
// payload that is no JSON object, such as [1,2], is replaced by {}, so readers can look up keys
// without a type check.
json::Value shapeEvent(const db::Row& row) {
  const db::Value& payload = row.at("payload_json");
  const bool object = payload.kind() == db::Value::Kind::kJson && payload.as_json().is_object();
  return json::Obj({{"event_id", row.at("event_id").ToJson()},
                    {"run_id", row.at("run_id").ToJson()},
                    {"type", row.at("event_type").ToJson()},
                    {"actor_session_id", row.at("actor_session_id").ToJson()},
                    {"job_id", row.at("job_id").ToJson()},
                    {"payload", object ? payload.as_json() : json::Value::EmptyObject()},
                    {"created_at", row.at("created_at").ToJson()}});
}

}  // namespace

// An exact match: any other text, also an unknown or differently cased state, counts as not
// finished.
bool terminalRun(std::string_view state) {
  return state == "completed" || state == "failed" || state == "canceled";
}

Result<int64_t> sinceEventID(const rpc::Envelope& envelope) {
  const json::Value* since = envelope.params.find("since_event_id");
  // Absent and null must be settled here, since below an empty optional means a bad value. A value
  // such as "5", 2.5 or -1 ends in the error.
  if (since == nullptr || since->is_null()) return int64_t{0};
  std::optional<int64_t> value = toolkit::nonNegativeIntParam(envelope.params, "since_event_id");
  if (!value) return schemaInvalid("since_event_id must be a non-negative integer");
  return *value;
}

// A row without the snapshot column, an empty id, a failed query and a missing snapshot row all
// give the same {}, so a caller cannot tell them apart.
json::Value loadWorkflowSnapshot(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                                 const db::Row& run) {
  auto id = run.find("workflow_snapshot_id");
  const std::string snapshot = id != run.end() ? toolkit::stringValue(id->second) : "";
  if (snapshot.empty()) return json::Value::EmptyObject();
  auto rows = collectRows(ctx, runner, kSnapshotWorkflow, {repository_id, snapshot});
  if (!rows.ok() || rows->empty()) return json::Value::EmptyObject();
  return toolkit::objectFromJSONish(rows->front().at("workflow_json"));
}

Result<json::Value> HandleRunEvents(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string run_id = toolkit::stringParam(envelope, "run_id");
  if (run_id.empty()) return schemaInvalid("run.events requires run_id");
  const int64_t since = TRY(sinceEventID(envelope));
  const int64_t limit = toolkit::boundedLimit(envelope, kEventsDefaultLimit, kEventsMaxLimit);
  // Read before the page of events. In the other order a run finishing between the two reads could
  // be called terminal beside a page that lacks its last events.
  const db::Rows runs = TRY(collectRows(ctx, runner, kRunState, {repository_id, run_id}));
  if (runs.empty()) return notFound("run not found: " + run_id);
  const db::Rows rows = TRY(collectRows(
      ctx, runner, kRunEventsPage,
      {repository_id, run_id, static_cast<long long>(since), static_cast<long long>(limit)}));
  json::Value events = json::Value::EmptyArray();
  for (const db::Row& row : rows) events.push_back(shapeEvent(row));
  // The flag describes the run and not the page: a finished run with 121 events and the default
  // limit answers terminal true with 100 of them. A reader has to go on until a page falls short
  // of its limit.
  const std::string state = runs.front().at("state").TextForm();
  // count is the size of this page, not the total, and since_event_id repeats the cursor of the
  // request; the next cursor is the event_id of the last event.
  return json::Obj({{"run", json::Obj({{"run_id", json::Value(run_id)},
                                       {"state", runs.front().at("state").ToJson()}})},
                    {"events", std::move(events)},
                    {"count", count(rows.size())},
                    {"since_event_id", json::Value(static_cast<long long>(since))},
                    {"terminal", json::Value(terminalRun(state))}});
}

// Puts together the run row, its jobs, its workflow and three keys of the status document. Run and
// jobs are required reads whose errors end the call; the other two are optional.
Result<json::Value> HandleRunDetail(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string run_id = toolkit::stringParam(envelope, "run_id");
  if (run_id.empty()) return schemaInvalid("run.detail requires run_id");
  const db::Rows runs = TRY(collectRows(ctx, runner, kRunRow, {repository_id, run_id}));
  if (runs.empty()) return notFound("run not found: " + run_id);
  const db::Rows jobs = TRY(collectRows(ctx, runner, kRunJobs, {repository_id, run_id}));
  json::Value workflow = loadWorkflowSnapshot(ctx, runner, repository_id, runs.front());

  // The status document's failure leaves its three keys empty rather than failing the detail.
  json::Value next_actions = json::Value::EmptyArray();
  // Both start as JSON null and stay so when the status fails, while next_actions stays an empty
  // array.
  json::Value verdicts_by_posture;
  json::Value sessions;
  auto status = HandleStatus(ctx, runner, envelope);
  if (status.ok()) {
    next_actions = (*status)["next_actions"];
    verdicts_by_posture = (*status)["verdicts_by_posture"];
    sessions = (*status)["sessions"];
  }
  return json::Obj({{"current_phase_id", json::Value()},
                    {"run", db::RowToJson(runs.front())},
                    {"workflow", std::move(workflow)},
                    {"jobs", db::RowsToJson(jobs)},
                    {"next_actions", std::move(next_actions)},
                    {"verdicts_by_posture", std::move(verdicts_by_posture)},
                    {"sessions", std::move(sessions)},
                    {"recovery_panel", json::Value::EmptyObject()},
                    {"phase_progress", json::Value::EmptyArray()},
                    {"suggested_branch_name", json::Value("")},
                    {"allow_dirty", json::Value(false)}});
}

Result<json::Value> HandleJobDetail(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string run_id = toolkit::stringParam(envelope, "run_id");
  const std::string job_id = toolkit::stringParam(envelope, "job_id");
  if (run_id.empty() || job_id.empty()) {
    return schemaInvalid("job.detail requires run_id and job_id");
  }
  const db::Rows runs = TRY(collectRows(ctx, runner, kRunRow, {repository_id, run_id}));
  if (runs.empty()) return notFound("not found");
  const db::Rows jobs = TRY(collectRows(ctx, runner, kJobOfRun, {repository_id, run_id, job_id}));
  if (jobs.empty()) return notFound("not found");
  // From here on the id of the row found counts, not the parameter: a request for workflow job a
  // may have found job a_3, and artifacts and verdicts are stored under a_3.
  const std::string own_id = jobs.front().at("job_id").TextForm();
  const db::Rows artifacts = TRY(collectRows(ctx, runner, kJobArtifacts, {repository_id, own_id}));
  const db::Rows verdicts = TRY(collectRows(ctx, runner, kJobVerdicts, {repository_id, own_id}));
  // latest_verdict repeats the first verdict, which the query's order makes the newest; without
  // verdicts it is null.
  return json::Obj(
      {{"run", db::RowToJson(runs.front())},
       {"job", db::RowToJson(jobs.front())},
       {"artifacts", db::RowsToJson(artifacts)},
       {"verdicts", db::RowsToJson(verdicts)},
       {"latest_verdict", verdicts.empty() ? json::Value() : db::RowToJson(verdicts.front())},
       {"expected_artifact_rows", json::Value::EmptyArray()},
       {"process_evidence", json::Value::EmptyObject()}});
}

Result<json::Value> HandleArtifactShow(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string artifact_id = toolkit::stringParam(envelope, "artifact_id");
  if (artifact_id.empty()) return schemaInvalid("artifact.show requires artifact_id");
  const db::Rows rows = TRY(collectRows(ctx, runner, kArtifact, {repository_id, artifact_id}));
  if (rows.empty()) return notFound("artifact not found: " + artifact_id);
  // The run comes from the artifact row, because the run_id parameter is optional. When given, it
  // only acts as a check that the artifact belongs to it.
  const std::string artifact_run = rows.front().at("run_id").TextForm();
  const std::string run_id = toolkit::stringParam(envelope, "run_id");
  if (!run_id.empty() && run_id != artifact_run) {
    return notFound("artifact not found in run: " + artifact_id);
  }
  json::Value artifact = db::RowToJson(rows.front());
  if (!toolkit::boolParam(envelope, "include_web_context")) {
    return json::Obj({{"artifact", std::move(artifact)}});
  }
  const db::Rows runs = TRY(collectRows(ctx, runner, kRunBrief, {repository_id, artifact_run}));
  if (runs.empty()) return notFound("run not found: " + artifact_run);
  // The id goes in twice: as it is for the artifact_id column, and as a LIKE pattern for payloads
  // that mention it, where % and _ in the id must match only themselves.
  const db::Rows trail =
      TRY(collectRows(ctx, runner, kProvenanceTrail,
                      {repository_id, artifact_run, artifact_id, containsPattern(artifact_id)}));
  return json::Obj({{"artifact", std::move(artifact)},
                    {"run", db::RowToJson(runs.front())},
                    {"provenance_trail", db::RowsToJson(trail)},
                    {"expected_author_line", json::Value()},
                    {"web_context_complete", json::Value(false)},
                    {"web_context_port_note",
                     json::Value("expected author line parity remains RFC 0068 work")}});
}

Result<json::Value> HandleRunPostureVerdicts(Context& ctx, db::Runner& runner,
                                             const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string run_id = toolkit::stringParam(envelope, "run_id");
  const std::string posture = toolkit::stringParam(envelope, "posture");
  if (run_id.empty() || posture.empty()) {
    return schemaInvalid("run.posture_verdicts requires run_id and posture");
  }
  // Refused before any query, so a bad posture gives schema_invalid even when the run does not
  // exist. The test for '\0' works because std::string carries its length and find does not stop
  // at a NUL.
  if (posture.find('/') != std::string::npos || posture.find("..") != std::string::npos ||
      posture.find('\0') != std::string::npos) {
    return schemaInvalid("posture contains invalid path characters");
  }
  // Makes an empty verdict list mean that the run has none of this posture, not that the run is
  // unknown.
  const db::Rows runs = TRY(collectRows(ctx, runner, kRunBrief, {repository_id, run_id}));
  if (runs.empty()) return notFound("run not found: " + run_id);
  const db::Rows rows =
      TRY(collectRows(ctx, runner, kPostureVerdicts, {repository_id, run_id, posture}));
  json::Value verdicts = json::Value::EmptyArray();
  for (const db::Row& row : rows) {
    json::Value verdict = db::RowToJson(row);
    verdict["source"] = json::Value("natural");
    verdict["provenance"] = json::Value("natural");
    verdict["override_rationale"] = json::Value();
    verdicts.push_back(std::move(verdict));
  }
  return json::Obj({{"run", db::RowToJson(runs.front())},
                    {"posture", json::Value(posture)},
                    {"verdicts", std::move(verdicts)},
                    {"count", count(rows.size())}});
}

}  // namespace corvaneld::views
