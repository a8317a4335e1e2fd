// Reviews through the built daemon's socket against a real repository: a workflow whose review
// job gates the last job on an accepting verdict runs to completion (publish, submit review,
// accept, the gated job enqueued, the run completed); a needs_revision verdict opens a human
// checkpoint that checkpoint.resolve settles, citing a decision; a reject overridden right away
// opens the gate; a decision document is written exactly as rendered and an outcome with a line
// break is refused without leaving a file. The event chain is recomputed after each scenario.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "chain_check.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

constexpr char kRepo[] = "repo_review";

// draft -> review -> ship; the edge out of the review job gates ship on an accepting verdict.
constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-review-e2e",
  "workflow_version": "1", "name": "Review E2E",
  "branch": {"mode": "auto", "suggested_name": "feature/review"}, "coordinator": {},
  "lanes": {"main": {"display_model": "Model X"}},
  "roles": {"writer": {}, "reviewer": {}}, "context_docs": [], "parallelism": {},
  "jobs": [
    {"id": "draft", "type": "draft", "role_id": "writer", "lane_id": "main",
     "write_scope": {"allowed_paths": ["docs"]},
     "expected_artifacts": [{"logical_name": "draft", "kind": "handoff",
                             "path": "docs/draft.md", "required": true}]},
    {"id": "review", "type": "review", "role_id": "reviewer", "lane_id": "main",
     "review_posture": "adversarial", "write_scope": {"allowed_paths": ["reviews"]},
     "expected_artifacts": [{"logical_name": "review", "kind": "finding",
                             "path": "reviews/review.md", "required": true}]},
    {"id": "ship", "type": "build", "role_id": "writer", "lane_id": "main"}],
  "edges": [{"from": "draft", "to": "review", "on": "completed"},
            {"from": "review", "to": "ship", "on": "completed"}],
  "cycles": []}
)";

class ReviewE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteTestFile(repo_.Join("workflow.json"), kWorkflow);
    ASSERT_EQ(mkdir(repo_.Join("docs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(repo_.Join("reviews").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(
        StartForRepository(kRepo, repo_.path(), "identity:review-e2e", "review"));
  }

  std::string JobState(const std::string& run_id, const std::string& workflow_job_id) {
    return Scalar("SELECT state AS v FROM corvaneld.jobs WHERE job_id = $1::text",
                  {"job_" + run_id + "_" + workflow_job_id});
  }
  std::string RunState(const std::string& run_id) {
    return Scalar("SELECT state AS v FROM corvaneld.runs WHERE run_id = $1::text", {run_id});
  }
  std::string StartRun() { return DaemonTest::StartRun("workflow.json"); }
  std::string Register(const std::string& run_id, const std::string& role) {
    return RegisterSession(run_id, role, "main");
  }

  // The writer claims the draft, writes and publishes it and completes the job.
  void DoDraft(const std::string& run_id) {
    const std::string writer = Register(run_id, "writer");
    const Claimed c = Claim(writer);
    EXPECT_EQ(c.job_id, "job_" + run_id + "_draft");
    Ack(writer, c);
    WriteTestFile(repo_.Join("docs/draft.md"), "# Draft\n\n" + c.byline + "\n\nThe draft.\n");
    json::Value publish = Held(writer, c);
    publish["kind"] = "handoff";
    publish["logical_name"] = "draft";
    publish["path"] = "docs/draft.md";
    EXPECT_EQ(Str(Ok("artifact.publish", publish), {"status"}), "published");
    EXPECT_EQ(Str(Ok("work.complete", Held(writer, c)), {"status"}), "completed");
    EXPECT_EQ(JobState(run_id, "review"), "queued");
  }

  // A reviewer claims the review and submits `verdict` with its findings file; returns the answer.
  json::Value SubmitReview(const std::string& reviewer, const Claimed& c,
                           const std::string& verdict) {
    WriteTestFile(repo_.Join("reviews/review.md"),
                  "---\nschema_version: corvanel.finding.v1\nartifact_kind: finding\n"
                  "verdict_intent: accept\nseverity: low\n---\n# Review\n\n" +
                      c.byline + "\n\nReviewed.\n");
    json::Value submit = Held(reviewer, c);
    submit["path"] = "reviews/review.md";
    submit["verdict"] = verdict;
    return Ok("review.submit", submit);
  }

  // The last job: claimed, acknowledged and completed by a writer.
  void DoShip(const std::string& run_id) {
    const std::string writer = Register(run_id, "writer");
    const Claimed c = Claim(writer);
    EXPECT_EQ(c.job_id, "job_" + run_id + "_ship");
    Ack(writer, c);
    Ok("work.complete", Held(writer, c));
  }

  TempDir repo_;
};

TEST_F(ReviewE2E, AcceptedReviewOpensTheGateAndTheRunCompletes) {
  const std::string run_id = StartRun();
  DoDraft(run_id);
  EXPECT_EQ(JobState(run_id, "ship"), "blocked");
  const std::string reviewer = Register(run_id, "reviewer");
  const Claimed c = Claim(reviewer);
  ASSERT_EQ(c.job_id, "job_" + run_id + "_review");
  json::Value got = SubmitReview(reviewer, c, "accept");
  EXPECT_EQ(Str(got, {"artifact", "status"}), "published");
  EXPECT_EQ(Str(got, {"verdict", "status"}), "completed");
  EXPECT_EQ(Str(got, {"job_state"}), "completed");
  EXPECT_EQ(Str(got, {"run_state"}), "running");
  EXPECT_EQ(CanonicalText(At(got, {"downstream_jobs"})),
            R"([{"job_id":"job_)" + run_id + R"(_ship","state":"queued","workflow_job_id":"ship"}])");
  EXPECT_EQ(Scalar("SELECT concat_ws('|', verdict, posture, findings_artifact_id) AS v FROM "
                   "corvaneld.verdicts WHERE job_id = $1::text",
                   {c.job_id}),
            "accept|adversarial|" + Str(got, {"artifact", "artifact_id"}));
  DoShip(run_id);
  EXPECT_EQ(RunState(run_id), "completed");
  EXPECT_EQ(Scalar("SELECT string_agg(event_type, ',' ORDER BY event_id) AS v FROM "
                   "corvaneld.events WHERE job_id = $1::text",
                   {c.job_id}),
            "queue.message_enqueued,queue.claimed,queue.acked,artifact.published,"
            "verdict.recorded,job.completed");
  ExpectChainHolds(kRepo);
}

TEST_F(ReviewE2E, NeedsRevisionOpensACheckpointThatAnOperatorSettles) {
  const std::string run_id = StartRun();
  DoDraft(run_id);
  const std::string first = Register(run_id, "reviewer");
  const Claimed c = Claim(first);
  json::Value parked = SubmitReview(first, c, "needs_revision");
  EXPECT_EQ(Str(parked, {"job_state"}), "waiting_human");
  const std::string blocker = Str(parked, {"blocker_id"});
  ASSERT_FALSE(blocker.empty());
  EXPECT_EQ(JobState(run_id, "ship"), "blocked");

  Ok("decision.record", json::Obj({{"run_id", run_id},
                                   {"path", "decisions/revise.md"},
                                   {"outcome", "continue_review"},
                                   {"title", "Review again"},
                                   {"decision_id", "dec_revise"}}));
  json::Value resolved = Ok("checkpoint.resolve", json::Obj({{"blocker_id", blocker},
                                                             {"action", "continue"},
                                                             {"decision_id", "dec_revise"}}));
  EXPECT_EQ(Str(resolved, {"status"}), "resolved");
  EXPECT_EQ(Str(resolved, {"decision_id"}), "dec_revise");
  EXPECT_FALSE(Str(resolved, {"decision_artifact_id"}).empty());
  EXPECT_EQ(Str(resolved, {"run_state"}), "running");
  EXPECT_EQ(JobState(run_id, "review"), "queued");
  EXPECT_EQ(Refusal("checkpoint.resolve", json::Obj({{"blocker_id", blocker}, {"action", "cancel"}})),
            "invalid_transition: blocker is not open");

  // A second reviewer takes the job again; the same findings file is already published.
  const std::string second = Register(run_id, "reviewer");
  const Claimed again = Claim(second);
  EXPECT_EQ(again.job_id, c.job_id);
  json::Value accepted = SubmitReview(second, again, "accept");
  EXPECT_EQ(Str(accepted, {"artifact", "status"}), "already_published");
  EXPECT_EQ(Str(accepted, {"job_state"}), "completed");
  EXPECT_EQ(JobState(run_id, "ship"), "queued");
  DoShip(run_id);
  EXPECT_EQ(RunState(run_id), "completed");
  ExpectChainHolds(kRepo);
}

TEST_F(ReviewE2E, OverrideRightAfterARejectOpensTheGate) {
  const std::string run_id = StartRun();
  DoDraft(run_id);
  const std::string first = Register(run_id, "reviewer");
  const Claimed c = Claim(first);
  EXPECT_EQ(Str(SubmitReview(first, c, "reject"), {"run_state"}), "failed");
  // The operator revives the run; a reviewer completes the job without a verdict, so the reject
  // is still its latest verdict and the gate stays shut.
  Ok("run.retry_job", json::Obj({{"run_id", run_id}, {"job_id", c.job_id}}));
  const std::string second = Register(run_id, "reviewer");
  const Claimed again = Claim(second);
  Ack(second, again);
  Ok("work.complete", Held(second, again));
  EXPECT_EQ(JobState(run_id, "ship"), "blocked");

  json::Value got = Ok("review.override", json::Obj({{"session_id", first},
                                                     {"job_id", c.job_id},
                                                     {"verdict", "accept"},
                                                     {"rationale", "false alarm"},
                                                     {"auto_fresh_session", true}}));
  EXPECT_EQ(Str(got, {"status"}), "overridden");
  EXPECT_EQ(Str(got, {"previous_verdict"}), "reject");
  EXPECT_EQ(JobState(run_id, "review"), "completed");
  EXPECT_EQ(JobState(run_id, "ship"), "queued");
  // Whatever second the two verdicts fell into, the override is the later one.
  EXPECT_EQ(Scalar("SELECT string_agg(verdict, ',' ORDER BY created_at, verdict_id) AS v FROM "
                   "corvaneld.verdicts WHERE job_id = $1::text",
                   {c.job_id}),
            "reject,accept");
  EXPECT_EQ(Scalar("SELECT count(DISTINCT created_at)::text AS v FROM corvaneld.verdicts WHERE "
                   "job_id = $1::text",
                   {c.job_id}),
            "2");
  DoShip(run_id);
  EXPECT_EQ(RunState(run_id), "completed");
  ExpectChainHolds(kRepo);
}

TEST_F(ReviewE2E, DecisionDocumentAndItsRefusal) {
  const std::string run_id = StartRun();
  json::Value got = Ok("decision.record", json::Obj({{"run_id", run_id},
                                                     {"path", "decisions/2026/ship.md"},
                                                     {"outcome", "accepted_with_follow_up"},
                                                     {"title", " Ship <it> "},
                                                     {"decision_id", "dec_ship"},
                                                     {"rationale", " It is ready. "},
                                                     {"follow_up", "Tell the team."}}));
  const std::string created_at = Scalar(
      "SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS v FROM "
      "corvaneld.artifacts WHERE artifact_id = $1::text",
      {Str(got, {"artifact_id"})});
  const std::string expected =
      "---\nschema_version: corvanel.decision.v1\ndecision_id: \"dec_ship\"\nrun_id: \"" + run_id +
      "\"\nartifact_kind: decision\nowner: human\noutcome: accepted_with_follow_up\n"
      "follow_up_required: true\ntitle: \"Ship \\u003cit\\u003e\"\ncreated_at: \"" +
      created_at +
      "\"\n---\n\n# Ship <it>\n\nDecision ID: `dec_ship`\nRun ID: `" + run_id +
      "`\nOutcome: `accepted_with_follow_up`\n\n## Rationale\n\nIt is ready.\n\n## Follow-Up\n\n"
      "Tell the team.\n";
  EXPECT_EQ(ReadTestFile(repo_.Join("decisions/2026/ship.md")), expected);
  EXPECT_EQ(Str(got, {"sha256"}), base::Sha256Hex(expected));

  EXPECT_EQ(Refusal("decision.record", json::Obj({{"run_id", run_id},
                                                  {"path", "decisions/bad.md"},
                                                  {"outcome", "accepted\nowner: robot"},
                                                  {"title", "Bad"}})),
            "artifact_error: decision outcome and title must be single-line text");
  EXPECT_FALSE(base::Exists(repo_.Join("decisions/bad.md")));

  // Paths through a symbolic link or below a regular file are the caller's mistake; nothing is
  // written, here or where the link points.
  TempDir outside;
  ASSERT_EQ(symlink(outside.path().c_str(), repo_.Join("linked").c_str()), 0);
  WriteTestFile(repo_.Join("plain.txt"), "a file\n");
  struct PathCase {
    const char* path;
    std::string want;
  } path_cases[] = {
      {"linked/d.md", "artifact_error: decision artifact path must not traverse symlinks"},
      {"linked/deeper/d.md", "artifact_error: decision artifact path must not traverse symlinks"},
      {"plain.txt/d.md", "artifact_error: decision artifact path must not lie below a file"},
      {"plain.txt/deeper/d.md", "artifact_error: decision artifact path must not lie below a file"},
  };
  for (const PathCase& c : path_cases) {
    EXPECT_EQ(Refusal("decision.record", json::Obj({{"run_id", run_id},
                                                    {"path", c.path},
                                                    {"outcome", "accepted"},
                                                    {"title", "Through"}})),
              c.want)
        << c.path;
  }
  EXPECT_EQ(RunProgram({"ls", "-A", outside.path()}).out, "");
  EXPECT_EQ(ReadTestFile(repo_.Join("plain.txt")), "a file\n");
  EXPECT_EQ(Scalar("SELECT count(*)::text AS v FROM corvaneld.artifacts WHERE artifact_kind = "
                   "'decision'"),
            "1");
  ExpectChainHolds(kRepo);
}

// Whether a tracer is attached to the process (its TracerPid in /proc).
bool Traced(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
  }
  return false;
}

// The document is on disk, with the directories that name it, before the COMMIT of its row is
// sent: the daemon's system calls are watched with strace (the test skips without it, or when
// the daemon cannot be traced here), and the connection thread that sends the artifact row must
// have synced the file and its three directories before it sends COMMIT.
TEST_F(ReviewE2E, ADecisionDocumentIsSyncedBeforeItsRowCommits) {
  if (RunProgram({"sh", "-c", "command -v strace"}).status != 0) GTEST_SKIP() << "no strace";
  const std::string run_id = StartRun();
  const std::string trace = repo_.path() + "/../strace.out";
  const pid_t daemon = daemon_->pid();
  const pid_t tracer = fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    execlp("strace", "strace", "-f", "-qq", "-e", "trace=fsync,sendto", "-s", "96", "-o",
           trace.c_str(), "-p", std::to_string(daemon).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Traced(daemon) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!Traced(daemon)) {
    kill(tracer, SIGKILL);
    waitpid(tracer, nullptr, 0);
    GTEST_SKIP() << "the daemon cannot be traced here";
  }
  // A fresh connection, so that its thread is born traced.
  Client fresh(daemon_->socket_path());
  json::Value got = Ok(fresh, "decision.record",
                       json::Obj({{"run_id", run_id},
                                  {"path", "decisions/2026/durable.md"},
                                  {"outcome", "accepted"},
                                  {"title", "Durable"}}));
  EXPECT_EQ(Str(got, {"status"}), "recorded");
  kill(tracer, SIGINT);
  int status = 0;
  waitpid(tracer, &status, 0);

  std::ifstream in(trace);
  std::string line, thread;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  size_t insert = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("INSERT INTO corvaneld.artifacts") != std::string::npos) {
      insert = i;
      thread = lines[i].substr(0, lines[i].find(' '));
      break;
    }
  }
  ASSERT_LT(insert, lines.size()) << "no artifact insert traced";
  int synced = 0;
  bool committed = false;
  for (const std::string& l : lines) {
    if (l.substr(0, l.find(' ')) != thread) continue;
    if (l.find("fsync(") != std::string::npos && l.find("= 0") != std::string::npos) ++synced;
    if (l.find("sendto(") != std::string::npos && l.find("COMMIT") != std::string::npos) {
      committed = true;
      break;
    }
  }
  EXPECT_TRUE(committed) << "no COMMIT traced on the thread";
  // The file, decisions/2026, decisions and the repository root.
  EXPECT_GE(synced, 4);
}

}  // namespace
}  // namespace corvaneld::e2e
