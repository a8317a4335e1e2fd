#pragma once
// The fixture of the run engine's database tests: a registered repository whose root is a
// temporary directory (a real git repository when a test asks for one), handlers called with
// envelopes of their own, rows read back as text, and an independent check of the repository's
// event chain recomputed from its rows. Include from *_pgtest.cpp files only.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "chain_check.h"
#include "db/connection.h"
#include "pgtesting.h"
#include "pgtesting_init.h"
#include "runs/register.h"
#include "testing.h"
#include "toolkit/toolkit.h"

namespace corvaneld::runtest {

// The room tables a test binary can call through its fixture: each room's fixture header adds
// its own, so a test reaches exactly the rooms it links.
inline std::vector<const toolkit::MethodTable*>& fixtureTables() {
  static std::vector<const toolkit::MethodTable*> tables;
  return tables;
}
inline bool addFixtureTable(const toolkit::MethodTable& table) {
  fixtureTables().push_back(&table);
  return true;
}
// The handler of `method` in the first fixture table that binds it, or null.
inline toolkit::HandlerFn fixtureHandler(std::string_view method) {
  for (const toolkit::MethodTable* table : fixtureTables()) {
    if (toolkit::HandlerFn fn = toolkit::lookupHandler(*table, method)) return fn;
  }
  return nullptr;
}
inline const bool kRunsTable = addFixtureTable(runs::Bindings());

using testing::CanonicalText;

inline const bool kMigratedTemplate = (corvaneld::testing::UseMigratedTemplate(), true);

inline constexpr char kRepo[] = "repo_run";

// Three jobs: draft -> review -> build, the review gating build on an accepting verdict. The
// duplicate edge makes one dependency row.
inline constexpr char kThreeJobWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_three", "workflow_version": 3,
  "name": "Three", "branch": {"mode": "auto", "suggested_name": "feature/x"}, "coordinator": {},
  "lanes": {"main": {}}, "roles": {"writer": {}, "reviewer": {}}, "context_docs": [],
  "parallelism": {},
  "jobs": [
    {"id": "draft", "title": "Draft <it>", "type": "draft", "role_id": "writer",
     "lane_id": "main", "max_attempts": 3, "objective": "write",
     "task_prompt": {"text": "go"}, "inputs": ["spec.md"],
     "write_scope": {"allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "draft", "kind": "handoff",
                             "path": "docs/draft.md", "required": true}]},
    {"id": "review", "type": "review", "role_id": "reviewer",
     "reviewer_context_policy": "fresh"},
    {"id": "build", "role_id": "writer", "lane_id": ""}],
  "edges": [
    {"from": "draft", "to": "review", "on": "completed"},
    {"from": "review", "to": "build", "on": "completed"},
    {"from": "draft", "to": "review", "on": "completed"}],
  "cycles": []}
)";

class RunEngineTest : public corvaneld::testing::TestDatabase {
 protected:
  void SetUp() override {
    TestDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SeedRepository(kRepo, repo_.path());
    WriteWorkflow("workflow.json", kThreeJobWorkflow);
  }

  void SeedRepository(const std::string& id, const std::string& root) {
    auto st = runner().Exec(
        ctx(),
        "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
        "state_db_path, display_name, registered_at, last_schema_version, state) VALUES "
        "($1::text, 'identity:' || $1::text, $2::text, '', $1::text, now(), 10, 'active')",
        {id, root});
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  void WriteWorkflow(const std::string& name, const std::string& text) {
    corvaneld::testing::WriteTestFile(repo_.Join(name), text);
  }

  // Calls the handler bound to `method` with `params` (repository_id added unless given).
  Result<json::Value> Call(const std::string& method, json::Value params) {
    if (params.find("repository_id") == nullptr) params["repository_id"] = kRepo;
    rpc::Envelope env;
    env.request_id = "test_" + method;
    env.method = method;
    env.params = std::move(params);
    toolkit::HandlerFn fn = fixtureHandler(method);
    if (fn == nullptr) return Error::Text("no handler for " + method);
    return fn(ctx(), runner(), env);
  }

  // The result of a call that must succeed.
  json::Value Ok(const std::string& method, json::Value params) {
    auto got = Call(method, std::move(params));
    EXPECT_TRUE(got.ok()) << method << ": " << got.error().text();
    return got.ok() ? got.value() : json::Value();
  }

  // "code: message" of a call that must fail.
  std::string Refusal(const std::string& method, json::Value params) {
    auto got = Call(method, std::move(params));
    if (got.ok()) return "<succeeded>";
    if (got.error().kind() != ErrorKind::kRpc) return "internal_error: " + got.error().text();
    return got.error().code() + ": " + got.error().text();
  }

  std::string Prepare(const std::string& workflow = "workflow.json") {
    json::Value r = Ok("run.prepare", json::Obj({{"workflow", workflow}}));
    const json::Value* id = r.find("run_id");
    return id != nullptr && id->is_string() ? id->as_string() : "";
  }

  std::string JobID(const std::string& run_id, const std::string& workflow_job_id) {
    return "job_" + run_id + "_" + workflow_job_id;
  }

  // One value of one row as text ("<nil>" for NULL, "<none>" when there is no row).
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    auto row = runner().QueryRow(ctx(), sql, args);
    if (!row.ok()) return "<none>";
    return row->begin()->second.TextForm();
  }

  std::string Column(const char* table, const char* id_column, const std::string& id,
                     const std::string& column) {
    return Scalar("SELECT (" + column + ")::text AS v FROM corvaneld." + table +
                      " WHERE repository_id = $1::text AND " + id_column + " = $2::text",
                  {kRepo, id});
  }
  std::string RunColumn(const std::string& run_id, const std::string& column) {
    return Column("runs", "run_id", run_id, column);
  }
  std::string JobColumn(const std::string& job_id, const std::string& column) {
    return Column("jobs", "job_id", job_id, column);
  }

  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto st = runner().Exec(ctx(), sql, args);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().text();
  }

  // Event types of the repository (or of one run) in chain order.
  std::vector<std::string> Events(const std::string& run_id = "") {
    auto rows =
        runner().Query(ctx(),
                       "SELECT event_type FROM corvaneld.events WHERE repository_id = $1::text AND "
                       "($2::text IS NULL OR run_id = $2::text) ORDER BY event_id",
                       {kRepo, run_id.empty() ? db::Arg() : db::Arg(run_id)});
    std::vector<std::string> out;
    if (!rows.ok()) {
      ADD_FAILURE() << rows.error().text();
      return out;
    }
    for (const db::Row& row : *rows) out.push_back(row.at("event_type").as_text());
    return out;
  }

  // The payload of the newest event of the given type, as canonical text.
  std::string LastPayload(const std::string& event_type) {
    json::Value p = Payload(event_type);
    return p.is_null() ? "<none>" : testing::CanonicalText(p);
  }

  json::Value Payload(const std::string& event_type) {
    auto row = runner().QueryRow(
        ctx(),
        "SELECT payload_json::text AS p FROM corvaneld.events WHERE repository_id = $1::text AND "
        "event_type = $2::text ORDER BY event_id DESC LIMIT 1",
        {kRepo, event_type});
    if (!row.ok()) return json::Value();
    auto parsed = json::Parse(row->at("p").as_text());
    return parsed.ok() ? parsed.value() : json::Value();
  }

  // The repository's event chain recomputed from its rows; returns the event count.
  size_t VerifyChain(const std::string& repo = kRepo) {
    return testing::VerifyEventChain(ctx(), runner(), repo);
  }

  // A session of the run (registered at `registered_at`).
  void SeedSession(const std::string& run_id, const std::string& session_id,
                   const std::string& registered_at = "2026-05-01T10:00:00Z",
                   const std::string& lane_id = "main") {
    Exec(
        "INSERT INTO corvaneld.sessions (repository_id, session_id, run_id, role_id, lane_id, "
        "slug, ordinal, state, registered_at) VALUES ($1::text, $2::text, $3::text, 'writer', "
        "$4::text, $2::text, (SELECT count(*) FROM corvaneld.sessions) + 1, 'active', "
        "$5::timestamptz)",
        {kRepo, session_id, run_id, lane_id, registered_at});
  }

  void SeedLease(const std::string& run_id, const std::string& lease_id, const std::string& job_id,
                 const std::string& session_id, const std::string& expires_at,
                 const std::string& state = "active") {
    Exec(
        "INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, "
        "resource_id, owner_session_id, state, acquired_at, expires_at) VALUES ($1::text, "
        "$2::text, $3::text, 'job', $4::text, $5::text, $6::text, now(), $7::timestamptz)",
        {kRepo, lease_id, run_id, job_id, session_id, state, expires_at});
  }

  void SetJobState(const std::string& job_id, const std::string& state) {
    Exec(
        "UPDATE corvaneld.jobs SET state = $3::text WHERE repository_id = $1::text AND "
        "job_id = $2::text",
        {kRepo, job_id, state});
  }

  // Runs git in the repository (or in `dir`) and returns its standard output; fails the test
  // when git fails.
  std::string Git(std::vector<std::string> args, const std::string& dir = "") {
    base::ProcessSpec spec;
    spec.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
    for (auto& a : args) spec.argv.push_back(std::move(a));
    spec.dir = dir.empty() ? repo_.path() : dir;
    auto r = base::Run(spec);
    EXPECT_TRUE(r.ok() && r->Succeeded()) << (r.ok() ? r->stderr_data : r.error().text());
    return r.ok() ? r->stdout_data : "";
  }

  void InitGitRepository() {
    Git({"init", "-q", "-b", "main"});
    Git({"commit", "-q", "--allow-empty", "-m", "init"});
  }

  corvaneld::testing::TempDir repo_;
};

}  // namespace corvaneld::runtest
