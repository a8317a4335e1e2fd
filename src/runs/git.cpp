#include "runs/git.h"

#include <chrono>
#include <utility>

#include "base/paths.h"

namespace corvaneld::runs {
namespace {

constexpr size_t kGitOutputCap = 64 * 1024;

// The daemon's cleaned environment without GIT_* variables, which could point git at another
// repository, work tree, index or configuration than the run's. The ceiling stops git's search
// for a repository at the root: a registered directory nested in another working tree never
// reaches the outer one.
std::vector<std::string> gitEnvironment(const std::string& repo_root) {
  std::vector<std::string> env;
  for (std::string& entry : base::CleanEnvironment()) {
    if (entry.rfind("GIT_", 0) == 0) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("GIT_CEILING_DIRECTORIES=" + base::Dir(repo_root));
  return env;
}

}  // namespace

Result<base::ProcessResult> runGit(Context& ctx, const std::string& repo_root,
                                   const std::vector<std::string>& args,
                                   std::chrono::seconds time_limit) {
  base::ProcessSpec spec;
  spec.ctx = &ctx;
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.dir = repo_root;
  spec.env = gitEnvironment(repo_root);
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(time_limit);
  spec.max_stdout = kGitOutputCap;
  spec.max_stderr = kGitOutputCap;
  return base::Run(spec);
}

}  // namespace corvaneld::runs
