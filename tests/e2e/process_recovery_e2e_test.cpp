// Process reconciliation, resume and auto-finalize through the built daemon's socket, a real
// database and the test object store. The test stands in for the process adapter outside the
// daemon that records agent processes in process_executions: a reaped child's pid is a process
// that is gone. An agent whose process vanished leaves a blocked job that resume completes; a
// finished job stays finished; agents that wrote their outputs and went silent are finalized in
// one live call while another job of the call fails alone; a review is settled by its finding's
// verdict intent. The repository's event chain is recomputed afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "daemon_fixture.h"
#include "store_fixture.h"

namespace corvaneld::e2e {
namespace {

using Strings = std::vector<std::string>;

// lost -> after_lost; auto -> after_auto; done, clash and review stand alone.
constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-process-e2e",
  "workflow_version": "1", "name": "Process recovery",
  "branch": {"mode": "auto", "suggested_name": "feature/process"}, "coordinator": {},
  "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
  "jobs": [
    {"id": "lost", "role_id": "writer", "lane_id": "main",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "lost", "kind": "handoff", "path": "docs/lost.md",
                             "required": true}]},
    {"id": "after_lost", "role_id": "writer", "lane_id": "main"},
    {"id": "done", "role_id": "writer", "lane_id": "main",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "done", "kind": "handoff", "path": "docs/done.md",
                             "required": true}]},
    {"id": "auto", "role_id": "writer", "lane_id": "main",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "auto", "kind": "synthesis",
                             "path": "docs/auto.md", "required": true}]},
    {"id": "after_auto", "role_id": "writer", "lane_id": "main"},
    {"id": "clash", "role_id": "writer", "lane_id": "main",
     "write_scope": {"mode": "repo_write", "allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "clash", "kind": "handoff",
                             "path": "docs/clash.md", "required": true}]},
    {"id": "review", "type": "review", "role_id": "writer", "lane_id": "main",
     "write_scope": {"allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "finding", "kind": "finding",
                             "path": "docs/review.md", "required": true}]}],
  "edges": [{"from": "lost", "to": "after_lost", "on": "completed"},
            {"from": "auto", "to": "after_auto", "on": "completed"}],
  "cycles": []})";

// Fixture that gives each test its own daemon with an object store, a fresh git repository
// registered through repo.init, and the workflow file in it. The helpers below write process rows
// straight into the database and read job states back from it, while everything else goes through
// the daemon's own calls.
class ProcessRecoveryE2E : public StoreDaemonTest {
 protected:
  void SetUp() override {
    StoreDaemonTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a daemon is started on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    DaemonOptions options = WithStore();
    // An hour between sweeps is far longer than the test runs, so the transitions checked come
    // from the explicit recovery calls and not from a periodic sweep.
    options.extra_args = {"--sweep-interval-seconds", "3600"};
    StartWithAdminToken(options);
    ASSERT_NO_FATAL_FAILURE(Connect());
    // The pid keeps the ids of test processes running at the same time apart.
    repo_id_ = Sprintf("repo_proc%d", getpid());
    root_ = dir_.Join("repo");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(InitGitRepository(root_));
    // Raw keeps the whole reply, so a failed init can be printed in full; that is also why the
    // bucket is read below "data", unlike the replies that come through Ok.
    json::Value init =
        Raw("repo.init", json::Obj({{"path", root_}, {"apply_blob_creation", true}}));
    ASSERT_TRUE(IsOk(init)) << CanonicalText(init);
    bucket_ = Str(init, {"data", "blob_bucket"});
    ASSERT_FALSE(bucket_.empty());
    WriteTestFile(root_ + "/workflow.json", kWorkflow);
    ASSERT_EQ(mkdir((root_ + "/docs").c_str(), 0755), 0);
  }

  // The pid of a child that has ended and been reaped: a process that is gone.
  static pid_t ReapedPid() {
    // The child leaves through _exit, which runs none of the exit handlers and flushes none of the
    // stdio buffers it inherited from the test. Without the waitpid it would stay a zombie, and
    // its pid would still name an existing process.
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
  }

  // What the process adapter records for a claim's agent process.
  void Execution(const std::string& process_id, const std::string& run_id,
                 const std::string& session, const Claimed& c, pid_t pid) {
    // The row says 'running' although the pid is already gone; that mismatch is what
    // reconciliation has to discover. $8 fills both cwd and scratch_path, so nine arguments are
    // enough.
    Exec(
        "INSERT INTO corvaneld.process_executions (repository_id, process_id, run_id, job_id, "
        "session_id, lease_id, packet_id, adapter, command_json, cwd, scratch_path, stdin_mode, "
        "stdio_mode, pid, state, started_at) VALUES ($1::text, $2::text, $3::text, $4::text, "
        "$5::text, $6::text, $7::text, 'process', '[\"agent\"]'::jsonb, $8::text, $8::text, "
        "'packet', 'suppressed', $9::integer, 'running', now())",
        {repo_id_, process_id, run_id, c.job_id, session, c.lease_id, c.packet_id, root_,
         static_cast<int>(pid)});
  }

  std::string JobState(const std::string& job_id) {
    // Reads the table and not a daemon reply, so the checks see what was really stored.
    return Scalar("SELECT state FROM corvaneld.jobs WHERE job_id = $1::text", {job_id});
  }
  json::Value Publish(const std::string& session, const Claimed& c, const std::string& kind,
                      const std::string& name, const std::string& path) {
    // The file must already be written under root_, since `path` is relative to the repository.
    // The claim's lease goes along with the session that made the claim.
    return Ok("artifact.publish", json::Obj({{"session_id", session},
                                             {"job_id", c.job_id},
                                             {"lease_id", c.lease_id},
                                             {"kind", kind},
                                             {"logical_name", name},
                                             {"path", path}}));
  }

  std::string root_, bucket_;
};

// Runs the stages in a fixed order because each builds on the last: claim five jobs, finish one,
// lose one and resume it, then auto-finalize the three still claimed. The closing checks on
// events, artifacts and bucket keys count on nothing else having been recorded in between.
TEST_F(ProcessRecoveryE2E, LostProcessesResumeAndAutoFinalize) {
  const std::string run_id = StartRun("workflow.json");
  ASSERT_FALSE(HasFailure());
  // One session claims all the jobs, and its operator_label is what appears in the byline that
  // every output file has to carry.
  const std::string session =
      Str(Ok("session.register", json::Obj({{"run_id", run_id},
                                            {"role", "writer"},
                                            {"lane", "main"},
                                            {"operator_label", "night_shift"}})),
          {"session_id"});
  std::map<std::string, Claimed> claims;
  // Seven jobs are declared, but after_lost and after_auto wait on edges, which leaves five to
  // claim. They are stored by workflow id, so the order in which the daemon hands them out does
  // not matter.
  for (int i = 0; i < 5; ++i) {
    Claimed c = Claim(session);
    claims[Str(c.data, {"packet", "job", "workflow_job_id"})] = c;
  }
  // A job claimed twice or a claim without its id would collapse map entries and show up here as
  // fewer than five.
  ASSERT_EQ(claims.size(), 5u);
  const std::string byline = claims["lost"].byline;
  ASSERT_EQ(byline, "author: operator [self-declared: night_shift]");
  // Builds the stored job id from the run and the workflow id: "lost" becomes job_<run_id>_lost.
  auto job = [&](const std::string& id) { return "job_" + run_id + "_" + id; };

  // done finishes normally; its process is gone afterwards.
  WriteTestFile(root_ + "/docs/done.md", "# Done\n\n" + byline + "\n");
  Ack(session, claims["done"]);
  Publish(session, claims["done"], "handoff", "done", "docs/done.md");
  // done also publishes the file clash's agent will leave: the run holds that path and content.
  const std::string clash_text = "# Clash\n\n" + byline + "\n";
  WriteTestFile(root_ + "/docs/clash.md", clash_text);
  // Has to come before work.complete, while done is still claimed. "extra" is not among done's
  // expected artifacts.
  Publish(session, claims["done"], "handoff", "extra", "docs/clash.md");
  Ok("work.complete", json::Obj({{"session_id", session},
                                 {"job_id", claims["done"].job_id},
                                 {"lease_id", claims["done"].lease_id},
                                 {"summary", "done"}}));
  // Recorded after the job completed, so reconciliation meets a lost process whose job needs no
  // blocker.
  Execution("proc_done", run_id, session, claims["done"], ReapedPid());
  // lost's process vanishes before it wrote anything.
  Ack(session, claims["lost"]);
  Execution("proc_lost", run_id, session, claims["lost"], ReapedPid());

  const json::Value reconciled = Ok("recovery.process_reconcile", json::Obj({{"run_id", run_id}}));
  Strings lost;
  for (const json::Value& e : At(reconciled, {"transitioned_to_lost"}).as_array()) {
    // Text yields the JSON form, so a missing blocker reads as null and a real one keeps its
    // quotes, which tells the two apart in the expected strings.
    lost.push_back(Str(e, {"process_id"}) + " " + Text(At(e, {"blocker_kind"})));
  }
  std::sort(lost.begin(), lost.end());
  EXPECT_EQ(lost, (Strings{"proc_done null", "proc_lost \"process_lost_with_outputs_missing\""}));
  EXPECT_EQ(JobState(job("lost")), "blocked");
  EXPECT_EQ(JobState(job("done")), "completed");
  // The aggregate has no ORDER BY, which is harmless as both values are equal. It also proves that
  // there are exactly two rows.
  EXPECT_EQ(Scalar("SELECT string_agg(state, ' ') FROM corvaneld.process_executions"), "lost lost");

  // The operator writes what was missing and resumes with completion.
  const std::string blocker =
      Scalar("SELECT blocker_id FROM corvaneld.blockers WHERE job_id = $1::text", {job("lost")});
  // The refusal must leave the blocker open, because the same blocker_id is resumed below once the
  // file is published.
  EXPECT_EQ(Refusal("recovery.resume", json::Obj({{"blocker_id", blocker}})),
            "invalid_transition: process-adapter blocker still has missing required artifacts: "
            "docs/lost.md");
  WriteTestFile(root_ + "/docs/lost.md", "# Lost\n\n" + byline + "\n");
  // Uses the lease from the first claim, although the job is blocked by now.
  Publish(session, claims["lost"], "handoff", "lost", "docs/lost.md");
  const json::Value resumed = Ok("recovery.resume", json::Obj({{"blocker_id", blocker},
                                                               {"complete", true},
                                                               {"session_id", session},
                                                               {"summary", "recovered"}}));
  EXPECT_EQ(Str(resumed, {"status"}), "resumed_completed");
  EXPECT_EQ(JobState(job("lost")), "completed");
  // Completion through resume has to fire the "completed" edge just as a normal work.complete
  // would.
  EXPECT_EQ(JobState(job("after_lost")), "queued");

  // Three silent agents left their files: auto and review are finalized, clash fails alone on
  // the file done already published (docs/clash.md is still there).
  WriteTestFile(root_ + "/docs/auto.md",
                "---\nschema_version: corvanel.synthesis.v1\nartifact_kind: synthesis\n---\n\n"
                "# Auto\n\n" +
                    byline + "\n");
  // The verdict_intent in this front matter is the only source of the "accept" checked in the
  // verdicts table below.
  WriteTestFile(root_ + "/docs/review.md",
                "---\nschema_version: corvanel.finding.v1\nartifact_kind: finding\n"
                "verdict_intent: accept\n---\n\n# Review\n\n" +
                    byline + "\n");
  // The count serves as the last event_id, which holds while ids run from 1 without a gap: with 40
  // events so far, the later query looks at event_id > 40.
  const std::string events_before = Scalar("SELECT count(*)::text FROM corvaneld.events");
  // kWorkflow has no recovery section, so a live call without force is turned down.
  EXPECT_EQ(Refusal("recovery.auto_finalize", json::Obj({{"run_id", run_id}, {"dry_run", false}})),
            "invalid_transition: recovery.auto_finalize live mode requires workflow "
            "recovery.auto_finalize.enabled=true or --force");
  // The files were written moments ago, so the grace period is set to zero to keep their fresh
  // mtimes from holding the jobs back.
  const json::Value finalized = Ok(
      "recovery.auto_finalize",
      json::Obj(
          {{"run_id", run_id}, {"dry_run", false}, {"force", true}, {"mtime_grace_seconds", 0}}));
  Strings names;
  for (const json::Value& e : At(finalized, {"finalized"}).as_array()) {
    names.push_back(Str(e, {"workflow_job_id"}) + " " + Str(e, {"complete", "status"}));
  }
  // Not sorted first, so the reply's order is checked too. clash stands between these two in the
  // workflow, and its failure must not keep review from being finalized.
  EXPECT_EQ(names, (Strings{"auto completed", "review completed"})) << CanonicalText(finalized);
  // Fatal, because the next lines index element 0.
  ASSERT_EQ(At(finalized, {"skipped"}).as_array().size(), 1u);
  EXPECT_EQ(Str(At(finalized, {"skipped"}).as_array()[0], {"workflow_job_id"}), "clash");
  // The fixed prefix is 27 characters long; the cause that follows it is left unchecked.
  EXPECT_EQ(Str(At(finalized, {"skipped"}).as_array()[0], {"reason"}).substr(0, 27),
            "live auto-finalize failed: ");
  // clash stays "claimed", the state it had before the call, while auto's completion queues
  // after_auto.
  EXPECT_EQ(JobState(job("auto")) + " " + JobState(job("after_auto")) + " " +
                JobState(job("review")) + " " + JobState(job("clash")),
            "completed queued completed claimed");
  EXPECT_EQ(
      Scalar("SELECT verdict FROM corvaneld.verdicts WHERE job_id = $1::text", {job("review")}),
      "accept");
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.artifacts WHERE job_id = $1::text",
                   {job("clash")}),
            "0");
  // Together with the artifact count above, this shows that the failed attempt left no trace of
  // clash in the database.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.events WHERE job_id = $1::text AND "
                   "event_id > $2::bigint",
                   {job("clash"), events_before}),
            "0");
  // The synthesis and the finding were copied into the repository's bucket.
  auto listed = store_client_->ListByPrefix(ctx(), bucket_, "runs/" + run_id + "/");
  // Fatal, since *listed below needs a successful result.
  ASSERT_TRUE(listed.ok());
  Strings keys;
  for (const auto& e : *listed) keys.push_back(e.Key);
  std::sort(keys.begin(), keys.end());
  // Keys have the form runs/<run>/jobs/<job>/artifacts/<logical name>. The handoffs published for
  // done and lost must not appear, so the exact list is compared.
  EXPECT_EQ(keys, (Strings{"runs/" + run_id + "/jobs/" + job("auto") + "/artifacts/auto",
                           "runs/" + run_id + "/jobs/" + job("review") + "/artifacts/finding"}));
  // Comes last so that the recomputed chain covers the events of every stage above.
  ExpectChainHolds(repo_id_);
}

}  // namespace
}  // namespace corvaneld::e2e
