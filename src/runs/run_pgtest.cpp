// run.prepare and the run lifecycle methods against a real database: the rows each one writes,
// its refusals, the events it appends in order, and the event chain recomputed afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "runs/run_fixture_pgtest.h"
#include "runs/transitions.h"

namespace corvaneld::runs {

using toolkit::withTx;
namespace {
using namespace corvaneld::runtest;

using Strings = std::vector<std::string>;

std::string Text(const json::Value& v) { return CanonicalText(v); }

class RunMethodsTest : public RunEngineTest {
 protected:
  // A jsonb column of a job in canonical form.
  std::string JobJson(const std::string& job_id, const std::string& column) {
    std::string text = JobColumn(job_id, column);
    auto parsed = json::Parse(text);
    return parsed.ok() ? CanonicalText(parsed.value()) : text;
  }

  std::string Count(const std::string& table) {
    return Scalar("SELECT count(*) FROM corvaneld." + table);
  }

  // The three-job workflow with its branch object replaced.
  std::string WithBranch(const std::string& branch) {
    std::string doc = kThreeJobWorkflow;
    const std::string from = R"("branch": {"mode": "auto", "suggested_name": "feature/x"})";
    doc.replace(doc.find(from), from.size(), "\"branch\": " + branch);
    return doc;
  }

  // Replaces the first occurrence of `from` in the three-job workflow.
  std::string Edited(const std::string& from, const std::string& to) {
    std::string doc = kThreeJobWorkflow;
    size_t at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
    return doc;
  }

  // Writes independent.json: `count` jobs that wait for nothing.
  void WriteIndependentWorkflow(int count) {
    std::string jobs;
    for (int i = 0; i < count; ++i) {
      jobs += Sprintf(R"(%s{"id": "i%d", "role_id": "writer"})", i == 0 ? "" : ",", i);
    }
    WriteWorkflow("independent.json", R"({
      "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_independent",
      "workflow_version": 1, "name": "Independent",
      "branch": {"mode": "auto", "suggested_name": "feature/i"}, "coordinator": {},
      "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
      "jobs": [)" + jobs + R"(], "edges": [], "cycles": []})");
  }

  // Completes or fails jobs through the shared transitions, as the work protocol will.
  void Settle(const std::string& run_id) {
    auto got = withTx(ctx(), runner(), kRepo, [&](db::TxRunner& tx) -> Result<json::Value> {
      TRY(maybeCompleteRun(ctx(), tx, kRepo, run_id));
      return json::Value();
    });
    ASSERT_TRUE(got.ok()) << got.error().text();
  }
};

TEST_F(RunMethodsTest, PrepareWritesSnapshotRunJobsAndGates) {
  json::Value result = Ok("run.prepare", json::Obj({{"workflow", "workflow.json"}}));
  const std::string run_id = result.find("run_id")->as_string();
  ASSERT_EQ(run_id.size(), 4 + 32u);
  EXPECT_EQ(run_id.rfind("run_", 0), 0u);
  EXPECT_EQ(Text(result), R"({"branch_mode":"auto","run_id":")" + run_id +
                              R"(","state":"ready","suggested_branch_name":"feature/x"})");

  // The snapshot: stored once, hashed over the canonical text of the document as it was read.
  const std::string snapshot_id = RunColumn(run_id, "workflow_snapshot_id");
  EXPECT_EQ(snapshot_id.rfind("wfs_", 0), 0u);
  auto doc = json::Parse(kThreeJobWorkflow);
  ASSERT_TRUE(doc.ok());
  auto snap = [&](const std::string& column) {
    return Column("workflow_snapshots", "workflow_snapshot_id", snapshot_id, column);
  };
  EXPECT_EQ(snap("workflow_id"), "wf_three");
  EXPECT_EQ(snap("workflow_version"), "3");
  EXPECT_EQ(snap("source_path"), "workflow.json");
  EXPECT_EQ(snap("content_sha256"), base::Sha256Hex(CanonicalText(doc.value())));
  EXPECT_EQ(snap("workflow_json->'jobs'->0->>'title'"), "Draft <it>");
  EXPECT_EQ(
      snap("loaded_at = (SELECT created_at FROM corvaneld.runs WHERE run_id = '" + run_id + "')"),
      "true");

  // The run, confirmed by the daemon at preparation time.
  EXPECT_EQ(RunColumn(run_id, "state"), "ready");
  EXPECT_EQ(RunColumn(run_id, "branch_name"), "feature/x");
  EXPECT_EQ(RunColumn(run_id, "branch_confirmed_by"), "daemon");
  EXPECT_EQ(RunColumn(run_id, "branch_confirmed_at = created_at"), "true");
  EXPECT_EQ(RunColumn(run_id, "branch_base"), "<nil>");
  EXPECT_EQ(RunColumn(run_id, "repo_root"), repo_.path());
  EXPECT_EQ(RunColumn(run_id, "started_at"), "<nil>");

  const std::string draft = JobID(run_id, "draft"), review = JobID(run_id, "review"),
                    build = JobID(run_id, "build");
  struct JobWant {
    std::string job_id;
    const char* title;
    const char* type;
    const char* selector;
    const char* requirements;
    const char* max_attempts;
    const char* fresh;
    const char* scope;
    const char* artifacts;
  };
  const JobWant wants[] = {
      {draft, "Draft <it>", "draft", R"({"lane_id":"main"})",
       R"({"inputs":["spec.md"],"objective":"write","task_prompt":{"text":"go"}})", "3", "false",
       R"({"allowed_paths":["docs"]})",
       R"([{"kind":"handoff","logical_name":"draft","path":"docs/draft.md","required":true}])"},
      {review, "review", "review", "{}", R"({"inputs":null,"objective":null,"task_prompt":{}})",
       "1", "true", "{}", "[]"},
      {build, "build", "generic", "{}", R"({"inputs":null,"objective":null,"task_prompt":{}})", "1",
       "false", "{}", "[]"},
  };
  for (const JobWant& w : wants) {
    SCOPED_TRACE(w.job_id);
    EXPECT_EQ(JobColumn(w.job_id, "title"), w.title);
    EXPECT_EQ(JobColumn(w.job_id, "job_type"), w.type);
    EXPECT_EQ(JobJson(w.job_id, "lane_selector_json"), w.selector);
    EXPECT_EQ(JobJson(w.job_id, "capability_requirements_json"), w.requirements);
    EXPECT_EQ(JobColumn(w.job_id, "max_attempts"), w.max_attempts);
    EXPECT_EQ(JobColumn(w.job_id, "fresh_session_required"), w.fresh);
    EXPECT_EQ(JobJson(w.job_id, "write_scope_json"), w.scope);
    EXPECT_EQ(JobJson(w.job_id, "expected_artifacts_json"), w.artifacts);
    EXPECT_EQ(JobColumn(w.job_id, "state"), "blocked");
    EXPECT_EQ(JobColumn(w.job_id, "attempt"), "1");
    EXPECT_EQ(JobColumn(w.job_id, "run_id"), run_id);
    EXPECT_EQ(JobColumn(w.job_id, "idempotency_key"),
              run_id + ":" + w.job_id.substr(run_id.size() + 5) + ":1");
    EXPECT_EQ(JobColumn(w.job_id, "current_message_id"), "<nil>");
  }

  // One dependency row per distinct edge; the edge out of the review waits for a verdict.
  auto deps = runner().Query(
      ctx(),
      "SELECT job_id, depends_on_job_id, gate_json::text AS gate FROM corvaneld.job_dependencies "
      "WHERE repository_id = $1::text ORDER BY job_id COLLATE \"C\"",
      {kRepo});
  ASSERT_TRUE(deps.ok());
  ASSERT_EQ(deps->size(), 2u);
  auto gate = [](const db::Row& row) {
    return CanonicalText(json::Parse(row.at("gate").as_text()).value());
  };
  EXPECT_EQ((*deps)[0].at("job_id").as_text(), build);
  EXPECT_EQ((*deps)[0].at("depends_on_job_id").as_text(), review);
  EXPECT_EQ(
      gate((*deps)[0]),
      R"({"from":"review","on":"completed","requires_verdict":["accept","accept_with_findings"],"to":"build"})");
  EXPECT_EQ((*deps)[1].at("job_id").as_text(), review);
  EXPECT_EQ((*deps)[1].at("depends_on_job_id").as_text(), draft);
  EXPECT_EQ(gate((*deps)[1]), R"({"from":"draft","on":"completed","to":"review"})");

  EXPECT_EQ(Events(), (Strings{"run.created", "run.branch_confirmed"}));
  EXPECT_EQ(LastPayload("run.created"),
            R"({"workflow_id":"wf_three","workflow_snapshot_id":")" + snapshot_id + R"("})");
  EXPECT_EQ(LastPayload("run.branch_confirmed"),
            R"({"branch":"feature/x","created":false,"mode":"auto"})");
  EXPECT_EQ(Count("queue_messages"), "0");
  EXPECT_EQ(VerifyChain(), 2u);

  // The same document again: an independent run with a snapshot of the same content.
  const std::string second = Prepare();
  EXPECT_NE(second, run_id);
  EXPECT_EQ(Scalar("SELECT count(DISTINCT content_sha256) FROM corvaneld.workflow_snapshots"), "1");
  EXPECT_EQ(Count("workflow_snapshots"), "2");
  EXPECT_EQ(VerifyChain(), 4u);
}

// The jobs and dependency rows of a prepared run, column by column as the database stores them,
// for the shapes a document may give a job: with a lane or none, inputs as a list or as JSON text,
// a write scope as an object or as JSON text (kept as the JSON it holds, numbers as written),
// defaults for what is absent, a title that is not text, review and phase-synthesis gates, and
// repeated edges that make one row.
TEST_F(RunMethodsTest, PreparedRowsForEachJobShape) {
  WriteWorkflow("shapes.json", R"({
    "schema_version": "corvanel.workflow.v1.1", "workflow_id": "wf_shapes", "workflow_version": 1,
    "name": "Shapes",
    "branch": {}, "coordinator": {}, "lanes": {"main": {}}, "roles": {"writer": {}, "reviewer": {}},
    "context_docs": [], "parallelism": {}, "phases": [{"id": "p1"}, {"id": "p2"}],
    "jobs": [
      {"id": "plain", "role_id": "writer", "phase_id": "p1"},
      {"id": "laned", "title": "Laned <&>", "type": "draft", "role_id": "writer",
       "lane_id": "main", "phase_id": "p1", "max_attempts": 4, "objective": 7.50,
       "task_prompt": "{\"text\": \"go\"}", "inputs": ["x.md", {"n": 1.50}],
       "write_scope": {"mode": "repo_write", "allowed_paths": ["src"]},
       "fresh_session_required": true},
      {"id": "texty", "title": "", "role_id": "writer", "lane_id": "", "phase_id": "p1",
       "max_attempts": "2", "inputs": "[\"a.md\", 2.50]",
       "write_scope": "{\"n\": 1.50, \"allowed_paths\": [\"docs\"]}",
       "expected_artifacts": "[{\"path\": \"docs/t.md\", \"kind\": \"other\"}]",
       "task_prompt": [1]},
      {"id": "rev", "title": 12, "type": "review", "role_id": "reviewer", "phase_id": "p1",
       "reviewer_context_policy": "fresh", "inputs": "not a list"},
      {"id": "s", "type": "phase_synthesis", "role_id": "reviewer", "phase_id": "p1",
       "reviewer_context_policy": "fresh"},
      {"id": "after", "role_id": "writer", "phase_id": "p2", "fresh_session_required": "yes"},
      {"id": "t", "type": "phase_synthesis", "role_id": "reviewer", "phase_id": "p2"}],
    "edges": [
      {"from": "plain", "to": "laned", "on": "completed"},
      {"from": "rev", "to": "texty", "on": "completed"},
      {"from": "plain", "to": "laned", "on": "completed"},
      {"from": "laned", "to": "s", "on": "completed"},
      {"from": "s", "to": "after", "on": "completed"}],
    "cycles": []})");
  const std::string run_id = Prepare("shapes.json");
  ASSERT_FALSE(run_id.empty());
  const std::string created = RunColumn(run_id, "created_at");

  struct JobWant {
    const char* id;
    const char* title;
    const char* type;
    const char* selector;
    const char* requirements;
    const char* max_attempts;
    const char* fresh;
    const char* scope;
    const char* artifacts;
  };
  const JobWant wants[] = {
      {"plain", "plain", "generic", "{}", R"({"inputs": null, "objective": null, "task_prompt": {}})",
       "1", "false", "{}", "[]"},
      {"laned", "Laned <&>", "draft", R"({"lane_id": "main"})",
       R"({"inputs": ["x.md", {"n": 1.50}], "objective": 7.50, "task_prompt": {"text": "go"}})",
       "4", "true", R"({"mode": "repo_write", "allowed_paths": ["src"]})", "[]"},
      {"texty", "texty", "generic", "{}",
       R"({"inputs": ["a.md", 2.5], "objective": null, "task_prompt": {}})", "2", "false",
       R"({"n": 1.50, "allowed_paths": ["docs"]})", R"([{"kind": "other", "path": "docs/t.md"}])"},
      {"rev", "12", "review", "{}", R"({"inputs": null, "objective": null, "task_prompt": {}})",
       "1", "true", "{}", "[]"},
      {"s", "s", "review", "{}", R"({"inputs": null, "objective": null, "task_prompt": {}})", "1",
       "false", "{}", "[]"},
      {"after", "after", "generic", "{}",
       R"({"inputs": null, "objective": null, "task_prompt": {}})", "1", "false", "{}", "[]"},
      {"t", "t", "review", "{}", R"({"inputs": null, "objective": null, "task_prompt": {}})", "1",
       "false", "{}", "[]"},
  };
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.jobs WHERE run_id = $1::text", {run_id}),
            std::to_string(std::size(wants)));
  for (const JobWant& w : wants) {
    SCOPED_TRACE(w.id);
    const std::string job_id = JobID(run_id, w.id);
    EXPECT_EQ(JobColumn(job_id, "workflow_job_id"), w.id);
    EXPECT_EQ(JobColumn(job_id, "title"), w.title);
    EXPECT_EQ(JobColumn(job_id, "job_type"), w.type);
    EXPECT_EQ(JobColumn(job_id, "role_id"), std::string(w.type) == "review" ? "reviewer" : "writer");
    EXPECT_EQ(JobColumn(job_id, "lane_selector_json"), w.selector);
    EXPECT_EQ(JobColumn(job_id, "capability_requirements_json"), w.requirements);
    EXPECT_EQ(JobColumn(job_id, "max_attempts"), w.max_attempts);
    EXPECT_EQ(JobColumn(job_id, "fresh_session_required"), w.fresh);
    EXPECT_EQ(JobColumn(job_id, "write_scope_json"), w.scope);
    EXPECT_EQ(JobColumn(job_id, "expected_artifacts_json"), w.artifacts);
    EXPECT_EQ(JobColumn(job_id, "state"), "blocked");
    EXPECT_EQ(JobColumn(job_id, "attempt"), "1");
    EXPECT_EQ(JobColumn(job_id, "idempotency_key"), run_id + ":" + w.id + ":1");
    EXPECT_EQ(JobColumn(job_id, "created_at"), created);
    EXPECT_EQ(JobColumn(job_id, "ready_at IS NULL AND started_at IS NULL AND current_lease_id "
                                "IS NULL"),
              "true");
  }

  // The edges in document order (the repeated one once), then each phase's pairs; the gates
  // name workflow job ids, and only a review or a phase synthesis upstream waits for a verdict.
  auto deps = runner().Query(
      ctx(),
      "SELECT substr(job_id, $2::integer) AS job, substr(depends_on_job_id, $2::integer) AS "
      "upstream, gate_json::text AS gate FROM corvaneld.job_dependencies WHERE repository_id = "
      "$1::text ORDER BY job_id COLLATE \"C\", depends_on_job_id COLLATE \"C\"",
      {kRepo, static_cast<int64_t>(JobID(run_id, "").size() + 1)});
  ASSERT_TRUE(deps.ok()) << deps.error().text();
  std::vector<std::string> got;
  for (const db::Row& row : *deps) {
    got.push_back(row.at("job").as_text() + " <- " + row.at("upstream").as_text() + " " +
                  row.at("gate").as_text());
  }
  const std::string verdict = R"(, "requires_verdict": ["accept", "accept_with_findings"])";
  auto gate = [&](const std::string& from, const std::string& to, bool gated) {
    return to + " <- " + from + R"( {"on": "completed", "to": ")" + to + R"(", "from": ")" + from +
           "\"" + (gated ? verdict : "") + "}";
  };
  EXPECT_EQ(got, (Strings{gate("s", "after", true), gate("plain", "laned", false),
                          gate("laned", "s", false), gate("plain", "s", false),
                          gate("rev", "s", true), gate("texty", "s", false),
                          gate("after", "t", false), gate("rev", "texty", true)}));
  EXPECT_EQ(Events(run_id), (Strings{"run.created"}));
  VerifyChain();
}

// A job whose row the database refuses fails the preparation with the database's words, the
// first such job in document order deciding, and leaves nothing behind.
TEST_F(RunMethodsTest, RefusedJobRowsFailInDocumentOrder) {
  struct Case {
    const char* name;
    const char* first;   // the first job's members after id and role_id
    const char* second;  // the second job's
    const char* want;    // the refusal's start
  };
  const Case cases[] = {
      {"scope_text_not_json", R"("write_scope": "not json")", R"("type": "deploy")",
       "internal_error: ERROR: invalid input syntax for type json (SQLSTATE 22P02)"},
      {"type_before_scope", R"("type": "deploy")", R"("write_scope": "not json")",
       "internal_error: ERROR: new row for relation \"jobs\" violates check constraint "
       "\"jobs_job_type_check\" (SQLSTATE 23514)"},
      {"artifacts_text_not_json", R"("expected_artifacts": "[", "max_attempts": 2.5)", "",
       "internal_error: ERROR: invalid input syntax for type integer: \"2.5\" (SQLSTATE 22P02)"},
      {"attempts_after_good_job", R"("max_attempts": 3)", R"("max_attempts": true)",
       "internal_error: ERROR: invalid input syntax for type integer: \"true\" (SQLSTATE 22P02)"},
      {"artifacts_text", R"("max_attempts": "7")", R"("expected_artifacts": "{\"a\": ")",
       "internal_error: ERROR: invalid input syntax for type json (SQLSTATE 22P02)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto member = [](const char* extra) {
      return std::string(*extra ? ", " : "") + extra;
    };
    WriteWorkflow(std::string(c.name) + ".json",
                  Edited(R"({"id": "build", "role_id": "writer", "lane_id": ""})",
                         std::string(R"({"id": "build", "role_id": "writer")") + member(c.first) +
                             R"(}, {"id": "build2", "role_id": "writer")" + member(c.second) +
                             "}"));
    EXPECT_EQ(Refusal("run.prepare", json::Obj({{"workflow", std::string(c.name) + ".json"}})),
              c.want);
    for (const char* table : {"workflow_snapshots", "runs", "jobs", "job_dependencies", "events"}) {
      EXPECT_EQ(Count(table), "0") << table;
    }
  }
}

TEST_F(RunMethodsTest, BranchObjectDecidesWhetherTheRunWaitsForConfirmation) {
  struct Case {
    std::string branch;
    std::string result;  // without run_id
    const char* branch_name;
    Strings events;
  };
  const Case cases[] = {
      {R"({"mode": "auto"})",
       R"({"branch_mode":"auto","state":"needs_branch_confirmation","suggested_branch_name":null})",
       "<nil>",
       {"run.created"}},
      {R"({"mode": "auto", "suggested_name": ""})",
       R"({"branch_mode":"auto","state":"needs_branch_confirmation","suggested_branch_name":null})",
       "<nil>",
       {"run.created"}},
      {R"({})",
       R"({"branch_mode":"auto","state":"needs_branch_confirmation","suggested_branch_name":null})",
       "<nil>",
       {"run.created"}},
      {R"({"suggested_name": "feat/y"})",
       R"({"branch_mode":"auto","state":"needs_branch_confirmation","suggested_branch_name":"feat/y"})",
       "feat/y",
       {"run.created"}},
      {R"({"mode": "manual", "suggested_name": "feat/y"})",
       R"({"branch_mode":"manual","state":"needs_branch_confirmation","suggested_branch_name":"feat/y"})",
       "feat/y",
       {"run.created"}},
      {R"({"mode": "auto", "suggested_name": "feat/z"})",
       R"({"branch_mode":"auto","state":"ready","suggested_branch_name":"feat/z"})",
       "feat/z",
       {"run.created", "run.branch_confirmed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    WriteWorkflow("branch.json", WithBranch(c.branch));
    json::Value r = Ok("run.prepare", json::Obj({{"workflow", "branch.json"}}));
    const std::string run_id = r.find("run_id")->as_string();
    r.as_object().erase("run_id");
    EXPECT_EQ(Text(r), c.result);
    EXPECT_EQ(RunColumn(run_id, "branch_name"), c.branch_name);
    const bool ready = c.events.size() == 2;
    EXPECT_EQ(RunColumn(run_id, "branch_confirmed_by"), ready ? "daemon" : "<nil>");
    EXPECT_EQ(RunColumn(run_id, "branch_confirmed_at IS NULL"), ready ? "false" : "true");
    EXPECT_EQ(Events(run_id), c.events);
  }
  VerifyChain();
}

TEST_F(RunMethodsTest, PreparationRefusalsLeaveNothingBehind) {
  WriteWorkflow("escalation.json", Edited(R"("kind": "handoff")", R"("kind": "escalation")"));
  WriteWorkflow("numeric_id.json", Edited(R"("workflow_id": "wf_three")", R"("workflow_id": 7)"));
  WriteWorkflow("bad_type.json",
                Edited(R"({"id": "build", "role_id": "writer")",
                       R"({"id": "build", "type": "deploy", "role_id": "writer")"));
  WriteWorkflow("dotdot.json", Edited(R"("path": "docs/draft.md")", R"("path": "docs/a..b.md")"));
  // build -> draft closes the loop draft -> review -> build; a review loop belongs in `cycles`.
  WriteWorkflow(
      "loop.json",
      Edited(R"("edges": [)", R"("edges": [{"from": "build", "to": "draft", "on": "completed"},)"));
  const struct {
    json::Value params;
    std::string want;
  } cases[] = {
      {json::Obj({}), "schema_invalid: run.prepare requires workflow"},
      {json::Obj({{"workflow", ""}}), "schema_invalid: run.prepare requires workflow"},
      {json::Obj({{"workflow", 5}}), "schema_invalid: run.prepare requires workflow"},
      {json::Obj({{"repository_id", 5}, {"workflow", "workflow.json"}}),
       "repo_not_registered: daemon RPC route requires repository_id"},
      {json::Obj({{"repository_id", "repo_ghost"}, {"workflow", "workflow.json"}}),
       "internal_error: no rows in result set"},
      {json::Obj({{"workflow", "escalation.json"}}),
       "workflow_error: job draft declares unknown artifact kind escalation"},
      {json::Obj({{"workflow", "dotdot.json"}}),
       "workflow_error: job \"draft\" has invalid artifact path"},
      {json::Obj({{"workflow", "numeric_id.json"}}),
       "workflow_error: workflow config must declare workflow_id"},
      {json::Obj({{"workflow", "loop.json"}}),
       "workflow_error: workflow edges contain a dependency cycle involving: build, draft, review"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal("run.prepare", c.params), c.want);

  // Loader failures keep their message and lose the field path.
  auto missing = Call("run.prepare", json::Obj({{"workflow", "absent.json"}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "workflow_error");
  EXPECT_TRUE(missing.error().details().is_null());
  EXPECT_NE(missing.error().text().find("absent.json"), std::string::npos)
      << missing.error().text();

  // A job type the column refuses fails on the insert, after the snapshot, the run and the
  // other jobs were written: all of it is rolled back.
  std::string failed = Refusal("run.prepare", json::Obj({{"workflow", "bad_type.json"}}));
  EXPECT_EQ(failed.rfind("internal_error: ", 0), 0u) << failed;
  EXPECT_NE(failed.find("jobs_job_type_check"), std::string::npos) << failed;
  for (const char* table : {"workflow_snapshots", "runs", "jobs", "job_dependencies", "events",
                            "repo_event_chain_heads"}) {
    EXPECT_EQ(Count(table), "0") << table;
  }
}

TEST_F(RunMethodsTest, StartPauseResumeAndCancel) {
  const std::string run_id = Prepare();
  const std::string draft = JobID(run_id, "draft"), review = JobID(run_id, "review"),
                    build = JobID(run_id, "build");
  const json::Value run = json::Obj({{"run_id", run_id}});

  EXPECT_EQ(Text(Ok("run.start", run)), R"({"run_id":")" + run_id + R"(","state":"running"})");
  EXPECT_EQ(RunColumn(run_id, "state"), "running");
  EXPECT_EQ(RunColumn(run_id, "started_at IS NOT NULL"), "true");
  EXPECT_EQ(JobColumn(draft, "state"), "queued");
  EXPECT_EQ(JobColumn(review, "state"), "blocked");
  EXPECT_EQ(JobColumn(build, "state"), "blocked");
  const std::string message = JobColumn(draft, "current_message_id");
  EXPECT_EQ(message.rfind("msg_", 0), 0u);
  EXPECT_EQ(JobColumn(draft, "ready_at IS NOT NULL"), "true");
  EXPECT_EQ(Scalar("SELECT concat_ws(' ', run_id, job_id, kind, state, priority, target_role_id, "
                   "target_lane_id, claim_count, max_claims, payload_json::text, "
                   "target_session_id IS NULL, visible_after IS NULL, created_at = updated_at) "
                   "FROM corvaneld.queue_messages WHERE message_id = $1::text",
                   {message}),
            run_id + " " + draft + " work pending 0 writer main 0 3 {} t t t");
  const Strings started = {"run.created", "run.branch_confirmed", "queue.message_enqueued",
                           "run.started"};
  EXPECT_EQ(Events(), started);
  EXPECT_EQ(LastPayload("queue.message_enqueued"), R"({"workflow_job_id":"draft"})");
  EXPECT_EQ(Scalar("SELECT concat_ws(' ', job_id, message_id) FROM corvaneld.events WHERE "
                   "event_type = 'queue.message_enqueued'"),
            draft + " " + message);

  // A second start is a success that writes nothing.
  EXPECT_EQ(Text(Ok("run.start", run)), R"({"run_id":")" + run_id + R"(","state":"running"})");
  EXPECT_EQ(Events(), started);

  // Pausing is a mark: the state stays, a second pause keeps the first time and reason.
  json::Value paused = Ok("run.pause", json::Obj({{"run_id", run_id}, {"reason", "lunch"}}));
  EXPECT_EQ(Text(*paused.find("status")), R"("paused")");
  EXPECT_EQ(Text(*paused.find("state")), R"("running")");
  auto first_pause = base::ParseRFC3339(paused.find("paused_at")->as_string());
  ASSERT_TRUE(first_pause.ok());
  json::Value again = Ok("run.pause", json::Obj({{"run_id", run_id}, {"reason", "other"}}));
  EXPECT_EQ(Text(*again.find("status")), R"("already_paused")");
  auto second_pause = base::ParseRFC3339(again.find("paused_at")->as_string());
  ASSERT_TRUE(second_pause.ok());
  EXPECT_EQ(second_pause.value(), first_pause.value());
  EXPECT_EQ(RunColumn(run_id, "paused_reason"), "lunch");
  EXPECT_EQ(LastPayload("run.paused"), R"({"reason":"lunch"})");

  EXPECT_EQ(Text(Ok("run.resume", run)), R"({"paused_at":null,"run_id":")" + run_id +
                                             R"(","state":"running","status":"resumed"})");
  EXPECT_EQ(Text(Ok("run.resume", run)), R"({"paused_at":null,"run_id":")" + run_id +
                                             R"(","state":"running","status":"not_paused"})");
  EXPECT_EQ(RunColumn(run_id, "paused_reason"), "<nil>");
  EXPECT_EQ(LastPayload("run.resumed"), "{}");
  // A pause without a reason takes the default.
  Ok("run.pause", json::Obj({{"run_id", run_id}, {"reason", 5}}));
  EXPECT_EQ(RunColumn(run_id, "paused_reason"), "operator_paused");

  // Cancel: open jobs end, waiting and stale ones stay; leases are released before the idle
  // sessions are closed, so a session whose lease the cancel released is closed too.
  SetJobState(draft, "running");
  SetJobState(review, "waiting_human");
  SetJobState(build, "stale_lease");
  SeedSession(run_id, "sess_idle", "2026-05-01T10:00:00Z");
  SeedSession(run_id, "sess_busy", "2026-05-01T10:05:00Z");
  SeedLease(run_id, "lease_1", draft, "sess_busy", "2999-01-01T00:00:00Z");
  const size_t before = Events().size();
  EXPECT_EQ(Text(Ok("run.cancel", run)),
            R"({"run_id":")" + run_id + R"(","state":"canceled","status":"canceled"})");
  EXPECT_EQ(RunColumn(run_id, "state"), "canceled");
  EXPECT_EQ(RunColumn(run_id, "stop_reason"), "operator_canceled");
  EXPECT_EQ(RunColumn(run_id, "completed_at IS NOT NULL"), "true");
  EXPECT_EQ(RunColumn(run_id, "paused_at IS NOT NULL"), "true");
  EXPECT_EQ(JobColumn(draft, "state"), "canceled");
  EXPECT_EQ(JobColumn(draft, "completed_at IS NOT NULL"), "true");
  EXPECT_EQ(JobColumn(review, "state"), "waiting_human");
  EXPECT_EQ(JobColumn(build, "state"), "stale_lease");
  EXPECT_EQ(Column("leases", "lease_id", "lease_1", "state || ' ' || release_reason"),
            "released run_canceled");
  EXPECT_EQ(Column("queue_messages", "message_id", message, "state"), "pending");
  EXPECT_EQ(Column("sessions", "session_id", "sess_idle", "state || ' ' || close_reason"),
            "closed run_canceled");
  EXPECT_EQ(Column("sessions", "session_id", "sess_busy", "state"), "closed");
  Strings events = Events();
  EXPECT_EQ(Strings(events.begin() + before, events.end()),
            (Strings{"run.canceled", "session.closed", "session.closed"}));
  EXPECT_EQ(LastPayload("run.canceled"), R"({"reason":"operator_canceled"})");
  EXPECT_EQ(Scalar("SELECT string_agg(actor_session_id, ' ' ORDER BY event_id) FROM "
                   "corvaneld.events WHERE event_type = 'session.closed'"),
            "sess_idle sess_busy");
  EXPECT_EQ(LastPayload("session.closed"),
            R"({"lane_id":"main","reason":"run_canceled","role_id":"writer",)"
            R"("session_id":"sess_busy","source":"run_canceled"})");

  // Terminal now: a second cancel is a success that writes nothing; pause and resume refuse.
  EXPECT_EQ(Text(Ok("run.cancel", run)),
            R"({"run_id":")" + run_id + R"(","state":"canceled","status":"already_canceled"})");
  EXPECT_EQ(Refusal("run.pause", run),
            "invalid_transition: run is in terminal state \"canceled\" and cannot be paused");
  EXPECT_EQ(Refusal("run.resume", run),
            "invalid_transition: run is in terminal state \"canceled\"; use retry_job to revive");
  EXPECT_EQ(Refusal("run.start", run),
            "invalid_transition: run cannot be started from its current state");
  EXPECT_EQ(Events().size(), before + 3);
  VerifyChain();
}

TEST_F(RunMethodsTest, LifecycleRefusals) {
  const struct {
    const char* method;
    json::Value params;
    std::string want;
  } missing[] = {
      {"run.start", json::Obj({}), "schema_invalid: run.start requires run_id"},
      {"run.pause", json::Obj({{"run_id", ""}}), "schema_invalid: run.pause requires run_id"},
      {"run.resume", json::Obj({{"run_id", 7}}), "schema_invalid: run.resume requires run_id"},
      {"run.cancel", json::Obj({}), "schema_invalid: run.cancel requires run_id"},
      {"run.retry_job", json::Obj({{"run_id", "run_x"}}),
       "schema_invalid: run.retry_job requires run_id and job_id"},
      {"run.start", json::Obj({{"repository_id", ""}, {"run_id", "r"}}),
       "repo_not_registered: daemon RPC route requires repository_id"},
      {"run.cancel", json::Obj({{"run_id", "run_ghost"}}), "internal_error: no rows in result set"},
  };
  for (const auto& c : missing) EXPECT_EQ(Refusal(c.method, c.params), c.want) << c.method;

  // Waiting for branch confirmation: start refuses with workflow_error.
  WriteWorkflow("manual.json", WithBranch(R"({"mode": "manual", "suggested_name": "feat/m"})"));
  const std::string waiting = Prepare("manual.json");
  EXPECT_EQ(Refusal("run.start", json::Obj({{"run_id", waiting}})),
            "workflow_error: branch confirmation is required before run start");

  // A sealed run refuses to start whatever its state.
  WriteWorkflow("sealed.json",
                WithBranch(R"({"mode": "manual"}, "provenance_mode": "sealed_patch")"));
  const std::string sealed = Prepare("sealed.json");
  const std::string sealed_message =
      "workflow_error: provenance_mode sealed_patch is unsupported: no containment mechanism "
      "shipped; sealed runs refuse to start rather than silently downgrading to advisory";
  EXPECT_EQ(Refusal("run.start", json::Obj({{"run_id", sealed}})), sealed_message);
  Exec("UPDATE corvaneld.runs SET state = 'ready' WHERE run_id = $1::text", {sealed});
  EXPECT_EQ(Refusal("run.start", json::Obj({{"run_id", sealed}})), sealed_message);
  EXPECT_EQ(RunColumn(sealed, "state"), "ready");

  // Finished runs.
  const std::string done = Prepare();
  Exec("UPDATE corvaneld.runs SET state = 'completed' WHERE run_id = $1::text", {done});
  EXPECT_EQ(Refusal("run.cancel", json::Obj({{"run_id", done}})),
            "invalid_transition: run is in terminal state \"completed\" and cannot be canceled");
  EXPECT_EQ(Refusal("run.start", json::Obj({{"run_id", done}})),
            "invalid_transition: run cannot be started from its current state");
  EXPECT_EQ(Refusal("run.pause", json::Obj({{"run_id", done}})),
            "invalid_transition: run is in terminal state \"completed\" and cannot be paused");
  // The retry refuses before it looks at the job.
  EXPECT_EQ(Refusal("run.retry_job", json::Obj({{"run_id", done}, {"job_id", "job_ghost"}})),
            "invalid_transition: run is completed; retry would revive a finished run");
  // A ready run can be paused, and a paused ready run starts and stays paused.
  const std::string ready = Prepare();
  EXPECT_EQ(Text(*Ok("run.pause", json::Obj({{"run_id", ready}})).find("state")), R"("ready")");
  Ok("run.start", json::Obj({{"run_id", ready}}));
  EXPECT_EQ(RunColumn(ready, "state || ' ' || paused_reason"), "running operator_paused");
  VerifyChain();
}

TEST_F(RunMethodsTest, RetryRevivesAFailedRun) {
  const std::string run_id = Prepare();
  const std::string draft = JobID(run_id, "draft"), build = JobID(run_id, "build");
  Ok("run.start", json::Obj({{"run_id", run_id}}));
  const std::string old_message = JobColumn(draft, "current_message_id");
  SetJobState(draft, "failed");
  Exec(
      "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, job_id, severity, "
      "blocker_kind, description, state, created_at) VALUES ($1::text, 'blk_1', $2::text, "
      "$3::text, 'blocked', 'test', 'stuck', 'open', now())",
      {kRepo, run_id, draft});
  Settle(run_id);
  ASSERT_EQ(RunColumn(run_id, "state || ' ' || stop_reason"), "failed job_failed");
  const size_t before = Events().size();

  json::Value r = Ok("run.retry_job", json::Obj({{"run_id", run_id}, {"job_id", draft}}));
  EXPECT_EQ(Text(r), R"({"job_id":")" + draft +
                         R"(","new_state":"queued","previous_state":)"
                         R"("failed","run_id":")" +
                         run_id + R"(","run_revived":true})");
  EXPECT_EQ(JobColumn(draft, "state || ' ' || attempt"), "queued 2");
  const std::string new_message = JobColumn(draft, "current_message_id");
  EXPECT_NE(new_message, old_message);
  EXPECT_EQ(Column("queue_messages", "message_id", old_message, "state"), "canceled");
  EXPECT_EQ(Column("queue_messages", "message_id", new_message, "state"), "pending");
  EXPECT_EQ(Column("blockers", "blocker_id", "blk_1", "state || ' ' || (resolved_at IS NOT NULL)"),
            "canceled true");
  EXPECT_EQ(RunColumn(run_id, "concat_ws(' ', state, completed_at, stop_reason)"), "running");
  Strings events = Events();
  EXPECT_EQ(Strings(events.begin() + before, events.end()),
            (Strings{"queue.message_enqueued", "run.revived", "job.retried"}));
  EXPECT_EQ(LastPayload("run.revived"),
            R"({"previous_run_state":"failed","trigger_job_id":")" + draft + R"("})");
  EXPECT_EQ(LastPayload("job.retried"), R"({"attempt":2,"previous_state":"failed"})");

  // A blocked job whose upstream is unfinished is queued all the same, at its last attempt.
  r = Ok("run.retry_job", json::Obj({{"run_id", run_id}, {"job_id", build}}));
  EXPECT_EQ(Text(*r.find("run_revived")), "false");
  EXPECT_EQ(JobColumn(build, "state || ' ' || attempt || ' ' || max_attempts"), "queued 2 1");

  // Refusals.
  SetJobState(build, "completed");
  EXPECT_EQ(Refusal("run.retry_job", json::Obj({{"run_id", run_id}, {"job_id", build}})),
            "invalid_transition: job state \"completed\" is not retriable (must be failed, "
            "canceled, or blocked)");
  const std::string other = Prepare();
  EXPECT_EQ(
      Refusal("run.retry_job", json::Obj({{"run_id", other}, {"job_id", JobID(run_id, "review")}})),
      "invalid_transition: job does not belong to the requested run");
  EXPECT_EQ(Refusal("run.retry_job", json::Obj({{"run_id", run_id}, {"job_id", "job_ghost"}})),
            "internal_error: no rows in result set");
  VerifyChain();
}

TEST_F(RunMethodsTest, StartSkipsARootJobThatARetryAlreadyQueued) {
  const std::string run_id = Prepare();
  const std::string draft = JobID(run_id, "draft");
  json::Value r = Ok("run.retry_job", json::Obj({{"run_id", run_id}, {"job_id", draft}}));
  EXPECT_EQ(Text(*r.find("run_revived")), "false");
  EXPECT_EQ(RunColumn(run_id, "state"), "ready");
  const std::string message = JobColumn(draft, "current_message_id");

  EXPECT_EQ(Text(*Ok("run.start", json::Obj({{"run_id", run_id}})).find("state")), R"("running")");
  EXPECT_EQ(JobColumn(draft, "current_message_id"), message);
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM corvaneld.queue_messages WHERE job_id = $1::text", {draft}),
      "1");
  EXPECT_EQ(Events(), (Strings{"run.created", "run.branch_confirmed", "queue.message_enqueued",
                               "job.retried", "run.started"}));
  VerifyChain();
}

// Several root jobs and a dependent: the start enqueues every root, in job id order, each with
// its message and its event naming that message, then run.started, on an unbroken chain; the
// dependent stays blocked.
TEST_F(RunMethodsTest, StartEnqueuesEveryRootJobInOrder) {
  WriteWorkflow("roots.json", R"({
    "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_roots", "workflow_version": 1,
    "name": "Roots", "branch": {"mode": "auto", "suggested_name": "feature/r"},
    "coordinator": {}, "lanes": {"main": {}, "side": {}}, "roles": {"writer": {}},
    "context_docs": [], "parallelism": {},
    "jobs": [
      {"id": "c", "role_id": "writer", "lane_id": "side", "max_attempts": 2},
      {"id": "a", "role_id": "writer", "lane_id": "main"},
      {"id": "b", "role_id": "writer"},
      {"id": "after", "role_id": "writer", "lane_id": "main"}],
    "edges": [{"from": "a", "to": "after", "on": "completed"}], "cycles": []})");
  const std::string run_id = Prepare("roots.json");
  EXPECT_EQ(Text(Ok("run.start", json::Obj({{"run_id", run_id}}))),
            R"({"run_id":")" + run_id + R"(","state":"running"})");
  EXPECT_EQ(Events(run_id), (Strings{"run.created", "run.branch_confirmed",
                                     "queue.message_enqueued", "queue.message_enqueued",
                                     "queue.message_enqueued", "run.started"}));
  EXPECT_EQ(Scalar("SELECT string_agg(concat_ws(' ', j.workflow_job_id, j.state, m.state, "
                   "m.target_lane_id, m.max_claims, e.payload_json ->> 'workflow_job_id'), "
                   "', ' ORDER BY e.event_id) FROM corvaneld.events e JOIN corvaneld.jobs j ON "
                   "j.job_id = e.job_id JOIN corvaneld.queue_messages m ON "
                   "m.message_id = e.message_id AND m.message_id = j.current_message_id "
                   "WHERE e.event_type = 'queue.message_enqueued'"),
            "a queued pending main 1 a, b queued pending 1 b, c queued pending side 2 c");
  EXPECT_EQ(JobColumn(JobID(run_id, "after"), "state"), "blocked");
  VerifyChain();
}

// A large write analyses the table it filled (only it counts its own rows) when the statistics
// count fewer rows than the fill: the table's recorded size then includes the write. While another
// session holds the table (an analysis, an index build, another such write), the write waits for
// it at most a bounded time and goes on with the statistics as they are.
TEST_F(RunMethodsTest, LargeWritesAnalyseTheTablesTheyFilledUnlessHeld) {
  constexpr int kJobs = 300;  // a run of root jobs and one job that waits for all of them
  std::string jobs, edges;
  for (int i = 0; i < kJobs; ++i) {
    jobs += Sprintf(R"({"id": "r%d", "role_id": "writer", "lane_id": "main"},)", i);
    edges += Sprintf(R"(%s{"from": "r%d", "to": "last", "on": "completed"})", i == 0 ? "" : ",",
                     i);
  }
  WriteWorkflow("large.json", R"({
    "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_large", "workflow_version": 1,
    "name": "Large", "branch": {"mode": "auto", "suggested_name": "feature/l"},
    "coordinator": {}, "lanes": {"main": {}}, "roles": {"writer": {}},
    "context_docs": [], "parallelism": {}, "jobs": [)" + jobs +
                                  R"({"id": "last", "role_id": "writer"}], "edges": [)" + edges +
                                  R"(], "cycles": []})");
  // Only the writes analyse the tables here: the database's own analysis would count them too.
  Exec("ALTER TABLE corvaneld.jobs SET (autovacuum_enabled = off)");
  Exec("ALTER TABLE corvaneld.queue_messages SET (autovacuum_enabled = off)");
  auto recorded = [&](const char* table) {
    return std::stod(Scalar(std::string("SELECT reltuples::text FROM pg_class WHERE oid = "
                                        "'corvaneld.") +
                            table + "'::regclass"));
  };
  auto prepareAndStart = [&] {
    const std::string run_id = Prepare("large.json");
    ASSERT_FALSE(run_id.empty());
    EXPECT_EQ(Text(Ok("run.start", json::Obj({{"run_id", run_id}}))),
              R"({"run_id":")" + run_id + R"(","state":"running"})");
    EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.job_dependencies d JOIN "
                     "corvaneld.jobs j ON j.repository_id = d.repository_id AND j.job_id = "
                     "d.job_id WHERE j.run_id = $1::text",
                     {run_id}),
              std::to_string(kJobs));
    EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.queue_messages WHERE run_id = $1::text",
                     {run_id}),
              std::to_string(kJobs));
  };
  const double jobs_before = recorded("jobs"), messages_before = recorded("queue_messages");
  ASSERT_LT(jobs_before, kJobs);
  ASSERT_LT(messages_before, kJobs);

  // Held by another session's transaction: both writes go on, their statistics untouched.
  {
    auto holder = runner().Acquire(ctx());
    ASSERT_TRUE(holder.ok()) << holder.error().text();
    ASSERT_TRUE((*holder)->Exec(ctx(), "BEGIN").ok());
    ASSERT_TRUE((*holder)
                    ->Exec(ctx(), "LOCK TABLE corvaneld.jobs, corvaneld.queue_messages IN SHARE "
                                  "UPDATE EXCLUSIVE MODE")
                    .ok());
    ASSERT_NO_FATAL_FAILURE(prepareAndStart());
    EXPECT_EQ(recorded("jobs"), jobs_before);
    EXPECT_EQ(recorded("queue_messages"), messages_before);
    ASSERT_TRUE((*holder)->Exec(ctx(), "ROLLBACK").ok());
  }
  // Free: each write's table is analysed with its rows: the jobs once the preparation filled
  // them; the messages before the start, which looks each of its run's jobs up among them (the
  // first round's, committed), after which its own fit.
  ASSERT_NO_FATAL_FAILURE(prepareAndStart());
  EXPECT_GE(recorded("jobs"), 2 * (kJobs + 1));
  EXPECT_GE(recorded("queue_messages"), kJobs);

  // A preparation with no dependency rows leaves its jobs counted all the same (its start names
  // them all): here more jobs than the table holds so far.
  WriteIndependentWorkflow(4 * kJobs);
  ASSERT_FALSE(Prepare("independent.json").empty());
  EXPECT_GE(recorded("jobs"), std::stod(Scalar("SELECT count(*)::text FROM corvaneld.jobs")));
  VerifyChain();
}

// A start counts the run's jobs in their table's statistics before it reads them, whatever its
// preparation left there: an analysis can land while a preparation fills the table (counting none
// of its rows) after the preparation's own analysis gave up waiting.
TEST_F(RunMethodsTest, AStartCountsItsRunsJobsInTheStatisticsBeforeReadingThem) {
  constexpr int kJobs = 300;
  WriteIndependentWorkflow(kJobs);
  // Only the writes analyse the table here: the database's own analysis would repair it too.
  Exec("ALTER TABLE corvaneld.jobs SET (autovacuum_enabled = off)");
  auto recorded = [&] {
    return std::stod(
        Scalar("SELECT reltuples::text FROM pg_class WHERE oid = 'corvaneld.jobs'::regclass"));
  };
  std::string run_id;
  {
    // The preparation's own analysis waits for the holder and gives up; the holder's analysis,
    // committed after the preparation, saw none of its rows.
    auto holder = runner().Acquire(ctx());
    ASSERT_TRUE(holder.ok()) << holder.error().text();
    ASSERT_TRUE((*holder)->Exec(ctx(), "BEGIN").ok());
    ASSERT_TRUE((*holder)->Exec(ctx(), "ANALYZE corvaneld.jobs").ok());
    run_id = Prepare("independent.json");
    ASSERT_TRUE((*holder)->Exec(ctx(), "COMMIT").ok());
  }
  ASSERT_FALSE(run_id.empty());
  ASSERT_LT(recorded(), kJobs);
  EXPECT_EQ(Text(Ok("run.start", json::Obj({{"run_id", run_id}}))),
            R"({"run_id":")" + run_id + R"(","state":"running"})");
  EXPECT_GE(recorded(), kJobs);
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.queue_messages WHERE run_id = $1::text",
                   {run_id}),
            std::to_string(kJobs));
  VerifyChain();
}

// A root job that can no longer be enqueued refuses the whole start: nothing of it is left, not
// the run's state, not the other roots' messages, not an event.
TEST_F(RunMethodsTest, StartRefusedByOneRootWritesNothing) {
  WriteWorkflow("roots.json", R"({
    "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_roots", "workflow_version": 1,
    "name": "Roots", "branch": {"mode": "auto", "suggested_name": "feature/r"},
    "coordinator": {}, "lanes": {"main": {}}, "roles": {"writer": {}},
    "context_docs": [], "parallelism": {},
    "jobs": [{"id": "a", "role_id": "writer"}, {"id": "b", "role_id": "writer"}],
    "edges": [], "cycles": []})");
  const std::string run_id = Prepare("roots.json");
  SetJobState(JobID(run_id, "b"), "canceled");
  const size_t before = Events().size();
  EXPECT_EQ(Refusal("run.start", json::Obj({{"run_id", run_id}})),
            "invalid_transition: job is not enqueueable");
  EXPECT_EQ(RunColumn(run_id, "state || ' ' || (started_at IS NULL)"), "ready true");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.queue_messages WHERE run_id = $1::text",
                   {run_id}),
            "0");
  EXPECT_EQ(JobColumn(JobID(run_id, "a"), "state"), "blocked");
  EXPECT_EQ(Events().size(), before);
  VerifyChain();
}

}  // namespace
}  // namespace corvaneld::runs
