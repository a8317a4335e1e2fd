#pragma once
// Rows for the read views' database tests, on top of supervision's fixture (a repository rooted
// in a temporary directory, its run "run_sup", sessions, supervisors and the daemon's fake
// clock at 2026-05-01T12:00:00Z): jobs with their attempts and expected artifacts, leases, work
// messages, verdicts, blockers, process executions and the run's workflow document, and calls of
// the room's handlers. Include from *_pgtest.cpp files only.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "supervisor/fixture_pgtest.h"
#include "toolkit/registration.h"
#include "views/register.h"

namespace corvaneld::views::testfix {

using supervisor::testfix::kRepo;
using supervisor::testfix::kRun;

// Lease ends long gone and far ahead by the database's own clock.
inline constexpr char kPast[] = "2020-01-01T00:00:00Z";
inline constexpr char kFuture[] = "2999-01-01T00:00:00Z";

// One job as the test wants it inserted.
struct JobRow {
  std::string job_id;
  std::string state = "queued";
  std::string workflow_job_id = "";  // "" is the job id
  int attempt = 1;
  std::string expected_artifacts = "[]";
  std::string write_scope = "{}";
  std::string run_id = kRun;
  std::string created_at = "2026-05-01T10:00:00Z";
};

class ViewsTest : public supervisor::testfix::SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The run lives where the repository does, so artifact paths resolve beneath root_.
    Exec("UPDATE corvaneld.runs SET repo_root = $2::text WHERE repository_id = $1::text",
         {kRepo, root_.path()});
  }

  Result<json::Value> Call(std::string_view method, json::Value params,
                           const std::string& repository_id = kRepo) {
    if (!repository_id.empty()) params["repository_id"] = repository_id;
    rpc::Envelope env;
    env.schema_version = 1;
    env.request_id = "req";
    env.method = std::string(method);
    env.params = std::move(params);
    toolkit::HandlerFn fn = toolkit::lookupHandler(Bindings(), method);
    if (fn == nullptr) return Error::Text("no handler for " + std::string(method));
    return fn(ctx(), runner(), env);
  }
  json::Value Ok(std::string_view method, json::Value params = json::Value::EmptyObject()) {
    auto got = Call(method, std::move(params));
    EXPECT_TRUE(got.ok()) << method << ": " << got.error().text();
    return got.ok() ? got.value() : json::Value();
  }
  // "code: message" of a refusal, or "ok".
  std::string Fail(std::string_view method, json::Value params,
                   const std::string& repository_id = kRepo) {
    auto got = Call(method, std::move(params), repository_id);
    if (got.ok()) return "ok";
    return got.error().code() + ": " + got.error().text();
  }
  // The value at `key` as compact JSON, "<absent>" when missing.
  static std::string F(const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f == nullptr ? "<absent>" : json::Write(*f).value();
  }
  static std::string J(const json::Value& v) { return json::Write(v).value(); }
  // The text at `key`, "" when it is no text.
  static std::string Str(const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f != nullptr && f->is_string() ? f->as_string() : std::string();
  }

  void Job(const JobRow& j) {
    Exec(
        "INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title, "
        "job_type, role_id, state, attempt, max_attempts, expected_artifacts_json, "
        "write_scope_json, idempotency_key, created_at) VALUES ($1::text, $2::text, $3::text, "
        "$4::text, $2::text, 'generic', 'builder', $5::text, $6::integer, 3, $7::jsonb, "
        "$8::jsonb, $2::text, $9::timestamptz)",
        {kRepo, j.job_id, j.run_id, j.workflow_job_id.empty() ? j.job_id : j.workflow_job_id,
         j.state, j.attempt, j.expected_artifacts, j.write_scope, j.created_at});
  }

  // A lease of the job owned by the session; `current` makes it the job's current lease.
  void Lease(const std::string& lease_id, const std::string& job_id, const std::string& session_id,
             const std::string& state, const std::string& acquired, const std::string& expires,
             bool current = true, const std::string& run_id = kRun) {
    Exec(
        "INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, "
        "resource_id, owner_session_id, state, acquired_at, expires_at) VALUES ($1::text, "
        "$2::text, $3::text, 'job', $4::text, $5::text, $6::text, $7::timestamptz, "
        "$8::timestamptz)",
        {kRepo, lease_id, run_id, job_id, session_id, state, acquired, expires});
    if (current) {
      Exec(
          "UPDATE corvaneld.jobs SET current_lease_id = $3::text WHERE repository_id = $1::text "
          "AND job_id = $2::text",
          {kRepo, job_id, lease_id});
    }
  }

  // A work message of the job; `current` makes it the job's current message.
  void Message(const std::string& message_id, const std::string& job_id, const std::string& state,
               bool current = true, const std::string& role = "builder",
               const std::string& lane = "main") {
    Exec(
        "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, "
        "state, priority, target_role_id, target_lane_id, payload_json, claim_count, "
        "max_claims, created_at, updated_at) SELECT $1::text, $2::text, run_id, $3::text, "
        "'work', $4::text, 0, $5::text, $6::text, '{}'::jsonb, 0, 1, now(), now() FROM "
        "corvaneld.jobs WHERE repository_id = $1::text AND job_id = $3::text",
        {kRepo, message_id, job_id, state, role, lane});
    if (current) {
      Exec(
          "UPDATE corvaneld.jobs SET current_message_id = $3::text WHERE repository_id = "
          "$1::text AND job_id = $2::text",
          {kRepo, job_id, message_id});
    }
  }

  void Verdict(const std::string& verdict_id, const std::string& job_id,
               const std::string& session_id, const std::string& verdict,
               const std::string& created_at, const std::string& posture = "neutral") {
    Exec(
        "INSERT INTO corvaneld.verdicts (repository_id, verdict_id, run_id, job_id, session_id, "
        "verdict, created_at, posture) SELECT $1::text, $2::text, run_id, $3::text, $4::text, "
        "$5::text, $6::timestamptz, $7::text FROM corvaneld.jobs WHERE repository_id = $1::text "
        "AND job_id = $3::text",
        {kRepo, verdict_id, job_id, session_id, verdict, created_at, posture});
  }

  void Blocker(const std::string& blocker_id, const std::string& job_id,
               const std::string& severity, const std::string& state = "open",
               const std::string& payload = "{}", const std::string& kind = "question") {
    Exec(
        "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, job_id, severity, "
        "blocker_kind, description, state, created_at, payload_json) VALUES ($1::text, "
        "$2::text, $3::text, $4::text, $5::text, $8::text, 'why', $6::text, now(), $7::jsonb)",
        {kRepo, blocker_id, kRun, db::Arg::NullIfEmpty(job_id), severity, state, payload, kind});
  }

  // A process execution of the job under the lease (with the work packet it needs).
  void Process(const std::string& process_id, const std::string& job_id,
               const std::string& session_id, const std::string& lease_id,
               const std::string& message_id, const std::string& state) {
    Exec(
        "INSERT INTO corvaneld.work_packets (repository_id, packet_id, run_id, job_id, "
        "message_id, lease_id, session_id, packet_json, packet_sha256, created_at) VALUES "
        "($1::text, 'pkt_' || $2::text, $3::text, $4::text, $5::text, $6::text, $7::text, "
        "'{}'::jsonb, 'sha', now()) ON CONFLICT DO NOTHING",
        {kRepo, lease_id, kRun, job_id, message_id, lease_id, session_id});
    Exec(
        "INSERT INTO corvaneld.process_executions (repository_id, process_id, run_id, job_id, "
        "session_id, lease_id, packet_id, adapter, command_json, cwd, scratch_path, stdin_mode, "
        "stdio_mode, state, started_at) VALUES ($1::text, $2::text, $3::text, $4::text, "
        "$5::text, $6::text, 'pkt_' || $6::text, 'process', '[]'::jsonb, '/x', '/x', 'none', "
        "'suppressed', $7::text, now())",
        {kRepo, process_id, kRun, job_id, session_id, lease_id, state});
  }

  // Replaces the run's workflow document.
  void Workflow(const std::string& json, const std::string& run_id = kRun) {
    Exec(
        "UPDATE corvaneld.workflow_snapshots SET workflow_json = $3::jsonb WHERE "
        "repository_id = $1::text AND workflow_snapshot_id = 'wfs_' || $2::text",
        {kRepo, run_id, json});
  }
};

}  // namespace corvaneld::views::testfix
