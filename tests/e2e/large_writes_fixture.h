#pragma once
// What the tests of large writes share: a one-job run, and a stopped daemon whose database
// sessions have reported what they read.
#include <signal.h>

#include <cstdint>
#include <string>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"

namespace corvaneld::e2e {

class LargeWritesTest : public DaemonTest {
 protected:
  // A server process reports what it read once it is idle or gone: stops the daemon and waits
  // for its connections to end, so that the counts can be read.
  void StopAndAwaitCounts() {
    client_.reset();
    ASSERT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
    ASSERT_TRUE(Eventually([&] {
      return Scalar(
                 "SELECT count(*)::text FROM pg_stat_activity WHERE datname = "
                 "current_database() AND pid <> pg_backend_pid() AND backend_type = 'client "
                 "backend'") == "0";
    }));
  }

  // Copies the jobs of run `run_id` of the repository into earlier runs, ended (each run and its
  // jobs completed; no dependency rows), until the repository's other runs hold more than `jobs`
  // jobs: a repository that has run much before, where a cancel that read more than its own run
  // (the repository's jobs, or the table, once) would read more than `jobs` rows of jobs. Two
  // statements, the daemon not involved; the run itself is left as it was.
  void AddEarlierRuns(const std::string& run_id, long long jobs) {
    const std::string text = Scalar(
        "SELECT count(*) FILTER (WHERE run_id = $2::text) || ' ' || count(*) FILTER (WHERE "
        "run_id <> $2::text) FROM corvaneld.jobs WHERE repository_id = $1::text",
        {repo_id_, run_id});
    const size_t space = text.find(' ');
    ASSERT_NE(space, std::string::npos) << text;
    const long long in_run = std::stoll(text.substr(0, space));
    const long long others = std::stoll(text.substr(space + 1));
    ASSERT_GT(in_run, 0) << "run " << run_id;
    if (others > jobs) return;
    const db::Args args = {repo_id_, run_id, static_cast<int64_t>((jobs - others) / in_run + 1)};
    // The copy of run R is R_earlier<n>, its jobs job_<copy>_<workflow job id> as the run's
    // are job_R_<workflow job id>.
    Exec(
        "INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, "
        "state, branch_name, branch_base, created_at, started_at, completed_at) SELECT "
        "r.repository_id, r.run_id || '_earlier' || n, r.workflow_snapshot_id, r.repo_root, "
        "'completed', r.branch_name, r.branch_base, r.created_at, r.created_at, r.created_at "
        "FROM corvaneld.runs r CROSS JOIN generate_series(1, $3::bigint) n WHERE "
        "r.repository_id = $1::text AND r.run_id = $2::text",
        args);
    Exec(
        "INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title, "
        "job_type, role_id, lane_selector_json, capability_requirements_json, state, attempt, "
        "max_attempts, fresh_session_required, write_scope_json, expected_artifacts_json, "
        "idempotency_key, created_at, ready_at, started_at, completed_at) SELECT "
        "j.repository_id, 'job_' || j.run_id || '_earlier' || n || '_' || j.workflow_job_id, "
        "j.run_id || '_earlier' || n, j.workflow_job_id, j.title, j.job_type, j.role_id, "
        "j.lane_selector_json, j.capability_requirements_json, 'completed', j.attempt, "
        "j.max_attempts, j.fresh_session_required, j.write_scope_json, "
        "j.expected_artifacts_json, j.idempotency_key, j.created_at, j.created_at, "
        "j.created_at, j.created_at FROM corvaneld.jobs j CROSS JOIN generate_series(1, "
        "$3::bigint) n WHERE j.repository_id = $1::text AND j.run_id = $2::text",
        args);
  }

  // Runs a one-job run of the repository's small.json (a writer job on lane "main") from
  // prepare to its completion.
  void SmallRun() {
    const std::string run_id = StartRun("small.json");
    const std::string session = RegisterSession(run_id, "writer", "main");
    const Claimed c = Claim(session);
    Ack(session, c);
    Ok("work.complete", json::Obj({{"session_id", session},
                                   {"job_id", c.job_id},
                                   {"lease_id", c.lease_id},
                                   {"summary", "done"}}));
  }
};

}  // namespace corvaneld::e2e
