// Review submission against a real database and repository: the claimed work acknowledged through
// the one acknowledge transition, the findings file published and cited by the verdict, the
// answer's states and dependents, and the prevalidation refusing before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "reviews/review_fixture_pgtest.h"
#include "reviews/reviews.h"

namespace corvaneld::reviews {
namespace {
using namespace corvaneld::runtest;

using corvaneld::testing::WriteTestFile;

// Submits a findings file from the test repository through review.submit and checks the events,
// rows and answer that result. A submission acknowledges the work if it is only claimed, publishes
// the file, then records a verdict citing the new artifact, and a failure at a late step undoes
// the earlier ones. Tests claim or start a job first, since the session and lease named in the
// parameters must already hold it. The file written in SetUp is shared by the tests, as is the
// fixture's run_.
constexpr char kFinding[] =
    "---\nschema_version: corvanel.finding.v1\nartifact_kind: finding\n"
    "verdict_intent: reject\n---\n\n# Review\n\nAll good.\n";

class SubmitTest : public ReviewTest {
 protected:
  // A skip or fatal failure in the base SetUp only returns from it, so without this check the code
  // would go on to use a repository that may not be there. docs must not exist yet, as mkdir fails
  // on an existing directory.
  void SetUp() override {
    ReviewTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(repo_.Join("docs").c_str(), 0755), 0);
    WriteTestFile(repo_.Join("docs/review.md"), kFinding);
  }
  // Always targets the review job; a test for another job replaces job_id afterwards. logical_name
  // and kind are left out, so the handler's defaults apply.
  json::Value SubmitParams(const std::string& session_id, const std::string& lease_id,
                           const std::string& verdict, const std::string& path = "docs/review.md") {
    json::Value p = VerdictParams(session_id, "review", lease_id, verdict);
    p["path"] = path;
    return p;
  }
};

TEST_F(SubmitTest, ClaimedJobIsAcknowledgedPublishedAndJudged) {
  Claim("review", "sess_r", "lease_r");
  const std::string message = MessageOf("review");
  const size_t before = Events(run_).size();
  // The file's front matter says verdict_intent: reject, yet the submission accepts and completes
  // the job: the verdict parameter decides.
  json::Value got = Ok("review.submit", SubmitParams("sess_r", "lease_r", "accept"));
  ASSERT_TRUE(got.is_object());
  // queue.acked appears because the job was only claimed. The artifact comes before the verdict,
  // which needs its id.
  EXPECT_EQ(RunEventsSince(before),
            (Strings{"queue.acked", "artifact.published", "verdict.recorded", "job.completed",
                     "queue.message_enqueued"}));
  const json::Value& artifact = *got.find("artifact");
  const std::string artifact_id = Field(artifact, "artifact_id");
  EXPECT_EQ(Field(artifact, "status"), "published");
  const json::Value& verdict = *got.find("verdict");
  EXPECT_EQ(Field(verdict, "status"), "completed");
  // The parameters name no findings artifact; the handler fills in the one it has just published.
  EXPECT_EQ(VerdictColumn(Field(verdict, "verdict_id"), "findings_artifact_id"), artifact_id);
  EXPECT_EQ(Column("artifacts", "artifact_id", artifact_id,
                   "concat_ws('|', logical_name, artifact_kind, repo_path, session_id)"),
            "review|finding|docs/review.md|sess_r");
  EXPECT_EQ(Field(got, "job_state"), "completed");
  EXPECT_EQ(Field(got, "run_state"), "running");
  EXPECT_EQ(Field(got, "blocker_id"), "null");
  // The dependents are read after the verdict took effect, so build is already queued here.
  EXPECT_EQ(Field(got, "downstream_jobs"),
            R"([{"job_id":")" + Job("build") + R"(","state":"queued","workflow_job_id":"build"}])");
  EXPECT_EQ(MessageColumn(message, "state || ' ' || (acked_at IS NOT NULL)"), "completed true");
  VerifyChain();
}

// The work is already acknowledged, so no queue.acked event is written. needs_revision opens a
// checkpoint instead of completing the job, so nothing is enqueued and build stays blocked.
TEST_F(SubmitTest, RunningJobNeedsNoAcknowledgeAndNeedsRevisionParksIt) {
  Running("review", "sess_r", "lease_r");
  const size_t before = Events(run_).size();
  json::Value params = SubmitParams("sess_r", "lease_r", "needs_revision");
  // The optional fields may be sent empty; the submission goes through all the same.
  params["logical_name"] = "";
  params["kind"] = "";
  params["rationale"] = "";
  json::Value got = Ok("submit_review", params);
  EXPECT_EQ(RunEventsSince(before),
            (Strings{"artifact.published", "verdict.recorded", "human_checkpoint.opened"}));
  EXPECT_EQ(Field(got, "job_state"), "waiting_human");
  // The checkpoint's id is given twice, at the top level and inside the verdict, and both must
  // agree.
  EXPECT_EQ(Field(got, "blocker_id"), Field(*got.find("verdict"), "blocker_id"));
  EXPECT_EQ(
      Field(got, "downstream_jobs"),
      R"([{"job_id":")" + Job("build") + R"(","state":"blocked","workflow_job_id":"build"}])");
}

TEST_F(SubmitTest, RefusalsWriteNothing) {
  Claim("review", "sess_r", "lease_r");
  Running("draft", "sess_d", "lease_d");
  // Two artifacts are required. The submission itself supplies the review entry, while nothing has
  // published the ledger yet.
  Exec(
      "UPDATE corvaneld.jobs SET expected_artifacts_json = '[{\"logical_name\": \"review\", "
      "\"kind\": \"finding\", \"path\": \"docs/review.md\", \"required\": true}, "
      "{\"logical_name\": \"ledger\", \"kind\": \"findings_ledger\", \"path\": \"docs/l.md\", "
      "\"required\": true}]'::jsonb WHERE job_id = $1::text",
      {Job("review")});
  const std::string before = Snapshot();
  json::Value dotted = SubmitParams("sess_r", "lease_r", "accept", "./docs/review.md");
  // sess_d really holds lease_d on draft, so the kind of job is the only thing wrong.
  json::Value draft = SubmitParams("sess_d", "lease_d", "accept");
  draft["job_id"] = Job("draft");
  // strict has not been claimed, and lease_r belongs to another job. The refusal names the job's
  // state, so that is checked before the lease.
  json::Value queued = SubmitParams("sess_r", "lease_r", "accept");
  queued["job_id"] = Job("strict");
  // An empty path counts as missing. In the last case only the ledger is reported, because the
  // submitted file would satisfy the review entry.
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {SubmitParams("sess_r", "lease_r", "accept", ""),
       "schema_invalid: review.submit requires session_id, job_id, lease_id, path, and verdict"},
      {draft, "invalid_transition: submit-review is valid only for verdict-capable jobs"},
      {queued,
       "invalid_transition: verdict-capable job must be claimed or running before submit-review"},
      {SubmitParams("sess_d", "lease_d", "accept"),
       "lease_error: lease does not belong to the job"},
      {SubmitParams("sess_r", "lease_r", "accept"),
       R"(invalid_transition: required artifact would still be missing after submit-review: logical_name="ledger", kind="findings_ledger", path="docs/l.md")"},
  };
  for (const auto& [params, refusal] : cases) {
    EXPECT_EQ(Refusal("review.submit", params), refusal);
  }
  // Only the second entry is missing once the ledger exists; a path in another form does not
  // satisfy the first.
  Exec(
      "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, "
      "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
      "created_at) VALUES ($1::text, 'art_ledger', $2::text, $3::text, 'ledger', "
      "'findings_ledger', 'docs/l.md', md5('l'), 1, 'create', now())",
      {kRepo, run_, Job("review")});
  // Paths are compared as text, so ./docs/review.md does not match docs/review.md although both
  // name the same file.
  EXPECT_EQ(
      Refusal("review.submit", dotted),
      R"(invalid_transition: required artifact would still be missing after submit-review: logical_name="review", kind="finding", path="docs/review.md")");
  // An unknown verdict is found only after the acknowledgement and the publication, and undoes
  // both.
  EXPECT_EQ(Refusal("review.submit", SubmitParams("sess_r", "lease_r", "fine")),
            R"(invalid_transition: unknown verdict "fine")");
  // The snapshot dates from before the ledger row was inserted and still matches, so it does not
  // cover artifacts. They are counted separately: the 1 is the ledger, and the published review
  // was rolled back.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM corvaneld.artifacts"), "1");
  // The same session and lease now succeed, which shows that the refusals left the claim intact
  // and the file free to publish.
  EXPECT_EQ(Field(Ok("review.submit", SubmitParams("sess_r", "lease_r", "accept")), "job_state"),
            "completed");
}

}  // namespace
}  // namespace corvaneld::reviews
