// Block and complete against a real database: blockers and the job waiting, completion with its
// required artifacts, dependents enqueued, the run decided with its idle sessions closed, and
// every refusal (a failing downstream step included) leaving every row as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "work/complete.h"
#include "work/held_lease_fixture_pgtest.h"

namespace corvaneld::work {
namespace {
using namespace corvaneld::runtest;

using Strings = std::vector<std::string>;

// Request builders and column readers for the tests below. The builders only assemble parameters
// and send nothing, so a test can change one field first. Jobs are named by their workflow name
// and translated through Job(), while sessions and leases go by the IDs stored in the database.
class CompleteTest : public HeldLeaseTest {
 protected:
  std::string Text(const json::Value& v) { return CanonicalText(v); }

  json::Value Work(const std::string& session_id, const std::string& workflow_job_id,
                   const std::string& lease_id) {
    return json::Obj(
        {{"session_id", session_id}, {"job_id", Job(workflow_job_id)}, {"lease_id", lease_id}});
  }
  // Kind and description are fixed, and severity is left to the caller because it picks the job's
  // new state: human_checkpoint gives waiting_human, while warning and info give blocked.
  json::Value Block(const std::string& session_id, const std::string& workflow_job_id,
                    const std::string& lease_id, const std::string& severity) {
    json::Value p = Work(session_id, workflow_job_id, lease_id);
    p["kind"] = "needs_input";
    p["severity"] = severity;
    p["description"] = "which database?";
    return p;
  }
  // Claimed and acknowledged.
  void Running(const std::string& workflow_job_id, const std::string& session_id,
               const std::string& lease_id) {
    // A claim alone leaves the job short of running, and work.complete would refuse it, as
    // RefusalsChangeNothing shows with odd. The two updates below supply the acknowledgement by
    // writing the rows directly, without going through a handler.
    Claim(workflow_job_id, session_id, lease_id);
    Exec("UPDATE corvaneld.queue_messages SET state = 'acked' WHERE message_id = $1::text",
         {MessageOf(workflow_job_id)});
    SetJobState(Job(workflow_job_id), "running");
  }
  std::string MessageColumn(const std::string& message_id, const std::string& column) {
    return Column("queue_messages", "message_id", message_id, column);
  }
  std::string LeaseColumn(const std::string& lease_id, const std::string& column) {
    return Column("leases", "lease_id", lease_id, column);
  }
  std::string SessionState(const std::string& session_id) {
    // In SQL, joining text with NULL gives NULL, so without coalesce a session with no close
    // reason would lose its state as well. Such a session reads as its state followed by a space.
    return Column("sessions", "session_id", session_id,
                  "state || ' ' || coalesce(close_reason, '')");
  }
  // Takes the event count noted before a call and returns what was added after it, in the order of
  // Events(): with 5 before and 7 now, the last 2.
  Strings EventsSince(size_t before) {
    Strings all = Events();
    // The min keeps the start iterator inside the vector if there are now fewer events than
    // before; the result is then empty and the comparison fails cleanly instead of reading past
    // the end.
    return Strings(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
  }
};

// Follows one block through each row it changes (blocker, job, message, lease, event), then
// repeats it with another severity under the short method name.
TEST_F(CompleteTest, BlockParksTheJobBehindAnOpenBlocker) {
  Running("one", "sess_a", "lease_a");
  // Claimed but not set running: the block of side further down must succeed all the same, since
  // blocking, unlike completing, does not require a running job.
  Claim("side", "sess_a", "lease_side");
  const std::string msg = MessageOf("one");
  // Backdated to 09:00 while the clock goes to 10:03, so the later check can tell an untouched
  // updated_at from one stamped by the block.
  Exec(
      "UPDATE corvaneld.queue_messages SET updated_at = '2026-05-01T09:00:00Z' "
      "WHERE message_id = $1::text",
      {msg});
  clock_.Set(At(10, 3));

  json::Value blocked = Ok("work.block", Block("sess_a", "one", "lease_a", "human_checkpoint"));
  ASSERT_TRUE(blocked.is_object());
  // The ID is generated by the handler, so the test takes it from the answer, checks only its blk_
  // prefix, and uses it to find the stored row.
  const std::string blocker = blocked.find("blocker_id")->as_string();
  EXPECT_EQ(Text(blocked), R"({"blocker_id":")" + blocker + R"(","status":"blocked"})");
  EXPECT_EQ(blocker.rfind("blk_", 0), 0u);
  // concat_ws leaves NULL columns out, which would hide an unresolved blocker, so resolved_at is
  // turned into a boolean; it prints as the t between the creation time and the empty payload.
  EXPECT_EQ(Column("blockers", "blocker_id", blocker,
                   "concat_ws('|', run_id, job_id, session_id, severity, blocker_kind, "
                   "description, state, created_at, resolved_at IS NULL, payload_json)"),
            run_ + "|" + Job("one") +
                "|sess_a|human_checkpoint|needs_input|which database?|open|2026-05-01 "
                "10:03:00+00|t|{}");
  EXPECT_EQ(JobColumn(Job("one"), "state"), "waiting_human");
  EXPECT_EQ(JobColumn(Job("one"), "current_lease_id"), "<nil>");
  // The job gives up its lease but keeps pointing at its message, which is parked as blocked
  // rather than completed or replaced.
  EXPECT_EQ(JobColumn(Job("one"), "current_message_id"), msg);
  EXPECT_EQ(MessageColumn(msg, "state"), "blocked");
  EXPECT_EQ(MessageColumn(msg, "current_lease_id"), "<nil>");
  // Still the backdated 09:00: a block changes the message's state and lease without moving
  // updated_at. Completion does move it, as the completion test checks.
  EXPECT_EQ(MessageColumn(msg, "updated_at"), "2026-05-01 09:00:00+00");
  EXPECT_EQ(LeaseColumn("lease_a", "state || ' ' || release_reason || ' ' || released_at"),
            "released blocked 2026-05-01 10:03:00+00");
  EXPECT_EQ(LastPayload("job.blocked"),
            R"({"blocker_id":")" + blocker + R"(","severity":"human_checkpoint"})");
  // Four columns are asked for and three come back, because concat_ws skips NULL: the event
  // carries no message_id even though this job has a message.
  EXPECT_EQ(Scalar("SELECT concat_ws(' ', actor_session_id, job_id, message_id, lease_id) AS v "
                   "FROM corvaneld.events WHERE event_type = 'job.blocked'"),
            "sess_a " + Job("one") + " lease_a");

  // Any other severity: blocked. The alias answers alike.
  json::Value warned = Ok("block", Block("sess_a", "side", "lease_side", "warning"));
  EXPECT_EQ(Text(*warned.find("status")), R"("blocked")");
  EXPECT_EQ(JobColumn(Job("side"), "state"), "blocked");

  // The blocked job waits: its blocker stays open, its dependents blocked, the run running.
  EXPECT_EQ(JobColumn(Job("two"), "state"), "blocked");
  // One parked job does not decide the run. It stays running, and two stays blocked because its
  // upstream has not completed.
  EXPECT_EQ(RunColumn(run_, "state"), "running");
  EXPECT_EQ(VerifyChain(), Events().size());
}

// Covers a job that names no message: the block must still succeed and must not go looking for a
// message by other means.
TEST_F(CompleteTest, BlockOfAJobWithoutMessageTouchesOnlyJobLeaseAndBlocker) {
  Running("odd", "sess_a", "lease_odd");
  const std::string msg = MessageOf("odd");
  // An empty string, not NULL, so the handler has to read empty text as no message too. The
  // message row itself remains in the table, which lets the test see that it is left alone.
  Exec("UPDATE corvaneld.jobs SET current_message_id = '' WHERE job_id = $1::text", {Job("odd")});
  Ok("work.block", Block("sess_a", "odd", "lease_odd", "info"));
  EXPECT_EQ(JobColumn(Job("odd"), "state"), "blocked");
  // Still acknowledged and still naming the lease, although the job is now blocked: the message is
  // reached only through the job's current_message_id, which was emptied above.
  EXPECT_EQ(MessageColumn(msg, "state || ' ' || current_lease_id"), "acked lease_odd");
  EXPECT_EQ(Scalar("SELECT message_id IS NULL AS v FROM corvaneld.events "
                   "WHERE event_type = 'job.blocked'"),
            "true");
}

// Walks a whole run to its end: the first completion opens a dependent's gate, later ones use up
// the remaining work, and the last one completes the run and closes its sessions.
TEST_F(CompleteTest, CompleteEnqueuesDependentsAndFinishesTheRun) {
  Running("one", "sess_a", "lease_a");
  // A session without a lease and, on the next line, one that holds side. Together with sess_a
  // they show at the end that sessions are closed whether they were idle, busy or the one
  // completing.
  SeedSession(run_, "sess_idle");
  Claim("side", "sess_busy", "lease_busy");
  const std::string msg = MessageOf("one");
  clock_.Set(At(10, 10));

  size_t before = Events().size();
  EXPECT_EQ(Text(Ok("work.complete", Work("sess_a", "one", "lease_a"))),
            R"({"job_id":")" + Job("one") + R"(","status":"completed"})");
  EXPECT_EQ(JobColumn(Job("one"), "state || ' ' || completed_at"),
            "completed 2026-05-01 10:10:00+00");
  EXPECT_EQ(JobColumn(Job("one"), "current_lease_id"), "<nil>");
  // State, completed_at and updated_at change together here, both times taken from the 10:10
  // clock, and the lease reference is cleared.
  EXPECT_EQ(MessageColumn(msg,
                          "concat_ws(' ', state, completed_at, updated_at, "
                          "current_lease_id IS NULL)"),
            "completed 2026-05-01 10:10:00+00 2026-05-01 10:10:00+00 t");
  EXPECT_EQ(LeaseColumn("lease_a", "state || ' ' || release_reason"), "released completed");
  // The exact list matters: one dependent became ready, so there is one enqueue, and no run event,
  // since other jobs of the run are still open.
  EXPECT_EQ(EventsSince(before), (Strings{"job.completed", "queue.message_enqueued"}));
  // A summary that was not sent is recorded as an empty string, so the key is present in the
  // payload either way.
  EXPECT_EQ(LastPayload("job.completed"), R"({"summary":""})");
  EXPECT_EQ(Scalar("SELECT concat_ws(' ', actor_session_id, job_id, message_id, lease_id) AS v "
                   "FROM corvaneld.events WHERE event_type = 'job.completed'"),
            "sess_a " + Job("one") + " " + msg + " lease_a");
  EXPECT_EQ(JobColumn(Job("two"), "state"), "queued");
  EXPECT_EQ(RunColumn(run_, "state"), "running");

  // The rest of the run: two, side, odd and rw. The last completion decides the run.
  Running("two", "sess_a", "lease_two");
  Ok("complete", Work("sess_a", "two", "lease_two"));
  // The jobs odd and rw are finished by direct updates, messages included, so that side is the
  // last open job and its completion has to decide the run.
  Exec("UPDATE corvaneld.jobs SET state = 'completed' WHERE job_id IN ($1::text, $2::text)",
       {Job("odd"), Job("rw")});
  Exec(
      "UPDATE corvaneld.queue_messages SET state = 'completed' WHERE job_id IN ($1::text, "
      "$2::text)",
      {Job("odd"), Job("rw")});
  // The job side was claimed at the start of the test, so only the acknowledgement and the running
  // state are still needed; calling Running here would claim it a second time.
  Exec("UPDATE corvaneld.queue_messages SET state = 'acked' WHERE message_id = $1::text",
       {MessageOf("side")});
  SetJobState(Job("side"), "running");
  json::Value last = Work("sess_busy", "side", "lease_busy");
  last["summary"] = "all green";
  before = Events().size();
  Ok("work.complete", last);
  // Order is part of the check: the job's own event first, then the run's, then one session.closed
  // for each of the three sessions.
  EXPECT_EQ(EventsSince(before), (Strings{"job.completed", "run.completed", "session.closed",
                                          "session.closed", "session.closed"}));
  EXPECT_EQ(LastPayload("job.completed"), R"({"summary":"all green"})");
  EXPECT_EQ(RunColumn(run_, "state || ' ' || completed_at"), "completed 2026-05-01 10:10:00+00");
  // The completing session too: its lease was released before the run was decided.
  for (const char* s : {"sess_a", "sess_idle", "sess_busy"}) {
    EXPECT_EQ(SessionState(s), "closed run_completed") << s;
  }
  EXPECT_EQ(VerifyChain(), Events().size());
}

// An agent whose complete was answered but never heard (its connection dropped) completes again:
// the session's own lease, released by that complete, answers the same success, and nothing is
// written twice. Anything short of that is still refused as before.
TEST_F(CompleteTest, ACompleteRetriedAfterItsAnswerWasLostAnswersTheSameSuccess) {
  Running("one", "sess_a", "lease_a");
  // A second lease of the same session, released through work.release below, gives the refusal
  // table a lease that was released for a reason other than completion.
  Running("side", "sess_a", "lease_side");
  clock_.Set(At(10, 10));
  const std::string first = Text(Ok("work.complete", Work("sess_a", "one", "lease_a")));
  EXPECT_EQ(first, R"({"job_id":")" + Job("one") + R"(","status":"completed"})");
  Ok("work.release", json::Obj({{"session_id", "sess_a"}, {"lease_id", "lease_side"}}));
  // An earlier lease of the same job, released by a complete of its own at another time.
  SeedSession(run_, "sess_b");
  // Session, job and release reason all match a genuine retry, so the release time is left to tell
  // them apart: 10:05 here against the job's completion at 10:10.
  SeedLease(run_, "lease_prev", Job("one"), "sess_a", "2026-05-01T11:00:00Z", "released");
  Exec(
      "UPDATE corvaneld.leases SET release_reason = 'completed', released_at = "
      "'2026-05-01T10:05:00Z' WHERE lease_id = 'lease_prev'");

  // Moved one minute past the completion, so a repeat that stamped a row again would leave 10:11
  // behind and change the snapshot. It also shows that a retry need not arrive at the moment of
  // the first call.
  clock_.Set(At(10, 11));
  const std::string before = Snapshot();
  EXPECT_EQ(Text(Ok("work.complete", Work("sess_a", "one", "lease_a"))), first);
  EXPECT_EQ(Text(Ok("complete", Work("sess_a", "one", "lease_a"))), first);
  EXPECT_EQ(Snapshot(), before) << "a repeated complete wrote something";

  // A heartbeat of the session's own released lease says so; another session's is refused as
  // before.
  EXPECT_EQ(
      Refusal("work.heartbeat", json::Obj({{"session_id", "sess_a"}, {"lease_id", "lease_a"}})),
      "lease_error: lease is released: completed");
  // Only the lease's own session learns how it was released; sess_b gets the general answer
  // without the reason.
  EXPECT_EQ(Refusal("heartbeat", json::Obj({{"session_id", "sess_b"}, {"lease_id", "lease_a"}})),
            "lease_error: lease is not active");

  // The same lease completed another job's work, a lease released otherwise, a job completed by
  // another lease since, or a job no longer completed: as before.
  const std::string not_active = "lease_error: lease is not active";
  struct Case {
    const char* name;
    json::Value params;
  };
  const std::vector<Case> cases = {
      {"another session", Work("sess_b", "one", "lease_a")},
      {"another job", Work("sess_a", "two", "lease_a")},
      {"released, not completed", Work("sess_a", "side", "lease_side")},
      {"completed by a later lease", Work("sess_a", "one", "lease_prev")},
  };
  // The snapshot taken before the retries still serves here, because neither they nor these
  // refusals may write.
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal("work.complete", c.params), not_active) << c.name;
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
  // The lease still says completed but the job no longer does, so the request answered with
  // success above is now refused. This comes last because it changes a row the snapshot
  // comparisons depend on.
  SetJobState(Job("one"), "queued");
  EXPECT_EQ(Refusal("work.complete", Work("sess_a", "one", "lease_a")), not_active);
  EXPECT_EQ(VerifyChain(), Events().size());
}

// Two rules in one run: a dependent waits until each of its upstreams has completed, and a failed
// job makes the run fail instead of complete.
TEST_F(CompleteTest, CompleteFailsTheRunWhenAJobFailedAndWaitsForSecondUpstream) {
  // A second upstream of two: completing one leaves two blocked until side completes too.
  Exec(
      "INSERT INTO corvaneld.job_dependencies (repository_id, job_id, depends_on_job_id) "
      "VALUES ($1::text, $2::text, $3::text)",
      {kRepo, Job("two"), Job("side")});
  Running("one", "sess_a", "lease_a");
  Ok("work.complete", Work("sess_a", "one", "lease_a"));
  EXPECT_EQ(JobColumn(Job("two"), "state"), "blocked");
  Running("side", "sess_a", "lease_side");
  Ok("work.complete", Work("sess_a", "side", "lease_side"));
  EXPECT_EQ(JobColumn(Job("two"), "state"), "queued");

  // The job rw is marked failed directly, which decides nothing yet; the run's outcome is settled
  // when the next job, odd, completes.
  SetJobState(Job("rw"), "failed");
  Running("odd", "sess_a", "lease_odd");
  const size_t before = Events().size();
  Ok("work.complete", Work("sess_a", "odd", "lease_odd"));
  // The run fails although two is still queued, so a failed job ends it without waiting for the
  // remaining work. Only sess_a took part, hence a single session.closed.
  EXPECT_EQ(EventsSince(before), (Strings{"job.completed", "run.failed", "session.closed"}));
  EXPECT_EQ(RunColumn(run_, "state || ' ' || stop_reason"), "failed job_failed");
  EXPECT_EQ(VerifyChain(), Events().size());
}

// Tries the same completion three times: with nothing published, with the artifact under the wrong
// path, and with expectation and path in agreement.
TEST_F(CompleteTest, CompleteChecksRequiredArtifacts) {
  // Notes is optional and never published, so it must not hold the job back; plan is required and
  // is the one named in the refusal.
  Exec("UPDATE corvaneld.jobs SET expected_artifacts_json = $2::jsonb WHERE job_id = $1::text",
       {Job("one"),
        R"([{"logical_name": "notes", "kind": "handoff", "path": "docs/n.md", "required": false},
            {"logical_name": "plan", "kind": "handoff", "path": "docs/plan.md",
             "required": true}])"});
  Running("one", "sess_a", "lease_a");
  // Inserts the artifact row directly under the logical name and kind the job expects, leaving
  // only the path to vary. The ID doubles as the content hash.
  auto artifact = [&](const std::string& id, const std::string& path) {
    Exec(
        "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, "
        "session_id, logical_name, artifact_kind, repo_path, content_sha256, size_bytes, "
        "publish_mode, created_at) VALUES ($1::text, $2::text, $3::text, $4::text, 'sess_a', "
        "'plan', 'handoff', $5::text, $2::text, 1, 'create', now())",
        {kRepo, id, run_, Job("one"), path});
  };
  const std::string missing =
      R"(invalid_transition: required artifact is missing: logical_name="plan", kind="handoff", )"
      R"(path="docs/plan.md")";
  const std::string before = Snapshot();
  EXPECT_EQ(Refusal("work.complete", Work("sess_a", "one", "lease_a")), missing);
  EXPECT_EQ(Snapshot(), before);
  // Published under another path: still missing.
  artifact("art_wrong", "docs/other.md");
  // Taken again because the test has just added a row itself; the refusal is measured against the
  // state after that insert.
  const std::string with_wrong = Snapshot();
  EXPECT_EQ(Refusal("work.complete", Work("sess_a", "one", "lease_a")), missing);
  EXPECT_EQ(Snapshot(), with_wrong);
  // Once the expectation names the published path, the job completes.
  Exec(
      "UPDATE corvaneld.jobs SET expected_artifacts_json = jsonb_set(expected_artifacts_json, "
      "'{1,path}', '\"docs/other.md\"') WHERE job_id = $1::text",
      {Job("one")});
  // The jsonb_set path counts from zero, so index 1 was plan, the second entry. The lease survived
  // both refusals and is still good for this attempt.
  Ok("work.complete", Work("sess_a", "one", "lease_a"));
  EXPECT_EQ(JobColumn(Job("one"), "state"), "completed");
}

// The failure comes from the enqueue of two, a step after the job's own completion, so it shows
// that the earlier changes are undone with it.
TEST_F(CompleteTest, AFailingDownstreamStepRollsTheWholeCompletionBack) {
  Running("one", "sess_a", "lease_a");
  // The dependent already holds a live work message: enqueueing it again breaks the schema's
  // one-live-message rule.
  Exec(
      "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, "
      "state, created_at, updated_at) VALUES ($1::text, 'msg_live', $2::text, $3::text, 'work', "
      "'pending', now(), now())",
      {kRepo, run_, Job("two")});
  const std::string before = Snapshot();
  // Finding the prefix at position 0 means the text starts with it. The rest comes from the
  // database error and is left unchecked.
  EXPECT_EQ(Refusal("work.complete", Work("sess_a", "one", "lease_a")).rfind("internal_error", 0),
            0u);
  EXPECT_EQ(Snapshot(), before);
  // The agent keeps its lease after the rollback, so it can complete again or block instead.
  EXPECT_EQ(LeaseColumn("lease_a", "state"), "active");
}

// Sends each bad request against one prepared state and expects both the exact refusal and an
// unchanged database. The leases seeded here are each wrong in one way: overdue, not yet running,
// or already released.
TEST_F(CompleteTest, RefusalsChangeNothing) {
  Running("one", "sess_a", "lease_a");
  Claim("side", "sess_b", "lease_b", "2026-05-01T09:59:59Z");  // overdue, not yet expired
  Claim("odd", "sess_a", "lease_odd");                         // claimed, never acknowledged
  SeedLease(run_, "lease_old", Job("rw"), "sess_a", "2026-05-01T11:00:00Z", "released");

  const std::string missing_block =
      "schema_invalid: work.block requires session_id, job_id, lease_id, kind, severity, and "
      "description";
  const std::string missing_complete =
      "schema_invalid: work.complete requires session_id, job_id, and lease_id";
  const std::string no_rows = "internal_error: no rows in result set";
  // Both helpers take the parameters by value, so each case alters its own copy and the valid
  // requests below stay intact.
  auto without = [](json::Value p, const char* key) {
    p.as_object().erase(key);
    return p;
  };
  auto with = [](json::Value p, const char* key, json::Value v) {
    p[key] = std::move(v);
    return p;
  };
  const json::Value block = Block("sess_a", "one", "lease_a", "blocked");
  const json::Value complete = Work("sess_a", "one", "lease_a");
  struct Case {
    const char* method;
    json::Value params;
    std::string want;
  };
  // Some rows break two rules and so pin the order of checks. The released lease_old belongs to rw
  // but is used for one, and the answer is that it is not active; side is not running, yet its
  // overdue lease is reported first.
  std::vector<Case> cases = {
      {"work.block", with(block, "repository_id", ""),
       "repo_not_registered: daemon RPC route requires repository_id"},
      {"work.complete", with(complete, "repository_id", json::Value()),
       "repo_not_registered: daemon RPC route requires repository_id"},
      {"work.complete", without(complete, "session_id"), missing_complete},
      {"complete", without(complete, "job_id"), missing_complete},
      {"work.complete", with(complete, "lease_id", ""), missing_complete},
      {"work.complete", with(complete, "lease_id", 12), missing_complete},
      {"work.complete", Work("sess_a", "one", "lease_old"), "lease_error: lease is not active"},
      {"work.complete", Work("sess_b", "one", "lease_a"),
       "lease_error: lease is owned by another session"},
      {"work.complete", Work("sess_a", "side", "lease_a"),
       "lease_error: lease does not belong to the job"},
      {"complete", Work("sess_b", "side", "lease_b"), "lease_error: lease is expired"},
      {"work.complete", Work("sess_a", "odd", "lease_odd"),
       "invalid_transition: job must be running before completion"},
      {"work.complete", Work("sess_a", "nothing", "lease_a"), no_rows},
      {"work.complete", Work("sess_a", "one", "lease_none"), no_rows},

      {"work.block", Block("sess_b", "side", "lease_b", "blocked"),
       "lease_error: lease is expired"},
      {"block", Block("sess_a", "one", "lease_old", "blocked"), "lease_error: lease is not active"},
      {"work.block", Block("sess_b", "one", "lease_a", "blocked"),
       "lease_error: lease is owned by another session"},
      {"work.block", Block("sess_a", "side", "lease_a", "blocked"),
       "lease_error: lease does not belong to the job"},
      {"work.block", Block("sess_a", "nothing", "lease_a", "blocked"), no_rows},
  };
  // Each of the six fields is tried both absent and empty, which adds twelve cases, and both must
  // give the same message naming the full set.
  for (const char* key : {"session_id", "job_id", "lease_id", "kind", "severity", "description"}) {
    cases.push_back({"work.block", without(block, key), missing_block});
    cases.push_back({"block", with(block, key, ""), missing_block});
  }
  // One snapshot covers the whole loop, so a write by an early case would also show up in the
  // cases after it.
  const std::string before = Snapshot();
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(c.method, c.params), c.want) << c.method << " " << Text(c.params);
    EXPECT_EQ(Snapshot(), before) << c.method << " " << Text(c.params);
  }
  // A severity the blockers table does not admit is refused by the database, with nothing kept.
  const std::string refused = Refusal("work.block", Block("sess_a", "one", "lease_a", "urgent"));
  EXPECT_EQ(refused.rfind("internal_error", 0), 0u) << refused;
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace corvaneld::work
