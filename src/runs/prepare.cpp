#include "runs/prepare.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "db/jsonb.h"
#include "rpc/codes.h"
#include "runs/prepare_rules.h"
#include "toolkit/bulk_writes.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"
#include "workflowauthoring/document.h"

namespace corvaneld::runs {

using toolkit::appendEvent;
using toolkit::asList;
using toolkit::asMap;
using toolkit::member;
using toolkit::newID;
using toolkit::nowString;
using toolkit::OptText;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::textMember;
using toolkit::valueOr;
using toolkit::withTx;
namespace {

constexpr char kInsertSnapshot[] =
    "INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id, "
    "workflow_id, workflow_version, source_path, content_sha256, workflow_json, "
    "loaded_at) VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, $6::text, "
    "$7::jsonb, $8::timestamptz)";

constexpr char kInsertRun[] =
    "INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, "
    "repo_root, state, branch_name, branch_base, branch_confirmed_at, "
    "branch_confirmed_by, created_at) VALUES ($1::text, $2::text, $3::text, $4::text, "
    "$5::text, $6::text, NULL, $7::timestamptz, $8::text, $9::timestamptz)";

// Every job of the run in one statement ($4: a list of records, in document order). Each column
// arrives as text and is cast here, in column order, so a value its column refuses fails on its
// own row, after the rows before it and before the rows after it, with the same words as a
// statement of its own would.
constexpr char kInsertJobs[] =
    "INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title, "
    "job_type, role_id, lane_selector_json, capability_requirements_json, state, max_attempts, "
    "fresh_session_required, write_scope_json, expected_artifacts_json, idempotency_key, "
    "created_at) SELECT $1::text, j.job_id, $2::text, j.workflow_job_id, j.title, j.job_type, "
    "j.role_id, j.lane_selector::jsonb, j.requirements::jsonb, 'blocked', "
    "j.max_attempts::integer, j.fresh, j.write_scope::jsonb, j.expected_artifacts::jsonb, "
    "j.idempotency_key, $3::timestamptz FROM json_to_recordset($4::json) AS j(job_id text, "
    "workflow_job_id text, title text, job_type text, role_id text, lane_selector text, "
    "requirements text, max_attempts text, fresh boolean, write_scope text, "
    "expected_artifacts text, idempotency_key text)";

// Every dependency row in one statement ($2: a list of records); a pair already there is left as
// it is.
constexpr char kInsertDependencies[] =
    "INSERT INTO corvaneld.job_dependencies (repository_id, job_id, depends_on_job_id, "
    "gate_json) SELECT $1::text, d.job_id, d.depends_on_job_id, d.gate::jsonb FROM "
    "json_to_recordset($2::json) AS d(job_id text, depends_on_job_id text, gate text) "
    "ON CONFLICT (repository_id, job_id, depends_on_job_id) DO NOTHING";

Error workflowError(std::string message) {
  return rpc::NewError(rpc::codes::kWorkflowError, std::move(message));
}

// A value bound for a text column: null as SQL NULL, text as it is, other values in text form.
std::optional<std::string> textValue(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.as_string();
  return textForm(v);
}

// `inputs` as a list: the list itself or one decoded from JSON text; null otherwise.
json::Value inputsList(const json::Value& v) {
  if (v.is_array()) return v;
  if (v.is_string()) {
    auto decoded = json::Parse(v.as_string(), json::ParseOptions{.exact_numbers = false});
    if (decoded.ok() && decoded->is_array()) return std::move(decoded).value();
  }
  return json::Value();
}

std::string storedJobType(const json::Value& job) {
  std::string type = textMember(job, "type");
  if (type.empty()) return "generic";
  // The job_type column knows no phase synthesis; it is a review of its phase.
  if (type == "phase_synthesis") return "review";
  return type;
}

// A record field that is null or text.
void optionalText(toolkit::RecordListWriter& rows, std::string_view key,
                  const std::optional<std::string>& value) {
  if (value) {
    rows.Text(key, *value);
  } else {
    (void)rows.Json(key, json::Value());
  }
}

// A document value for a jsonb column, as the text the column's cast reads: text is handed over
// as the JSON it holds (a document may spell a value as JSON text; text that is no JSON fails
// that cast), everything else is encoded.
Status jsonbText(toolkit::RecordListWriter& rows, std::string_view key, const json::Value& v) {
  if (v.is_string()) {
    rows.Text(key, v.as_string());
    return OkStatus();
  }
  return rows.Json(key, v);
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The text a job's row would carry that the database layer refuses (it cannot send a NUL byte):
// the refusal names the argument of the job's insert that holds it, as that layer does.
std::optional<Error> nulInJob(const std::string& job_id, const std::string& wid,
                              const std::optional<std::string>& title, const std::string& type,
                              const std::optional<std::string>& role,
                              const std::optional<std::string>& max_attempts,
                              const json::Value& scope, const json::Value& artifacts,
                              const std::string& idempotency_key) {
  auto raw = [](const json::Value& v) { return v.is_string() && holdsNul(v.as_string()); };
  int at = 0;
  if (holdsNul(job_id)) {
    at = 2;
  } else if (holdsNul(wid)) {
    at = 4;
  } else if (title && holdsNul(*title)) {
    at = 5;
  } else if (holdsNul(type)) {
    at = 6;
  } else if (role && holdsNul(*role)) {
    at = 7;
  } else if (max_attempts && holdsNul(*max_attempts)) {
    at = 10;
  } else if (raw(scope)) {
    at = 12;
  } else if (raw(artifacts)) {
    at = 13;
  } else if (holdsNul(idempotency_key)) {
    at = 14;
  }
  if (at == 0) return std::nullopt;
  return Error::Text(Sprintf("argument $%d: text holds a NUL byte", at));
}

// One job's record of kInsertJobs.
Status writeJob(toolkit::RecordListWriter& rows, const std::string& job_id,
                const std::string& wid, const std::optional<std::string>& title,
                const std::string& type, const std::optional<std::string>& role,
                const std::optional<std::string>& max_attempts, const json::Value& job,
                const json::Value& scope, const json::Value& artifacts,
                const std::string& idempotency_key) {
  const std::string lane = textMember(job, "lane_id");
  json::Value selector = json::Value::EmptyObject();
  if (!lane.empty()) selector["lane_id"] = lane;
  json::Value task_scratch;
  const json::Value requirements =
      json::Obj({{"objective", member(job, "objective")},
                 {"task_prompt", toolkit::mapView(member(job, "task_prompt"), task_scratch)},
                 {"inputs", inputsList(member(job, "inputs"))}});
  rows.Begin();
  rows.Text("job_id", job_id);
  rows.Text("workflow_job_id", wid);
  optionalText(rows, "title", title);
  rows.Text("job_type", type);
  optionalText(rows, "role_id", role);
  TRY(rows.Json("lane_selector", selector));
  TRY(rows.Json("requirements", requirements));
  optionalText(rows, "max_attempts", max_attempts);
  TRY(rows.Json("fresh", json::Value(effectiveFreshSessionRequired(job))));
  TRY(jsonbText(rows, "write_scope", scope));
  TRY(jsonbText(rows, "expected_artifacts", artifacts));
  rows.Text("idempotency_key", idempotency_key);
  return OkStatus();
}

}  // namespace

bool effectiveFreshSessionRequired(const json::Value& job) {
  const json::Value* fresh = job.find("fresh_session_required");
  if (fresh != nullptr) return fresh->is_bool() && fresh->as_bool();
  const json::Value& type = member(job, "type");
  const json::Value& policy = member(job, "reviewer_context_policy");
  return type.is_string() && type.as_string() == "review" && policy.is_string() &&
         policy.as_string() == "fresh";
}

namespace {

// What a preparation writes, built from the document before the repository's lock is waited for:
// the statements in order, and, when a job cannot be written, the refusal that follows them (the
// jobs before it are written first, so that a failure among them is the one reported).
struct PreparedRun {
  std::vector<db::Statement> writes;
  std::optional<Error> refusal;
  std::string run_id;
  std::string snapshot_id;
  std::string workflow_id;
  std::string mode;
  std::string suggested;
  bool ready = false;
  size_t rows = 0;  // the job and dependency rows the writes hold
};

Result<PreparedRun> buildPreparedRun(Context& ctx, db::Queryer& reader,
                                     std::string_view repository_id,
                                     std::string_view workflow_path) {
  db::Row repository = TRY(
      rowByID(ctx, reader, repository_id, "repositories", "repository_id", repository_id, false));
  const std::string repo_root = textForm(repository, "repo_root");

  auto loaded = workflowauthoring::LoadFile(repo_root, workflow_path);
  if (!loaded.ok()) {
    // Preparation reports the loader's message alone; the field path stays with the read methods.
    if (auto doc_error = workflowauthoring::AsDocumentError(loaded.error())) {
      return workflowError(doc_error->message);
    }
    return std::move(loaded).error();
  }
  const json::Value& doc = loaded->document;
  PreparedRun out;
  out.workflow_id = textMember(doc, "workflow_id");
  if (out.workflow_id.empty()) return workflowError("workflow config must declare workflow_id");
  std::vector<dependencyEdge> pairs;
  const phaseIndex index = TRY(validateWorkflowForPrepare(doc, &pairs));

  const std::string now = nowString();
  const std::string content_sha256 = TRY(json::CanonicalHash(doc));
  out.snapshot_id = TRY(newID("wfs"));
  out.run_id = TRY(newID("run"));
  const std::string& run_id = out.run_id;

  db::Arg workflow_arg = TRY(db::JSONBArg(doc));
  out.writes.push_back({kInsertSnapshot,
                        {repository_id, out.snapshot_id, out.workflow_id,
                         OptText(member(doc, "workflow_version")).ToArg(), loaded->relative_path,
                         content_sha256, std::move(workflow_arg), now}});

  const json::Value branch = asMap(member(doc, "branch"));
  out.mode = textMember(branch, "mode");
  out.suggested = textMember(branch, "suggested_name");
  out.ready = out.mode == "auto" && !out.suggested.empty();
  const std::string state = out.ready ? "ready" : "needs_branch_confirmation";
  out.writes.push_back(
      {kInsertRun,
       {repository_id, run_id, out.snapshot_id, repo_root, state, OptText(out.suggested).ToArg(),
        out.ready ? db::Arg(now) : db::Arg(), out.ready ? db::Arg("daemon") : db::Arg(), now}});

  // Every job goes in before any dependency row, which refers to two of them. The declared type
  // of each job is kept for the gates (the first job of an id, as the document is read).
  json::Value jobs_scratch;
  const json::Array& jobs = toolkit::listView(member(doc, "jobs"), jobs_scratch).as_array();
  std::unordered_map<std::string, std::string> declared_types;
  declared_types.reserve(jobs.size());
  toolkit::RecordListWriter job_rows(jobs.size());
  out.rows = jobs.size() + pairs.size();
  auto writeJobs = [&]() -> Status {
    if (declared_types.empty()) return OkStatus();
    db::Arg rows_arg = TRY(db::JSONBArg(job_rows.Finish()));
    out.writes.push_back({kInsertJobs, {repository_id, run_id, now, std::move(rows_arg)}});
    return OkStatus();
  };
  for (const json::Value& entry : jobs) {
    json::Value job_scratch;
    const json::Value& job = toolkit::mapView(entry, job_scratch);
    const std::string wid = textMember(job, "id");
    if (wid.empty()) {
      TRY(writeJobs());
      out.refusal = workflowError("workflow job is missing id");
      return out;
    }
    const std::string job_id = Sprintf("job_%s_%s", run_id, wid);
    const std::optional<std::string> title = textValue(valueOr(member(job, "title"), wid));
    const std::string type = storedJobType(job);
    const std::optional<std::string> role = textValue(member(job, "role_id"));
    const std::optional<std::string> max_attempts =
        textValue(valueOr(member(job, "max_attempts"), json::Value(1)));
    const json::Value scope = valueOr(member(job, "write_scope"), json::Value::EmptyObject());
    const json::Value artifacts =
        valueOr(member(job, "expected_artifacts"), json::Value::EmptyArray());
    const std::string idempotency_key = Sprintf("%s:%s:1", run_id, wid);
    if (auto nul = nulInJob(job_id, wid, title, type, role, max_attempts, scope, artifacts,
                            idempotency_key)) {
      TRY(writeJobs());
      out.refusal = std::move(*nul);
      return out;
    }
    TRY(writeJob(job_rows, job_id, wid, title, type, role, max_attempts, job, scope, artifacts,
                 idempotency_key));
    declared_types.emplace(wid, textMember(job, "type"));
  }
  TRY(writeJobs());

  toolkit::RecordListWriter dependency_rows(pairs.size());
  for (const dependencyEdge& pair : pairs) {
    auto from = declared_types.find(pair.fromID);
    auto to = declared_types.find(pair.toID);
    if (from == declared_types.end() || to == declared_types.end()) {
      out.refusal = workflowError("workflow edge references an unknown job");
      return out;
    }
    json::Value gate = json::Obj({{"on", "completed"}, {"from", pair.fromID}, {"to", pair.toID}});
    if (from->second == "review" || from->second == "phase_synthesis") {
      gate["requires_verdict"] = json::Arr({"accept", "accept_with_findings"});
    }
    dependency_rows.Begin();
    dependency_rows.Text("job_id", Sprintf("job_%s_%s", run_id, pair.toID));
    dependency_rows.Text("depends_on_job_id", Sprintf("job_%s_%s", run_id, pair.fromID));
    TRY(dependency_rows.Json("gate", gate));
  }
  // The jobs counted in their table's statistics before the dependency rows are checked against
  // them, and for the run's start, which names them all, whether dependency rows follow or not;
  // the dependency rows likewise, for the start.
  using toolkit::BulkTable;
  using toolkit::BulkWrite;
  for (db::Statement& statement :
       toolkit::bulkWriteFilled<BulkWrite::kRunPrepare, BulkTable::kJobs>(jobs.size())) {
    out.writes.push_back(std::move(statement));
  }
  if (!pairs.empty()) {
    db::Arg rows_arg = TRY(db::JSONBArg(dependency_rows.Finish()));
    out.writes.push_back({kInsertDependencies, {repository_id, std::move(rows_arg)}});
    for (db::Statement& statement :
         toolkit::bulkWriteFilled<BulkWrite::kRunPrepare, BulkTable::kJobDependencies>(
             pairs.size())) {
      out.writes.push_back(std::move(statement));
    }
  }
  return out;
}

// The writes under the repository's lock: they travel with the first event's round trip.
Result<json::Value> writePreparedRun(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                     PreparedRun& run) {
  for (db::Statement& statement :
       toolkit::bulkWriteBegins(toolkit::BulkWrite::kRunPrepare, run.rows)) {
    tx.Defer(std::move(statement));
  }
  for (db::Statement& write : run.writes) tx.Defer(std::move(write));
  run.writes.clear();
  if (run.refusal) {
    TRY(tx.Flush(ctx));
    return *run.refusal;
  }
  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = run.run_id,
                   .type = "run.created",
                   .payload = json::Obj({{"workflow_id", run.workflow_id},
                                         {"workflow_snapshot_id", run.snapshot_id}})}));
  if (run.ready) {
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run.run_id,
                     .type = "run.branch_confirmed",
                     .payload = json::Obj(
                         {{"branch", run.suggested}, {"mode", "auto"}, {"created", false}})}));
  }
  return json::Obj({{"run_id", run.run_id},
                    {"state", run.ready ? "ready" : "needs_branch_confirmation"},
                    {"branch_mode", run.mode.empty() ? std::string("auto") : run.mode},
                    {"suggested_branch_name", OptText(run.suggested).ToJson()}});
}

}  // namespace

Result<json::Value> runPrepare(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                               std::string_view workflow_path) {
  PreparedRun run = TRY(buildPreparedRun(ctx, tx, repository_id, workflow_path));
  return writePreparedRun(ctx, tx, repository_id, run);
}

Result<json::Value> HandleRunPrepare(Context& ctx, db::Runner& runner,
                                     const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string workflow = stringParam(envelope, "workflow");
  if (workflow.empty())
    return rpc::NewError(rpc::codes::kSchemaInvalid, "run.prepare requires workflow");
  // The document is read, checked and turned into its rows before the repository's lock is
  // waited for (nothing of it depends on other writers of the repository), so the lock is held
  // for the writes alone.
  PreparedRun run = TRY(buildPreparedRun(ctx, runner, repository_id, workflow));
  return withTx(ctx, runner, repository_id,
                [&](db::TxRunner& tx) { return writePreparedRun(ctx, tx, repository_id, run); });
}

}  // namespace corvaneld::runs
