#pragma once
// branch.confirm: records which git branch a run works on and moves a run waiting for that
// confirmation to ready. Four modes: records_only (just the record), strict (the repository
// must already be on the branch), use_current (record the branch the repository is on, which
// must be the requested one) and create (create the branch, or switch to it when it exists).
// git runs as an argument list (never through a shell) in the run's repository root, with input
// from the null device, an environment without the daemon's secrets or GIT_* redirections, and
// a time limit; no transaction is open while it runs (the run is locked afterwards, its state
// checked again, and the confirmation recorded). Confirmations of one working tree take turns in
// this daemon, whichever runs they confirm. A failure after git checked a branch out carries
// `branch_switched_to` and `branch_created` in its details, since the tree keeps that branch.
// Handlers may run on any thread.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::runs {

// Parameters: repository_id, run_id, branch, create, use_current, strict.
// Result: {run_id, state, branch, requested_branch, current_git_branch, records_only, warning,
// created, mode}.
Result<json::Value> HandleBranchConfirm(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope);

// The name of the base::NamedTurn that confirmations take for the working tree at `repo_root`.
std::string branchTurnName(std::string_view repo_root);

// The branch the repository at `repo_root` is on (git is killed when `ctx` ends); "" when git fails
// or the head is detached.
std::string currentGitBranch(Context& ctx, const std::string& repo_root);

struct checkoutResult {
  std::string branch;
  bool created = false;
};

// Creates `branch` and switches to it, or switches to it when it exists; workflow_error "git
// checkout failed for branch %q: ..." when neither works. A name that git could take for an
// option or that is no valid branch name is refused before git runs.
Result<checkoutResult> gitCreateOrCheckoutBranch(Context& ctx, const std::string& repo_root,
                                                 const std::string& branch);

// Whether `name` is usable as the branch refs/heads/<name>: no leading "-", not "HEAD", and the
// reference naming rules of git (no "..", "@{", control characters, space, ~ ^ : ? * [ \, no
// empty component or one starting with "." or ending in ".lock", no leading or trailing "/",
// no trailing ".").
bool validBranchName(std::string_view name);

}  // namespace corvaneld::runs
