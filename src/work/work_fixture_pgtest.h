#pragma once
// The fixture of the agent work protocol's database tests: a started run of a workflow with lanes,
// roles and jobs enough for sessions, claims and packets, sessions registered through the handler,
// claims, and the daemon's clock held still. Include from *_pgtest.cpp files only.
#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/crypto.h"
#include "runs/run_fixture_pgtest.h"
#include "work/register.h"

namespace corvaneld::runtest {

inline const bool kWorkTable = addFixtureTable(work::Bindings());

using toolkit::SetClock;
using toolkit::withTx;

// Two lanes (main: per-job worktrees, a process adapter, a harness profile and a display model;
// side: nothing), a writer role with a definition, and three jobs: draft (lane main, writes the
// repository, one expected artifact), notes (no lane) and a review after draft.
inline constexpr char kWorkWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_work", "workflow_version": 1,
  "name": "Work", "branch": {"mode": "auto", "suggested_name": "feature/w"}, "coordinator": {},
  "lanes": {
    "main": {"display_model": "Large Model 2.5", "adapter": "process",
             "constraints": {"transcripts": "off", "network": "forbidden"},
             "required_enforcement": {"network": "enforced"},
             "worktree_isolation": "per_job", "harness_profile_id": "hp"},
    "side": {"display_model": "\u0130zmir \u212Aelvin"}},
  "harness_profiles": {"hp": {"tools": ["git"]}},
  "roles": {"writer": {"definition_path": "roles/writer.md", "summary": "Writes <docs>"},
            "reviewer": {}, "author": {}},
  "context_docs": ["docs/context.md"], "parallelism": {},
  "jobs": [
    {"id": "draft", "title": "Draft", "type": "draft", "role_id": "writer", "lane_id": "main",
     "objective": "write", "task_prompt": {"text": "go"}, "inputs": ["spec.md"],
     "write_scope": {"mode": "repo_write", "allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "draft", "kind": "handoff",
                             "path": "docs/draft.md", "required": true}]},
    {"id": "notes", "type": "draft", "role_id": "writer"},
    {"id": "review", "type": "review", "role_id": "reviewer", "review_posture": "security"}],
  "edges": [{"from": "draft", "to": "review", "on": "completed"}],
  "cycles": []}
)";

class WorkTest : public RunEngineTest {
 protected:
  void SetUp() override {
    RunEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteWorkflow("work.json", kWorkWorkflow);
    SetClock(&clock_);
  }
  void TearDown() override {
    SetClock(nullptr);
    RunEngineTest::TearDown();
  }

  static base::TimePoint At(const std::string& text) { return base::ParseRFC3339(text).value(); }
  void SetNow(const std::string& text) { clock_.Set(At(text)); }

  // A run of the work workflow, prepared and started. Writers of lane main are handed the draft
  // before the notes: both messages are made in the second the run starts, where their ids would
  // decide, so the notes one is made a second younger.
  std::string StartedRun(const std::string& workflow = "work.json") {
    const std::string run_id = Prepare(workflow);
    Ok("run.start", json::Obj({{"run_id", run_id}}));
    if (workflow == "work.json") {
      Exec(
          "UPDATE corvaneld.queue_messages SET created_at = created_at + interval '1 second' "
          "WHERE job_id = $1::text",
          {JobID(run_id, "notes")});
    }
    return run_id;
  }

  // Registers a session and returns its id.
  std::string Register(const std::string& run_id, const std::string& role, const std::string& lane,
                       json::Value extra = json::Value()) {
    json::Value params = extra.is_null() ? json::Value::EmptyObject() : std::move(extra);
    params["run_id"] = run_id;
    params["role"] = role;
    params["lane"] = lane;
    json::Value r = Ok("session.register", std::move(params));
    const json::Value* id = r.find("session_id");
    return id != nullptr && id->is_string() ? id->as_string() : "";
  }

  json::Value Claim(const std::string& session_id, json::Value extra = json::Value()) {
    json::Value params = extra.is_null() ? json::Value::EmptyObject() : std::move(extra);
    params["session_id"] = session_id;
    return Ok("work.claim_next", std::move(params));
  }

  // A member's canonical text ("<absent>" when missing), looked up along a path of keys.
  static std::string Path(const json::Value& v, std::initializer_list<const char*> path) {
    const json::Value* cur = &v;
    for (const char* key : path) {
      cur = cur->find(key);
      if (cur == nullptr) return "<absent>";
    }
    return CanonicalText(*cur);
  }

  // A time column as the daemon writes times, for Column and its kin.
  static std::string Utc(const std::string& column) {
    return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";
  }

  std::string LeaseColumn(const std::string& lease_id, const std::string& column) {
    return Column("leases", "lease_id", lease_id, column);
  }
  std::string MessageColumn(const std::string& message_id, const std::string& column) {
    return Column("queue_messages", "message_id", message_id, column);
  }

  base::FakeClock clock_{At("2026-05-01T10:00:00Z")};
};

}  // namespace corvaneld::runtest
