#pragma once
// The fixture of the recovery room's database tests: a started run of a workflow whose jobs write
// the repository and declare expected artifacts, claims written directly as rows (HeldLeaseTest),
// sessions that sign as operators with labels of their own (so two sessions have two bylines),
// artifact files written into the repository, and the daemon's clock held still. Include from
// *_pgtest.cpp files only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "recovery/register.h"
#include "reviews/review_fixture_pgtest.h"

namespace corvaneld::runtest {

inline const bool kRecoveryTable = addFixtureTable(recovery::Bindings());

// a -> b; c does not write the repository; d declares no artifact; e declares two; s declares a
// synthesis (copied to object storage); r is a review whose finding carries its verdict.
inline constexpr char kRecoveryWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_recovery", "workflow_version": 1,
  "name": "Recovery", "branch": {"mode": "auto", "suggested_name": "feature/r"},
  "coordinator": {}, "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [],
  "parallelism": {},
  "jobs": [
    {"id": "a", "role_id": "writer", "lane_id": "main",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "a", "kind": "handoff", "path": "docs/a.md",
                             "required": true}]},
    {"id": "b", "role_id": "writer",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "b", "kind": "handoff", "path": "docs/b.md",
                             "required": true}]},
    {"id": "c", "role_id": "writer", "write_scope": {"allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "c", "kind": "handoff", "path": "docs/c.md"}]},
    {"id": "d", "role_id": "writer", "write_scope": {"mode": "repo_write"}},
    {"id": "e", "role_id": "writer",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["docs"]},
     "expected_artifacts": [
       {"logical_name": "e1", "kind": "handoff", "path": "docs/e1.md", "required": true},
       {"logical_name": "e2", "kind": "handoff", "path": "docs/e2.md", "required": true}]},
    {"id": "s", "role_id": "writer",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "s", "kind": "synthesis", "path": "docs/s.md"}]},
    {"id": "r", "type": "review", "role_id": "writer",
     "write_scope": {"allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "r", "kind": "finding", "path": "docs/r.md",
                             "required": true}]}],
  "edges": [{"from": "a", "to": "b", "on": "completed"}],
  "cycles": []}
)";

class RecoveryTest : public ReviewTest {
 protected:
  void SetUp() override {
    ReviewTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteWorkflow("recovery.json", kRecoveryWorkflow);
    run_ = Prepare("recovery.json");
    ASSERT_FALSE(run_.empty());
    Ok("run.start", json::Obj({{"run_id", run_}}));
  }

  // A session of the run that signs "author: operator [self-declared: <label>]".
  void Session(const std::string& session_id, const std::string& label) {
    SeedSession(run_, session_id);
    Exec("UPDATE corvaneld.sessions SET operator_label = $2::text WHERE session_id = $1::text",
         {session_id, label});
  }
  static std::string Byline(const std::string& label) {
    return "author: operator [self-declared: " + label + "]";
  }
  // A Markdown file in the repository signed with the label's byline.
  void Signed(const std::string& path, const std::string& label, const std::string& body = "") {
    std::filesystem::create_directories(std::filesystem::path(repo_.Join(path)).parent_path());
    corvaneld::testing::WriteTestFile(repo_.Join(path),
                                      "# Title\n\n" + Byline(label) + "\n\n" + body + "\n");
  }

  // Sets the clock past every lease of the default expiry (11:00).
  void Overdue() { clock_.Set(At(12)); }

  json::Value Sweep(bool dry_run = false) {
    return Ok("recovery.sweep", json::Obj({{"run_id", run_}, {"dry_run", dry_run}}));
  }

  // "workflow_job_id:reason" of each skipped entry, and the workflow job ids of the published.
  static std::vector<std::string> Skips(const json::Value& result) {
    std::vector<std::string> out;
    for (const json::Value& s : toolkit::member(result, "skipped").as_array()) {
      out.push_back(toolkit::textMember(s, "workflow_job_id") + ":" +
                    toolkit::textMember(s, "reason"));
    }
    return out;
  }
  static std::vector<std::string> Published(const json::Value& result) {
    std::vector<std::string> out;
    for (const json::Value& s : toolkit::member(result, "published").as_array()) {
      out.push_back(toolkit::textMember(s, "workflow_job_id") + "@" +
                    toolkit::textMember(s, "session_id"));
    }
    return out;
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
  std::string LeaseColumn(const std::string& lease_id, const std::string& column) {
    return Column("leases", "lease_id", lease_id, column);
  }
  std::string MessageColumn(const std::string& message_id, const std::string& column) {
    return Column("queue_messages", "message_id", message_id, column);
  }
  // An execution row as the process adapter writes it (with the packet it references), for the
  // job's current claim by `session_id` under `lease_id`.
  void Execution(const std::string& process_id, const std::string& workflow_job_id,
                 const std::string& session_id, const std::string& lease_id, db::Arg pid,
                 const std::string& state = "running", db::Arg exit_code = db::Arg()) {
    const std::string packet_id = "pkt_" + lease_id;
    Exec(
        "INSERT INTO corvaneld.work_packets (repository_id, packet_id, run_id, job_id, "
        "message_id, lease_id, session_id, packet_json, packet_sha256, created_at) VALUES "
        "($1::text, $2::text, $3::text, $4::text, $5::text, $6::text, $7::text, '{}'::jsonb, "
        "'', now()) ON CONFLICT DO NOTHING",
        {kRepo, packet_id, run_, Job(workflow_job_id), MessageOf(workflow_job_id), lease_id,
         session_id});
    Exec(
        "INSERT INTO corvaneld.process_executions (repository_id, process_id, run_id, job_id, "
        "session_id, lease_id, packet_id, adapter, command_json, cwd, scratch_path, stdin_mode, "
        "stdio_mode, pid, state, exit_code, started_at) VALUES ($1::text, $2::text, $3::text, "
        "$4::text, $5::text, $6::text, $7::text, 'process', '[\"agent\", \"--go\"]'::jsonb, "
        "'/tmp', '/tmp', 'packet', 'suppressed', $8::integer, $9::text, $10::integer, "
        "now() + (SELECT count(*) FROM corvaneld.process_executions) * interval '1 second')",
        {kRepo, process_id, run_, Job(workflow_job_id), session_id, lease_id, packet_id,
         std::move(pid), state, std::move(exit_code)});
  }
  // A blocker of the job.
  void Blocker(const std::string& blocker_id, const std::string& workflow_job_id,
               const std::string& kind, const std::string& state = "open",
               const std::string& session_id = "") {
    Exec(
        "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, job_id, session_id, "
        "severity, blocker_kind, description, state, created_at, payload_json) VALUES ($1::text, "
        "$2::text, $3::text, $4::text, NULLIF($5::text, ''), 'blocked', $6::text, 'test', "
        "$7::text, now(), '{\"from\": \"adapter\"}'::jsonb)",
        {kRepo, blocker_id, run_, Job(workflow_job_id), session_id, kind, state});
  }
  // An artifact row of the job as publishing leaves it.
  void Published(const std::string& workflow_job_id, const std::string& logical_name,
                 const std::string& kind, const std::string& path,
                 const std::string& sha = "0000") {
    Exec(
        "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, "
        "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
        "created_at) VALUES ($1::text, 'art_' || $3::text || $4::text, $2::text, $3::text, "
        "$4::text, $5::text, $6::text, $7::text, 1, 'create', now())",
        {kRepo, run_, Job(workflow_job_id), logical_name, kind, path, sha});
  }
  std::string State(const std::string& workflow_job_id) {
    return JobColumn(Job(workflow_job_id), "state");
  }
};

}  // namespace corvaneld::runtest
