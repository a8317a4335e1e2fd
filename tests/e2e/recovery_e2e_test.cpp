// Recovery through the built daemon's socket and its resident scheduler: an agent that wrote its
// expected artifact and was killed has its work published and completed by the scheduler's next
// pass, the downstream job enqueued and, with nothing left, the run completed; a job requeued
// and claimed again by a live session is left alone; a file replaced by a link out of the
// repository or by a FIFO is not published and the passes go on; requeue and cancel with their
// cascade and refusals. The repository's event chain is recomputed after every scenario.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

using Strings = std::vector<std::string>;

constexpr char kRepo[] = "repo_recovery";

// draft -> check, both writing docs/ with one required artifact; linked and piped stand alone;
// chain1 -> chain2 (a planner's, never claimed by the writers) for the cancel cascade.
constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-recovery-e2e",
  "workflow_version": "1", "name": "Recovery E2E",
  "branch": {"mode": "auto", "suggested_name": "feature/recovery"}, "coordinator": {},
  "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
  "jobs": [
    {"id": "draft", "role_id": "writer", "lane_id": "main",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "draft", "kind": "handoff",
                             "path": "docs/draft.md", "required": true}]},
    {"id": "check", "role_id": "writer", "lane_id": "main",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "check", "kind": "test_report",
                             "path": "docs/check.md", "required": true}]}],
  "edges": [{"from": "draft", "to": "check", "on": "completed"}],
  "cycles": []})";

constexpr char kSideWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-recovery-side",
  "workflow_version": "1", "name": "Recovery side",
  "branch": {"mode": "auto", "suggested_name": "feature/side"}, "coordinator": {},
  "lanes": {"main": {}}, "roles": {"writer": {}, "planner": {}}, "context_docs": [], "parallelism": {},
  "jobs": [
    {"id": "linked", "role_id": "writer", "lane_id": "main",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["side"]},
     "expected_artifacts": [{"logical_name": "linked", "kind": "handoff",
                             "path": "side/linked.md"}]},
    {"id": "piped", "role_id": "writer", "lane_id": "main",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["side"]},
     "expected_artifacts": [{"logical_name": "piped", "kind": "handoff",
                             "path": "side/piped.md"}]},
    {"id": "chain1", "role_id": "planner", "lane_id": "main"},
    {"id": "chain2", "role_id": "planner", "lane_id": "main"}],
  "edges": [{"from": "chain1", "to": "chain2", "on": "completed"}],
  "cycles": []})";

class RecoveryE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InitGitRepository(repo_.path()));
    WriteTestFile(repo_.Join("recovery.json"), kWorkflow);
    WriteTestFile(repo_.Join("side.json"), kSideWorkflow);
    DaemonOptions options;
    options.extra_args = {"--sweep-interval-seconds", "0.2"};
    ASSERT_NO_FATAL_FAILURE(
        StartForRepository(kRepo, repo_.path(), "identity:recovery-e2e", "recovery", options));
  }
  void TearDown() override {
    for (pid_t pid : agents_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    DaemonTest::TearDown();
  }

  // A claim under a lease of `lease_seconds`, acknowledged when the lease is long enough to be
  // sure to outlive the acknowledgement.
  Claimed ClaimFor(const std::string& session_id, int lease_seconds) {
    json::Value c = Ok("work.claim_next",
                       json::Obj({{"session_id", session_id}, {"lease_seconds", lease_seconds}}));
    Claimed out;
    out.job_id = Str(c, {"packet", "job", "job_id"});
    out.message_id = Str(c, {"packet", "lease", "message_id"});
    out.lease_id = Str(c, {"packet", "lease", "lease_id"});
    out.byline = Str(c, {"packet", "job", "author", "line"});
    EXPECT_FALSE(out.job_id.empty()) << CanonicalText(c);
    if (lease_seconds >= 60) Ack(session_id, out);
    return out;
  }

  // An agent process that writes `content` to `path` in the repository and then waits to be
  // killed; returns once the file is there.
  pid_t StartAgent(const std::string& path, const std::string& content) {
    const std::string full = repo_.Join(path);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // Written whole under another name and renamed into place, so the file never appears
    // half-written (the agent may be killed the moment it appears).
    const std::string tmp = full + ".tmp";
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 ||
          write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        _exit(3);
      }
      close(fd);
      if (rename(tmp.c_str(), full.c_str()) != 0) _exit(3);
      execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(4);
    }
    agents_.push_back(pid);
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(full); }));
    return pid;
  }
  void KillAgent(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::erase(agents_, pid);
  }

  std::string JobState(const std::string& job_id) {
    return Scalar("SELECT state FROM corvaneld.jobs WHERE job_id = $1::text", {job_id});
  }
  std::string Job(const std::string& run_id, const std::string& workflow_job_id) {
    return "job_" + run_id + "_" + workflow_job_id;
  }
  std::string Sweeps(const std::string& run_id) {
    return Scalar(
        "SELECT count(*)::text FROM corvaneld.events WHERE run_id = $1::text AND "
        "event_type = 'daemon.recovery_sweep'",
        {run_id});
  }
  // Waits for two more passes of the scheduler over the run.
  void TwoMorePasses(const std::string& run_id) {
    const int before = std::stoi(Sweeps(run_id));
    EXPECT_TRUE(Eventually([&] { return std::stoi(Sweeps(run_id)) >= before + 2; }))
        << "the scheduler stopped sweeping " << daemon_->stderr_text();
  }
  // The run's events of the given types, in chain order.
  Strings RunEvents(const std::string& run_id, const Strings& types) {
    Strings out;
    auto rows = runner().Query(ctx(),
                               "SELECT event_type FROM corvaneld.events WHERE run_id = $1::text "
                               "ORDER BY event_id",
                               {run_id});
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    for (const auto& row : *rows) {
      const std::string type = row.at("event_type").as_text();
      if (std::find(types.begin(), types.end(), type) != types.end()) out.push_back(type);
    }
    return out;
  }

  TempDir repo_;
  std::vector<pid_t> agents_;
};

TEST_F(RecoveryE2E, SchedulerFinishesTheWorkOfKilledAgents) {
  const std::string run_id = StartRun("recovery.json");
  const std::string first = RegisterSession(run_id, "writer", "main");
  const Claimed draft = ClaimFor(first, 1);
  ASSERT_EQ(draft.byline, "author: operator");
  KillAgent(StartAgent("docs/draft.md", "# Draft\n\n" + draft.byline + "\n\nThe draft.\n"));

  // The next pass after the lease ran out publishes, completes and enqueues the check job.
  EXPECT_TRUE(Eventually([&] { return JobState(draft.job_id) == "completed"; }))
      << JobState(draft.job_id) << daemon_->stderr_text();
  EXPECT_EQ(JobState(Job(run_id, "check")), "queued");
  EXPECT_EQ(Scalar("SELECT repo_path || ' ' || session_id || ' ' || author_line FROM "
                   "corvaneld.artifacts WHERE job_id = $1::text",
                   {draft.job_id}),
            "docs/draft.md " + first + " author: operator");
  EXPECT_EQ(RunEvents(run_id, {"lease.expired", "artifact.published", "job.completed",
                               "queue.message_enqueued", "recovery.auto_published"}),
            (Strings{"queue.message_enqueued", "lease.expired", "artifact.published",
                     "job.completed", "queue.message_enqueued", "recovery.auto_published"}));

  // The downstream agent dies the same way; with nothing left the run completes.
  const std::string second = RegisterSession(run_id, "writer", "main");
  const Claimed check = ClaimFor(second, 1);
  ASSERT_EQ(check.job_id, Job(run_id, "check"));
  KillAgent(StartAgent("docs/check.md", "# Check\n\n**Author:** Operator\n\nAll green.\n"));
  EXPECT_TRUE(Eventually([&] {
    return Scalar("SELECT state FROM corvaneld.runs WHERE run_id = $1::text", {run_id}) ==
           "completed";
  })) << daemon_->stderr_text();
  EXPECT_EQ(JobState(check.job_id), "completed");
  // The pass's own event and the run's cursor follow the sweep's commit.
  const Strings want = {"recovery.auto_published", "run.completed", "daemon.recovery_sweep"};
  Strings tail;
  EXPECT_TRUE(Eventually([&] {
    tail = RunEvents(run_id, want);
    return tail.size() >= 3 && Strings(tail.end() - 3, tail.end()) == want;
  })) << ::testing::PrintToString(tail);
  const std::string cursor =
      "SELECT state || ' ' || (last_result_json->>'published_count') FROM "
      "corvaneld.scheduler_cursors WHERE run_id = $1::text";
  EXPECT_TRUE(Eventually([&] { return Scalar(cursor, {run_id}) == "active 1"; }))
      << Scalar(cursor, {run_id});
  ExpectChainHolds(kRepo);
}

TEST_F(RecoveryE2E, AJobClaimedAgainByALiveSessionIsLeftAlone) {
  const std::string run_id = StartRun("recovery.json");
  const std::string first = RegisterSession(run_id, "writer", "main");
  const Claimed old_claim = ClaimFor(first, 1);
  // The scheduler expires the lease; with no file on disk the job waits as stale_lease.
  EXPECT_TRUE(Eventually([&] { return JobState(old_claim.job_id) == "stale_lease"; }));
  Ok("recovery.requeue_stale", json::Obj({{"run_id", run_id},
                                          {"job_id", old_claim.job_id},
                                          {"force", true},
                                          {"justification", "inspected the worktree"}}));
  const std::string second = RegisterSession(run_id, "writer", "main");
  const Claimed live = ClaimFor(second, 600);
  ASSERT_EQ(live.job_id, old_claim.job_id);
  // The first session's file (the same operator byline) appears now.
  KillAgent(StartAgent("docs/draft.md", "# Draft\n\n" + old_claim.byline + "\n"));
  TwoMorePasses(run_id);
  EXPECT_EQ(JobState(live.job_id), "running");
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.artifacts WHERE job_id = $1::text",
                   {live.job_id}),
            "0");
  // The live session completes the job itself.
  Ok("artifact.publish", json::Obj({{"session_id", second},
                                    {"job_id", live.job_id},
                                    {"lease_id", live.lease_id},
                                    {"kind", "handoff"},
                                    {"logical_name", "draft"},
                                    {"path", "docs/draft.md"}}));
  Ok("work.complete", json::Obj({{"session_id", second},
                                 {"job_id", live.job_id},
                                 {"lease_id", live.lease_id},
                                 {"summary", "done"}}));
  TwoMorePasses(run_id);
  EXPECT_EQ(JobState(live.job_id), "completed");
  ExpectChainHolds(kRepo);
}

TEST_F(RecoveryE2E, LinksAndFifosAreNotPublishedAndPassesGoOn) {
  const std::string run_id = StartRun("side.json");
  const std::string session = RegisterSession(run_id, "writer", "main");
  TempDir outside;
  WriteTestFile(outside.Join("secret.md"), "# Secret\n\nauthor: operator\n");
  std::filesystem::create_directories(repo_.Join("side"));
  std::vector<std::string> claimed;
  for (int i = 0; i < 2; ++i) claimed.push_back(ClaimFor(session, 1).job_id);
  KillAgent(StartAgent("side/linked.md", "# Linked\n\nauthor: operator\n"));
  KillAgent(StartAgent("side/piped.md", "# Piped\n\nauthor: operator\n"));
  // Both files are replaced before the leases run out.
  std::filesystem::remove(repo_.Join("side/linked.md"));
  ASSERT_EQ(symlink(outside.Join("secret.md").c_str(), repo_.Join("side/linked.md").c_str()), 0);
  std::filesystem::remove(repo_.Join("side/piped.md"));
  ASSERT_EQ(mkfifo(repo_.Join("side/piped.md").c_str(), 0644), 0);
  for (const std::string& job_id : claimed) {
    EXPECT_TRUE(Eventually([&] { return JobState(job_id) == "stale_lease"; })) << job_id;
  }
  TwoMorePasses(run_id);
  for (const std::string& job_id : claimed) EXPECT_EQ(JobState(job_id), "stale_lease");
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.artifacts"), "0");
  const json::Value dry = Ok("recovery.sweep", json::Obj({{"run_id", run_id}, {"dry_run", true}}));
  EXPECT_EQ(Text(dry.find("skipped")),
            "[{\"reason\":\"no required expected_artifact found on disk with matching "
            "byline\",\"workflow_job_id\":\"linked\"},{\"reason\":\"no required "
            "expected_artifact found on disk with matching byline\",\"workflow_job_id\":"
            "\"piped\"}]");
  ExpectChainHolds(kRepo);
}

TEST_F(RecoveryE2E, RequeueAndCancelWithTheirRefusals) {
  const std::string run_id = StartRun("side.json");
  const std::string session = RegisterSession(run_id, "writer", "main");
  const Claimed linked = ClaimFor(session, 1);
  EXPECT_TRUE(Eventually([&] { return JobState(linked.job_id) == "stale_lease"; }));
  EXPECT_EQ(
      Refusal("recovery.requeue_stale", json::Obj({{"run_id", run_id}, {"job_id", linked.job_id}})),
      "invalid_transition: repo-write stale jobs require manual inspection; rerun with "
      "`--force --justification \"<reason>\"` to override after inspection");
  const json::Value stale = Ok("recovery.stale_leases", json::Obj({{"run_id", run_id}}));
  EXPECT_EQ(Text(stale.find("stale_count")), "1");
  EXPECT_EQ(Str(Ok("recovery.requeue_stale", json::Obj({{"run_id", run_id},
                                                        {"job_id", linked.job_id},
                                                        {"force", true},
                                                        {"justification", "checked"},
                                                        {"recovery_author", "ops"}})),
                {"status"}),
            "requeued");

  const std::string chain1 = Job(run_id, "chain1");
  EXPECT_EQ(Refusal("recovery.cancel_job",
                    json::Obj({{"run_id", run_id}, {"job_id", chain1}, {"reason", "not needed"}})),
            "invalid_transition: job has blocked dependents whose only path is through this "
            "job; rerun with --cascade or cancel them explicitly: chain2");
  const json::Value canceled = Ok(
      "recovery.cancel_job",
      json::Obj(
          {{"run_id", run_id}, {"job_id", chain1}, {"reason", "not needed"}, {"cascade", true}}));
  EXPECT_EQ(Text(canceled.find("downstream_canceled")),
            "[{\"job_id\":\"" + Job(run_id, "chain2") +
                "\",\"previous_state\":\"blocked\",\"workflow_job_id\":\"chain2\"}]");
  EXPECT_EQ(Refusal("recovery.cancel_job",
                    json::Obj({{"run_id", run_id}, {"job_id", chain1}, {"reason", "again"}})),
            "invalid_transition: job state \"canceled\" is terminal and cannot be canceled");
  for (const char* job : {"linked", "piped"}) {
    Ok("recovery.cancel_job",
       json::Obj({{"run_id", run_id}, {"job_id", Job(run_id, job)}, {"reason", "stop"}}));
  }
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.runs WHERE run_id = $1::text", {run_id}),
            "canceled");
  ExpectChainHolds(kRepo);
}

}  // namespace
}  // namespace corvaneld::e2e
