// Verdict overrides against a real database: a parked job completed with its revision
// checkpoints resolved, a completed job whose reject is overridden in the same second opening the
// gate, the fresh reviewer session, and the refusals in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reviews/review_fixture_pgtest.h"
#include "reviews/reviews.h"

namespace corvaneld::reviews {
namespace {
using namespace corvaneld::runtest;

// Drives review.override through the fixture's call helpers and then reads verdicts, jobs,
// sessions, blockers and events back by SQL. Each test first brings the review job into some state
// with a verdict, a block or a retry, then overrides it and checks either the answer and its side
// effects or the exact refusal text. The fixture's run_ is the shared state: Job and the seeding
// helpers work on the run it names, so a call to NewRun changes what they refer to. Event counts
// and snapshots have to be taken after the setup, or they would include it.
class OverrideTest : public ReviewTest {
 protected:
  // Takes the job id from the current run_, so call it while run_ names the run under test. The
  // default rationale has a space at each end, so the stored text shows that the handler trims it.
  // The optional findings_artifact_id and auto_fresh_session are left out for callers to add.
  json::Value OverrideParams(const std::string& session_id, const std::string& workflow_job_id,
                             const std::string& verdict = "accept",
                             const std::string& rationale = " operator knows best ") {
    return json::Obj({{"session_id", session_id},
                      {"job_id", Job(workflow_job_id)},
                      {"verdict", verdict},
                      {"rationale", rationale}});
  }

  // The review job parked behind a needs_revision checkpoint of sess_r; returns the blocker id.
  std::string Parked(const std::string& findings = "") {
    // The needs_revision verdict is recorded in sess_r, so sess_r counts as having judged the job
    // afterwards. A later override naming sess_r needs auto_fresh_session, and one without it
    // needs another session.
    Running("review", "sess_r", "lease_r");
    json::Value params = VerdictParams("sess_r", "review", "lease_r", "needs_revision");
    if (!findings.empty()) params["findings_artifact_id"] = findings;
    return Field(Ok("review.verdict", params), "blocker_id");
  }
};

TEST_F(OverrideTest, OverrideCompletesAParkedJobInAFreshSession) {
  // Seeded before parking because the needs_revision verdict has to cite it.
  const std::string findings = SeedArtifact("art_findings", Job("review"));
  const std::string blocker = Parked(findings);
  const std::string message = MessageOf("review");
  // A work.block checkpoint of the job is no revision checkpoint and stays open.
  Exec(
      "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, job_id, session_id, "
      "severity, blocker_kind, description, state, created_at) VALUES ($1::text, 'blk_other', "
      "$2::text, $3::text, 'sess_r', 'human_checkpoint', 'needs_input', 'why', 'open', now())",
      {kRepo, run_, Job("review")});
  // Counted after both checkpoints exist, so the event list below holds only what the override
  // wrote.
  const size_t before = Events(run_).size();

  // No findings_artifact_id is passed, yet the answer and the new verdict carry art_findings: the
  // override takes it over from the verdict it replaces.
  json::Value params = OverrideParams("sess_r", "review", "accept_with_findings");
  params["auto_fresh_session"] = true;
  json::Value got = Ok("review.override", params);
  ASSERT_TRUE(got.is_object());
  const std::string verdict_id = Field(got, "verdict_id");
  // Two blockers are open at the call, but resolved_blockers is 1, because only the revision
  // checkpoint counts.
  EXPECT_EQ(
      CanonicalText(got),
      R"({"findings_artifact_id":"art_findings","job_id":")" + Job("review") +
          R"(","previous_verdict":"needs_revision","resolved_blockers":1,"status":"overridden","verdict":"accept_with_findings","verdict_id":")" +
          verdict_id + R"("})");
  // The session comes first, since the verdict is recorded in it, and the message for the released
  // build job comes last. The list is exact: completing the job this way adds no job.completed
  // event to the run.
  EXPECT_EQ(RunEventsSince(before),
            (Strings{"session.registered", "verdict.overridden", "queue.message_enqueued"}));
  EXPECT_EQ(JobColumn(Job("review"), "state || ' ' || (completed_at IS NOT NULL)"),
            "completed true");
  EXPECT_EQ(MessageColumn(message, "state"), "completed");
  EXPECT_EQ(Column("blockers", "blocker_id", blocker, "state || ' ' || (resolved_at IS NOT NULL)"),
            "resolved true");
  EXPECT_EQ(Column("blockers", "blocker_id", "blk_other", "state"), "open");
  EXPECT_EQ(JobColumn(Job("build"), "state"), "queued");

  const std::string fresh = VerdictColumn(verdict_id, "session_id");
  EXPECT_NE(fresh, "sess_r");
  const std::string job = Job("review");
  // The label ends in the last 12 characters of the job id. The id must be at least that long: for
  // a shorter one the unsigned subtraction wraps and substr throws.
  const std::string label = "operator-override-" + job.substr(job.size() - 12);
  // concat_ws prints a boolean as t, while the || expressions above turn it into true, hence the
  // two spellings. It also skips NULL columns, so a missing value would shorten the text and fail
  // the comparison.
  EXPECT_EQ(Column("sessions", "session_id", fresh,
                   "concat_ws('|', run_id, role_id, lane_id, slug, ordinal, capabilities_json, "
                   "fresh_context, state, operator_label)"),
            run_ + "|reviewer|main|reviewer-main-1|1|[]|t|active|" + label);
  // The timestamp is compared to the exact second, so this relies on a controlled clock instead of
  // the real time.
  EXPECT_EQ(VerdictColumn(verdict_id,
                          "concat_ws('|', verdict, rationale, findings_artifact_id, "
                          "posture, created_at)"),
            "accept_with_findings|operator knows best|art_findings|security|2026-05-01 "
            "10:00:01+00");
  json::Value payload = Payload("verdict.overridden");
  EXPECT_EQ(
      CanonicalText(payload),
      R"({"previous_verdict":"needs_revision","previous_verdict_id":")" +
          Scalar("SELECT verdict_id AS v FROM corvaneld.verdicts WHERE session_id = 'sess_r'") +
          R"(","resolved_blockers":1,"verdict":"accept_with_findings","verdict_id":")" +
          verdict_id + R"("})");
  // The event's actor is the fresh session and not the requested sess_r. Its lease is NULL, as an
  // override is made without holding one.
  EXPECT_EQ(Scalar("SELECT concat_ws('|', actor_session_id, artifact_id, lease_id IS NULL) AS v "
                   "FROM corvaneld.events WHERE event_type = 'verdict.overridden'"),
            fresh + "|art_findings|t");
  EXPECT_EQ(
      LastPayload("session.registered"),
      R"({"lane":"main","operator_label":")" + label +
          R"(","role":"reviewer","slug":"reviewer-main-1","source":"override_auto_fresh_session"})");
  VerifyChain();
}

// A reject failed the job; the run was revived, the job retried and completed by hand, so it is
// completed with a reject as its latest verdict and its dependent blocked. An override in the same
// second must become the latest verdict and open the gate.
TEST_F(OverrideTest, OverrideOfACompletedJobInTheSameSecondOpensTheGate) {
  // Three rounds, since a tie within one second that was broken by something other than recency
  // could still come out right once by chance.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    NewRun();
    // Rows of earlier rounds stay in the database, so the suffix keeps session and lease ids
    // distinct, as in sess_r0 and sess_r1.
    const std::string n = std::to_string(round);
    Running("review", "sess_r" + n, "lease_r" + n);
    Ok("review.verdict", VerdictParams("sess_r" + n, "review", "lease_r" + n, "reject"));
    EXPECT_EQ(RunColumn(run_, "state"), "failed");
    Ok("run.retry_job", json::Obj({{"run_id", run_}, {"job_id", Job("review")}}));
    // sess_w completes the work without recording a verdict, which leaves the reject as the latest
    // one and build blocked.
    Running("review", "sess_w" + n, "lease_w" + n);
    Ok("work.complete",
       json::Obj(
           {{"session_id", "sess_w" + n}, {"job_id", Job("review")}, {"lease_id", "lease_w" + n}}));
    EXPECT_EQ(JobColumn(Job("build"), "state"), "blocked");
    // This session has not judged the job, so the override is recorded in it and no fresh one is
    // asked for.
    SeedSession(run_, "sess_op" + n);

    json::Value got = Ok("review.override", OverrideParams("sess_op" + n, "review"));
    EXPECT_EQ(Field(got, "status"), "overridden");
    EXPECT_EQ(Field(got, "previous_verdict"), "reject");
    // The reject failed the job instead of parking it, so there is no revision checkpoint to
    // resolve. Neither verdict cites findings, so that field is null.
    EXPECT_EQ(Field(got, "resolved_blockers"), "0");
    EXPECT_EQ(Field(got, "findings_artifact_id"), "null");
    EXPECT_EQ(JobColumn(Job("build"), "state"), "queued");
    EXPECT_EQ(JobColumn(Job("review"), "state"), "completed");
  }
  VerifyChain();
}

// sess_r has judged the job, so the handler registers a fresh session before it finds that the
// latest verdict already accepts. The early answer still commits that session, so each repeated
// call adds another one.
TEST_F(OverrideTest, AlreadyAcceptingKeepsTheFreshSessionAndWritesNoVerdict) {
  Running("review", "sess_r", "lease_r");
  Ok("review.verdict", VerdictParams("sess_r", "review", "lease_r", "accept"));
  json::Value params = OverrideParams("sess_r", "review");
  params["auto_fresh_session"] = true;
  EXPECT_EQ(CanonicalText(Ok("review.override", params)),
            R"({"job_id":")" + Job("review") +
                R"(","previous_verdict":"accept","status":"already_accepting"})");
  // The single row is the accept of sess_r; the override added none.
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM corvaneld.verdicts"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM corvaneld.sessions WHERE role_id = 'reviewer'"), "1");
  // A second fresh session takes the next ordinal.
  EXPECT_EQ(Ok("review.override", params).find("status")->as_string(), "already_accepting");
  EXPECT_EQ(Scalar("SELECT string_agg(slug, ',' ORDER BY ordinal) AS v FROM corvaneld.sessions "
                   "WHERE role_id = 'reviewer'"),
            "reviewer-main-1,reviewer-main-2");
}

// A rationale of blanks and a tab counts as present, unlike the missing one refused below.
// Trimming leaves an empty string, which is stored as such and not as NULL.
TEST_F(OverrideTest, WhiteSpaceRationaleIsStoredEmpty) {
  Parked();
  SeedSession(run_, "sess_op");
  json::Value got = Ok("review.override", OverrideParams("sess_op", "review", "accept", " \t "));
  EXPECT_EQ(VerdictColumn(Field(got, "verdict_id"), "rationale IS NOT NULL AND rationale = ''"),
            "true");
}

TEST_F(OverrideTest, RefusalsChangeNothing) {
  Parked();
  SeedSession(run_, "sess_op");
  SeedSession(run_, "sess_closed");
  Exec("UPDATE corvaneld.sessions SET state = 'closed' WHERE session_id = 'sess_closed'");
  // run_ is switched to a second run to seed a session, an artifact and a running review job
  // there, then set back so that OverrideParams names the parked job again. art_draft is seeded on
  // the held run, but on another job.
  const std::string held = run_;
  NewRun();
  SeedSession(run_, "sess_elsewhere");
  SeedArtifact("art_elsewhere", Job("review"));
  SeedArtifact("art_draft", JobID(held, "draft"));
  Running("review", "sess_busy", "lease_busy");
  run_ = held;

  // Breaks two rules at once, a missing rationale and a rejecting verdict. The refusal names the
  // missing field, so that check comes first.
  json::Value reject = OverrideParams("sess_op", "review", "reject");
  reject.as_object().erase("rationale");
  // The text "true" is not the boolean true, so no fresh session is made and sess_r is refused for
  // its earlier verdict.
  json::Value auto_text = OverrideParams("sess_r", "review");
  auto_text["auto_fresh_session"] = "true";
  json::Value other_run_findings = OverrideParams("sess_op", "review");
  other_run_findings["findings_artifact_id"] = "art_elsewhere";
  json::Value other_job_findings = OverrideParams("sess_op", "review");
  other_job_findings["findings_artifact_id"] = "art_draft";
  // run_ already names the parked run again, so the second run's id is read from its session.
  // sess_busy belongs to that run and has no verdict, which leaves the job's running state as the
  // only obstacle.
  const std::string busy_run =
      Scalar("SELECT run_id AS v FROM corvaneld.sessions WHERE session_id = 'sess_busy'");
  json::Value busy = OverrideParams("sess_busy", "review");
  busy["job_id"] = JobID(busy_run, "review");

  // Taken after the last seeding; one snapshot covers all the cases, so a write by any of them
  // shows up at the end.
  const std::string before = Snapshot();
  struct Case {
    json::Value params;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {reject,
       "schema_invalid: review.override requires session_id, job_id, verdict, and rationale"},
      {OverrideParams("sess_op", "review", "needs_revision"),
       "invalid_transition: override verdict must be 'accept' or 'accept_with_findings'"},
      {OverrideParams("sess_op", "draft"),
       "invalid_transition: verdict override is valid only for review jobs"},
      {busy,
       "invalid_transition: verdict override requires a completed or waiting_human review job"},
      {OverrideParams("sess_elsewhere", "review"),
       "invalid_transition: override session does not belong to the job run"},
      {OverrideParams("sess_closed", "review"),
       "invalid_transition: override session must be active"},
      {auto_text,
       "invalid_transition: override session already has a verdict for this job; register a "
       "fresh session"},
      {other_run_findings, "invalid_transition: findings artifact belongs to a different run"},
      {other_job_findings, "invalid_transition: findings artifact belongs to a different job"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal("review.override", c.params), c.refusal);
  }
  EXPECT_EQ(Snapshot(), before);
  // The one verdict is the needs_revision that parked the job.
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM corvaneld.verdicts"), "1");
}

TEST_F(OverrideTest, JobWithoutVerdictFailsAtThePreviousVerdict) {
  // work.block parks the job without a verdict, so the override gets past the job state check and,
  // as sess_r has judged nothing, past the session check too. It then stops at reading the
  // previous verdict, which has no row.
  Running("review", "sess_r", "lease_r");
  Ok("work.block", json::Obj({{"session_id", "sess_r"},
                              {"job_id", Job("review")},
                              {"lease_id", "lease_r"},
                              {"kind", "needs_input"},
                              {"severity", "human_checkpoint"},
                              {"description", "which?"}}));
  EXPECT_EQ(Refusal("review.override", OverrideParams("sess_r", "review")),
            "internal_error: no rows in result set");
}

}  // namespace
}  // namespace corvaneld::reviews
