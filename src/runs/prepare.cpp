#include "runs/prepare.h"

#include <map>
#include <string>
#include <utility>

#include "base/format.h"
#include "db/jsonb.h"
#include "rpc/codes.h"
#include "runs/prepare_rules.h"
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

Error workflowError(std::string message) {
  return rpc::NewError(rpc::codes::kWorkflowError, std::move(message));
}

// A value bound for a text column: null as SQL NULL, text as it is, other values in text form.
db::Arg textArg(const json::Value& v) {
  if (v.is_null()) return db::Arg();
  if (v.is_string()) return db::Arg(v.as_string());
  return db::Arg(textForm(v));
}

// A document value bound for a jsonb column: text is handed over as the JSON it holds (a
// document may spell a value as JSON text), everything else is encoded.
Result<db::Arg> jsonbArg(const json::Value& v) {
  if (v.is_string()) return db::JSONBArg(std::string_view(v.as_string()));
  return db::JSONBArg(v);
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

Status insertJob(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                 const std::string& run_id, const std::string& job_id, const std::string& wid,
                 const json::Value& job, const std::string& now) {
  const std::string lane = textMember(job, "lane_id");
  json::Value selector = json::Value::EmptyObject();
  if (!lane.empty()) selector["lane_id"] = lane;
  json::Value requirements = json::Obj({{"objective", member(job, "objective")},
                                        {"task_prompt", asMap(member(job, "task_prompt"))},
                                        {"inputs", inputsList(member(job, "inputs"))}});
  db::Arg selector_arg = TRY(db::JSONBArg(selector));
  db::Arg requirements_arg = TRY(db::JSONBArg(requirements));
  db::Arg scope_arg =
      TRY(jsonbArg(valueOr(member(job, "write_scope"), json::Value::EmptyObject())));
  db::Arg artifacts_arg =
      TRY(jsonbArg(valueOr(member(job, "expected_artifacts"), json::Value::EmptyArray())));
  return tx.Exec(
      ctx,
      "INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title, "
      "job_type, role_id, lane_selector_json, capability_requirements_json, state, max_attempts, "
      "fresh_session_required, write_scope_json, expected_artifacts_json, idempotency_key, "
      "created_at) VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, $6::text, $7::text, "
      "$8::jsonb, $9::jsonb, 'blocked', $10::integer, $11::boolean, $12::jsonb, $13::jsonb, "
      "$14::text, $15::timestamptz)",
      {repository_id, job_id, run_id, wid, textArg(valueOr(member(job, "title"), json::Value(wid))),
       storedJobType(job), textArg(member(job, "role_id")), std::move(selector_arg),
       std::move(requirements_arg), textArg(valueOr(member(job, "max_attempts"), json::Value(1))),
       effectiveFreshSessionRequired(job), std::move(scope_arg), std::move(artifacts_arg),
       Sprintf("%s:%s:1", run_id, wid), now});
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

Result<json::Value> runPrepare(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                               std::string_view workflow_path) {
  db::Row repository =
      TRY(rowByID(ctx, tx, repository_id, "repositories", "repository_id", repository_id, false));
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
  const std::string workflow_id = textMember(doc, "workflow_id");
  if (workflow_id.empty()) return workflowError("workflow config must declare workflow_id");
  const phaseIndex index = TRY(validateWorkflowForPrepare(doc));

  const std::string now = nowString();
  const std::string content_sha256 = TRY(json::CanonicalHash(doc));
  const std::string snapshot_id = TRY(newID("wfs"));
  const std::string run_id = TRY(newID("run"));

  db::Arg workflow_arg = TRY(db::JSONBArg(doc));
  TRY(tx.Exec(
      ctx,
      "INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id, "
      "workflow_id, workflow_version, source_path, content_sha256, workflow_json, "
      "loaded_at) VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, $6::text, "
      "$7::jsonb, $8::timestamptz)",
      {repository_id, snapshot_id, workflow_id, OptText(member(doc, "workflow_version")).ToArg(),
       loaded->relative_path, content_sha256, std::move(workflow_arg), now}));

  const json::Value branch = asMap(member(doc, "branch"));
  const std::string mode = textMember(branch, "mode");
  const std::string suggested = textMember(branch, "suggested_name");
  const bool ready = mode == "auto" && !suggested.empty();
  const std::string state = ready ? "ready" : "needs_branch_confirmation";
  TRY(tx.Exec(ctx,
              "INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, "
              "repo_root, state, branch_name, branch_base, branch_confirmed_at, "
              "branch_confirmed_by, created_at) VALUES ($1::text, $2::text, $3::text, $4::text, "
              "$5::text, $6::text, NULL, $7::timestamptz, $8::text, $9::timestamptz)",
              {repository_id, run_id, snapshot_id, repo_root, state, OptText(suggested).ToArg(),
               ready ? db::Arg(now) : db::Arg(), ready ? db::Arg("daemon") : db::Arg(), now}));

  // Every job goes in before any dependency row, which refers to two of them.
  std::map<std::string, std::string, std::less<>> run_job_ids;
  const json::Value jobs = asList(member(doc, "jobs"));
  toolkit::replanBeforeBulkWrite(tx, jobs.as_array().size());
  for (const json::Value& entry : jobs.as_array()) {
    const json::Value job = asMap(entry);
    const std::string wid = textMember(job, "id");
    if (wid.empty()) return workflowError("workflow job is missing id");
    const std::string job_id = Sprintf("job_%s_%s", run_id, wid);
    run_job_ids[wid] = job_id;
    TRY(insertJob(ctx, tx, repository_id, run_id, job_id, wid, job, now));
  }

  for (const dependencyEdge& pair : edgeDependencyPairs(doc, index, true)) {
    auto from = run_job_ids.find(pair.fromID);
    auto to = run_job_ids.find(pair.toID);
    if (from == run_job_ids.end() || to == run_job_ids.end()) {
      return workflowError("workflow edge references an unknown job");
    }
    json::Value gate = json::Obj({{"on", "completed"}, {"from", pair.fromID}, {"to", pair.toID}});
    const std::string from_type = workflowJobType(doc, pair.fromID);
    if (from_type == "review" || from_type == "phase_synthesis") {
      gate["requires_verdict"] = json::Arr({"accept", "accept_with_findings"});
    }
    db::Arg gate_arg = TRY(db::JSONBArg(gate));
    TRY(tx.Exec(ctx,
                "INSERT INTO corvaneld.job_dependencies (repository_id, job_id, "
                "depends_on_job_id, gate_json) VALUES ($1::text, $2::text, $3::text, $4::jsonb) "
                "ON CONFLICT (repository_id, job_id, depends_on_job_id) DO NOTHING",
                {repository_id, to->second, from->second, std::move(gate_arg)}));
  }

  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = run_id,
                   .type = "run.created",
                   .payload = json::Obj(
                       {{"workflow_id", workflow_id}, {"workflow_snapshot_id", snapshot_id}})}));
  if (ready) {
    TRY(appendEvent(
        ctx, tx, repository_id,
        {.run_id = run_id,
         .type = "run.branch_confirmed",
         .payload = json::Obj({{"branch", suggested}, {"mode", "auto"}, {"created", false}})}));
  }
  return json::Obj({{"run_id", run_id},
                    {"state", state},
                    {"branch_mode", mode.empty() ? std::string("auto") : mode},
                    {"suggested_branch_name", OptText(suggested).ToJson()}});
}

Result<json::Value> HandleRunPrepare(Context& ctx, db::Runner& runner,
                                     const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string workflow = stringParam(envelope, "workflow");
  if (workflow.empty())
    return rpc::NewError(rpc::codes::kSchemaInvalid, "run.prepare requires workflow");
  return withTx(ctx, runner, repository_id,
                [&](db::TxRunner& tx) { return runPrepare(ctx, tx, repository_id, workflow); });
}

}  // namespace corvaneld::runs
