// The run engine of the built daemon over its socket: a workflow prepared into a run, its branch
// created in a scratch git repository, the run started, paused, resumed, canceled, revived by a
// retry and canceled again, with the repository's event chain checked from its rows afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "chain_check.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

// Drives one run through its whole life by socket requests, each answer feeding or permitting the
// next. The fixture first creates the git repository and workflow file, then starts a daemon that
// serves them. The single test depends on strict order: each request relies on the run state left
// by the one before. At the end it reads the database directly, so stored rows are checked as well
// as answers.
constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-run-e2e", "workflow_version": "1",
  "name": "Run E2E", "branch": {"mode": "manual", "suggested_name": "feat/e2e"},
  "coordinator": {}, "lanes": {"main": {}}, "roles": {"writer": {}, "reviewer": {}},
  "context_docs": [], "parallelism": {},
  "jobs": [
    {"id": "draft", "type": "draft", "role_id": "writer", "lane_id": "main"},
    {"id": "review", "type": "review", "role_id": "reviewer"},
    {"id": "build", "type": "build", "role_id": "writer"}],
  "edges": [
    {"from": "draft", "to": "review", "on": "completed"},
    {"from": "review", "to": "build", "on": "completed"}],
  "cycles": []}
)";

class RunE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so without this
    // check the steps below would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InitGitRepository(repo_.path()));
    WriteTestFile(repo_.Join("workflow.json"), kWorkflow);
    ASSERT_NO_FATAL_FAILURE(
        StartForRepository("repo_e2e", repo_.path(), "identity:run-e2e", "e2e"));
  }

  // Compares fields as canonical JSON text, so an expected string keeps its quotes. A missing
  // field gives <absent>, which no JSON value prints as, and so stays distinct from null.
  std::string Field(const json::Value& v, const char* key) {
    const json::Value* f = v.find(key);
    return f == nullptr ? "<absent>" : CanonicalText(*f);
  }

  TempDir repo_;
};

TEST_F(RunE2E, PrepareConfirmStartPauseResumeCancelAndRetry) {
  json::Value prepared = Checked("run.prepare", json::Obj({{"workflow", "workflow.json"}}), true);
  EXPECT_EQ(Field(prepared, "state"), R"("needs_branch_confirmation")");
  EXPECT_EQ(Field(prepared, "branch_mode"), R"("manual")");
  EXPECT_EQ(Field(prepared, "suggested_branch_name"), R"("feat/e2e")");
  const std::string run_id = prepared.find("run_id")->as_string();
  const json::Value run = json::Obj({{"run_id", run_id}});

  // Refused while the branch is unconfirmed; the same request succeeds after branch.confirm.
  EXPECT_EQ(CanonicalText(Checked("run.start", run, false)),
            R"({"code":"workflow_error","details":null,)"
            R"("message":"branch confirmation is required before run start"})");

  json::Value confirmed =
      Checked("branch.confirm",
              json::Obj({{"run_id", run_id}, {"branch", "feat/e2e"}, {"create", true}}), true);
  EXPECT_EQ(Field(confirmed, "created"), "true");
  EXPECT_EQ(Field(confirmed, "current_git_branch"), R"("feat/e2e")");
  EXPECT_EQ(Field(confirmed, "state"), R"("ready")");
  // Asks git itself, not the daemon's answer, whether the new branch is checked out; git ends the
  // name with a newline.
  CommandResult head = RunProgram({"git", "-C", repo_.path(), "branch", "--show-current"});
  EXPECT_EQ(head.out, "feat/e2e\n");

  EXPECT_EQ(Field(Checked("run.start", run, true), "state"), R"("running")");
  EXPECT_EQ(Field(Checked("run.pause", json::Obj({{"run_id", run_id}, {"reason", "review"}}), true),
                  "status"),
            R"("paused")");
  EXPECT_EQ(Field(Checked("run.resume", run, true), "status"), R"("resumed")");
  EXPECT_EQ(Field(Checked("run.cancel", run, true), "status"), R"("canceled")");
  EXPECT_EQ(CanonicalText(Checked("run.pause", run, false)),
            R"({"code":"invalid_transition","details":null,)"
            R"("message":"run is in terminal state \"canceled\" and cannot be paused"})");

  // The job's id joins the run's id and the workflow's job id: run R gives job_R_draft.
  json::Value retried =
      Checked("run.retry_job",
              json::Obj({{"run_id", run_id}, {"job_id", "job_" + run_id + "_draft"}}), true);
  EXPECT_EQ(Field(retried, "previous_state"), R"("canceled")");
  EXPECT_EQ(Field(retried, "run_revived"), "true");
  EXPECT_EQ(Field(Checked("run.cancel", json::Obj({{"run_id", run_id}, {"reason", "done"}}), true),
                  "state"),
            R"("canceled")");

  // Order matters: the message for draft, the only job without an incoming edge, precedes
  // run.started, and the retry enqueues it again before run.revived. The two refused requests add
  // no event.
  EXPECT_EQ(RepoEvents("repo_e2e"),
            (std::vector<std::string>{"run.created", "run.branch_confirmed",
                                      "queue.message_enqueued", "run.started", "run.paused",
                                      "run.resumed", "run.canceled", "queue.message_enqueued",
                                      "run.revived", "job.retried", "run.canceled"}));
  // Eleven matches the list above: seven events up to the first cancel, three from the retry, one
  // from the last cancel.
  EXPECT_EQ(testing::VerifyEventChain(ctx(), runner(), "repo_e2e"), 11u);
  auto stop = runner().QueryRow(
      ctx(), "SELECT stop_reason FROM corvaneld.runs WHERE run_id = $1::text", {run_id});
  ASSERT_TRUE(stop.ok());
  // Only the second cancel gave this reason.
  EXPECT_EQ(stop->at("stop_reason").as_text(), "done");
}

}  // namespace
}  // namespace corvaneld::e2e
