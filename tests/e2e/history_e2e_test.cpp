// What the agents' road reads does not grow with the repository's history. The repository holds
// earlier prepared runs, 200,000 jobs in chains of ten and their 180,000 dependency rows, written
// in the shape run.prepare writes them (no row of a run is ever deleted), and a released lease of
// each of those jobs, as a repository keeps them once its jobs were worked; then each operation of
// the road, and each one that reads dependency rows by upstream job, runs once in a small run of
// its own, and the test counts every row of `jobs` and `job_dependencies` the database read for
// it (and of `leases`, for a cancel): rows read by sequential scans and index entries read by
// index scans, primary keys included. A lookup reads a few rows; a scan reads the history. The
// cancels run in one of the history's runs as well, so that they are seen not to grow with their
// own run either: a job nothing waits for, a refusal and a cascade over one chain, in a run of
// 50,000 jobs.
//
// The counts of a server process reach the statistics views once it is idle or gone, so each
// operation runs on a daemon started for it and stopped after it: what is counted is the
// operation and the start-up of a daemon, which a case of its own (nothing done) bounds alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "large_writes_fixture.h"

namespace corvaneld::e2e {
namespace {

// The history: kHistoryRuns prepared runs of kHistoryJobs jobs each, in chains of ten.
constexpr int kHistoryRuns = 4;
constexpr int kHistoryJobs = 50000;
// What one operation of the road may read of `jobs`, `job_dependencies` and `leases` together. A
// case's own run has two jobs (each case read 6 to 62 rows when this was written); a scan of any
// of them reads 180,000 rows or more.
constexpr long long kBound = 500;

// first -> next, two writer jobs.
constexpr char kRoad[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-road", "workflow_version": "1",
  "name": "Road", "branch": {"mode": "auto", "suggested_name": "feature/road"},
  "coordinator": {}, "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [],
  "parallelism": {},
  "jobs": [{"id": "first", "role_id": "writer", "lane_id": "main"},
           {"id": "next", "role_id": "writer", "lane_id": "main"}],
  "edges": [{"from": "first", "to": "next", "on": "completed"}], "cycles": []})";

// review -> after: a review job whose verdict opens its dependent.
constexpr char kReview[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-review", "workflow_version": "1",
  "name": "Review", "branch": {"mode": "auto", "suggested_name": "feature/review"},
  "coordinator": {}, "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [],
  "parallelism": {},
  "jobs": [{"id": "review", "type": "review", "role_id": "writer", "lane_id": "main",
            "write_scope": {"allowed_paths": ["reviews"]}},
           {"id": "after", "role_id": "writer", "lane_id": "main"}],
  "edges": [{"from": "review", "to": "after", "on": "completed"}], "cycles": []})";

// swept -> after: a job whose agent wrote its artifact and went silent, which the recovery
// sweep publishes and completes.
constexpr char kSwept[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-swept", "workflow_version": "1",
  "name": "Swept", "branch": {"mode": "auto", "suggested_name": "feature/swept"},
  "coordinator": {}, "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [],
  "parallelism": {},
  "jobs": [{"id": "swept", "role_id": "writer", "lane_id": "main",
            "write_scope": {"mode": "repo_write", "allowed_paths": ["docs"]},
            "expected_artifacts": [{"logical_name": "swept", "kind": "handoff",
                                    "path": "docs/swept.md", "required": true}]},
           {"id": "after", "role_id": "writer", "lane_id": "main"}],
  "edges": [{"from": "swept", "to": "after", "on": "completed"}], "cycles": []})";

class RoadHistoryE2E : public LargeWritesTest {
 protected:
  // The tables whose reads are counted, as an SQL list: the leases too for the cancels, which
  // mark the expired leases of the jobs they cancel.
  static std::string Counted(bool leases) {
    return leases ? "('jobs', 'job_dependencies', 'leases')" : "('jobs', 'job_dependencies')";
  }
  // Rows of the counted tables read so far, by sequential scans and index scans.
  long long ReadsSoFar(bool leases) {
    const std::string counted = Counted(leases);
    return std::stoll(
        Scalar("SELECT ((SELECT coalesce(sum(seq_tup_read), 0) FROM pg_stat_user_tables WHERE "
               "schemaname = 'corvaneld' AND relname IN " +
               counted +
               ") + (SELECT coalesce(sum(idx_tup_read), 0) FROM pg_stat_user_indexes WHERE "
               "schemaname = 'corvaneld' AND relname IN " +
               counted + "))::text"));
  }
  // What each counted table and index had read so far, for the failure's message.
  std::string ReadsByRelation(bool leases) {
    const std::string counted = Counted(leases);
    return Scalar(
        "SELECT string_agg(name || '=' || n, ' ' ORDER BY name) FROM (SELECT relname || "
        "'(seq)' AS name, seq_tup_read AS n FROM pg_stat_user_tables WHERE schemaname = "
        "'corvaneld' AND relname IN " +
        counted +
        " UNION ALL SELECT indexrelname, idx_tup_read FROM pg_stat_user_indexes WHERE "
        "schemaname = 'corvaneld' AND relname IN " +
        counted + ") r");
  }
  void StartDaemon() {
    DaemonOptions options;
    options.extra_args = {"--sweep-interval-seconds", "3600"};
    ASSERT_TRUE(daemon_->Start(options)) << daemon_->stderr_text();
    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  // The earlier runs, written as run.prepare writes a run: its snapshot, the run, every job
  // blocked and the dependency rows with their gates. Written on a connection of its own that is
  // closed afterwards, so that the reads of the writes (the dependency rows' checks of their
  // jobs) are counted before any case begins.
  void WriteHistory() {
    auto conn = runner().Acquire(ctx());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    const std::vector<std::pair<const char*, db::Args>> writes = {
        {"INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id, "
         "workflow_id, workflow_version, source_path, content_sha256, workflow_json, loaded_at) "
         "VALUES ($1::text, 'wfs_history', 'wf-history', '1', 'history.json', '', '{}'::jsonb, "
         "now())",
         {repo_id_}},
        {"INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, "
         "state, created_at) SELECT $1::text, 'run_history' || r, 'wfs_history', "
         "'/srv/history', 'ready', now() FROM generate_series(1, $2::integer) r",
         {repo_id_, kHistoryRuns}},
        {"INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title, "
         "job_type, role_id, lane_selector_json, capability_requirements_json, state, "
         "max_attempts, fresh_session_required, write_scope_json, expected_artifacts_json, "
         "idempotency_key, created_at) SELECT $1::text, 'job_run_history' || r || '_h' || g, "
         "'run_history' || r, 'h' || g, 'h' || g, 'generic', 'writer', "
         "'{\"lane_id\": \"main\"}', '[]', 'blocked', 1, false, '{}', '[]', "
         "'run_history' || r || ':h' || g || ':1', now() FROM generate_series(1, $2::integer) r, "
         "generate_series(0, $3::integer - 1) g",
         {repo_id_, kHistoryRuns, kHistoryJobs}},
        {"INSERT INTO corvaneld.job_dependencies (repository_id, job_id, depends_on_job_id, "
         "gate_json) SELECT $1::text, 'job_run_history' || r || '_h' || g, "
         "'job_run_history' || r || '_h' || (g - 1), '{\"on\": \"completed\"}' FROM "
         "generate_series(1, $2::integer) r, generate_series(0, $3::integer - 1) g WHERE "
         "g % 10 <> 0",
         {repo_id_, kHistoryRuns, kHistoryJobs}},
        {"INSERT INTO corvaneld.sessions (repository_id, session_id, run_id, role_id, lane_id, "
         "slug, ordinal, state, registered_at, closed_at, close_reason) SELECT $1::text, "
         "'ses_history' || r, 'run_history' || r, 'writer', 'main', 'writer-main-1', 1, "
         "'closed', now(), now(), 'done' FROM generate_series(1, $2::integer) r",
         {repo_id_, kHistoryRuns}},
        {"INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, "
         "resource_id, owner_session_id, state, acquired_at, expires_at, released_at, "
         "release_reason) SELECT $1::text, 'lease_history' || r || '_h' || g, "
         "'run_history' || r, 'job', 'job_run_history' || r || '_h' || g, 'ses_history' || r, "
         "'released', now(), now(), now(), 'completed' FROM generate_series(1, $2::integer) r, "
         "generate_series(0, $3::integer - 1) g",
         {repo_id_, kHistoryRuns, kHistoryJobs}},
    };
    for (const auto& [sql, args] : writes) {
      Status st = (*conn)->Exec(ctx(), sql, args);
      ASSERT_TRUE(st.ok()) << sql << ": " << st.error().text();
    }
    Status analysed = (*conn)->Exec(
        ctx(), "ANALYZE corvaneld.jobs, corvaneld.job_dependencies, corvaneld.leases");
    ASSERT_TRUE(analysed.ok()) << analysed.error().text();
    (*conn)->Discard();
  }

  std::string IndexState(const std::string& name) {
    return Scalar(
        "SELECT coalesce((SELECT CASE WHEN i.indisvalid THEN 'valid' ELSE 'invalid' END FROM "
        "pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE c.relname = $1::text AND "
        "c.relnamespace = 'corvaneld'::regnamespace), 'missing')",
        {name});
  }
  std::string JobState(const std::string& job_id) {
    return Scalar(
        "SELECT state FROM corvaneld.jobs WHERE repository_id = $1::text AND "
        "job_id = $2::text",
        {repo_id_, job_id});
  }
  std::string RunState(const std::string& run_id) {
    return Scalar(
        "SELECT state FROM corvaneld.runs WHERE repository_id = $1::text AND "
        "run_id = $2::text",
        {repo_id_, run_id});
  }
  static std::string Job(const std::string& run_id, const std::string& id) {
    return "job_" + run_id + "_" + id;
  }

  // One case: what comes before the operation (on the daemon of before), the operation (on a
  // daemon started for it), and what it must have done (checked after the count).
  struct Step {
    std::string run_id, session, other_session;
    Claimed claimed;
    json::Value answer;
  };
  struct Case {
    const char* name;
    std::function<void(Step&)> before;
    std::function<void(Step&)> operation;
    std::function<void(Step&)> after;
    bool leases = false;  // whether its reads of leases count too
  };

  TempDir repo_;
};

TEST_F(RoadHistoryE2E, TheRoadReadsNoMoreInARepositoryWithHistory) {
  ASSERT_NO_FATAL_FAILURE(InitGitRepository(repo_.path()));
  WriteTestFile(repo_.Join("road.json"), kRoad);
  WriteTestFile(repo_.Join("review.json"), kReview);
  WriteTestFile(repo_.Join("swept.json"), kSwept);
  std::filesystem::create_directories(repo_.Join("docs"));
  std::filesystem::create_directories(repo_.Join("reviews"));
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};
  ASSERT_NO_FATAL_FAILURE(
      StartForRepository("repo_history", repo_.path(), "identity:history", "History", options));
  auto kept_indexes_valid = [&] {
    return IndexState("idx_job_dependencies_upstream") == "valid" &&
           IndexState("idx_queue_pending_work_pick") == "valid" &&
           IndexState("idx_leases_expired_job") == "valid";
  };
  // The history is written once the daemon has built its kept indexes on the empty tables: a
  // concurrent build beside the history's analyse can deadlock with it.
  ASSERT_TRUE(Eventually(kept_indexes_valid));
  ASSERT_NO_FATAL_FAILURE(WriteHistory());
  // The daemon builds the indexes it keeps beside the schema once it serves: here on tables that
  // already hold the history, as for a database that an older daemon filled.
  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  Exec("DROP INDEX IF EXISTS corvaneld.idx_job_dependencies_upstream");
  Exec("DROP INDEX IF EXISTS corvaneld.idx_leases_expired_job");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_TRUE(Eventually(kept_indexes_valid)) << IndexState("idx_job_dependencies_upstream") << "\n"
                                              << daemon_->stderr_text();

  auto nothing = [](Step&) {};
  // A road run started, with a writer session.
  auto road = [&](Step& s) {
    s.run_id = StartRun("road.json");
    s.session = RegisterSession(s.run_id, "writer", "main");
  };
  auto claimed = [&](Step& s) {
    road(s);
    s.claimed = Claim(s.session);
  };
  auto running = [&](Step& s) {
    claimed(s);
    Ack(s.session, s.claimed);
  };
  auto review_running = [&](Step& s) {
    s.run_id = StartRun("review.json");
    s.session = RegisterSession(s.run_id, "writer", "main");
    s.claimed = Claim(s.session);
    Ack(s.session, s.claimed);
  };
  auto complete = [&](Step& s) { s.answer = Ok("work.complete", Held(s.session, s.claimed)); };
  auto verdict = [&](const char* v) {
    return [&, v](Step& s) {
      json::Value params = Held(s.session, s.claimed);
      params["verdict"] = v;
      s.answer = Ok("review.verdict", std::move(params));
    };
  };

  const std::vector<Case> cases = {
      {"start-up alone", nothing, nothing, nothing},
      {"claim", road, [&](Step& s) { s.claimed = Claim(s.session); },
       [&](Step& s) { EXPECT_EQ(s.claimed.job_id, Job(s.run_id, "first")); }},
      {"acknowledgement", claimed, [&](Step& s) { s.answer = Ack(s.session, s.claimed); },
       [&](Step& s) { EXPECT_EQ(JobState(s.claimed.job_id), "running"); }},
      {"heartbeat", running,
       [&](Step& s) {
         s.answer = Ok("work.heartbeat",
                       json::Obj({{"session_id", s.session}, {"lease_id", s.claimed.lease_id}}));
       },
       nothing},
      {"completion", running, complete,
       [&](Step& s) {
         EXPECT_EQ(Str(s.answer, {"status"}), "completed");
         EXPECT_EQ(JobState(Job(s.run_id, "next")), "queued");
         EXPECT_EQ(RunState(s.run_id), "running");
       }},
      {"the run's last completion",
       [&](Step& s) {
         running(s);
         complete(s);
         s.claimed = Claim(s.session);
         Ack(s.session, s.claimed);
       },
       complete,
       [&](Step& s) {
         EXPECT_EQ(s.claimed.job_id, Job(s.run_id, "next"));
         EXPECT_EQ(RunState(s.run_id), "completed");
       }},
      {"review verdict", review_running, verdict("accept"),
       [&](Step& s) {
         EXPECT_EQ(Str(s.answer, {"status"}), "completed");
         EXPECT_EQ(JobState(Job(s.run_id, "after")), "queued");
       }},
      {"review submission", review_running,
       [&](Step& s) {
         WriteTestFile(repo_.Join("reviews/review.md"),
                       "---\nschema_version: corvanel.finding.v1\nartifact_kind: finding\n"
                       "verdict_intent: accept\nseverity: low\n---\n# Review\n\n" +
                           s.claimed.byline + "\n\nReviewed.\n");
         json::Value params = Held(s.session, s.claimed);
         params["path"] = "reviews/review.md";
         params["verdict"] = "accept";
         s.answer = Ok("review.submit", std::move(params));
       },
       [&](Step& s) {
         EXPECT_EQ(Str(s.answer, {"job_state"}), "completed") << CanonicalText(s.answer);
         EXPECT_EQ(CanonicalText(At(s.answer, {"downstream_jobs"})),
                   R"([{"job_id":")" + Job(s.run_id, "after") +
                       R"(","state":"queued","workflow_job_id":"after"}])");
       }},
      {"override",
       [&](Step& s) {
         review_running(s);
         verdict("needs_revision")(s);
         s.other_session = RegisterSession(s.run_id, "writer", "main");
       },
       [&](Step& s) {
         s.answer = Ok("review.override", json::Obj({{"session_id", s.other_session},
                                                     {"job_id", s.claimed.job_id},
                                                     {"verdict", "accept"},
                                                     {"rationale", "fine as it is"}}));
       },
       [&](Step& s) {
         EXPECT_EQ(Str(s.answer, {"status"}), "overridden");
         EXPECT_EQ(JobState(Job(s.run_id, "after")), "queued");
       }},
      {"the sweep's completion",
       [&](Step& s) {
         s.run_id = StartRun("swept.json");
         s.session = RegisterSession(s.run_id, "writer", "main");
         s.claimed = Claim(s.session);
         // The agent wrote its artifact and went silent; its short lease runs out.
         WriteTestFile(repo_.Join("docs/swept.md"),
                       "# Swept\n\n" + s.claimed.byline + "\n\nDone.\n");
         ASSERT_EQ(Scalar("UPDATE corvaneld.leases SET expires_at = now() - interval "
                          "'1 minute' WHERE lease_id = $1::text RETURNING 'expired'",
                          {s.claimed.lease_id}),
                   "expired");
       },
       [&](Step& s) {
         s.answer = Ok("recovery.sweep", json::Obj({{"run_id", s.run_id}}));
       },
       [&](Step& s) {
         EXPECT_EQ(JobState(s.claimed.job_id), "completed") << CanonicalText(s.answer);
         EXPECT_EQ(JobState(Job(s.run_id, "after")), "queued");
       }},
      {"cancel cascade", road,
       [&](Step& s) {
         s.answer = Ok("recovery.cancel_job", json::Obj({{"run_id", s.run_id},
                                                         {"job_id", Job(s.run_id, "first")},
                                                         {"reason", "not needed"},
                                                         {"cascade", true}}));
       },
       [&](Step& s) {
         EXPECT_EQ(Text(s.answer.find("downstream_canceled")),
                   "[{\"job_id\":\"" + Job(s.run_id, "next") +
                       "\",\"previous_state\":\"blocked\",\"workflow_job_id\":\"next\"}]");
         EXPECT_EQ(RunState(s.run_id), "canceled");
       },
       true},
      // The history's first run: chains h0..h9, h10..h19, and so on, every job blocked.
      {"cancel of a job nothing waits for, in a run of 50,000 jobs", nothing,
       [&](Step& s) {
         s.answer = Ok("recovery.cancel_job", json::Obj({{"run_id", "run_history1"},
                                                         {"job_id", "job_run_history1_h9"},
                                                         {"reason", "not needed"}}));
       },
       [&](Step& s) {
         EXPECT_EQ(Text(s.answer.find("downstream_canceled")), "[]");
         EXPECT_EQ(JobState("job_run_history1_h9"), "canceled");
         EXPECT_EQ(JobState("job_run_history1_h8"), "blocked");
       },
       true},
      {"refused cancel, in a run of 50,000 jobs", nothing,
       [&](Step&) {
         EXPECT_EQ(Refusal("recovery.cancel_job", json::Obj({{"run_id", "run_history1"},
                                                             {"job_id", "job_run_history1_h11"},
                                                             {"reason", "not needed"}})),
                   "invalid_transition: job has blocked dependents whose only path is through "
                   "this job; rerun with --cascade or cancel them explicitly: h12");
       },
       [&](Step&) { EXPECT_EQ(JobState("job_run_history1_h11"), "blocked"); }, true},
      {"cascade over one chain, in a run of 50,000 jobs", nothing,
       [&](Step& s) {
         s.answer = Ok("recovery.cancel_job", json::Obj({{"run_id", "run_history1"},
                                                         {"job_id", "job_run_history1_h21"},
                                                         {"reason", "not needed"},
                                                         {"cascade", true}}));
       },
       [&](Step& s) {
         std::string want;
         for (int g = 22; g < 30; ++g) {
           const std::string id = "h" + std::to_string(g);
           want += std::string(want.empty() ? "" : ",") + "{\"job_id\":\"job_run_history1_" + id +
                   "\",\"previous_state\":\"blocked\",\"workflow_job_id\":\"" + id + "\"}";
         }
         EXPECT_EQ(Text(s.answer.find("downstream_canceled")), "[" + want + "]");
         EXPECT_EQ(JobState("job_run_history1_h20"), "blocked");
         EXPECT_EQ(JobState("job_run_history1_h30"), "blocked");
       },
       true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Step step;
    ASSERT_NO_FATAL_FAILURE(c.before(step));
    ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
    const long long before = ReadsSoFar(c.leases);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    ASSERT_NO_FATAL_FAILURE(c.operation(step));
    ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
    const long long reads = ReadsSoFar(c.leases) - before;
    EXPECT_LT(reads, kBound) << c.name << " read " << reads << " rows of " << Counted(c.leases)
                             << "; read so far: " << ReadsByRelation(c.leases);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    c.after(step);
  }
  ExpectChainHolds(repo_id_);
}

}  // namespace
}  // namespace corvaneld::e2e
