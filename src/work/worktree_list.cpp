/*
 * Answers a repository's job worktrees as JSON, optionally for one run, with a single read and no
 * writes.
 */
#include "work/worktree_list.h"

#include <optional>
#include <string>

#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "toolkit/values.h"

namespace corvaneld::work {

using toolkit::collectRows;
using toolkit::optionalNonEmptyString;
namespace {

// A null $2 switches the run filter off. The join matches repository as well as job and adds the
// job's workflow id; `worktree_id` settles equal creation times, so the order is stable.
constexpr char kWorktrees[] =
    "SELECT w.worktree_id, w.run_id, w.job_id, w.lease_id, w.base_branch, w.worktree_path, "
    "w.state, w.created_at, w.released_at, w.removed_at, j.workflow_job_id "
    "FROM corvaneld.job_worktrees w JOIN corvaneld.jobs j "
    "ON j.repository_id = w.repository_id AND j.job_id = w.job_id "
    "WHERE w.repository_id = $1::text AND ($2::text IS NULL OR w.run_id = $2::text) "
    "ORDER BY w.created_at, w.worktree_id";

}  // namespace

Result<json::Value> HandleWorktreeList(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::optional<std::string> run_id = TRY(optionalNonEmptyString(envelope, "run_id"));
  // An absent `run_id` is passed as null, which lists every run.
  const db::Rows rows = TRY(
      collectRows(ctx, runner, kWorktrees, {repository_id, run_id ? db::Arg(*run_id) : db::Arg()}));
  return json::Obj({{"worktrees", db::RowsToJson(rows)}});
}

}  // namespace corvaneld::work
