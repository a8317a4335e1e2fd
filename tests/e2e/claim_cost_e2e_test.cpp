// A claim's work does not grow with its run's size: on a run whose workflow, decoded whole, holds
// far more than the daemon keeps of any one document, the claims after a daemon's first read no
// part of the stored snapshot again. What the database read of the snapshot's stored value (its
// TOAST blocks, from pg_statio_user_tables once the daemon has stopped) is counted over one claim
// on a new daemon, then over several more (each job acknowledged and completed) on another: the
// several together read less than two first claims (on a daemon that reads the snapshot for each
// claim, they read as many times what one read).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/json.h"
#include "base/json_memory.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "large_writes_fixture.h"

namespace corvaneld::e2e {
namespace {

// Jobs of the run, and the small numbers each carries in a key of its own: a workflow file of
// about 2 MB that holds about 50 MiB once decoded (each number is a value of its own).
constexpr int kJobs = 500;
constexpr int kNumbersPerJob = 2000;
// Claims after the first on the second daemon.
constexpr int kMoreClaims = 6;

std::string LargeWorkflow() {
  std::string numbers = "[0";
  for (int i = 1; i < kNumbersPerJob; ++i) numbers += ",0";
  numbers += "]";
  std::string jobs =
      R"({"id": "rv", "type": "review", "role_id": "reviewer", "review_posture": "security",)"
      R"( "reviewer_context_policy": "fresh"})";
  for (int i = 0; i < kJobs; ++i) {
    jobs += R"(, {"id": "w)" + std::to_string(i) +
            R"(", "type": "generic", "role_id": "worker", "numbers": )" + numbers + "}";
  }
  return R"({"schema_version": "corvanel.workflow.v1", "workflow_id": "wf-claim-cost",
  "workflow_version": "1", "name": "Claim cost", "branch": {"mode": "auto", "suggested_name":
  "feat/claim-cost"}, "coordinator": {}, "lanes": {"main": {"display_model": "Model"}},
  "roles": {"worker": {}, "reviewer": {}}, "context_docs": ["docs/a.md"], "parallelism": {},
  "jobs": [)" +
         jobs + R"(], "edges": [], "cycles": []})";
}

class ClaimCostE2E : public LargeWritesTest {
 protected:
  // Blocks of the snapshots' stored values (TOAST) read, from the buffers or not, so far.
  long long SnapshotValueBlocks() {
    return std::stoll(
        Scalar("SELECT (coalesce(toast_blks_read, 0) + coalesce(toast_blks_hit, 0))::text FROM "
               "pg_statio_user_tables WHERE schemaname = 'corvaneld' AND relname = "
               "'workflow_snapshots'"));
  }

  // The sweeps, which read runs' workflows of their own, stay out of the counts.
  static DaemonOptions Options() {
    DaemonOptions options;
    options.extra_args = {"--sweep-interval-seconds", "3600"};
    return options;
  }

  void Restart() {
    ASSERT_TRUE(daemon_->Start(Options())) << daemon_->stderr_text();
    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  // Claims a job for the session, then acknowledges and completes it.
  Claimed Work(const std::string& session) {
    Claimed c = Claim(session);
    Ack(session, c);
    Ok("work.complete", json::Obj({{"session_id", session},
                                   {"job_id", c.job_id},
                                   {"lease_id", c.lease_id},
                                   {"summary", "done"}}));
    return c;
  }

  // Blocks of the stored snapshot read since the daemon started, which it then has done (it is
  // started afresh, so that its first claim finds nothing kept).
  long long BlocksSinceStart() {
    EXPECT_NO_FATAL_FAILURE(StopAndAwaitCounts());
    const long long read = SnapshotValueBlocks() - counted_;
    counted_ = SnapshotValueBlocks();
    EXPECT_NO_FATAL_FAILURE(Restart());
    return read;
  }

  long long counted_ = 0;
};

TEST_F(ClaimCostE2E, ClaimsOnARunPastTheKeptBoundReadItsSnapshotOnce) {
  TempDir repo;
  WriteTestFile(repo.path() + "/large.json", LargeWorkflow());
  ASSERT_NO_FATAL_FAILURE(StartForRepository("repo_claim_cost", repo.path(), "identity:claim-cost",
                                             "Claim cost", Options()));
  const std::string run_id = StartRun("large.json");
  ASSERT_FALSE(run_id.empty());
  // The run's workflow, decoded whole, is past what the daemon keeps of any one document (half
  // of its 64 MiB).
  const size_t held =
      json::HeldBytes(json::Parse(Scalar("SELECT w.workflow_json::text FROM corvaneld.runs r JOIN "
                                         "corvaneld.workflow_snapshots w USING (repository_id, "
                                         "workflow_snapshot_id) WHERE r.run_id = $1::text",
                                         {run_id}))
                          .value());
  EXPECT_GT(held, size_t{40} << 20);

  // The sessions are registered first: a registration reads the run's workflow of its own.
  const std::string worker = RegisterSession(run_id, "worker", "main");
  const std::string reviewer = RegisterSession(run_id, "reviewer", "main");
  BlocksSinceStart();

  Work(worker);
  const long long one = BlocksSinceStart();
  EXPECT_GT(one, 0) << "the first claim reads the snapshot";
  for (int i = 0; i < kMoreClaims; ++i) Work(worker);
  const Claimed review = Work(reviewer);
  const long long several = BlocksSinceStart();
  EXPECT_LT(several, 2 * one) << "one claim read " << one << " blocks, " << 1 + kMoreClaims
                              << " claims read " << several;

  // The packets still carry what the workflow gives them: its context, and a review job's
  // policy.
  EXPECT_EQ(Str(review.data, {"packet", "job", "workflow_job_id"}), "rv");
  EXPECT_EQ(CanonicalText(At(review.data, {"packet", "review_policy"})),
            R"({"access_scope":"document_only","context_policy":"fresh","instruction":"Read )"
            R"(only the target documents listed in inputs. Do not consult other artifacts, )"
            R"(ledgers, reports, or repository contents beyond inputs. This is a fresh-context )"
            R"(review. Do not rely on prior thread state from earlier rounds. This is a )"
            R"(security-focused review. Read the artifact looking for security weaknesses; )"
            R"(verdict acceptance means you actively looked and found nothing actionable.",)"
            R"("posture":"security"})");
  EXPECT_EQ(CanonicalText(At(review.data, {"packet", "context", "docs"})), R"(["docs/a.md"])");
  ExpectChainHolds(repo_id_);
}

}  // namespace
}  // namespace corvaneld::e2e
