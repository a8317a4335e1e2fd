// Writers queued on one busy repository wait inside the daemon, holding no database connection,
// so a burst on one repository leaves every other repository's requests their connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"

namespace corvaneld::e2e {
namespace {

// The first key of the daemon's repository locks.
constexpr int64_t kRepoLockClass = 0x63766576;

class TurnsE2E : public DaemonTest {
 protected:
  // The daemon's connections waiting for an advisory lock now.
  int AdvisoryWaiters() {
    return std::stoi(Scalar(
        "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() AND "
        "pid <> pg_backend_pid() AND wait_event_type = 'Lock' AND wait_event = 'advisory'"));
  }
};

TEST_F(TurnsE2E, WritersQueuedOnOneRepositoryLeaveOthersTheirConnections) {
  ASSERT_NO_FATAL_FAILURE(StartWithAdminToken());
  TempDir busy, calm;
  ASSERT_NO_FATAL_FAILURE(AddRepository("repo_busy", busy.path(), "busy", "Busy"));
  ASSERT_NO_FATAL_FAILURE(AddRepository("repo_calm", calm.path(), "calm", "Calm"));
  ASSERT_NO_FATAL_FAILURE(Connect());

  // Another holder of the busy repository's lock (another daemon on the same database, say)
  // keeps it for the whole burst: its first writer waits on the lock inside its transaction.
  auto holder = runner().Acquire(ctx());
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  auto locked = (*holder)->Exec(ctx(), "SELECT pg_advisory_lock($1::integer, hashtext($2::text))",
                                {kRepoLockClass, std::string("repo_busy")});
  ASSERT_TRUE(locked.ok()) << locked.error().text();

  constexpr int kWriters = 64;
  std::vector<std::unique_ptr<Client>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<Client>(daemon_->socket_path()));
    ASSERT_TRUE(writers.back()->connected());
    ASSERT_TRUE(IsOk(writers.back()->Hello()));
  }
  std::atomic<int> answered{0};
  std::atomic<int> refused_busy{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      const json::Value r = writers[i]->Call(
          "work.heartbeat",
          json::Obj({{"repository_id", "repo_busy"},
                     {"session_id", "sess_" + std::to_string(i)},
                     {"lease_id", "lease_missing"}}),
          token_);
      // Each is answered (the lease does not exist) once the repository is free; none gives up.
      if (!At(r, {"ok"}).is_bool()) return;
      answered++;
      if (Str(r, {"data", "message"}).find("busy") != std::string::npos) refused_busy++;
    });
  }

  // Whatever happens below, the lock goes and the writers are waited for.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    (void)(*holder)->Exec(ctx(), "SELECT pg_advisory_unlock_all()");
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }};

  // One writer waits on the lock in the database; the others wait in the daemon.
  ASSERT_TRUE(Eventually([&] { return AdvisoryWaiters() == 1; }, std::chrono::seconds(10)))
      << AdvisoryWaiters() << " waiting, " << answered.load() << " answered";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(AdvisoryWaiters(), 1) << "only the writer whose turn it is holds a connection";

  // A read of the other repository gets a connection at once (before, the queued writers held
  // all sixteen and it waited for the lock holder).
  Client reader(daemon_->socket_path());
  ASSERT_TRUE(IsOk(reader.Hello()));
  const auto started = std::chrono::steady_clock::now();
  const json::Value listed =
      reader.Call("list.runs", json::Obj({{"repository_id", "repo_calm"}}), token_);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(IsOk(listed)) << CanonicalText(listed);
  EXPECT_LT(took, std::chrono::seconds(5)) << "the calm repository's read waited for the burst";
  EXPECT_EQ(answered.load(), 0) << "no writer got past the lock";

  // The lock goes; every writer is served in turn.
  cleanup.fn();
  cleanup.fn = [] {};
  EXPECT_EQ(answered.load(), kWriters);
  EXPECT_EQ(refused_busy.load(), 0);
  EXPECT_EQ(AdvisoryWaiters(), 0);
}

// A run of many independent jobs starts with a few statements, not a round trip per job: a
// heartbeat of another run's session in the same repository, sent while the start holds the
// repository, is answered once the start has committed, long before a writer would give up
// waiting for its turn (with a statement and a round trip per job, a start of 20,000 jobs held the
// repository past that under the sanitizers; the benchmark times 10,000 and 60,000). The start's
// events come as they always did: one queue.message_enqueued per root job in job id order, then
// run.started, on an unbroken chain.
TEST_F(TurnsE2E, HeartbeatWhileALargeRunStartsIsAnswered) {
  constexpr int kJobs = 20000;
  TempDir repo;
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};  // no sweep takes the lock meanwhile
  ASSERT_NO_FATAL_FAILURE(
      StartForRepository("repo_start", repo.path(), "identity:start", "Start", options));
  const json::Value lanes = json::Obj({{"main", json::Value::EmptyObject()}});
  WriteTestFile(repo.Join("small.json"),
                WorkflowText("wf-small", "Small", "feat/small", lanes, JobPerLane(lanes)));
  WriteTestFile(repo.Join("large.json"), WorkflowText("wf-large", "Large", "feat/large", lanes,
                                                      IndependentJobs(kJobs, "j")));

  const std::string small_run = StartRun("small.json");
  const std::string session = RegisterSession(small_run, "writer", "main");
  const Claimed held = Claim(session);
  // Preparing the run writes a row per job and may take a while itself.
  const auto patience = std::chrono::minutes(5);
  const json::Value prepared = client_->Call(
      "run.prepare", json::Obj({{"repository_id", repo_id_}, {"workflow", "large.json"}}), token_,
      "", patience);
  const std::string large_run = Str(prepared, {"data", "run_id"});
  ASSERT_FALSE(large_run.empty()) << CanonicalText(prepared);

  std::atomic<bool> start_answered{false};
  json::Value start;
  std::thread starter([&] {
    Client c(daemon_->socket_path());
    start = c.Call("run.start", json::Obj({{"repository_id", repo_id_}, {"run_id", large_run}}),
                   token_, "", patience);
    start_answered = true;
  });
  // The heartbeat goes once the start holds the repository's lock (or, done already, has let it
  // go again).
  const std::string lock_held =
      "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
      "classid::text::bigint = " + std::to_string(kRepoLockClass) +
      " AND objid::text::bigint = (hashtext('repo_start')::bigint + 4294967296) % 4294967296";
  const bool seen = Eventually([&] { return Scalar(lock_held) == "1" || start_answered; },
                               std::chrono::seconds(60));
  // Waited for longer than a writer waits for its repository before it gives up.
  json::Value heartbeat = Held(session, held);
  heartbeat["repository_id"] = repo_id_;
  const json::Value beat =
      client_->Call("work.heartbeat", heartbeat, token_, "", std::chrono::seconds(90));
  starter.join();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(IsOk(beat)) << CanonicalText(beat);
  EXPECT_EQ(Str(start, {"data", "state"}), "running") << CanonicalText(start);

  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.queue_messages WHERE run_id = $1::text "
                   "AND kind = 'work' AND state = 'pending'",
                   {large_run}),
            std::to_string(kJobs));
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.jobs WHERE run_id = $1::text AND "
                   "state = 'queued' AND current_message_id IS NOT NULL",
                   {large_run}),
            std::to_string(kJobs));
  // The run's events: every enqueueing, in job id order, each naming its job's message, and
  // run.started after them.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM (SELECT e.event_type, e.message_id, j.current_message_id, "
                   "row_number() OVER (ORDER BY e.event_id) AS at, "
                   "row_number() OVER (ORDER BY j.job_id COLLATE \"C\") AS due FROM "
                   "corvaneld.events e LEFT JOIN corvaneld.jobs j ON j.job_id = e.job_id WHERE "
                   "e.run_id = $1::text AND e.event_type NOT IN ('run.created', "
                   "'run.branch_confirmed')) x WHERE (at <= $2::integer AND (event_type <> "
                   "'queue.message_enqueued' OR at <> due OR message_id IS DISTINCT FROM "
                   "current_message_id)) OR (at > $2::integer AND event_type <> 'run.started')",
                   {large_run, kJobs}),
            "0");
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.events WHERE run_id = $1::text",
                   {large_run}),
            std::to_string(kJobs + 3));
  ExpectChainHolds("repo_start");
}

// Preparing a large generated workflow holds the repository for a few statements, not a round
// trip (and a search of the job list) per job and per dependency: a heartbeat of another run's
// lease in the same repository, sent while the preparation holds it, is answered ok. Before,
// 3,000 generated jobs kept the repository for minutes and the heartbeat gave up waiting. Every
// job row and dependency row holds what the document says, checked against the stored snapshot.
TEST_F(TurnsE2E, HeartbeatWhileALargeGeneratedRunIsPreparedIsAnswered) {
  constexpr int kPhases = 30;  // of 33 review and code_change tracks and a synthesis job: 100 jobs
  TempDir repo;
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};  // no sweep takes the lock meanwhile
  ASSERT_NO_FATAL_FAILURE(
      StartForRepository("repo_prepare", repo.path(), "identity:prepare", "Prepare", options));
  const json::Value lanes = json::Obj({{"main", json::Value::EmptyObject()}});
  WriteTestFile(repo.Join("small.json"),
                WorkflowText("wf-small", "Small", "feat/small", lanes, JobPerLane(lanes)));

  json::Value phases = json::Value::EmptyArray();
  for (int p = 0; p < kPhases; ++p) {
    json::Value tracks = json::Value::EmptyArray();
    for (int t = 0; t < 33; ++t) {
      tracks.push_back(json::Obj({{"id", "t" + std::to_string(t)},
                                  {"shape", t % 2 == 0 ? "review" : "code_change"}}));
    }
    phases.push_back(json::Obj({{"id", "p" + std::to_string(p)},
                                {"name", "Phase " + std::to_string(p)},
                                {"tracks", std::move(tracks)}}));
  }
  const json::Value spec = json::Obj(
      {{"schema_version", "corvanel.workflow_generator.v1"},
       {"shape", "multi_phase"},
       {"lane_set", "local"},
       {"workflow_id", "wf-large"},
       {"name", "Large"},
       {"workflow_version", "1"},
       {"branch", json::Obj({{"mode", "confirm"}, {"suggested_name", "large"}})},
       {"scaffold_root", "flows/large"},
       {"artifact_root", "docs/flows/large"},
       {"options", json::Obj({{"phases", std::move(phases)}, {"max_revision_cycles", 2}})}});
  // Generating takes a while itself under the sanitizers on a busy machine.
  const json::Value generated = client_->Call(
      "workflow.generate",
      json::Obj({{"repository_id", repo_id_}, {"spec", spec}, {"confirm_write", true}}), token_,
      "", std::chrono::minutes(3));
  ASSERT_TRUE(IsOk(generated)) << CanonicalText(generated);
  auto doc = json::Parse(ReadTestFile(repo.Join("flows/large/workflow.json")));
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const json::Array& doc_jobs = At(*doc, {"jobs"}).as_array();
  ASSERT_EQ(doc_jobs.size(), 100u * kPhases);

  // The dependency pairs the document makes: its edges once each, then every job of a phase
  // before that phase's synthesis job.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const json::Value& edge : At(*doc, {"edges"}).as_array()) {
    if (Str(edge, {"on"}) == "completed") pairs.emplace(Str(edge, {"from"}), Str(edge, {"to"}));
  }
  std::map<std::string, std::string> synthesis;
  for (const json::Value& job : doc_jobs) {
    if (Str(job, {"type"}) == "phase_synthesis") synthesis[Str(job, {"phase_id"})] = Str(job, {"id"});
  }
  ASSERT_EQ(synthesis.size(), static_cast<size_t>(kPhases));
  for (const json::Value& job : doc_jobs) {
    const std::string& synth = synthesis[Str(job, {"phase_id"})];
    if (Str(job, {"id"}) != synth) pairs.emplace(Str(job, {"id"}), synth);
  }

  const std::string small_run = StartRun("small.json");
  const std::string session = RegisterSession(small_run, "writer", "main");
  const Claimed held = Claim(session);

  std::atomic<bool> prepare_answered{false};
  json::Value prepared;
  std::thread preparer([&] {
    Client c(daemon_->socket_path());
    prepared = c.Call("run.prepare",
                      json::Obj({{"repository_id", repo_id_},
                                 {"workflow", "flows/large/workflow.json"}}),
                      token_, "", std::chrono::minutes(3));
    prepare_answered = true;
  });
  const std::string lock_held =
      "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
      "classid::text::bigint = " + std::to_string(kRepoLockClass) +
      " AND objid::text::bigint = (hashtext('repo_prepare')::bigint + 4294967296) % 4294967296";
  const bool seen = Eventually([&] { return Scalar(lock_held) == "1" || prepare_answered; },
                               std::chrono::seconds(60));
  json::Value heartbeat = Held(session, held);
  heartbeat["repository_id"] = repo_id_;
  const json::Value beat =
      client_->Call("work.heartbeat", heartbeat, token_, "", std::chrono::seconds(90));
  preparer.join();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(IsOk(beat)) << CanonicalText(beat);
  const std::string run_id = Str(prepared, {"data", "run_id"});
  ASSERT_FALSE(run_id.empty()) << CanonicalText(prepared);
  EXPECT_EQ(Str(prepared, {"data", "state"}), "needs_branch_confirmation");

  // Every job row as the document gives it.
  static constexpr char kSnapshotJobs[] =
      "WITH d AS MATERIALIZED (SELECT e.job FROM corvaneld.runs r JOIN "
      "corvaneld.workflow_snapshots s ON s.workflow_snapshot_id = r.workflow_snapshot_id CROSS "
      "JOIN LATERAL jsonb_array_elements(s.workflow_json->'jobs') AS e(job) WHERE r.run_id = "
      "$1::text) ";
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.jobs WHERE run_id = $1::text",
                   {run_id}),
            std::to_string(doc_jobs.size()));
  EXPECT_EQ(
      Scalar(
          std::string(kSnapshotJobs) +
          "SELECT count(*)::text FROM corvaneld.jobs j JOIN corvaneld.runs r ON r.run_id = "
          "j.run_id JOIN d ON j.workflow_job_id = d.job->>'id' WHERE j.run_id = $1::text AND "
          "j.job_id = 'job_' || j.run_id || '_' || j.workflow_job_id AND "
          "j.title = coalesce(nullif(d.job->>'title', ''), d.job->>'id') AND "
          "j.job_type = CASE coalesce(nullif(d.job->>'type', ''), 'generic') WHEN "
          "'phase_synthesis' THEN 'review' ELSE coalesce(nullif(d.job->>'type', ''), 'generic') "
          "END AND j.role_id = d.job->>'role_id' AND j.lane_selector_json = CASE WHEN "
          "coalesce(d.job->>'lane_id', '') = '' THEN '{}'::jsonb ELSE jsonb_build_object("
          "'lane_id', d.job->>'lane_id') END AND j.capability_requirements_json = "
          "jsonb_build_object('objective', coalesce(d.job->'objective', 'null'::jsonb), "
          "'task_prompt', CASE WHEN jsonb_typeof(d.job->'task_prompt') = 'object' THEN "
          "d.job->'task_prompt' ELSE '{}'::jsonb END, 'inputs', CASE WHEN "
          "jsonb_typeof(d.job->'inputs') = 'array' THEN d.job->'inputs' ELSE 'null'::jsonb END) "
          "AND j.max_attempts = coalesce((d.job->>'max_attempts')::integer, 1) AND "
          "j.fresh_session_required = CASE WHEN d.job ? 'fresh_session_required' THEN "
          "coalesce(d.job->'fresh_session_required' = 'true'::jsonb, false) ELSE "
          "coalesce(d.job->>'type' = 'review' AND d.job->>'reviewer_context_policy' = 'fresh', "
          "false) END AND j.write_scope_json = coalesce(d.job->'write_scope', '{}'::jsonb) AND "
          "j.expected_artifacts_json = coalesce(d.job->'expected_artifacts', '[]'::jsonb) AND "
          "j.idempotency_key = j.run_id || ':' || j.workflow_job_id || ':1' AND j.state = "
          "'blocked' AND j.attempt = 1 AND j.created_at = r.created_at",
          {run_id}),
      std::to_string(doc_jobs.size()));
  // Every dependency row, its gate waiting for a verdict exactly when the upstream job is a
  // review or a phase synthesis.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.job_dependencies d JOIN corvaneld.jobs "
                   "j ON j.job_id = d.job_id WHERE j.run_id = $1::text",
                   {run_id}),
            std::to_string(pairs.size()));
  EXPECT_EQ(
      Scalar(std::string(kSnapshotJobs) +
             "SELECT count(*)::text FROM corvaneld.job_dependencies g JOIN corvaneld.jobs j ON "
             "j.job_id = g.job_id JOIN corvaneld.jobs u ON u.job_id = g.depends_on_job_id "
             "JOIN d w ON w.job->>'id' = u.workflow_job_id WHERE j.run_id = $1::text "
             "AND u.run_id = j.run_id AND g.gate_json = "
             "jsonb_build_object('on', 'completed', 'from', u.workflow_job_id, 'to', "
             "j.workflow_job_id) || CASE WHEN w.job->>'type' IN ('review', 'phase_synthesis') "
             "THEN '{\"requires_verdict\": [\"accept\", \"accept_with_findings\"]}'::jsonb ELSE "
             "'{}'::jsonb END",
             {run_id}),
      std::to_string(pairs.size()));
  EXPECT_EQ(Scalar("SELECT string_agg(event_type, ',') FROM corvaneld.events WHERE run_id = "
                   "$1::text",
                   {run_id}),
            "run.created");
  ExpectChainHolds("repo_prepare");
}

}  // namespace
}  // namespace corvaneld::e2e
