// Large writes stay linear in their rows. PostgreSQL keeps, per connection, the plans it chose
// for the foreign-key checks of inserts; chosen while the tables were small, such a plan scans the
// referenced table for every row it checks, and a large write grows with the square of its rows.
// The daemon has its connection plan afresh before a large write. And an analysis of a table
// committed while a write fills it counts none of the write's rows: the checks planned after it
// take the table for nearly empty and read the repository's rows through another index for each
// row checked, in that write and in every later one that names those rows. Before a large
// write's rows are checked against a table, the daemon has the table's statistics count the rows
// the write filled it with or names there, analysing it in the write's own transaction when they
// count fewer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "large_writes_fixture.h"

namespace corvaneld::e2e {
namespace {

class BulkWritesE2E : public LargeWritesTest {
 protected:
  // The rows read by sequential scans of the tables a run's writes check their references in.
  std::string ScannedRows() {
    return Scalar(
        "SELECT string_agg(relname || '=' || seq_tup_read, ' ' ORDER BY relname) FROM "
        "pg_stat_user_tables WHERE schemaname = 'corvaneld' AND relname IN ('jobs', "
        "'queue_messages', 'runs', 'job_dependencies')");
  }
  long long ScannedRowsTotal() {
    return std::stoll(Scalar(
        "SELECT coalesce(sum(seq_tup_read), 0)::text FROM pg_stat_user_tables WHERE schemaname "
        "= 'corvaneld' AND relname IN ('jobs', 'queue_messages', 'runs', 'job_dependencies')"));
  }
  // Rows read other than by primary key in the tables whose rows the writes' foreign keys name:
  // sequential scans, and the other indexes of jobs and queue_messages.
  std::string IndirectReads() {
    return Scalar(
        "SELECT string_agg(name || '=' || n, ' ' ORDER BY name) FROM ("
        "SELECT relname AS name, seq_tup_read AS n FROM pg_stat_user_tables WHERE schemaname = "
        "'corvaneld' AND relname IN ('jobs', 'queue_messages', 'runs', 'job_dependencies') "
        "UNION ALL SELECT indexrelname, idx_tup_read FROM pg_stat_user_indexes WHERE schemaname "
        "= 'corvaneld' AND relname IN ('jobs', 'queue_messages') AND indexrelname NOT LIKE "
        "'%_pkey') r WHERE n > 0");
  }
  long long IndirectReadsTotal() {
    return std::stoll(Scalar(
        "SELECT (SELECT coalesce(sum(seq_tup_read), 0) FROM pg_stat_user_tables WHERE "
        "schemaname = 'corvaneld' AND relname IN ('jobs', 'queue_messages', 'runs', "
        "'job_dependencies')) + (SELECT coalesce(sum(idx_tup_read), 0) FROM "
        "pg_stat_user_indexes WHERE schemaname = 'corvaneld' AND relname IN ('jobs', "
        "'queue_messages') AND indexrelname NOT LIKE '%_pkey')"));
  }
  // Writes large.json: `jobs` roots, and a job "hub" on lane "lead" that `jobs` more wait for.
  void WriteLargeWorkflow(const TempDir& repo, int count) {
    json::Value jobs = json::Value::EmptyArray();
    json::Value edges = json::Value::EmptyArray();
    jobs.push_back(json::Obj({{"id", "hub"}, {"role_id", "writer"}, {"lane_id", "lead"}}));
    for (int i = 0; i < count; ++i) {
      jobs.push_back(
          json::Obj({{"id", "r" + std::to_string(i)}, {"role_id", "writer"}, {"lane_id", "main"}}));
      const std::string after = "d" + std::to_string(i);
      jobs.push_back(json::Obj({{"id", after}, {"role_id", "writer"}, {"lane_id", "main"}}));
      edges.push_back(json::Obj({{"from", "hub"}, {"to", after}, {"on", "completed"}}));
    }
    const json::Value lanes =
        json::Obj({{"main", json::Value::EmptyObject()}, {"lead", json::Value::EmptyObject()}});
    WriteTestFile(repo.Join("large.json"), WorkflowText("wf-large", "Large", "feat/large", lanes,
                                                        std::move(jobs), std::move(edges)));
  }
  // Prepares and starts the large run (its jobs and dependency rows, then a message and an event
  // for each root and the hub) and completes its hub (its dependents enqueued at once).
  void LargeRun() {
    const auto patience = std::chrono::minutes(5);
    const json::Value prepared = client_->Call(
        "run.prepare", json::Obj({{"repository_id", repo_id_}, {"workflow", "large.json"}}),
        token_, "", patience);
    const std::string run_id = Str(prepared, {"data", "run_id"});
    ASSERT_FALSE(run_id.empty()) << CanonicalText(prepared);
    const json::Value started = client_->Call(
        "run.start", json::Obj({{"repository_id", repo_id_}, {"run_id", run_id}}), token_, "",
        patience);
    ASSERT_EQ(Str(started, {"data", "state"}), "running") << CanonicalText(started);
    const std::string lead = RegisterSession(run_id, "writer", "lead");
    const Claimed hub = Claim(lead);
    ASSERT_EQ(hub.job_id, "job_" + run_id + "_hub");
    Ack(lead, hub);
    const json::Value completed =
        client_->Call("work.complete",
                      json::Obj({{"repository_id", repo_id_},
                                 {"session_id", lead},
                                 {"job_id", hub.job_id},
                                 {"lease_id", hub.lease_id},
                                 {"summary", "done"}}),
                      token_, "", patience);
    ASSERT_TRUE(IsOk(completed)) << CanonicalText(completed);
    large_run_id_ = run_id;
    hub_job_id_ = hub.job_id;
  }
  // The large run's rows are all there, and the chain holds.
  void ExpectLargeRunRows(int count) {
    EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.queue_messages WHERE run_id = "
                     "$1::text AND kind = 'work' AND state = 'pending'",
                     {large_run_id_}),
              std::to_string(2 * count));
    EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.job_dependencies WHERE "
                     "repository_id = $1::text AND depends_on_job_id = $2::text",
                     {repo_id_, hub_job_id_}),
              std::to_string(count));
    ExpectChainHolds(repo_id_);
  }
  std::string large_run_id_, hub_job_id_;
};

TEST_F(BulkWritesE2E, LargeWritesOnConnectionsThatServedSmallRunsStayLinear) {
  constexpr int kJobs = 3000;
  // Two pooled connections, so the ones the large run writes on are those the small runs used.
  const std::string separator = url().find('?') == std::string::npos ? "?" : "&";
  daemon_ = std::make_unique<Daemon>(dir_.path(), url() + separator + "pool_max_conns=2");
  TempDir repo;
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};
  ASSERT_NO_FATAL_FAILURE(
      StartForRepository("repo_bulk", repo.path(), "identity:bulk", "Bulk", options));
  // The statistics stay those of the small tables below: no background analyze replaces them (a
  // new analyze would also have every connection plan afresh).
  for (const char* table : {"jobs", "queue_messages", "runs", "job_dependencies", "events"}) {
    Exec(std::string("ALTER TABLE corvaneld.") + table + " SET (autovacuum_enabled = off)");
  }

  const json::Value lanes = json::Obj({{"main", json::Value::EmptyObject()}});
  WriteTestFile(repo.Join("small.json"),
                WorkflowText("wf-small", "Small", "feat/small", lanes, JobPerLane(lanes)));
  WriteLargeWorkflow(repo, kJobs);

  // A daemon that has been serving: small runs, the tables analysed while small (as the
  // database's own analyze does), and more small runs, so that each connection keeps plans
  // chosen for small tables.
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(SmallRun());
  Exec("ANALYZE corvaneld.jobs, corvaneld.queue_messages, corvaneld.runs, "
       "corvaneld.job_dependencies, corvaneld.events");
  for (int i = 0; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(SmallRun());

  ASSERT_NO_FATAL_FAILURE(LargeRun());
  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  // Every statement may read the run's rows a few times over; a check that scans a table per
  // row reads it kJobs times over (tens of millions of rows here).
  const long long bound = 40LL * 3 * kJobs;
  EXPECT_LT(ScannedRowsTotal(), bound) << ScannedRows();
  ExpectLargeRunRows(kJobs);
}

// Another session analyses the tables over and over while the daemon carries a small run, then
// prepares, starts and fans out a large one. Each write still checks its references by primary
// key: statistics of a table of a row or two, or an analysis committed in the middle of a write,
// counting none of its rows, would have the checks that follow read every job or message of the
// repository through another index for each row.
TEST_F(BulkWritesE2E, LargeWritesStayLinearWhileTheirTablesAreAnalysedOverAndOver) {
  constexpr int kJobs = 3000;
  TempDir repo;
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};
  ASSERT_NO_FATAL_FAILURE(
      StartForRepository("repo_analysed", repo.path(), "identity:analysed", "Analysed", options));
  const json::Value lanes = json::Obj({{"main", json::Value::EmptyObject()}});
  WriteTestFile(repo.Join("small.json"),
                WorkflowText("wf-small", "Small", "feat/small", lanes, JobPerLane(lanes)));
  WriteLargeWorkflow(repo, kJobs);
  // The daemon builds its kept indexes concurrently once it serves; such a build and an analysis
  // of its table each wait for the other, and one of them fails. Analyses begin after them.
  ASSERT_TRUE(Eventually(
      [&] {
        return Scalar("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                      "WHERE c.relname IN ('idx_queue_pending_work_pick', "
                      "'idx_job_dependencies_upstream', 'idx_leases_expired_job') AND "
                      "i.indisvalid") == "3";
      },
      std::chrono::seconds(120)));

  std::atomic<bool> stop{false};
  std::atomic<int> analyses{0};
  std::string analysis_failure;
  std::thread analyser([&] {
    while (!stop.load()) {
      auto st = runner().Exec(ctx(),
                              "ANALYZE corvaneld.jobs, corvaneld.queue_messages, "
                              "corvaneld.job_dependencies, corvaneld.events");
      if (!st.ok()) {
        analysis_failure = st.error().text();
        return;
      }
      analyses.fetch_add(1);
    }
  });
  // A small run first: the analyses count its rows, and the large writes then begin with
  // statistics of a table of a row or two.
  SmallRun();
  LargeRun();
  stop.store(true);
  analyser.join();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(analysis_failure, "");
  EXPECT_GT(analyses.load(), 3);

  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  // A lookup by key reads no other index; every statement may read the run's rows a few times
  // over. A check that reads the repository's rows per row reads them kJobs times over.
  const long long bound = 40LL * 3 * kJobs;
  EXPECT_LT(IndirectReadsTotal(), bound) << IndirectReads();
  ExpectLargeRunRows(kJobs);
}

// The statistics of jobs can be wrong when a start begins, whatever its preparation did: here an
// analysis lands while a preparation of independent jobs is about to commit, counting none of its
// rows, after the preparation's own analysis gave up waiting for the table. The start then reads
// the run's jobs and checks every message and event against them: planned from a table of a few
// rows, each check reads every job of the repository through idx_jobs_run_state.
TEST_F(BulkWritesE2E, AStartStaysLinearThoughItsJobsWereAnalysedBeforeTheirPreparationCommitted) {
  constexpr int kJobs = 3000;
  TempDir repo;
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};
  ASSERT_NO_FATAL_FAILURE(StartForRepository("repo_undercounted", repo.path(),
                                             "identity:undercounted", "Undercounted", options));
  const json::Value lanes = json::Obj({{"main", json::Value::EmptyObject()}});
  WriteTestFile(repo.Join("small.json"),
                WorkflowText("wf-small", "Small", "feat/small", lanes, JobPerLane(lanes)));
  WriteTestFile(repo.Join("independent.json"),
                WorkflowText("wf-independent", "Independent", "feat/independent", lanes,
                             IndependentJobs(kJobs, "r")));
  // Only the analyses below and the daemon's own touch the statistics of jobs: the database's
  // own analysis, once the preparation has committed, would repair them before the start.
  Exec("ALTER TABLE corvaneld.jobs SET (autovacuum_enabled = off)");
  ASSERT_NO_FATAL_FAILURE(SmallRun());
  Exec("ANALYZE corvaneld.jobs");

  auto held = [&](const char* first_statement, const db::Args& args = {}) {
    auto conn = runner().Acquire(ctx());
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_TRUE((*conn)->Exec(ctx(), "BEGIN").ok());
    EXPECT_TRUE((*conn)->Exec(ctx(), first_statement, args).ok()) << first_statement;
    return std::move(conn).value();
  };
  // One session holds jobs as an analysis does, so the preparation's own analysis gives up after
  // its bounded wait; another holds the repository's event chain, so the preparation waits with
  // its jobs written, before its first event.
  auto analyser = held("LOCK TABLE corvaneld.jobs IN SHARE UPDATE EXCLUSIVE MODE");
  auto chain = held(
      "SELECT 1 FROM corvaneld.repo_event_chain_heads WHERE repository_id = $1::text FOR UPDATE",
      {repo_id_});
  ASSERT_FALSE(HasFailure());
  json::Value prepared;
  std::thread preparing([&] {
    Client client(daemon_->socket_path());
    client.Hello();
    prepared = client.Call(
        "run.prepare", json::Obj({{"repository_id", repo_id_}, {"workflow", "independent.json"}}),
        token_, "", std::chrono::minutes(5));
  });
  const bool waiting = Eventually(
      [&] {
        return Scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                      "query LIKE '%repo_event_chain_heads%' AND pid <> pg_backend_pid()") == "1";
      },
      std::chrono::seconds(120));
  // The analysis, in the first session's transaction, sees none of the preparation's rows.
  EXPECT_TRUE(analyser->Exec(ctx(), "ANALYZE corvaneld.jobs").ok());
  EXPECT_TRUE(analyser->Exec(ctx(), "COMMIT").ok());
  EXPECT_TRUE(chain->Exec(ctx(), "ROLLBACK").ok());
  preparing.join();
  // Closed, so that once the daemon has stopped no session but the test's reads is left.
  analyser->Discard();
  chain->Discard();
  analyser.reset();
  chain.reset();
  ASSERT_TRUE(waiting);
  const std::string run_id = Str(prepared, {"data", "run_id"});
  ASSERT_FALSE(run_id.empty()) << CanonicalText(prepared);
  // What the start begins with: statistics of a table of a few rows.
  ASSERT_LT(std::stod(Scalar("SELECT reltuples::text FROM pg_class WHERE oid = "
                             "'corvaneld.jobs'::regclass")),
            100);

  const json::Value started =
      client_->Call("run.start", json::Obj({{"repository_id", repo_id_}, {"run_id", run_id}}),
                    token_, "", std::chrono::minutes(5));
  ASSERT_EQ(Str(started, {"data", "state"}), "running") << CanonicalText(started);
  EXPECT_GE(std::stod(Scalar("SELECT reltuples::text FROM pg_class WHERE oid = "
                             "'corvaneld.jobs'::regclass")),
            kJobs);
  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  // Read by key, the start reads each job a few times over; read through another index, every
  // job of the repository for each message and each event (18 million index rows here).
  const long long bound = 40LL * kJobs;
  EXPECT_LT(IndirectReadsTotal(), bound) << IndirectReads();
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.queue_messages WHERE run_id = $1::text "
                   "AND state = 'pending'",
                   {run_id}),
            std::to_string(kJobs));
  ExpectChainHolds(repo_id_);
}

}  // namespace
}  // namespace corvaneld::e2e
