// Checkpoint resolution against a real database: continue on the same work message or a new one,
// cancel deciding the run, dependents listed and left alone, decisions cited by a fixed rule, and
// the refusals leaving the blocker open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reviews/checkpoints.h"
#include "reviews/review_fixture_pgtest.h"

namespace corvaneld::reviews {
namespace {
using namespace corvaneld::runtest;

// Adds helpers to ReviewTest that park a job behind a blocker, build resolve parameters and seed
// decision rows. The tests then go through the RPC methods and check the reply, the events and the
// table rows.
class CheckpointTest : public ReviewTest {
 protected:
  // The job parked by work.block with the given severity; returns the blocker id.
  std::string Blocked(const std::string& workflow_job_id, const std::string& severity,
                      const std::string& session_id = "sess_b") {
    // Built from session and job, so each parked job has its own lease: "review" under the default
    // session gives "lease_sess_b_review".
    const std::string lease_id = "lease_" + session_id + "_" + workflow_job_id;
    Running(workflow_job_id, session_id, lease_id);
    json::Value got = Ok("work.block", json::Obj({{"session_id", session_id},
                                                  {"job_id", Job(workflow_job_id)},
                                                  {"lease_id", lease_id},
                                                  {"kind", "needs_input"},
                                                  {"severity", severity},
                                                  {"description", "which?"}}));
    return Field(got, "blocker_id");
  }
  // Only builds the parameters. The tests add decision_id where they need it and pass the result
  // to Ok or Refusal.
  json::Value Resolve(const std::string& blocker, const std::string& action) {
    return json::Obj({{"blocker_id", blocker}, {"action", action}});
  }
  // A run-level decision row (no job, no session) created at `created_at`.
  void SeedDecision(const std::string& artifact_id, const std::string& decision_id,
                    const std::string& created_at, const std::string& job_id = "") {
    // An empty job_id is stored as NULL, which makes the decision run-level; a given one makes a
    // job-bound row that a checkpoint must refuse. The path and the hash are derived from the
    // artifact id, so they differ between rows.
    Exec(
        "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, "
        "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
        "created_at) VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, 'decision', "
        "'docs/' || $2::text || '.md', md5($2::text), 1, 'create', $6::timestamptz)",
        {kRepo, artifact_id, run_, job_id.empty() ? db::Arg() : db::Arg(job_id), decision_id,
         created_at});
  }
};

// Covers the path where the job still has its message: the id must stay the same while state,
// lease and timestamps are reset.
TEST_F(CheckpointTest, ContinueRequeuesTheSameMessage) {
  const std::string blocker = Blocked("review", "human_checkpoint");
  const std::string message = MessageOf("review");
  const size_t before = Events(run_).size();
  // Fixes the time of the resolve, so the message, the job and the blocker can all be checked for
  // exactly 10:05.
  clock_.Set(At(10, 5));
  json::Value got = Ok("checkpoint.resolve", Resolve(blocker, "continue"));
  // Compares the whole reply, so an added, missing or renamed key fails here. The decision keys
  // are null in the reply, yet absent from the event payload checked below.
  EXPECT_EQ(
      CanonicalText(got),
      R"({"action":"continue","blocker_id":")" + blocker +
          R"(","decision_artifact_id":null,"decision_id":null,"downstream_jobs":[{"job_id":")" +
          Job("build") + R"(","state":"blocked","workflow_job_id":"build"}],"job_id":")" +
          Job("review") +
          R"(","next_actions":["claim_available_work","monitor_run_progress"],"run_state":"running","status":"resolved"})");
  // A single new event shows that the old message was reused, since enqueuing a new one would add
  // queue.message_enqueued.
  EXPECT_EQ(RunEventsSince(before), Strings{"checkpoint.resolved"});
  EXPECT_EQ(LastPayload("checkpoint.resolved"),
            R"({"action":"continue","blocker_id":")" + blocker + R"("})");
  EXPECT_EQ(MessageOf("review"), message);
  EXPECT_EQ(MessageColumn(message, "concat_ws('|', state, current_lease_id IS NULL, updated_at)"),
            "pending|t|2026-05-01 10:05:00+00");
  EXPECT_EQ(JobColumn(Job("review"), "concat_ws('|', state, current_lease_id IS NULL, ready_at)"),
            "queued|t|2026-05-01 10:05:00+00");
  EXPECT_EQ(Column("blockers", "blocker_id", blocker, "state || ' ' || resolved_at"),
            "resolved 2026-05-01 10:05:00+00");
  // The first resolve closed the blocker, so repeating the request is refused rather than
  // requeuing the job again.
  EXPECT_EQ(Refusal("checkpoint.resolve", Resolve(blocker, "continue")),
            "invalid_transition: blocker is not open");
  VerifyChain();
}

TEST_F(CheckpointTest, ContinueWithoutMessageEnqueuesANewOne) {
  const std::string blocker = Blocked("draft", "human_checkpoint");
  const std::string old_message = MessageOf("draft");
  // No request in this test leaves a waiting job without a message, so the rows are edited
  // directly: the old message is retired and the job's pointer cleared, which sends continue down
  // its enqueueJob branch.
  Exec("UPDATE corvaneld.queue_messages SET state = 'canceled' WHERE message_id = $1::text",
       {old_message});
  Exec("UPDATE corvaneld.jobs SET current_message_id = NULL WHERE job_id = $1::text",
       {Job("draft")});
  const size_t before = Events(run_).size();
  json::Value got = Ok("checkpoint.resolve", Resolve(blocker, "continue"));
  EXPECT_EQ(Field(got, "downstream_jobs"), "[]");
  // The order matters: the handler enqueues the job first and appends its own event last.
  EXPECT_EQ(RunEventsSince(before), (Strings{"queue.message_enqueued", "checkpoint.resolved"}));
  EXPECT_EQ(JobColumn(Job("draft"), "state"), "queued");
  const std::string fresh = MessageOf("draft");
  // MessageOf now gives a different id, so the canceled message was not revived.
  EXPECT_NE(fresh, old_message);
  EXPECT_EQ(MessageColumn(fresh, "state"), "pending");
  VerifyChain();
}

// Canceling the last unfinished job ends the run, and the states of the other jobs decide whether
// it ends completed or canceled.
TEST_F(CheckpointTest, CancelDecidesTheRun) {
  // One row per outcome: the state given to all other jobs, the run state expected after the
  // cancel, and the events in order.
  struct Case {
    const char* others;
    const char* run_state;
    Strings events;
  };
  const std::vector<Case> cases = {
      {"completed", "completed", {"run.completed", "session.closed", "checkpoint.canceled"}},
      {"canceled", "canceled", {"run.canceled", "session.closed", "checkpoint.canceled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.others);
    NewRun();
    // Each case gets its own session id, such as "sess_completed", because both runs live in the
    // same database.
    const std::string session = std::string("sess_") + c.others;
    const std::string blocker = Blocked("draft", "human_checkpoint", session);
    const std::string message = MessageOf("draft");
    // Puts every job except draft into a final state, so that draft alone keeps the run open.
    Exec(
        "UPDATE corvaneld.jobs SET state = $2::text WHERE run_id = $1::text AND "
        "workflow_job_id <> 'draft'",
        {run_, c.others});
    const size_t before = Events(run_).size();
    json::Value got = Ok("checkpoint.resolve", Resolve(blocker, "cancel"));
    EXPECT_EQ(Field(got, "run_state"), c.run_state);
    EXPECT_EQ(Field(got, "next_actions"), R"(["inspect_run_state","export_run_evidence"])");
    // The run and session events precede checkpoint.canceled because maybeCompleteRun runs before
    // the handler appends its event.
    EXPECT_EQ(RunEventsSince(before), c.events);
    // The job drops its message pointer, yet the message itself must be canceled too, which is why
    // its id was saved before the resolve.
    EXPECT_EQ(JobColumn(Job("draft"),
                        "concat_ws('|', state, current_message_id IS NULL, "
                        "current_lease_id IS NULL, completed_at IS NOT NULL)"),
              "canceled|t|t|t");
    EXPECT_EQ(MessageColumn(message, "state"), "canceled");
  }
  VerifyChain();
}

// Here build still waits on the canceled review. It is reported as downstream but keeps its
// blocked state, and as it is unfinished the run stays running.
TEST_F(CheckpointTest, CancelLeavesTheDependentBlocked) {
  const std::string blocker = Blocked("review", "human_checkpoint");
  json::Value got = Ok("checkpoint.resolve", Resolve(blocker, "cancel"));
  EXPECT_EQ(
      Field(got, "downstream_jobs"),
      R"([{"job_id":")" + Job("build") + R"(","state":"blocked","workflow_job_id":"build"}])");
  EXPECT_EQ(Field(got, "run_state"), "running");
  EXPECT_EQ(JobColumn(Job("build"), "state"), "blocked");
}

// Both blockers are inserted directly with no job_id, as Blocked always ties one to a job. They
// exercise the handler's branches that skip all job and message work.
TEST_F(CheckpointTest, CheckpointWithoutJob) {
  Exec(
      "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, severity, "
      "blocker_kind, description, state, created_at) VALUES ($1::text, 'blk_run', $2::text, "
      "'human_checkpoint', 'needs_input', 'why', 'open', now()), ($1::text, 'blk_run2', "
      "$2::text, 'human_checkpoint', 'needs_input', 'why', 'open', now())",
      {kRepo, run_});
  json::Value cont = Ok("checkpoint.resolve", Resolve("blk_run", "continue"));
  EXPECT_EQ(Field(cont, "job_id"), "null");
  EXPECT_EQ(Field(cont, "downstream_jobs"), "[]");
  // With all jobs completed, the cancel below has no job to change but still lets the run finish,
  // so the reply says completed.
  Exec("UPDATE corvaneld.jobs SET state = 'completed' WHERE run_id = $1::text", {run_});
  json::Value cancel = Ok("checkpoint.resolve", Resolve("blk_run2", "cancel"));
  EXPECT_EQ(Field(cancel, "run_state"), "completed");
  // Both resolves must have logged an event, one resolved and one canceled, each with a NULL job.
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM corvaneld.events WHERE event_type LIKE "
                   "'checkpoint.%' AND job_id IS NULL"),
            "2");
  VerifyChain();
}

// Three rows share dec_1. art_b_late loses on time, 10:00:02 against 09:00:00, and the other two
// tie, so the artifact id decides and art_a_early wins. It is inserted last, so insertion order
// cannot give the expected answer by chance.
TEST_F(CheckpointTest, CitedDecisionIsTheOldestRunLevelOne) {
  const std::string blocker = Blocked("review", "human_checkpoint");
  SeedDecision("art_b_late", "dec_1", "2026-05-01T10:00:02Z");
  SeedDecision("art_z_early", "dec_1", "2026-05-01T09:00:00Z");
  SeedDecision("art_a_early", "dec_1", "2026-05-01T09:00:00Z");
  SeedDecision("art_bound", "dec_job", "2026-05-01T09:00:00Z", Job("draft"));

  json::Value bound = Resolve(blocker, "continue");
  // dec_job exists but belongs to the draft job, so it is found and then refused for its binding.
  bound["decision_id"] = "dec_job";
  EXPECT_EQ(Refusal("checkpoint.resolve", bound),
            "invalid_transition: decision artifact must be run-level (no job or session binding)");
  json::Value padded = Resolve(blocker, "continue");
  // The leading space is kept, so the lookup finds no row. Both refusals leave the blocker open,
  // which the successful resolve below depends on.
  padded["decision_id"] = " dec_1";
  EXPECT_EQ(Refusal("checkpoint.resolve", padded), "internal_error: no rows in result set");

  json::Value cited = Resolve(blocker, "continue");
  cited["decision_id"] = "dec_1";
  json::Value got = Ok("checkpoint.resolve", cited);
  EXPECT_EQ(Field(got, "decision_id"), "dec_1");
  EXPECT_EQ(Field(got, "decision_artifact_id"), "art_a_early");
  EXPECT_EQ(LastPayload("checkpoint.resolved"),
            R"({"action":"continue","blocker_id":")" + blocker +
                R"(","decision_artifact_id":"art_a_early","decision_id":"dec_1"})");
  // The cited artifact is also stored in the event's own column, not just in its payload.
  EXPECT_EQ(Scalar("SELECT artifact_id AS v FROM corvaneld.events WHERE event_type = "
                   "'checkpoint.resolved'"),
            "art_a_early");
  VerifyChain();
}

TEST_F(CheckpointTest, RefusalsLeaveTheBlockerOpen) {
  // Severity "blocked" makes an ordinary blocker, which checkpoint.resolve must not settle. The
  // second job is parked under another session.
  const std::string plain = Blocked("draft", "blocked");
  const std::string checkpoint = Blocked("review", "human_checkpoint", "sess_r");
  // A job that left waiting_human some other way.
  SetJobState(Job("review"), "queued");
  const std::string before = Snapshot();
  json::Value no_action = Resolve(checkpoint, "");
  // One case per check: missing action, unknown action, wrong severity, job not waiting and
  // unknown blocker. The queued job is the telling one, since the handler has already marked the
  // blocker resolved when it refuses.
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {no_action, "schema_invalid: checkpoint.resolve requires blocker_id and action"},
      {Resolve(checkpoint, "Continue"),
       R"(invalid_transition: unknown checkpoint resolve action "Continue")"},
      {Resolve(plain, "continue"),
       "invalid_transition: checkpoint resolve only applies to human_checkpoint blockers"},
      {Resolve(checkpoint, "cancel"),
       R"(invalid_transition: checkpoint job is not in waiting_human (state="queued"))"},
      {Resolve("blk_missing", "cancel"), "internal_error: no rows in result set"},
  };
  for (const auto& [params, refusal] : cases) {
    EXPECT_EQ(Refusal("checkpoint.resolve", params), refusal);
  }
  // Compared once after all cases: a write left behind by any refusal, such as the resolved
  // blocker of the queued job, would show here.
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace corvaneld::reviews
