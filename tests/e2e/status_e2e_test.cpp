// The status document through the built daemon's socket: a phased workflow run with a job whose
// agent left its artifact behind when its lease expired, a session whose supervisor process is
// gone and has made no progress for ten minutes, and an expected artifact that points outside
// the repository at a file that exists there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

constexpr char kRepo[] = "repo_status";

// Two phases, each with writer jobs and its phase synthesis; "build" writes the repository and
// expects one artifact.
std::string Workflow() {
  return R"({
  "schema_version": "corvanel.workflow.v1.1", "workflow_id": "wf-status", "workflow_version": "1",
  "name": "Status E2E", "branch": {"mode": "auto", "suggested_name": "feat/status"},
  "coordinator": {}, "lanes": {"main": {}}, "roles": {"writer": {}},
  "context_docs": [], "parallelism": {}, "provenance_mode": "lane_attested",
  "phases": [{"id": "p1", "name": "Build", "synthesis_job_id": "p1_syn"},
             {"id": "p2", "name": "Ship", "synthesis_job_id": "p2_syn"}],
  "jobs": [
    {"id": "build", "type": "build", "role_id": "writer", "lane_id": "main", "phase_id": "p1",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["out"]},
     "expected_artifacts": [{"logical_name": "notes", "kind": "handoff",
                             "path": "out/build.md"}]},
    {"id": "docs", "type": "draft", "role_id": "writer", "lane_id": "main", "phase_id": "p1"},
    {"id": "lint", "type": "draft", "role_id": "writer", "lane_id": "main", "phase_id": "p1"},
    {"id": "p1_syn", "type": "phase_synthesis", "role_id": "writer", "lane_id": "main",
     "phase_id": "p1"},
    {"id": "ship", "type": "draft", "role_id": "writer", "lane_id": "main", "phase_id": "p2"},
    {"id": "p2_syn", "type": "phase_synthesis", "role_id": "writer", "lane_id": "main",
     "phase_id": "p2"}],
  "edges": [{"from": "p1_syn", "to": "ship", "on": "completed"}], "cycles": []})";
}

class StatusE2E : public DaemonTest {
 protected:
  corvaneld::testing::TempDir repo_;
  corvaneld::testing::TempDir outside_;
};

TEST_F(StatusE2E, RunningPhasedRunWithStaleWorkAndAGoneSupervisor) {
  WriteTestFile(outside_.Join("secret.md"), "not the repository's");
  const std::string outside_rel =
      "../" + outside_.path().substr(outside_.path().rfind('/') + 1) + "/secret.md";
  WriteTestFile(repo_.Join("workflow.json"), Workflow());
  ASSERT_NO_FATAL_FAILURE(StartForRepository(kRepo, repo_.path(), "identity:status", "e2e"));
  const std::string run = StartRun("workflow.json");
  ASSERT_FALSE(run.empty());
  // Preparing refuses such a path; a stored row can still hold one, listed first.
  Exec(
      "UPDATE corvaneld.jobs SET expected_artifacts_json = jsonb_build_array(jsonb_build_object("
      "'logical_name', 'leak', 'kind', 'handoff', 'path', $2::text)) || expected_artifacts_json "
      "WHERE run_id = $1::text AND workflow_job_id = 'build'",
      {run, outside_rel});

  // The first agent takes "build" (its message is put first, so that the others stay for the
  // second agent whatever order equal messages are taken in), and its lease runs out.
  Exec(
      "UPDATE corvaneld.queue_messages SET priority = priority + 1 WHERE job_id = (SELECT job_id "
      "FROM corvaneld.jobs WHERE run_id = $1::text AND workflow_job_id = 'build')",
      {run});
  const std::string first = RegisterSession(run, "writer", "main");
  Claimed build = Claim(first);
  ASSERT_EQ(Scalar("SELECT workflow_job_id FROM corvaneld.jobs WHERE job_id = $1::text",
                   {build.job_id}),
            "build");
  Ack(first, build);
  Exec(
      "UPDATE corvaneld.leases SET expires_at = now() - interval '1 hour', acquired_at = now() "
      "- interval '2 hours' WHERE lease_id = $1::text",
      {build.lease_id});

  // A second agent claims (which expires the first lease and parks "build") under a supervisor
  // whose process has exited and which has made no progress for ten minutes.
  const std::string second = RegisterSession(run, "writer", "main");
  Claimed other = Claim(second);
  ASSERT_FALSE(other.job_id.empty());
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.jobs WHERE job_id = $1::text", {build.job_id}),
            "stale_lease");
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  Exec(
      "INSERT INTO corvaneld.process_supervisors (repository_id, supervisor_id, run_id, "
      "session_id, adapter, command_json, cwd, scratch_path, pid, state, started_at, "
      "heartbeat_at) VALUES ($1::text, 'sup_gone', $2::text, $3::text, 'process', '[]', '/x', "
      "'/x', $4::integer, 'attached', now() - interval '1 hour', now() - interval '20 minutes')",
      {kRepo, run, second, std::to_string(child)});
  Exec(
      "UPDATE corvaneld.leases SET acquired_at = now() - interval '11 minutes', "
      "last_heartbeat_at = now() - interval '10 minutes' WHERE lease_id = $1::text",
      {other.lease_id});
  Exec(
      "UPDATE corvaneld.sessions SET last_heartbeat_at = now() - interval '10 minutes' WHERE "
      "session_id = $1::text",
      {second});

  // Only the file outside the repository exists: it is never looked at.
  json::Value doc = Ok("status", json::Obj({{"run_id", run}}));
  const std::string actions_before = Text(doc.find("next_actions"));
  EXPECT_EQ(actions_before.find("recovery_auto_publish"), std::string::npos) << actions_before;

  // The agent's artifact is on disk: advised for auto-publish.
  ASSERT_EQ(::mkdir(repo_.Join("out").c_str(), 0755), 0);
  WriteTestFile(repo_.Join("out/build.md"), "# Build notes\n");
  doc = Ok("status", json::Obj({{"run_id", run}}));
  EXPECT_EQ(doc.as_object().size(), 16u) << CanonicalText(doc);
  EXPECT_EQ(Text(doc.find("next_actions")),
            R"(["claim_available_work","inspect_packet_with_inbox","recovery_auto_publish",)"
            R"("recovery_auto_finalize","supervisor_stall_investigate"])");
  EXPECT_EQ(Text(doc.find("runs")),
            R"([{"branch_name":"feat/status","run_id":")" + run + R"(","state":"running"}])");
  EXPECT_EQ(Text(doc.find("provenance_mode")), R"("lane_attested")");
  EXPECT_EQ(Text(doc.find("current_phase_id")), R"("p1")");
  const json::Array& phases = doc.find("phases")->as_array();
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(Str(phases[0], {"state"}), "active");
  EXPECT_EQ(Text(phases[0].find("jobs_total")), "4");
  EXPECT_EQ(Str(phases[0], {"synthesis_job_id"}), "p1_syn");
  EXPECT_EQ(Str(phases[1], {"name"}), "Ship");

  // Registered in the same second, the sessions come in id order: find each by its id.
  const json::Array& sessions = doc.find("sessions")->as_array();
  ASSERT_EQ(sessions.size(), 2u);
  const bool second_first = Str(sessions[0], {"session_id"}) == second;
  const json::Value& plain = sessions[second_first ? 1 : 0];
  const json::Value& supervised = sessions[second_first ? 0 : 1];
  EXPECT_EQ(Str(plain, {"session_id"}), first);
  EXPECT_EQ(Str(plain, {"lane_attestation"}), "unattested");
  EXPECT_EQ(Str(plain, {"lane_attestation_reason"}), "no_attached_supervisor");
  EXPECT_EQ(Str(supervised, {"session_id"}), second);
  EXPECT_EQ(Str(supervised, {"supervisor_id"}), "sup_gone");
  EXPECT_EQ(Str(supervised, {"lane_attestation"}), "unattested");
  EXPECT_EQ(Str(supervised, {"lane_attestation_reason"}), "pid_gone");

  const json::Value& stalls = *doc.find("supervisor_stalls");
  EXPECT_EQ(Text(stalls.find("stalled_count")), "1");
  EXPECT_EQ(Text(stalls.find("warning_count")), "1");
  const json::Value& stalled = stalls.find("supervisors")->as_array().at(0);
  EXPECT_EQ(Str(stalled, {"supervisor_id"}), "sup_gone");
  EXPECT_EQ(Str(stalled, {"job_id"}), other.job_id);
  EXPECT_GE(std::stoll(Text(stalled.find("last_progress_age_seconds"))), 590);

  EXPECT_NE(Text(doc.find("jobs")).find("\"stale_lease\":1"), std::string::npos)
      << Text(doc.find("jobs"));
  EXPECT_EQ(Text(doc.find("process_health")),
            R"({"lost_count":0,"next_actions":[],"running_count":0,"stale_running_count":0,)"
            R"("timed_out_count":0})");
  // The second agent's job, under its live lease, is what auto-finalize could take.
  EXPECT_EQ(Text(At(doc, {"auto_finalize_dry_run", "candidate_count"})), "1");
  for (const char* key : {"open_blockers", "human_checkpoints",
                          "latest_non_accepting_review_verdicts", "blocked_downstream_jobs"}) {
    EXPECT_TRUE(doc.find(key) != nullptr && doc.find(key)->is_array()) << key;
  }

  // The whole repository: fourteen keys.
  const json::Value whole = Ok("status", json::Obj({}));
  EXPECT_EQ(whole.as_object().size(), 14u);
  EXPECT_EQ(Refusal("status", json::Obj({{"run_id", "run_nope"}})),
            "not_found: run not found: run_nope");
  ExpectChainHolds(kRepo);
}

}  // namespace
}  // namespace corvaneld::e2e
