// A cancel's cascade over thousands of jobs, through the daemon: the answer lists the canceled
// dependents level after level, each job's found dependents in workflow job id order (bytes) and
// each dependent where its last upstream job was canceled; one job.canceled event per job in that
// order; and what the cascade reads is its run's rows, however many jobs and dependency rows the
// repository's other runs hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "large_writes_fixture.h"

namespace corvaneld::e2e {
namespace {

using Strings = std::vector<std::string>;

// The jobs of cascade.json: a "hub" and a queued "q" and a "c" that will be completed, all
// roots; a<i> waits for the hub; b<i> for a<i> and a<i+1> (a<0> after the last); e<i> for b<i>;
// every tenth i, x<i> for a<i> and q, and y<i> for a<i> and c.
constexpr int kWide = 1000;
// Dependency rows of an earlier run the repository keeps (prepared, never started).
constexpr int kEarlier = 5000;
// Rows of jobs the cancel may read for each job it cancels (the job by its id, and its new row
// looked up by the checks of what its cancel writes), and besides them what the daemon's start-up
// and shutdown read. When this was written the cancel read 20,056 with the start-up and
// shutdown, about six and a half for each of the 3,101 jobs canceled.
constexpr long long kJobRowsPerCanceled = 20;
constexpr long long kStartAndStop = 2000;

std::string A(int i) { return "a" + std::to_string(i); }
std::string B(int i) { return "b" + std::to_string(i); }

// The order the cascade from the hub cancels its dependents in, worked out from the shape above:
// the a<i> in name order; then, per a<i> in that order, the b<j> whose later upstream (in that
// order) it is, and its y<i>, in name order; then an e<j> after each b<j>.
Strings ExpectedOrder() {
  Strings level1;
  for (int i = 0; i < kWide; ++i) level1.push_back(A(i));
  std::sort(level1.begin(), level1.end());
  std::vector<int> position(kWide);
  for (int p = 0; p < kWide; ++p) position[std::stoi(level1[p].substr(1))] = p;
  Strings level2;
  for (const std::string& a : level1) {
    const int i = std::stoi(a.substr(1));
    Strings found;
    for (int j = 0; j < kWide; ++j) {
      const int other = (j + 1) % kWide;
      const int last = position[j] > position[other] ? j : other;
      if (last == i) found.push_back(B(j));
    }
    if (i % 10 == 0) found.push_back("y" + std::to_string(i));
    std::sort(found.begin(), found.end());
    level2.insert(level2.end(), found.begin(), found.end());
  }
  Strings out = level1;
  out.insert(out.end(), level2.begin(), level2.end());
  for (const std::string& job : level2) {
    if (job[0] == 'b') out.push_back("e" + job.substr(1));
  }
  return out;
}

class CascadeE2E : public LargeWritesTest {
 protected:
  void WriteWorkflows(const TempDir& repo) {
    const json::Value lanes = json::Obj({{"main", json::Value::EmptyObject()}});
    json::Value jobs = json::Value::EmptyArray();
    json::Value edges = json::Value::EmptyArray();
    auto job = [&](const std::string& id) {
      jobs.push_back(json::Obj({{"id", id}, {"role_id", "writer"}, {"lane_id", "main"}}));
    };
    auto edge = [&](const std::string& from, const std::string& to) {
      edges.push_back(json::Obj({{"from", from}, {"to", to}, {"on", "completed"}}));
    };
    for (const char* root : {"hub", "q", "c"}) job(root);
    for (int i = 0; i < kWide; ++i) {
      const std::string n = std::to_string(i);
      job(A(i));
      edge("hub", A(i));
      job(B(i));
      edge(A(i), B(i));
      edge(A((i + 1) % kWide), B(i));
      job("e" + n);
      edge(B(i), "e" + n);
      if (i % 10 == 0) {
        job("x" + n);
        edge(A(i), "x" + n);
        edge("q", "x" + n);
        job("y" + n);
        edge(A(i), "y" + n);
        edge("c", "y" + n);
      }
    }
    WriteTestFile(repo.Join("cascade.json"),
                  WorkflowText("wf-cascade", "Cascade", "feat/cascade", lanes, std::move(jobs),
                               std::move(edges)));
    json::Value earlier_jobs = json::Value::EmptyArray();
    json::Value earlier_edges = json::Value::EmptyArray();
    earlier_jobs.push_back(json::Obj({{"id", "hub"}, {"role_id", "writer"}, {"lane_id", "main"}}));
    for (int i = 0; i < kEarlier; ++i) {
      const std::string id = "d" + std::to_string(i);
      earlier_jobs.push_back(json::Obj({{"id", id}, {"role_id", "writer"}, {"lane_id", "main"}}));
      earlier_edges.push_back(json::Obj({{"from", "hub"}, {"to", id}, {"on", "completed"}}));
    }
    WriteTestFile(repo.Join("earlier.json"),
                  WorkflowText("wf-earlier", "Earlier", "feat/earlier", lanes,
                               std::move(earlier_jobs), std::move(earlier_edges)));
  }
  // Rows and index entries of corvaneld.`table` read so far (this session's own reads reported
  // first).
  long long RowsRead(const std::string& table) {
    Exec("SELECT pg_stat_force_next_flush()");
    return std::stoll(
        Scalar("SELECT ((SELECT coalesce(sum(seq_tup_read), 0) FROM pg_stat_user_tables WHERE "
               "schemaname = 'corvaneld' AND relname = $1::text) + (SELECT "
               "coalesce(sum(idx_tup_read), 0) FROM pg_stat_user_indexes WHERE schemaname = "
               "'corvaneld' AND relname = $1::text))::text",
               {table}));
  }
  json::Value Cancel(const std::string& run_id, const std::string& workflow_job_id, bool cascade) {
    return json::Obj({{"run_id", run_id},
                      {"job_id", "job_" + run_id + "_" + workflow_job_id},
                      {"reason", "not needed"},
                      {"cascade", cascade}});
  }
};

TEST_F(CascadeE2E, ACascadeOfThousandsCancelsLevelAfterLevelAndReadsOnlyItsRun) {
  TempDir repo;
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};
  ASSERT_NO_FATAL_FAILURE(
      StartForRepository("repo_cascade", repo.path(), "identity:cascade", "Cascade", options));
  // The index the cancel looks dependents up through is built once the daemon serves, and put
  // off while other sessions' transactions would hold the build up (on a busy cluster): built
  // only after the restart below, its read of the whole table counted as the cancel's, and the
  // cancel read the run without it.
  ASSERT_TRUE(Eventually([&] {
    return Scalar("SELECT count(*)::text FROM pg_index WHERE indexrelid = "
                  "to_regclass('corvaneld.idx_job_dependencies_upstream') AND indisvalid") == "1";
  })) << daemon_->stderr_text();
  WriteWorkflows(repo);
  Ok("run.prepare", json::Obj({{"workflow", "earlier.json"}}));
  const std::string run_id = StartRun("cascade.json");
  ASSERT_FALSE(HasFailure());
  Exec("UPDATE corvaneld.jobs SET state = 'completed' WHERE job_id = $1::text",
       {"job_" + run_id + "_c"});

  const Strings expected = ExpectedOrder();
  // Earlier runs of the cascade's workflow, ended, hold more jobs than the cancel may read.
  const long long canceled = 1 + static_cast<long long>(expected.size());
  ASSERT_NO_FATAL_FAILURE(AddEarlierRuns(run_id, kJobRowsPerCanceled * canceled + kStartAndStop));
  // Without the cascade: refused, naming the first level in its order.
  std::string first_level;
  for (int i = 0; i < kWide; ++i) first_level += (i == 0 ? "" : ", ") + expected[i];
  EXPECT_EQ(Refusal("recovery.cancel_job", Cancel(run_id, "hub", false)),
            "invalid_transition: job has blocked dependents whose only path is through this job; "
            "rerun with --cascade or cancel them explicitly: " +
                first_level);

  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  const long long before = RowsRead("job_dependencies");
  const long long jobs_before = RowsRead("jobs");
  DaemonOptions again;
  again.extra_args = {"--sweep-interval-seconds", "3600"};
  ASSERT_TRUE(daemon_->Start(again)) << daemon_->stderr_text();
  ASSERT_NO_FATAL_FAILURE(Connect());
  const json::Value answer = Ok("recovery.cancel_job", Cancel(run_id, "hub", true));
  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  // The run's dependency rows (4,400), each read about once; read by upstream job, the dependents
  // of each canceled job would be looked for among every dependency row of the repository, the
  // earlier run's too (millions in all).
  const long long run_dependencies = 4LL * kWide + 4 * (kWide / 10);
  EXPECT_LT(RowsRead("job_dependencies") - before, 3 * run_dependencies)
      << Scalar("SELECT string_agg(name || '=' || n, ' ') FROM (SELECT 'seq' AS name, "
                "seq_tup_read AS n FROM pg_stat_user_tables WHERE relname = 'job_dependencies' "
                "UNION ALL SELECT indexrelname, idx_tup_read FROM pg_stat_user_indexes WHERE "
                "relname = 'job_dependencies') r");
  // Of jobs, a bounded number of rows for each job it cancels: a pass over the repository's jobs
  // (the earlier runs' more than the bound) would break it.
  const long long job_rows = RowsRead("jobs") - jobs_before;
  EXPECT_LE(job_rows, kJobRowsPerCanceled * canceled + kStartAndStop)
      << "rows of jobs read by the cancel: " << job_rows;

  EXPECT_EQ(Str(answer, {"status"}) + " " + Str(answer, {"previous_state"}) + " " +
                Str(answer, {"run_state"}),
            "canceled queued running");
  Strings order;
  bool all_blocked = true;
  for (const json::Value& d : At(answer, {"downstream_canceled"}).as_array()) {
    const std::string workflow_job_id = Str(d, {"workflow_job_id"});
    order.push_back(workflow_job_id);
    all_blocked = all_blocked && Str(d, {"previous_state"}) == "blocked" &&
                  Str(d, {"job_id"}) == "job_" + run_id + "_" + workflow_job_id;
  }
  EXPECT_EQ(order.size(), expected.size());
  EXPECT_TRUE(order == expected);
  EXPECT_TRUE(all_blocked);

  // One event per job in the answer's order, the hub's first.
  const std::string events = Scalar(
      "SELECT string_agg(payload_json->>'workflow_job_id' || ':' || (payload_json->>'reason') || "
      "':' || (job_id = 'job_' || run_id || '_' || (payload_json->>'workflow_job_id'))::text, ' ' "
      "ORDER BY event_id) FROM corvaneld.events WHERE run_id = $1::text AND event_type = "
      "'job.canceled'",
      {run_id});
  std::string want = "hub:not needed:true";
  for (const std::string& job : expected) want += " " + job + ":cascade:not needed:true";
  EXPECT_TRUE(events == want) << events.substr(0, 400);
  // Rows: every job of the cascade canceled at one time, the others as they were.
  EXPECT_EQ(Scalar("SELECT string_agg(s, ' ' ORDER BY s) FROM (SELECT left(workflow_job_id, 1) "
                   "|| '=' || state || ':' || count(*) || ':' || count(DISTINCT completed_at) "
                   "AS s FROM corvaneld.jobs WHERE run_id = $1::text GROUP BY left(workflow_job_id, 1), state) g",
                   {run_id}),
            "a=canceled:1000:1 b=canceled:1000:1 c=completed:1:0 e=canceled:1000:1 "
            "h=canceled:1:1 q=queued:1:0 x=blocked:100:0 y=canceled:100:1");
  EXPECT_EQ(Scalar("SELECT count(DISTINCT completed_at)::text FROM corvaneld.jobs WHERE run_id = "
                   "$1::text AND state = 'canceled'",
                   {run_id}),
            "1");
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.queue_messages WHERE job_id = $1::text",
                   {"job_" + run_id + "_hub"}),
            "canceled");
  ExpectChainHolds(repo_id_);
}

}  // namespace
}  // namespace corvaneld::e2e
