#include "runs/branch.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "base/turns.h"
#include "rpc/codes.h"
#include "runs/git.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::runs {

using toolkit::appendEvent;
using toolkit::boolParam;
using toolkit::nowString;
using toolkit::OptText;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;
namespace {

constexpr size_t kMessageOutputBytes = 200;

constexpr const char* kWarning = "current git branch differs from recorded branch confirmation";

// git in `repo_root`; nothing when it could not be started.
std::optional<base::ProcessResult> runGitQuietly(Context& ctx, const std::string& repo_root,
                                                 const std::vector<std::string>& args) {
  auto result = runGit(ctx, repo_root, args);
  if (!result.ok()) return std::nullopt;
  return std::move(result).value();
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Error workflowError(std::string message) {
  return rpc::NewError(rpc::codes::kWorkflowError, std::move(message));
}

// A failure that comes after git checked `branch` out: the same code and message, its details
// saying that the working tree now is on that branch (nothing of the request was recorded, but
// the tree keeps what git did).
Error afterCheckout(const Error& failure, const std::string& branch, bool created) {
  if (failure.AsRpc() == nullptr && failure.Is(ErrorKind::kCancelled)) return failure;
  const Error* refusal = failure.AsRpc();
  json::Value details = refusal != nullptr && refusal->details().is_object()
                            ? refusal->details()
                            : json::Value::EmptyObject();
  details["branch_switched_to"] = branch;
  details["branch_created"] = created;
  if (refusal != nullptr) return Error::Rpc(refusal->code(), refusal->text(), std::move(details));
  return rpc::NewError(rpc::codes::kInternalError, failure.text(), std::move(details));
}

bool badRefChar(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' ||
         c == '*' || c == '[' || c == '\\';
}

}  // namespace

bool validBranchName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name == "HEAD") return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) {
    return false;
  }
  if (name.back() == '.') return false;
  for (unsigned char c : name) {
    if (badRefChar(c)) return false;
  }
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view component = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component.front() == '.') return false;
    if (component.size() >= 5 && component.substr(component.size() - 5) == ".lock") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string branchTurnName(std::string_view repo_root) {
  return "branch.confirm " + std::string(repo_root);
}

std::string currentGitBranch(Context& ctx, const std::string& repo_root) {
  auto result = runGitQuietly(ctx, repo_root, {"branch", "--show-current"});
  if (!result || !result->Succeeded()) return "";
  return trimSpace(result->stdout_data);
}

Result<checkoutResult> gitCreateOrCheckoutBranch(Context& ctx, const std::string& repo_root,
                                                 const std::string& branch) {
  if (!validBranchName(branch)) {
    return workflowError(Sprintf("git checkout failed for branch %q: invalid branch name", branch));
  }
  // git changes nothing unless the root is the top of its own working tree (a configured
  // core.worktree or a root that is no repository at all would send the checkout elsewhere).
  auto top = runGitQuietly(ctx, repo_root, {"rev-parse", "--show-toplevel"});
  if (!top || !top->Succeeded() || trimSpace(top->stdout_data) != repo_root) {
    return workflowError("registered repository root is not the top of a git working tree");
  }
  // "--" ends the arguments: the name is a revision and never a path or an option.
  auto created = runGitQuietly(ctx, repo_root, {"checkout", "-b", branch, "--"});
  if (created && created->Succeeded()) return checkoutResult{branch, true};
  auto switched = runGitQuietly(ctx, repo_root, {"checkout", branch, "--"});
  if (switched && switched->Succeeded()) return checkoutResult{branch, false};
  std::string output =
      switched ? trimSpace(switched->stdout_data + switched->stderr_data) : std::string();
  if (output.empty()) return workflowError(Sprintf("git checkout failed for branch %q", branch));
  if (output.size() > kMessageOutputBytes) output = output.substr(0, kMessageOutputBytes) + "...";
  return workflowError(Sprintf("git checkout failed for branch %q: %s", branch, output));
}

Result<json::Value> HandleBranchConfirm(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  const std::string requested = stringParam(envelope, "branch");
  if (run_id.empty() || requested.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "branch.confirm requires run_id and branch");
  }
  const bool create = boolParam(envelope, "create");
  const bool use_current = boolParam(envelope, "use_current");
  const bool strict = boolParam(envelope, "strict");
  if (create && use_current) {
    return workflowError("--create and --use-current are mutually exclusive");
  }
  if (strict && (create || use_current)) {
    return workflowError("--strict is incompatible with --create and --use-current");
  }

  // git runs with no transaction open: the run is read first, git checks or switches the
  // branch, and one short transaction locks the run, checks its state again and records the
  // confirmation. Confirmations of one working tree in this daemon take turns from the read to
  // the commit, so that git never runs for two of them at once on one tree; the run is read
  // again once the turn is held.
  const std::string repo_root = textForm(
      TRY(rowByID(ctx, runner, repository_id, "runs", "run_id", run_id, false)), "repo_root");
  const base::NamedTurn turn(branchTurnName(repo_root));
  const db::Row run = TRY(rowByID(ctx, runner, repository_id, "runs", "run_id", run_id, false));
  auto waiting = [](const db::Row& row) {
    const std::string state = textForm(row, "state");
    return state == "needs_branch_confirmation" || state == "ready";
  };
  auto refuseState = [] {
    return rpc::NewError(rpc::codes::kInvalidTransition,
                         "run is not waiting for branch confirmation");
  };

  std::string mode = "records_only";
  std::string recorded = requested;
  bool created = false;
  bool switched = false;  // git checked the branch out
  if (use_current) {
    const std::string current = currentGitBranch(ctx, repo_root);
    if (current.empty()) {
      return workflowError(
          "--use-current requires a detectable current git branch in the target repo");
    }
    if (current != requested) {
      return workflowError(
          Sprintf("--use-current was given but --branch=%q does not match current git branch %q",
                  requested, current));
    }
    mode = "use_current";
    recorded = current;
  } else if (create) {
    // Checked before git runs, so a refused request never creates or switches a branch.
    if (!waiting(run)) return refuseState();
    checkoutResult checkout = TRY(gitCreateOrCheckoutBranch(ctx, repo_root, requested));
    mode = "create";
    recorded = checkout.branch;
    created = checkout.created;
    switched = true;
  } else if (strict) {
    const std::string current = currentGitBranch(ctx, repo_root);
    if (current != requested) {
      return workflowError(
          Sprintf("--strict requires current git branch to match --branch=%q; current branch is %q",
                  requested, current));
    }
    mode = "strict";
  }
  if (!waiting(run)) return refuseState();
  const std::string current = currentGitBranch(ctx, repo_root);

  Result<json::Value> confirmed =
      withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
        // The run may have moved on while git ran.
        const db::Row locked = TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, true));
        if (!waiting(locked)) return refuseState();
        TRY(tx.Exec(ctx,
                    "UPDATE corvaneld.runs SET branch_name = $3::text, "
                    "branch_confirmed_at = $4::timestamptz, branch_confirmed_by = 'human', "
                    "state = 'ready' WHERE repository_id = $1::text AND run_id = $2::text",
                    {repository_id, run_id, recorded, nowString()}));
        TRY(appendEvent(
            ctx, tx, repository_id,
            {.run_id = run_id,
             .type = "run.branch_confirmed",
             .payload = json::Obj({{"branch", recorded}, {"mode", mode}, {"created", created}})}));
        const bool differs = !current.empty() && current != recorded;
        return json::Obj({{"run_id", run_id},
                          {"state", "ready"},
                          {"branch", recorded},
                          {"requested_branch", requested},
                          {"current_git_branch", OptText(current).ToJson()},
                          {"records_only", true},
                          {"warning", differs ? json::Value(kWarning) : json::Value()},
                          {"created", created},
                          {"mode", mode}});
      });
  if (confirmed.ok() || !switched) return confirmed;
  return afterCheckout(confirmed.error(), recorded, created);
}

}  // namespace corvaneld::runs
