// The shared transitions against a real database, driven by rows the tests set the way the work
// protocol and reviews will: downstream enqueueing through dependency and verdict gates, run
// completion, failure and cancellation with idle sessions closed, the lease and artifact
// checks, and the lane attestation's savepoint.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "runs/prepare.h"
#include "runs/run_fixture_pgtest.h"
#include "runs/transitions.h"
#include "toolkit/events.h"

namespace corvaneld::runs {

using toolkit::appendEvent;
using toolkit::clock;
using toolkit::errorsIsNoRows;
using toolkit::SetClock;
using toolkit::withTx;
namespace {
using namespace corvaneld::runtest;

using Strings = std::vector<std::string>;

class TransitionsTest : public RunEngineTest {
 protected:
  void TearDown() override {
    SetClock(nullptr);
    RunEngineTest::TearDown();
  }

  // A started run of the three-job workflow.
  std::string StartedRun() {
    const std::string run_id = Prepare();
    Ok("run.start", json::Obj({{"run_id", run_id}}));
    return run_id;
  }

  // What the work protocol's completion does once the job is done: mark it, record the event,
  // then enqueue the dependents and settle the run, in one transaction.
  void Complete(const std::string& run_id, const std::string& job_id,
                const std::string& state = "completed") {
    auto got = withTx(ctx(), runner(), kRepo, [&](db::TxRunner& tx) -> Result<json::Value> {
      TRY(tx.Exec(ctx(),
                  "UPDATE corvaneld.jobs SET state = $3::text, completed_at = now() WHERE "
                  "repository_id = $1::text AND job_id = $2::text",
                  {kRepo, job_id, state}));
      TRY(appendEvent(ctx(), tx, kRepo,
                      {.run_id = run_id, .job_id = job_id, .type = "job." + state}));
      if (state == "completed") TRY(maybeEnqueueDownstream(ctx(), tx, kRepo, job_id));
      TRY(maybeCompleteRun(ctx(), tx, kRepo, run_id));
      return json::Value();
    });
    ASSERT_TRUE(got.ok()) << got.error().text();
  }

  // Re-examines the dependents of a completed job (as a verdict recording will).
  void Reconsider(const std::string& job_id) {
    auto got = withTx(ctx(), runner(), kRepo, [&](db::TxRunner& tx) -> Result<json::Value> {
      TRY(maybeEnqueueDownstream(ctx(), tx, kRepo, job_id));
      return json::Value();
    });
    ASSERT_TRUE(got.ok()) << got.error().text();
  }

  void Verdict(const std::string& run_id, const std::string& verdict_id, const std::string& job_id,
               const std::string& verdict, const std::string& created_at) {
    // Each verdict comes from a reviewer session of its own, already gone.
    SeedSession(run_id, "sess_" + verdict_id);
    Exec("UPDATE corvaneld.sessions SET state = 'closed' WHERE session_id = $1::text",
         {"sess_" + verdict_id});
    Exec(
        "INSERT INTO corvaneld.verdicts (repository_id, verdict_id, run_id, job_id, session_id, "
        "verdict, created_at) VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, "
        "$6::text, $7::timestamptz)",
        {kRepo, verdict_id, run_id, job_id, "sess_" + verdict_id, verdict, created_at});
  }

  Strings EventsSince(size_t before) {
    Strings all = Events();
    return Strings(all.begin() + std::min(before, all.size()), all.end());
  }
};

TEST_F(TransitionsTest, DownstreamThroughTheVerdictGateToRunCompletion) {
  const std::string run_id = StartedRun();
  const std::string draft = JobID(run_id, "draft"), review = JobID(run_id, "review"),
                    build = JobID(run_id, "build");
  SeedSession(run_id, "sess_idle", "2026-05-01T10:00:00Z");
  SeedSession(run_id, "sess_busy", "2026-05-01T10:01:00Z");
  SeedLease(run_id, "lease_busy", draft, "sess_busy", "2999-01-01T00:00:00Z");
  size_t before = Events().size();

  // The draft completes: the review's plain gate opens.
  Complete(run_id, draft);
  EXPECT_EQ(JobColumn(review, "state"), "queued");
  EXPECT_EQ(JobColumn(build, "state"), "blocked");
  EXPECT_EQ(EventsSince(before), (Strings{"job.completed", "queue.message_enqueued"}));
  EXPECT_EQ(LastPayload("queue.message_enqueued"), R"({"workflow_job_id":"review"})");
  EXPECT_EQ(RunColumn(run_id, "state"), "running");

  // The review completes without a verdict: the build's gate stays shut.
  before = Events().size();
  Complete(run_id, review);
  EXPECT_EQ(JobColumn(build, "state"), "blocked");
  EXPECT_EQ(EventsSince(before), (Strings{"job.completed"}));

  // Two verdicts in the same second: the higher verdict id decides, here a rejection.
  Verdict(run_id, "vrd_a", review, "accept", "2026-05-01T11:00:00Z");
  Verdict(run_id, "vrd_b", review, "needs_revision", "2026-05-01T11:00:00Z");
  Reconsider(review);
  EXPECT_EQ(JobColumn(build, "state"), "blocked");
  // A later accepting verdict opens it.
  Verdict(run_id, "vrd_0", review, "accept_with_findings", "2026-05-01T11:00:01Z");
  before = Events().size();
  Reconsider(review);
  EXPECT_EQ(JobColumn(build, "state"), "queued");
  EXPECT_EQ(EventsSince(before), (Strings{"queue.message_enqueued"}));
  // Enqueueing is for blocked jobs only: a second look leaves the queued build alone.
  Reconsider(review);
  EXPECT_EQ(EventsSince(before).size(), 1u);

  // The last job completes: the run completes and its idle session is closed; the session
  // still holding a lease stays open.
  before = Events().size();
  Complete(run_id, build);
  EXPECT_EQ(RunColumn(run_id, "concat_ws(' ', state, stop_reason, completed_at IS NOT NULL)"),
            "completed t");
  EXPECT_EQ(EventsSince(before), (Strings{"job.completed", "run.completed", "session.closed"}));
  EXPECT_EQ(LastPayload("run.completed"), "{}");
  EXPECT_EQ(LastPayload("session.closed"),
            R"({"lane_id":"main","reason":"run_completed","role_id":"writer",)"
            R"("session_id":"sess_idle","source":"run_completed"})");
  EXPECT_EQ(Column("sessions", "session_id", "sess_idle", "state || ' ' || close_reason"),
            "closed run_completed");
  EXPECT_EQ(Column("sessions", "session_id", "sess_busy", "state"), "active");
  VerifyChain();
}

TEST_F(TransitionsTest, AFailedJobFailsTheRunWhileOthersRun) {
  const std::string run_id = StartedRun();
  const std::string draft = JobID(run_id, "draft"), review = JobID(run_id, "review");
  SeedSession(run_id, "sess_busy", "2026-05-01T09:00:00Z");
  SeedSession(run_id, "sess_idle", "2026-05-01T10:00:00Z");
  SetJobState(draft, "running");
  SeedLease(run_id, "lease_busy", draft, "sess_busy", "2999-01-01T00:00:00Z");
  const size_t before = Events().size();
  Complete(run_id, review, "failed");
  EXPECT_EQ(RunColumn(run_id, "state || ' ' || stop_reason"), "failed job_failed");
  EXPECT_EQ(EventsSince(before), (Strings{"job.failed", "run.failed", "session.closed"}));
  EXPECT_EQ(LastPayload("run.failed"), R"({"reason":"job_failed"})");
  EXPECT_EQ(Column("sessions", "session_id", "sess_idle", "close_reason"), "run_failed");
  EXPECT_EQ(Column("sessions", "session_id", "sess_busy", "state"), "active");
  EXPECT_EQ(JobColumn(draft, "state"), "running");

  // A run that is no longer running is never changed again.
  Complete(run_id, draft);
  EXPECT_EQ(RunColumn(run_id, "state"), "failed");
  VerifyChain();
}

TEST_F(TransitionsTest, RunsEndCompletedOrCanceledByWhatTheirJobsDid) {
  const struct {
    const char* draft;
    const char* review;
    const char* build;
    bool paused;
    std::string want;  // state, stop_reason, event
  } cases[] = {
      {"canceled", "canceled", "canceled", false, "canceled all_jobs_canceled run.canceled"},
      {"skipped", "canceled", "canceled", false, "canceled all_jobs_canceled run.canceled"},
      {"completed", "canceled", "skipped", false, "completed run.completed"},
      // Pausing is a mark: a paused run still completes.
      {"completed", "completed", "completed", true, "completed run.completed"},
      // An open job keeps the run running.
      {"completed", "completed", "waiting_human", false, "running"},
  };
  for (const auto& c : cases) {
    const std::string run_id = StartedRun();
    SCOPED_TRACE(c.want);
    SetJobState(JobID(run_id, "draft"), c.draft);
    SetJobState(JobID(run_id, "review"), c.review);
    SetJobState(JobID(run_id, "build"), c.build);
    if (c.paused)
      Exec("UPDATE corvaneld.runs SET paused_at = now() WHERE run_id = $1::text", {run_id});
    SeedSession(run_id, "sess_" + run_id.substr(4, 8));
    const size_t before = Events().size();
    auto got = withTx(ctx(), runner(), kRepo, [&](db::TxRunner& tx) -> Result<json::Value> {
      TRY(maybeCompleteRun(ctx(), tx, kRepo, run_id));
      return json::Value();
    });
    ASSERT_TRUE(got.ok()) << got.error().text();
    Strings events = EventsSince(before);
    std::string seen = RunColumn(run_id, "concat_ws(' ', state, stop_reason)");
    if (!events.empty()) seen += " " + events.front();
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(events.size(), c.want == "running" ? 0u : 2u);
  }
  EXPECT_EQ(LastPayload("run.canceled"), R"({"reason":"all_jobs_canceled"})");
  VerifyChain();
}

// The run's end names the open job states one by one: together with the three ended ones they
// must be exactly the states the jobs table allows, or a new state would let a run end early.
TEST_F(TransitionsTest, TheOpenJobStatesAreEveryAllowedStateButTheEndedOnes) {
  const std::string allowed = Scalar(
      "SELECT string_agg(s, ',' ORDER BY s) FROM (SELECT (regexp_matches(pg_get_constraintdef(oid), "
      "'''([a-z_]+)''', 'g'))[1] AS s FROM pg_constraint WHERE conname = 'jobs_state_check') x");
  const std::string named = Scalar(
      "SELECT string_agg(s, ',' ORDER BY s) FROM unnest(ARRAY['completed', 'skipped', "
      "'canceled', " + std::string(kOpenJobStatesSQL) + "]) AS s");
  EXPECT_FALSE(allowed.empty());
  EXPECT_EQ(named, allowed);
}

TEST_F(TransitionsTest, GatesWaitForEveryUpstreamJob) {
  WriteWorkflow("fan_in.json", R"({
    "schema_version": "corvanel.workflow.v1", "workflow_id": "fan_in", "workflow_version": "1",
    "name": "Fan in", "branch": {"mode": "auto", "suggested_name": "fan"}, "coordinator": {},
    "lanes": {}, "roles": {"w": {}}, "context_docs": [], "parallelism": {},
    "jobs": [{"id": "a", "role_id": "w"}, {"id": "b", "role_id": "w"},
             {"id": "c", "role_id": "w"}, {"id": "d", "type": "review", "role_id": "w"},
             {"id": "e", "role_id": "w"}],
    "edges": [{"from": "a", "to": "c", "on": "completed"},
              {"from": "b", "to": "c", "on": "completed"},
              {"from": "b", "to": "d", "on": "completed"},
              {"from": "d", "to": "e", "on": "completed"}],
    "cycles": []})");
  const std::string run_id = Prepare("fan_in.json");
  Ok("run.start", json::Obj({{"run_id", run_id}}));
  const std::string a = JobID(run_id, "a"), b = JobID(run_id, "b"), c = JobID(run_id, "c"),
                    d = JobID(run_id, "d"), e = JobID(run_id, "e");
  EXPECT_EQ(JobColumn(a, "state") + " " + JobColumn(b, "state"), "queued queued");

  // c waits for a and b; d's verdict gate is a single text, which is no list: open on completion.
  Exec(
      "UPDATE corvaneld.job_dependencies SET gate_json = gate_json || "
      "'{\"requires_verdict\": \"accept\"}'::jsonb WHERE job_id = $1::text",
      {e});
  Complete(run_id, a);
  EXPECT_EQ(JobColumn(c, "state"), "blocked");
  Complete(run_id, b);
  EXPECT_EQ(JobColumn(c, "state"), "queued");
  EXPECT_EQ(JobColumn(d, "state"), "queued");
  Complete(run_id, d);
  EXPECT_EQ(JobColumn(e, "state"), "queued");

  // An upstream that ends canceled or skipped leaves its dependent blocked.
  const std::string again = Prepare("fan_in.json");
  Ok("run.start", json::Obj({{"run_id", again}}));
  Complete(again, JobID(again, "a"), "canceled");
  Complete(again, JobID(again, "b"));
  EXPECT_EQ(JobColumn(JobID(again, "c"), "state"), "blocked");
  auto satisfied = withTx(ctx(), runner(), kRepo, [&](db::TxRunner& tx) -> Result<json::Value> {
    return json::Value(TRY(dependenciesSatisfied(ctx(), tx, kRepo, JobID(again, "c"))));
  });
  ASSERT_TRUE(satisfied.ok());
  EXPECT_EQ(CanonicalText(satisfied.value()), "false");
  VerifyChain();
}

TEST_F(TransitionsTest, EnqueueRefusals) {
  const std::string run_id = StartedRun();
  const std::string draft = JobID(run_id, "draft");
  auto enqueue = [&](const std::string& job_id) {
    return withTx(ctx(), runner(), kRepo, [&](db::TxRunner& tx) -> Result<json::Value> {
      return json::Value(TRY(enqueueJob(ctx(), tx, kRepo, job_id)));
    });
  };
  // Queued with its pending work message still live: the schema refuses a second one.
  auto twice = enqueue(draft);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().kind(), ErrorKind::kDatabase);
  EXPECT_EQ(twice.error().sqlstate(), "23505");
  SetJobState(draft, "running");
  auto running = enqueue(draft);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().code(), "invalid_transition");
  EXPECT_EQ(running.error().text(), "job is not enqueueable");
  auto ghost = enqueue("job_ghost");
  ASSERT_FALSE(ghost.ok());
  EXPECT_TRUE(errorsIsNoRows(ghost.error()));
  EXPECT_EQ(Events().size(), 4u);
}

TEST_F(TransitionsTest, LeaseChecks) {
  const std::string run_id = StartedRun();
  const std::string draft = JobID(run_id, "draft");
  SeedSession(run_id, "sess_1");
  SeedSession(run_id, "sess_2", "2026-05-01T10:00:01Z");
  SeedLease(run_id, "lease_live", draft, "sess_1", "2026-05-01T12:00:00Z");
  SeedLease(run_id, "lease_done", draft, "sess_1", "2026-05-01T12:00:00Z", "released");
  base::FakeClock clock(base::ParseRFC3339("2026-05-01T11:59:59.900Z").value());
  SetClock(&clock);

  auto check = [&](const std::string& lease, const std::string& session,
                   const std::string& job) -> std::string {
    auto got = withTx(ctx(), runner(), "", [&](db::TxRunner& tx) -> Result<json::Value> {
      db::Row row = TRY(activeLeaseFor(ctx(), tx, kRepo, lease, session, job));
      return json::Value(row.at("lease_id").as_text());
    });
    if (got.ok()) return "ok";
    return got.error().kind() == ErrorKind::kRpc ? got.error().code() + ": " + got.error().text()
                                                 : got.error().text();
  };
  EXPECT_EQ(check("lease_live", "sess_1", draft), "ok");
  EXPECT_EQ(check("lease_live", "sess_1", ""), "ok");
  EXPECT_EQ(check("lease_live", "sess_2", draft), "lease_error: lease is owned by another session");
  EXPECT_EQ(check("lease_live", "sess_1", "job_other"),
            "lease_error: lease does not belong to the job");
  EXPECT_EQ(check("lease_done", "sess_2", "job_other"), "lease_error: lease is not active");
  EXPECT_EQ(check("lease_ghost", "sess_1", draft), "no rows in result set");
  // The lease lasts to the end of its expiry second (the whole-second clock the expiry is
  // written with).
  clock.Set(base::ParseRFC3339("2026-05-01T12:00:00Z").value());
  EXPECT_EQ(check("lease_live", "sess_1", draft), "ok");
  clock.Set(base::ParseRFC3339("2026-05-01T12:00:00.999Z").value());
  EXPECT_EQ(check("lease_live", "sess_1", draft), "ok");
  clock.Set(base::ParseRFC3339("2026-05-01T12:00:01Z").value());
  EXPECT_EQ(check("lease_live", "sess_1", draft), "lease_error: lease is expired");
}

TEST_F(TransitionsTest, RequiredArtifacts) {
  WriteWorkflow(
      "artifacts.json",
      std::string(kThreeJobWorkflow)
          .replace(std::string(kThreeJobWorkflow).find(R"("required": true}]},)"),
                   std::string(R"("required": true}]},)").size(),
                   R"("required": true}, {"logical_name": "notes", "path": "docs/n.md",)"
                   R"( "required": "true"}, {"path": "docs/odd.md", "required": true}]},)"));
  const std::string run_id = Prepare("artifacts.json");
  const std::string draft = JobID(run_id, "draft");
  auto verify = [&]() -> std::string {
    auto got = withTx(ctx(), runner(), "", [&](db::TxRunner& tx) -> Result<json::Value> {
      TRY(verifyRequiredArtifacts(ctx(), tx, kRepo, draft));
      return json::Value();
    });
    return got.ok() ? "ok" : got.error().code() + ": " + got.error().text();
  };
  EXPECT_EQ(verify(),
            "invalid_transition: required artifact is missing: logical_name=\"draft\", "
            "kind=\"handoff\", path=\"docs/draft.md\"");
  auto publish = [&](const std::string& id, const std::string& name, const std::string& kind,
                     const std::string& path) {
    Exec(
        "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, "
        "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
        "created_at) VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, $6::text, "
        "$7::text, $2::text, 1, 'create', now())",
        {kRepo, id, run_id, draft, name, kind, path});
  };
  publish("art_1", "draft", "finding", "docs/draft.md");  // another kind does not count
  EXPECT_NE(verify().find("logical_name=\"draft\""), std::string::npos);
  publish("art_2", "draft2", "handoff", "docs/draft.md");
  publish("art_3", "draft3", "handoff", "docs/other.md");
  EXPECT_NE(verify().find("logical_name=\"draft\""), std::string::npos);
  Exec(
      "UPDATE corvaneld.jobs SET expected_artifacts_json = jsonb_set(expected_artifacts_json, "
      "'{0,logical_name}', '\"draft2\"') WHERE job_id = $1::text",
      {draft});
  // The text "true" is not required; an entry without a name or kind never matches.
  EXPECT_EQ(verify(),
            "invalid_transition: required artifact is missing: logical_name=%!q(<nil>), "
            "kind=%!q(<nil>), path=\"docs/odd.md\"");
}

TEST_F(TransitionsTest, LaneAttestationNeverSpoilsTheCallersTransaction) {
  const std::string run_id = StartedRun();
  SeedSession(run_id, "sess_1");
  SeedSession(run_id, "sess_2", "2026-05-01T10:00:01Z");
  auto supervisor = [&](const std::string& id, const std::string& state, int pid,
                        const std::string& started) {
    Exec(
        "INSERT INTO corvaneld.process_supervisors (repository_id, supervisor_id, run_id, "
        "session_id, adapter, command_json, cwd, scratch_path, pid, state, started_at) VALUES "
        "($1::text, $2::text, $3::text, 'sess_1', 'pipe', '[]'::jsonb, '/', '/', $4::integer, "
        "$5::text, $6::timestamptz)",
        {kRepo, id, run_id, pid, state, started});
  };
  supervisor("sup_old", "stopped", 11, "2026-05-01T12:00:00Z");
  supervisor("sup_live", "attached", 42, "2026-05-01T11:00:00Z");

  const std::string unattested =
      R"({"attested":false,"pid":null,"reason":"no_attached_supervisor","state":"unattested",)"
      R"("supervisor_id":null})";
  auto got = withTx(ctx(), runner(), kRepo, [&](db::TxRunner& tx) -> Result<json::Value> {
    EXPECT_EQ(CanonicalText(sessionLaneAttestation(ctx(), tx, kRepo, "sess_1")),
              R"({"attested":true,"pid":42,"reason":null,"state":"attested",)"
              R"("supervisor_id":"sup_live"})");
    EXPECT_EQ(CanonicalText(sessionLaneAttestation(ctx(), tx, kRepo, "sess_2")), unattested);
    // A failing lookup (the table is gone for this transaction) answers unattested, and the
    // transaction goes on.
    TRY(tx.Exec(ctx(), "ALTER TABLE corvaneld.process_supervisors RENAME TO gone"));
    EXPECT_EQ(CanonicalText(sessionLaneAttestation(ctx(), tx, kRepo, "sess_1")), unattested);
    TRY(tx.Exec(ctx(), "ALTER TABLE corvaneld.gone RENAME TO process_supervisors"));
    TRY(appendEvent(ctx(), tx, kRepo, {.run_id = run_id, .type = "test.after_attestation"}));
    return json::Value();
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Events().back(), "test.after_attestation");
  // Outside a transaction it works the same.
  EXPECT_EQ(CanonicalText(sessionLaneAttestation(ctx(), runner(), kRepo, "sess_1"))
                .find("\"attested\":true"),
            1u);
  VerifyChain();
}

// A large fan-out counts the jobs it enqueues in their table's statistics before its messages
// and events are checked against them, whatever the preparation and the start left there: here
// an analysis committed while the preparation was still open, after the preparation's own
// analysis gave up waiting for the table, and the start's analysis gave up too.
TEST_F(TransitionsTest, ALargeFanOutCountsTheJobsItNamesInTheStatistics) {
  constexpr int kDependents = 300;
  std::string jobs = R"({"id": "hub", "role_id": "writer"})", edges;
  for (int i = 0; i < kDependents; ++i) {
    jobs += Sprintf(R"(,{"id": "d%d", "role_id": "writer"})", i);
    edges += Sprintf(R"(%s{"from": "hub", "to": "d%d", "on": "completed"})", i == 0 ? "" : ",",
                     i);
  }
  WriteWorkflow("fan.json", R"({
    "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_fan", "workflow_version": 1,
    "name": "Fan", "branch": {"mode": "auto", "suggested_name": "feature/f"}, "coordinator": {},
    "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
    "jobs": [)" + jobs + R"(], "edges": [)" + edges + R"(], "cycles": []})");
  // Only the writes analyse the table here: the database's own analysis would repair it too.
  Exec("ALTER TABLE corvaneld.jobs SET (autovacuum_enabled = off)");
  auto recorded = [&] {
    return std::stod(
        Scalar("SELECT reltuples::text FROM pg_class WHERE oid = 'corvaneld.jobs'::regclass"));
  };
  // Holds jobs as an analysis does, in a transaction of its own.
  auto holding = [&] {
    auto holder = runner().Acquire(ctx());
    EXPECT_TRUE(holder.ok()) << holder.error().text();
    EXPECT_TRUE((*holder)->Exec(ctx(), "BEGIN").ok());
    EXPECT_TRUE(
        (*holder)->Exec(ctx(), "LOCK TABLE corvaneld.jobs IN SHARE UPDATE EXCLUSIVE MODE").ok());
    return std::move(holder).value();
  };
  std::string run_id;
  {
    auto holder = holding();
    auto tx = runner().BeginTx(ctx());
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    auto prepared = runPrepare(ctx(), **tx, kRepo, "fan.json");
    ASSERT_TRUE(prepared.ok()) << prepared.error().text();
    ASSERT_TRUE((*tx)->Flush(ctx()).ok());
    // The preparation's rows are written, not committed: the analysis counts none of them.
    ASSERT_TRUE(holder->Exec(ctx(), "ANALYZE corvaneld.jobs").ok());
    ASSERT_TRUE(holder->Exec(ctx(), "COMMIT").ok());
    ASSERT_TRUE((*tx)->Commit(ctx()).ok());
    run_id = toolkit::textForm(toolkit::member(*prepared, "run_id"));
  }
  {
    auto holder = holding();
    Ok("run.start", json::Obj({{"run_id", run_id}}));
    ASSERT_TRUE(holder->Exec(ctx(), "ROLLBACK").ok());
  }
  ASSERT_LT(recorded(), kDependents);

  Complete(run_id, JobID(run_id, "hub"));
  EXPECT_GE(recorded(), kDependents);
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.jobs j JOIN corvaneld.queue_messages m "
                   "ON m.message_id = j.current_message_id WHERE j.run_id = $1::text AND "
                   "j.state = 'queued' AND m.state = 'pending'",
                   {run_id}),
            std::to_string(kDependents));
  VerifyChain();
}

}  // namespace
}  // namespace corvaneld::runs
