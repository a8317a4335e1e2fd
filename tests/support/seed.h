/*
 * Inserts bare parent and child rows straight through SQL, filling most columns from the ids so
 * that a test names little more than ids and states. Call SeedRepository, then SeedRun, then
 * SeedJob, as each row carries the ids of the ones before. A failed insert is a fatal GoogleTest
 * failure, but that returns only from the helper, so a caller that must stop checks
 * HasFatalFailure().
 */
#pragma once
// Rows that database tests of the handler packages start from: repositories, workflow snapshots,
// runs and jobs with only the columns the schema requires. Include from *_pgtest.cpp files only.
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "db/connection.h"

namespace corvaneld::testing {

// Identity and root follow from the id, so different ids never collide: "r1" gets 'inode:1:r1' and
// '/srv/r1'.
inline void SeedRepository(Context& ctx, db::Runner& runner, const std::string& repository_id,
                           const std::string& state = "active") {
  auto st = runner.Exec(
      ctx,
      "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
      "state_db_path, display_name, registered_at, last_schema_version, state) VALUES "
      "($1::text, 'inode:1:' || $1::text, '/srv/' || $1::text, '', $1::text, now(), 10, $2::text)",
      {repository_id, state});
  ASSERT_TRUE(st.ok()) << st.error().text();
}

// A run (with a snapshot of its own) created at `created_at`.
inline void SeedRun(Context& ctx, db::Runner& runner, const std::string& repository_id,
                    const std::string& run_id, const std::string& state = "running",
                    const std::string& created_at = "2026-05-01T10:00:00Z") {
  // The snapshot goes first because the run names it; both statements build the same id,
  // 'wfs_run1' for the run "run1".
  auto st = runner.Exec(
      ctx,
      "INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id, "
      "workflow_id, content_sha256, workflow_json, loaded_at) VALUES ($1::text, 'wfs_' || "
      "$2::text, 'wf', '', '{}'::jsonb, now())",
      {repository_id, run_id});
  ASSERT_TRUE(st.ok()) << st.error().text();
  st = runner.Exec(ctx,
                   "INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, "
                   "repo_root, state, created_at) VALUES ($1::text, $2::text, 'wfs_' || $2::text, "
                   "'/srv/' || $1::text, $3::text, $4::timestamptz)",
                   {repository_id, run_id, state, created_at});
  ASSERT_TRUE(st.ok()) << st.error().text();
}

// The placeholders go by number, not position: $3, the job id, also serves as workflow job id,
// title and idempotency key, so jobs with different ids have different keys.
inline void SeedJob(Context& ctx, db::Runner& runner, const std::string& repository_id,
                    const std::string& run_id, const std::string& job_id,
                    const std::string& state = "queued") {
  auto st = runner.Exec(ctx,
                        "INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, "
                        "workflow_job_id, title, job_type, role_id, state, idempotency_key, "
                        "created_at) VALUES ($1::text, $3::text, $2::text, $3::text, $3::text, "
                        "'generic', 'builder', $4::text, $3::text, now())",
                        {repository_id, run_id, job_id, state});
  ASSERT_TRUE(st.ok()) << st.error().text();
}

}  // namespace corvaneld::testing
