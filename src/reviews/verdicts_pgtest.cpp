// Review verdicts against a real database: the three settlements with their rows and events in
// order, the verdict gate opening (or not) for the dependent, the run decided, every refusal
// leaving every row as it was, and verdicts recorded in one second keeping their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reviews/review_fixture_pgtest.h"
#include "reviews/verdicts.h"

namespace corvaneld::reviews {
namespace {
using namespace corvaneld::runtest;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class VerdictTest : public ReviewTest {};

// Runs each verdict word through a fresh run and compares the answer, events, job, message, lease,
// dependent, run and verdict row with one table entry. The entries are filled by position, so a
// new field in Case must be added at the same place in every entry.
TEST_F(VerdictTest, EachVerdictSettlesTheJobItsOwnWay) {
  struct Case {
    const char* verdict;
    const char* status;
    const char* job_state;
    const char* message_state;
    const char* release_reason;
    // The state of "build", the job that depends on the review: it becomes queued only when the
    // verdict accepts.
    const char* build_state;
    const char* run_state;
    // The events the verdict appends to the run, in order and complete, so an extra event fails
    // the test as surely as a missing one.
    Strings events;
  };
  const std::vector<Case> cases = {
      {"accept",
       "completed",
       "completed",
       "completed",
       "verdict",
       "queued",
       "running",
       {"verdict.recorded", "job.completed", "queue.message_enqueued"}},
      {"accept_with_findings",
       "completed",
       "completed",
       "completed",
       "verdict",
       "queued",
       "running",
       {"verdict.recorded", "job.completed", "queue.message_enqueued"}},
      {"reject",
       "failed",
       "failed",
       "completed",
       "reject",
       "blocked",
       "failed",
       {"verdict.recorded", "job.failed", "run.failed", "session.closed"}},
      {"needs_revision",
       "waiting_human",
       "waiting_human",
       "blocked",
       "needs_revision",
       "blocked",
       "running",
       {"verdict.recorded", "human_checkpoint.opened"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    // A new run for each word, because the previous verdict has already settled its own review job
    // and may have failed its run.
    NewRun();
    const std::string session = std::string("sess_") + c.verdict;
    const std::string lease = std::string("lease_") + c.verdict;
    Running("review", session, lease);
    const std::string message = MessageOf("review");
    // Counted after the job is running, so the events of the setup stay out of the comparison
    // below.
    const size_t before = Events(run_).size();

    json::Value params = VerdictParams(session, "review", lease, c.verdict);
    // The surrounding blanks and the newline are deliberate: the row below must hold them
    // unchanged, which shows that the rationale is not trimmed.
    params["rationale"] = "  looks fine \n";
    json::Value got = Ok("review.verdict", params);
    ASSERT_TRUE(got.is_object());
    const std::string verdict_id = Field(got, "verdict_id");
    EXPECT_EQ(verdict_id.rfind("verdict_", 0), 0u);
    EXPECT_EQ(Field(got, "status"), c.status);
    EXPECT_EQ(Field(got, "job_id"), Job("review"));
    EXPECT_EQ(Field(got, "verdict"), c.verdict);
    const bool parked = std::string(c.verdict) == "needs_revision";
    EXPECT_EQ(got.find("blocker_id") != nullptr, parked);
    // Four fields are common to all answers; blocker_id makes the fifth for needs_revision.
    // Counting them catches a field that slips in unnoticed.
    EXPECT_EQ(got.as_object().size(), parked ? 5u : 4u);

    EXPECT_EQ(RunEventsSince(before), c.events);
    EXPECT_EQ(JobColumn(Job("review"), "state"), c.job_state);
    EXPECT_EQ(JobColumn(Job("review"), "current_lease_id"), "<nil>");
    EXPECT_EQ(MessageColumn(message, "state"), c.message_state);
    EXPECT_EQ(MessageColumn(message, "current_lease_id"), "<nil>");
    EXPECT_EQ(LeaseColumn(lease, "state || ' ' || release_reason"),
              std::string("released ") + c.release_reason);
    EXPECT_EQ(JobColumn(Job("build"), "state"), c.build_state);
    EXPECT_EQ(RunColumn(run_, "state"), c.run_state);
    // concat_ws skips NULL arguments, which would shift the fields, so the nullable columns are
    // compared as IS NULL and show up as "t". The time is 10:00:00 in every round because each new
    // run's review job has no earlier verdict to step past.
    EXPECT_EQ(VerdictColumn(verdict_id,
                            "concat_ws('|', run_id, job_id, session_id, verdict, rationale, "
                            "findings_artifact_id IS NULL, posture, created_at, "
                            "superseded_by_decision_id IS NULL AND superseded_at IS NULL)"),
              run_ + "|" + Job("review") + "|" + session + "|" + c.verdict +
                  "|  looks fine \n|t|security|2026-05-01 10:00:00+00|t");
    // The posture is "security", from the review job's definition, and the lane is unattested,
    // which does not hinder a job that has no such requirement.
    EXPECT_EQ(LastPayload("verdict.recorded"),
              std::string(R"({"lane_attestation":"unattested","posture":"security","verdict":")") +
                  c.verdict + R"("})");
    if (parked) {
      const std::string blocker = Field(got, "blocker_id");
      EXPECT_EQ(Column("blockers", "blocker_id", blocker,
                       "concat_ws('|', run_id, job_id, session_id, severity, blocker_kind, "
                       "description, state, resolved_at IS NULL, payload_json)"),
                run_ + "|" + Job("review") + "|" + session +
                    "|human_checkpoint|revision_routing|needs_revision verdict has no matching "
                    "workflow cycle|open|t|{}");
      EXPECT_EQ(LastPayload("human_checkpoint.opened"),
                R"({"blocker_id":")" + blocker +
                    R"(","description":"needs_revision verdict has no matching workflow cycle"})");
    } else if (std::string(c.status) == "completed") {
      EXPECT_EQ(LastPayload("job.completed"), std::string(R"({"summary":")") + c.verdict + "\"}");
    } else {
      // The payload names only the reason. A reject also fails the run and closes the reviewer's
      // session, which the other verdicts in this table do not do.
      EXPECT_EQ(LastPayload("job.failed"), R"({"reason":"reject"})");
      EXPECT_EQ(RunColumn(run_, "stop_reason"), "job_failed");
      EXPECT_EQ(Column("sessions", "session_id", session, "state"), "closed");
    }
  }
  VerifyChain();
}

TEST_F(VerdictTest, AcceptOnTheLastOpenJobCompletesTheRunAndClosesIdleSessions) {
  // Marks the other jobs completed directly in the table, which leaves the review as the last open
  // job without running them.
  Exec(
      "UPDATE corvaneld.jobs SET state = 'completed' WHERE run_id = $1::text AND "
      "workflow_job_id IN ('strict', 'draft', 'build')",
      {run_});
  Running("review", "sess_r", "lease_r");
  // This session took no part in the review, so its closing can only come from the end of the run.
  SeedSession(run_, "sess_idle");
  EXPECT_EQ(
      Field(Ok("review.verdict", VerdictParams("sess_r", "review", "lease_r", "accept")), "status"),
      "completed");
  EXPECT_EQ(RunColumn(run_, "state"), "completed");
  EXPECT_EQ(Column("sessions", "session_id", "sess_idle", "state || ' ' || close_reason"),
            "closed run_completed");
  EXPECT_EQ(Column("sessions", "session_id", "sess_r", "state"), "closed");
  VerifyChain();
}

// All three attempts use the same lease. The last one succeeds only because the two refusals
// before it left the job running and the lease active.
TEST_F(VerdictTest, FindingsArtifactMustBelongToTheJob) {
  Running("review", "sess_r", "lease_r");
  const std::string own = SeedArtifact("art_own", Job("review"));
  // Belongs to the same run but to another job, so it is the job comparison that refuses it and
  // not the run comparison.
  const std::string sibling = SeedArtifact("art_sibling", Job("draft"));
  json::Value params = VerdictParams("sess_r", "review", "lease_r", "accept");
  params["findings_artifact_id"] = sibling;
  EXPECT_EQ(Refusal("review.verdict", params),
            "invalid_transition: findings artifact belongs to a different job");
  // An unknown id gives the error of the row lookup, not the invalid_transition used for an
  // artifact of another job.
  params["findings_artifact_id"] = "art_missing";
  EXPECT_EQ(Refusal("review.verdict", params), "internal_error: no rows in result set");
  params["findings_artifact_id"] = own;
  params["rationale"] = 7;  // another JSON type counts as absent
  const std::string id = Field(Ok("review.verdict", params), "verdict_id");
  EXPECT_EQ(VerdictColumn(id, "concat_ws('|', findings_artifact_id, rationale IS NULL)"),
            own + "|t");
}

// Sends requests that each fail at a different check, then compares a snapshot of the database
// from before with one from after.
TEST_F(VerdictTest, RefusalsChangeNothing) {
  Running("review", "sess_r", "lease_r");
  Claim("strict", "sess_s", "lease_s");  // claimed, not acknowledged
  Running("draft", "sess_d", "lease_d");
  // Gives the review a required artifact that does not exist. It is set before the snapshot, so it
  // belongs to the state that must be unchanged.
  Exec(
      "UPDATE corvaneld.jobs SET expected_artifacts_json = '[{\"logical_name\": \"report\", "
      "\"kind\": \"finding\", \"path\": \"docs/r.md\", \"required\": true}]'::jsonb "
      "WHERE job_id = $1::text",
      {Job("review")});
  const std::string before = Snapshot();
  struct Case {
    json::Value params;
    std::string refusal;
  };
  json::Value no_verdict = VerdictParams("sess_r", "review", "lease_r", "");
  json::Value no_repo = VerdictParams("sess_r", "review", "lease_r", "accept");
  // A number where text is expected counts as no repository_id at all.
  no_repo["repository_id"] = 5;
  // The cases follow the order of the checks: repository, required parameters, job type, lease,
  // job state, artifacts. The "strict" case also has an unknown word and no attached supervisor,
  // yet the refusal must name the state, which shows that this check comes before both.
  const std::vector<Case> cases = {
      {no_repo, "repo_not_registered: daemon RPC route requires repository_id"},
      {no_verdict,
       "schema_invalid: review.verdict requires session_id, job_id, lease_id, and verdict"},
      {VerdictParams("sess_d", "draft", "lease_d", "accept"),
       "invalid_transition: verdict is valid only for verdict-capable jobs"},
      {VerdictParams("sess_d", "review", "lease_d", "accept"),
       "lease_error: lease does not belong to the job"},
      {VerdictParams("sess_s", "strict", "lease_s", "bogus"),
       "invalid_transition: review job must be running before verdict"},
      {VerdictParams("sess_r", "review", "lease_r", "accept"),
       R"(invalid_transition: required artifact is missing: logical_name="report", kind="finding", path="docs/r.md")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal("review.verdict", c.params), c.refusal);
  }
  // The word is checked after the artifacts, so the requirement has to be lifted for a moment to
  // reach that check.
  Exec("UPDATE corvaneld.jobs SET expected_artifacts_json = '[]'::jsonb WHERE job_id = $1::text",
       {Job("review")});
  EXPECT_EQ(Refusal("review.verdict", VerdictParams("sess_r", "review", "lease_r", "Accept")),
            R"(invalid_transition: unknown verdict "Accept")");
  // Puts the requirement back exactly as it was; otherwise the snapshots would differ because of
  // the test's own edit.
  Exec(
      "UPDATE corvaneld.jobs SET expected_artifacts_json = '[{\"logical_name\": \"report\", "
      "\"kind\": \"finding\", \"path\": \"docs/r.md\", \"required\": true}]'::jsonb "
      "WHERE job_id = $1::text",
      {Job("review")});
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM corvaneld.verdicts"), "0");
}

// The same session and lease are used before and after a supervisor is attached, so the supervisor
// row is what turns the refusal into a recorded verdict.
TEST_F(VerdictTest, AttestedLaneIsRequiredWhereTheJobAsksForIt) {
  Running("strict", "sess_s", "lease_s");
  EXPECT_EQ(Refusal("review.verdict", VerdictParams("sess_s", "strict", "lease_s", "accept")),
            "invalid_transition: review job requires an attached lane supervisor before "
            "recording a verdict (no_attached_supervisor); recovery: corvanel supervise start "
            "--session-id sess_s");
  // Attaches a supervisor to sess_s by writing the row directly; no process is started for it.
  Exec(
      "INSERT INTO corvaneld.process_supervisors (repository_id, supervisor_id, run_id, "
      "session_id, adapter, command_json, cwd, scratch_path, state, pid, started_at) VALUES "
      "($1::text, 'sup_1', $2::text, 'sess_s', 'pipe', '[]'::jsonb, '/', '/', 'attached', 4242, "
      "now())",
      {kRepo, run_});
  // A reject is sent on purpose: the attestation check does not look at the word, so it applies to
  // a negative verdict too.
  json::Value got = Ok("review.verdict", VerdictParams("sess_s", "strict", "lease_s", "reject"));
  EXPECT_EQ(Field(got, "status"), "failed");
  // A definition without a posture gives the neutral one.
  EXPECT_EQ(LastPayload("verdict.recorded"),
            R"({"lane_attestation":"attested","posture":"neutral","verdict":"reject"})");
}

// A needs_revision and the accept of the next reviewer fall into the same second: the accept
// must still be the job's latest verdict, so the gate opens and the run can finish.
TEST_F(VerdictTest, VerdictsOfOneSecondKeepTheirOrder) {
  // With equal times the random ids would pick the latest verdict, and one round would pass by
  // luck half the time. Four rounds bring that down to one in sixteen.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    NewRun();
    const std::string a = "sess_a" + std::to_string(round);
    const std::string b = "sess_b" + std::to_string(round);
    Running("review", a, "lease_a" + std::to_string(round));
    json::Value parked =
        Ok("review.verdict",
           VerdictParams(a, "review", "lease_a" + std::to_string(round), "needs_revision"));
    // Resolving the checkpoint with "continue" releases the parked job, so that a second reviewer
    // can take it up.
    Ok("checkpoint.resolve",
       json::Obj({{"blocker_id", Field(parked, "blocker_id")}, {"action", "continue"}}));
    Running("review", b, "lease_b" + std::to_string(round));
    json::Value accepted = Ok(
        "review.verdict", VerdictParams(b, "review", "lease_b" + std::to_string(round), "accept"));
    EXPECT_EQ(JobColumn(Job("build"), "state"), "queued");
    // The clock still reads 10:00:00, the time of the parked verdict, so the accept is moved to
    // 10:00:00 plus one second. The first verdict keeps its own time.
    EXPECT_EQ(VerdictColumn(Field(accepted, "verdict_id"), "created_at"), "2026-05-01 10:00:01+00");
    EXPECT_EQ(VerdictColumn(Field(parked, "verdict_id"), "created_at"), "2026-05-01 10:00:00+00");
  }
  VerifyChain();
}

// The refusal names review.verdict even when the call came in as "verdict", because both names
// reach the same handler.
TEST_F(VerdictTest, DeprecatedAliasIsTheSameMethod) {
  Running("review", "sess_r", "lease_r");
  EXPECT_EQ(Refusal("verdict", VerdictParams("sess_r", "review", "lease_r", "")),
            "schema_invalid: review.verdict requires session_id, job_id, lease_id, and verdict");
  EXPECT_EQ(Field(Ok("verdict", VerdictParams("sess_r", "review", "lease_r", "accept")), "status"),
            "completed");
  // The same session cannot judge the job twice.
  Running("review", "sess_r", "lease_r2");
  // rfind with position 0 returns 0 only when the text starts with the prefix, so the rest of the
  // message is left open. The code is internal_error and not invalid_transition, so this refusal
  // does not come from the checks in recordVerdict that build their own message.
  EXPECT_EQ(Refusal("review.verdict", VerdictParams("sess_r", "review", "lease_r2", "accept"))
                .rfind("internal_error:", 0),
            0u);
}

}  // namespace
}  // namespace corvaneld::reviews
