// Every large write, with each table it reads or checks rows of, stays linear in its rows however
// wrong that table's statistics are when it begins. Statistics taken while another write filled
// the table (an analysis committed in the middle of it, the database's own included) count a few
// rows over many pages; planned from them, a lookup of one row per row of the write becomes a scan
// of the repository's rows per row. Here the test sets the statistics so, as the database's
// superuser, right before the write, on a daemon that served a small run whose tables were
// analysed then and that is started afresh (so no plan of before is kept), and counts what the
// database read during the write: every row read by a sequential scan and every index entry
// read, primary keys included, over the whole schema.
//
// The cases are the list of large writes and their tables the daemon declares (kBulkUses), each
// fan-out once through work.complete (its reads in the lock's round trip) and once through a
// review verdict (its reads in a round trip of their own); a use the list gains is a case here at
// once, and a write it gains does not compile here until the test knows its steps.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "large_writes_fixture.h"
#include "toolkit/bulk_writes.h"

namespace corvaneld::e2e {
namespace {

using toolkit::BulkTable;
using toolkit::BulkUse;
using toolkit::BulkWhen;
using toolkit::BulkWrite;

// Rows of each large write: enough that reading the repository's rows per row (millions) stands
// far above reading each row a few times over.
constexpr int kRows = 2000;

// Who carries a fan-out: work.complete, or a review verdict (row by row).
enum class Carrier { kNone, kComplete, kVerdict };

struct Case {
  BulkUse use;
  Carrier carrier;
};

std::string CaseName(const Case& c) {
  static const char* kWrites[] = {"prepare", "start", "fan_out", "cancel_cascade"};
  std::string name = kWrites[static_cast<int>(c.use.write)];
  if (c.carrier == Carrier::kComplete) name += "_complete";
  if (c.carrier == Carrier::kVerdict) name += "_verdict";
  name += "_";
  name += toolkit::bulkTableName(c.use.table);
  name += c.use.when == BulkWhen::kNamed ? "_named" : "_filled";
  return name;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const BulkUse& use : toolkit::kBulkUses) {
    if (use.write == BulkWrite::kFanOut) {
      cases.push_back({use, Carrier::kComplete});
      cases.push_back({use, Carrier::kVerdict});
    } else {
      cases.push_back({use, Carrier::kNone});
    }
  }
  return cases;
}

class StatisticsE2E : public LargeWritesTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Every row and index entry the database has read in the schema, as its counters stand.
  long long ReadsSoFar() {
    return std::stoll(
        Scalar("SELECT ((SELECT coalesce(sum(seq_tup_read), 0) FROM pg_stat_user_tables WHERE "
               "schemaname = 'corvaneld') + (SELECT coalesce(sum(idx_tup_read), 0) FROM "
               "pg_stat_user_indexes WHERE schemaname = 'corvaneld'))::text"));
  }
  std::string ReadsByRelation() {
    return Scalar(
        "SELECT string_agg(name || '=' || n, ' ' ORDER BY n DESC) FROM (SELECT relname AS "
        "name, seq_tup_read AS n FROM pg_stat_user_tables WHERE schemaname = 'corvaneld' UNION "
        "ALL SELECT indexrelname, idx_tup_read FROM pg_stat_user_indexes WHERE schemaname = "
        "'corvaneld') r WHERE n > 1000");
  }
  double Recorded(BulkTable table) {
    return std::stod(Scalar("SELECT reltuples::text FROM pg_class WHERE oid = $1::regclass",
                            {"corvaneld." + std::string(toolkit::bulkTableName(table))}));
  }
  void RestartDaemon() {
    DaemonOptions options;
    options.extra_args = {"--sweep-interval-seconds", "3600"};
    ASSERT_TRUE(daemon_->Start(options)) << daemon_->stderr_text();
    ASSERT_NO_FATAL_FAILURE(Connect());
  }
  // Statistics of a table of three rows spread over all the pages the table has, as an analysis
  // leaves them that lands while a write fills the table. (Without pages recorded the planner
  // would take the table's size from its pages and ignore the rows.)
  void Undercount(BulkTable table) {
    Exec(
        "UPDATE pg_class SET reltuples = 3, relpages = greatest(1, pg_relation_size(oid) / "
        "current_setting('block_size')::bigint) WHERE oid = $1::regclass",
        {"corvaneld." + std::string(toolkit::bulkTableName(table))});
  }

  // fan.json: a job "hub" on lane "lead" (a review when `review_hub`) and kRows jobs that wait for
  // it; chained.json: kRows jobs in chains of ten; small.json: one job; independent.json: kRows
  // jobs that wait for nothing.
  void WriteWorkflows(const TempDir& repo, bool review_hub) {
    json::Value jobs = json::Value::EmptyArray();
    json::Value edges = json::Value::EmptyArray();
    jobs.push_back(json::Obj({{"id", "hub"},
                              {"type", review_hub ? "review" : "build"},
                              {"role_id", "writer"},
                              {"lane_id", "lead"}}));
    for (int i = 0; i < kRows; ++i) {
      const std::string id = "d" + std::to_string(i);
      jobs.push_back(json::Obj({{"id", id}, {"role_id", "writer"}, {"lane_id", "main"}}));
      edges.push_back(json::Obj({{"from", "hub"}, {"to", id}, {"on", "completed"}}));
    }
    const json::Value lanes =
        json::Obj({{"main", json::Value::EmptyObject()}, {"lead", json::Value::EmptyObject()}});
    WriteTestFile(repo.Join("fan.json"), WorkflowText("wf-fan", "Fan", "feat/fan", lanes,
                                                      std::move(jobs), std::move(edges)));
    json::Value chained_jobs = json::Value::EmptyArray();
    json::Value chained_edges = json::Value::EmptyArray();
    for (int i = 0; i < kRows; ++i) {
      const std::string id = "c" + std::to_string(i);
      chained_jobs.push_back(json::Obj({{"id", id}, {"role_id", "writer"}, {"lane_id", "main"}}));
      if (i % 10 != 0) {
        chained_edges.push_back(
            json::Obj({{"from", "c" + std::to_string(i - 1)}, {"to", id}, {"on", "completed"}}));
      }
    }
    WriteTestFile(repo.Join("chained.json"),
                  WorkflowText("wf-chained", "Chained", "feat/chained", lanes,
                               std::move(chained_jobs), std::move(chained_edges)));
    WriteTestFile(
        repo.Join("small.json"),
        WorkflowText("wf-small", "Small", "feat/small",
                     json::Obj({{"main", json::Value::EmptyObject()}}), IndependentJobs(1, "s")));
    WriteTestFile(repo.Join("independent.json"),
                  WorkflowText("wf-independent", "Independent", "feat/independent", lanes,
                               IndependentJobs(kRows, "r")));
  }
  std::string Prepare(const std::string& workflow) {
    const json::Value prepared = client_->Call(
        "run.prepare", json::Obj({{"repository_id", repo_id_}, {"workflow", workflow}}), token_, "",
        std::chrono::minutes(5));
    const std::string run_id = Str(prepared, {"data", "run_id"});
    EXPECT_FALSE(run_id.empty()) << CanonicalText(prepared);
    return run_id;
  }
  json::Value Call(const std::string& method, json::Value params) {
    params["repository_id"] = repo_id_;
    return client_->Call(method, std::move(params), token_, "", std::chrono::minutes(5));
  }
};

TEST_P(StatisticsE2E, ALargeWriteStaysLinearWhateverTheStatisticsOfATableItReads) {
  const Case& c = GetParam();
  TempDir repo;
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};
  ASSERT_NO_FATAL_FAILURE(
      StartForRepository("repo_statistics", repo.path(), "identity:statistics", "Stats", options));
  // Only the test and the writes touch the statistics: the database's own analysis would
  // repair them.
  for (const char* table : {"jobs", "job_dependencies", "queue_messages", "events", "runs"}) {
    Exec(std::string("ALTER TABLE corvaneld.") + table + " SET (autovacuum_enabled = off)");
  }
  WriteWorkflows(repo, c.carrier == Carrier::kVerdict);
  // A daemon that has served a small run, its tables analysed then (as the database's own
  // analysis does): the statistics of the columns no large write analyses stay those of then.
  ASSERT_NO_FATAL_FAILURE(SmallRun());
  Exec("ANALYZE corvaneld.jobs, corvaneld.job_dependencies, corvaneld.queue_messages");

  // What comes before the write, and the write itself.
  std::string run_id, session;
  Claimed hub;
  switch (c.use.write) {
    case BulkWrite::kRunPrepare:
      break;
    case BulkWrite::kRunStart:
      if (c.use.table == BulkTable::kQueueMessages && c.use.when == BulkWhen::kNamed) {
        // Live messages in the repository, which the start looks each root up among.
        StartRun("independent.json");
        run_id = Prepare("independent.json");
      } else if (c.use.table == BulkTable::kQueueMessages) {
        run_id = Prepare("independent.json");
      } else if (c.use.table == BulkTable::kJobDependencies) {
        run_id = Prepare("chained.json");
      } else {
        run_id = Prepare("fan.json");
      }
      break;
    case BulkWrite::kFanOut:
      run_id = StartRun("fan.json");
      session = RegisterSession(run_id, "writer", "lead");
      hub = Claim(session);
      ASSERT_EQ(hub.job_id, "job_" + run_id + "_hub");
      Ack(session, hub);
      break;
    case BulkWrite::kCancelCascade:
      // The hub queued, its dependents blocked on it.
      run_id = StartRun("fan.json");
      break;
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  Undercount(c.use.table);
  ASSERT_LT(Recorded(c.use.table), 10);
  const long long before = ReadsSoFar();
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());

  json::Value answer;
  switch (c.use.write) {
    case BulkWrite::kRunPrepare:
      run_id = Prepare("fan.json");
      break;
    case BulkWrite::kRunStart:
      answer = Call("run.start", json::Obj({{"run_id", run_id}}));
      EXPECT_EQ(Str(answer, {"data", "state"}), "running") << CanonicalText(answer);
      break;
    case BulkWrite::kFanOut:
      if (c.carrier == Carrier::kComplete) {
        answer = Call("work.complete", json::Obj({{"session_id", session},
                                                  {"job_id", hub.job_id},
                                                  {"lease_id", hub.lease_id},
                                                  {"summary", "done"}}));
      } else {
        answer = Call("review.verdict", json::Obj({{"session_id", session},
                                                   {"job_id", hub.job_id},
                                                   {"lease_id", hub.lease_id},
                                                   {"verdict", "accept"}}));
      }
      EXPECT_EQ(Str(answer, {"data", "status"}), "completed") << CanonicalText(answer);
      break;
    case BulkWrite::kCancelCascade:
      answer = Call("recovery.cancel_job", json::Obj({{"run_id", run_id},
                                                      {"job_id", "job_" + run_id + "_hub"},
                                                      {"reason", "not needed"},
                                                      {"cascade", true}}));
      EXPECT_EQ(Str(answer, {"data", "status"}), "canceled") << CanonicalText(answer);
      break;
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  // Read by key, the write reads each of its rows a few times over; a lookup planned as a scan
  // reads the repository's rows for each row (millions here).
  const long long reads = ReadsSoFar() - before;
  EXPECT_LT(reads, 40LL * kRows) << ReadsByRelation();
  // A table the write filled is counted in its statistics once the write has committed.
  if (c.use.when == BulkWhen::kFilled) {
    EXPECT_GE(Recorded(c.use.table), kRows);
  }

  // The write's rows are all there.
  if (c.use.write == BulkWrite::kRunPrepare) {
    EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.job_dependencies d JOIN "
                     "corvaneld.jobs j ON j.repository_id = d.repository_id AND j.job_id = "
                     "d.job_id WHERE j.run_id = $1::text",
                     {run_id}),
              std::to_string(kRows));
  } else if (c.use.write == BulkWrite::kCancelCascade) {
    EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.jobs WHERE run_id = $1::text AND "
                     "state = 'canceled'",
                     {run_id}),
              std::to_string(kRows + 1));
    EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.events WHERE run_id = $1::text AND "
                     "event_type = 'job.canceled'",
                     {run_id}),
              std::to_string(kRows + 1));
  } else {
    // The start enqueues its roots: the hub, a chain's first job, or every independent job; a
    // fan-out the hub's dependents.
    int enqueued = kRows;
    if (c.use.write == BulkWrite::kRunStart && c.use.table == BulkTable::kJobs) enqueued = 1;
    if (c.use.write == BulkWrite::kRunStart && c.use.table == BulkTable::kJobDependencies) {
      enqueued = kRows / 10;
    }
    EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.queue_messages WHERE run_id = "
                     "$1::text AND kind = 'work' AND state = 'pending'",
                     {run_id}),
              std::to_string(enqueued));
  }
  ExpectChainHolds(repo_id_);
}

INSTANTIATE_TEST_SUITE_P(EveryDeclaredUse, StatisticsE2E, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return CaseName(info.param);
                         });

// Where another session holds the table past the bounded wait, the write goes on with the
// statistics it finds and the daemon says so: the table, the rows its statistics count and the
// rows the write names. The wait is a quarter of the statement time-out when that is shorter than
// eight seconds.
class HeldStatisticsE2E : public StatisticsE2E {
 protected:
  // A daemon whose statement time-out is 4 s (so the bounded wait is 1 s) and whose scheduler
  // sweeps at start-up only, serving one registered repository at `root`.
  void StartHeld(const std::string& name, const std::string& root, const std::string& identity,
                 const std::string& title) {
    const std::string separator = url().find('?') == std::string::npos ? "?" : "&";
    daemon_ = std::make_unique<Daemon>(dir_.path(), url() + separator + "statement_timeout=4000");
    DaemonOptions options;
    options.extra_args = {"--sweep-interval-seconds", "3600"};
    ASSERT_NO_FATAL_FAILURE(StartForRepository(name, root, identity, title, options));
  }
};

TEST_F(HeldStatisticsE2E, AWriteThatCannotAnalyseATableLogsWhatItWentOnWith) {
  TempDir repo;
  ASSERT_NO_FATAL_FAILURE(StartHeld("repo_held", repo.path(), "identity:held", "Held"));
  Exec("ALTER TABLE corvaneld.jobs SET (autovacuum_enabled = off)");
  const json::Value lanes = json::Obj({{"main", json::Value::EmptyObject()}});
  WriteTestFile(repo.Join("independent.json"),
                WorkflowText("wf-independent", "Independent", "feat/independent", lanes,
                             IndependentJobs(300, "r")));
  const std::string run_id = Prepare("independent.json");
  Undercount(BulkTable::kJobs);

  auto holder = runner().Acquire(ctx());
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  ASSERT_TRUE((*holder)->Exec(ctx(), "BEGIN").ok());
  ASSERT_TRUE(
      (*holder)->Exec(ctx(), "LOCK TABLE corvaneld.jobs IN SHARE UPDATE EXCLUSIVE MODE").ok());
  const json::Value answer = Call("run.start", json::Obj({{"run_id", run_id}}));
  ASSERT_TRUE((*holder)->Exec(ctx(), "ROLLBACK").ok());
  // Closed, so that once the daemon has stopped no session but the test's reads is left.
  (*holder)->Discard();
  holder->reset();
  EXPECT_EQ(Str(answer, {"data", "state"}), "running") << CanonicalText(answer);
  EXPECT_LT(Recorded(BulkTable::kJobs), 10);
  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  EXPECT_NE(daemon_->stderr_text().find(
                "large write went on without analysing corvaneld.jobs: its statistics count 3 "
                "rows, the write names 300; another session held the table (waited 1000 ms)"),
            std::string::npos)
      << daemon_->stderr_text();
}

// A start names in each table only the rows it finds there: a run of independent jobs has no
// dependency rows, so the statistics of job_dependencies (here those of an empty table, right)
// are no concern of its own, and another session holding that table (an analysis or an index
// build of another repository's write) keeps it waiting for nothing.
TEST_F(HeldStatisticsE2E, AStartOfIndependentJobsLeavesATableItFindsNothingInToOthers) {
  TempDir repo;
  ASSERT_NO_FATAL_FAILURE(StartHeld("repo_idle_table", repo.path(), "identity:idle", "Idle"));
  const json::Value lanes = json::Obj({{"main", json::Value::EmptyObject()}});
  WriteTestFile(repo.Join("independent.json"),
                WorkflowText("wf-independent", "Independent", "feat/independent", lanes,
                             IndependentJobs(300, "r")));
  const std::string run_id = Prepare("independent.json");
  Exec("ANALYZE corvaneld.job_dependencies");
  ASSERT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.job_dependencies"), "0");

  auto holder = runner().Acquire(ctx());
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  ASSERT_TRUE((*holder)->Exec(ctx(), "BEGIN").ok());
  ASSERT_TRUE((*holder)
                  ->Exec(ctx(),
                         "LOCK TABLE corvaneld.job_dependencies IN SHARE UPDATE EXCLUSIVE "
                         "MODE")
                  .ok());
  const json::Value answer = Call("run.start", json::Obj({{"run_id", run_id}}));
  ASSERT_TRUE((*holder)->Exec(ctx(), "ROLLBACK").ok());
  (*holder)->Discard();
  holder->reset();
  EXPECT_EQ(Str(answer, {"data", "state"}), "running") << CanonicalText(answer);
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.queue_messages WHERE run_id = $1::text "
                   "AND kind = 'work' AND state = 'pending'",
                   {run_id}),
            "300");
  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  // A wait for the held table would have run out (the holder let go only after the answer) and
  // said so.
  EXPECT_EQ(daemon_->stderr_text().find("went on without analysing"), std::string::npos)
      << daemon_->stderr_text();
}

// run.graph pairs each dependency row with its two jobs by key: whatever the statistics of jobs
// say, it reads each of the run's rows a few times over, and answers as it does with right ones.
// Planned from statistics that count three jobs, a join of the run's jobs with one another (and
// a lookup of dependency rows per pair) looks cheapest from some thousands of jobs on: the run
// here is past that.
TEST_F(StatisticsE2E, RunGraphStaysLinearWhateverTheStatisticsOfJobs) {
  constexpr int kGraphRows = 10000;
  TempDir repo;
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};
  ASSERT_NO_FATAL_FAILURE(
      StartForRepository("repo_graph", repo.path(), "identity:graph", "Graph", options));
  Exec("ALTER TABLE corvaneld.jobs SET (autovacuum_enabled = off)");
  json::Value jobs = json::Value::EmptyArray();
  json::Value edges = json::Value::EmptyArray();
  jobs.push_back(json::Obj({{"id", "hub"}, {"role_id", "writer"}, {"lane_id", "main"}}));
  for (int i = 0; i < kGraphRows; ++i) {
    const std::string id = "d" + std::to_string(i);
    jobs.push_back(json::Obj({{"id", id}, {"role_id", "writer"}, {"lane_id", "main"}}));
    edges.push_back(json::Obj({{"from", "hub"}, {"to", id}, {"on", "completed"}}));
  }
  WriteTestFile(
      repo.Join("fan.json"),
      WorkflowText("wf-fan", "Fan", "feat/fan", json::Obj({{"main", json::Value::EmptyObject()}}),
                   std::move(jobs), std::move(edges)));
  const std::string run_id = StartRun("fan.json");
  const json::Value params = json::Obj({{"run_id", run_id}, {"format", "json"}});
  const json::Value right = Call("run.graph", params);
  const json::Value& answered = At(right, {"data", "graph", "edges"});
  ASSERT_TRUE(answered.is_array()) << CanonicalText(right);
  ASSERT_EQ(answered.as_array().size(), static_cast<size_t>(kGraphRows));
  EXPECT_EQ(Str(answered.as_array().front(), {"from"}), "hub");
  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  Undercount(BulkTable::kJobs);
  const long long before = ReadsSoFar();
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());

  const json::Value undercounted = Call("run.graph", params);
  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  const long long reads = ReadsSoFar() - before;
  EXPECT_LT(reads, 40LL * kGraphRows) << ReadsByRelation();
  EXPECT_EQ(CanonicalText(Data(undercounted)), CanonicalText(Data(right)));
}

}  // namespace
}  // namespace corvaneld::e2e
