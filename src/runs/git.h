#pragma once
// How the daemon runs git in a registered repository: an argument list (never a shell) in the
// repository root, standard input from the null device, the daemon's environment without its
// secrets and without GIT_* variables that could point git elsewhere, a ceiling that keeps git's
// repository search inside the root, a time limit, capped output, and the child killed when the
// request's context ends. Branch confirmation and per-job worktrees both use it. Any thread.
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace corvaneld::runs {

// How long git may run by default: branch confirmation runs it while the run row is locked, and
// must not hold that lock for ever.
inline constexpr std::chrono::seconds kGitTimeLimit{60};

// Runs `git <args>` in `repo_root` under `ctx`, killed after `time_limit`. A git that runs gives
// its result whatever its status; an error only when it could not be started (or `ctx` had
// already ended).
Result<base::ProcessResult> runGit(Context& ctx, const std::string& repo_root,
                                   const std::vector<std::string>& args,
                                   std::chrono::seconds time_limit = kGitTimeLimit);

}  // namespace corvaneld::runs
