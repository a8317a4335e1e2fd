#pragma once
// Per-job git worktrees: worktree.create gives the job held under a lease a detached checkout of
// the run's confirmed branch in .corvanel/worktrees/<worktree id>; worktree.release removes it.
// Both run git between two transactions (validate, git, validate again and record), never while
// holding a row lock, and only through runGitWorktreeCommand so tests can stand in for git.
// Handlers may run on any thread; runGitWorktreeCommand is set before serving (tests set it
// around their calls) and only read afterwards.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::work {

// worktree.create. Parameters: repository_id, session_id, job_id, lease_id.
// Result: {worktree_id, worktree_path (repository-relative), base_branch}.
Result<json::Value> HandleWorktreeCreate(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope);
// worktree.release. Parameters: repository_id, worktree_id.
// Result: {status "released", worktree_id, state "removed"} or, for a record no longer active,
// {status "already_released", worktree_id, state}.
Result<json::Value> HandleWorktreeRelease(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope);

// What one git command did: everything it wrote, and its exit status (-1 when it was ended by a
// signal, a time limit or the request's end).
struct gitWorktreeResult {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
};

// Runs git with `args` in the repository root. A git that runs gives its result whatever its
// status; an error only when git could not be started or waited for.
using GitWorktreeRunner = std::function<Result<gitWorktreeResult>(
    Context& ctx, const std::string& repo_root, const std::vector<std::string>& args)>;

// The runner both methods use; defaultRunGitWorktreeCommand unless a test replaced it.
extern GitWorktreeRunner runGitWorktreeCommand;

// git through the daemon's one git runner (runs/git.h).
Result<gitWorktreeResult> defaultRunGitWorktreeCommand(Context& ctx, const std::string& repo_root,
                                                       const std::vector<std::string>& args);

// "<prefix>: <message>" with git's trimmed error output (its standard output when that is
// empty), cut to 200 bytes plus "..." when longer; the prefix alone when both are empty.
std::string gitWorktreeErrorMessage(std::string_view prefix, const gitWorktreeResult& result);

// The absolute, cleaned target of a worktree path (relative paths join the root), which must lie
// under <root>/.corvanel/worktrees with no symbolic link in the way; invalid_transition
// otherwise ("worktree path must stay under .corvanel/worktrees", "worktree path must stay
// inside the repository", "worktree path must not traverse symlinks").
Result<std::string> worktreeTarget(std::string_view repo_root, std::string_view path);

// Whether `target` is `root` or lies lexically beneath it.
bool pathWithin(std::string_view root, std::string_view target);

// Whether some existing element of the path from `root` (not examined itself) to `target` is a
// symbolic link, or cannot be examined for another reason than not existing; also true when the
// target is not beneath the root.
bool worktreePathHasSymlinkComponent(std::string_view root, std::string_view target);

// False only when the path certainly does not exist.
bool pathExists(const std::string& path);

// Whether `name` is a worktree id: "wt_" and 32 lowercase hexadecimal digits.
bool isWorktreeID(std::string_view name);

}  // namespace corvaneld::work
