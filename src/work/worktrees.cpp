#include "work/worktrees.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "rpc/codes.h"
#include "runs/git.h"
#include "runs/run.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/repository.h"
#include "toolkit/toolkit.h"
#include "work/author.h"
#include "work/packet.h"

namespace corvaneld::work {

using runs::WorkflowDocument;
using runs::workflowForRun;

using runs::activeLeaseFor;
using runs::runGit;

using toolkit::appendEvent;
using toolkit::isRepoWrite;
using toolkit::nowString;
using toolkit::oneRow;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::textForm;
using toolkit::withTx;

GitWorktreeRunner runGitWorktreeCommand = defaultRunGitWorktreeCommand;

namespace {

// ---------------------------------------------------------------------------------------------
// Statements.

constexpr char kActiveWorktreeForJob[] =
    "SELECT * FROM corvaneld.job_worktrees WHERE repository_id = $1::text AND job_id = $2::text "
    "AND state = 'active' ORDER BY created_at, worktree_id LIMIT 1 FOR UPDATE";
constexpr char kInsertWorktree[] =
    "INSERT INTO corvaneld.job_worktrees (repository_id, worktree_id, run_id, job_id, lease_id, "
    "base_branch, worktree_path, state, created_at) VALUES ($1::text, $2::text, $3::text, "
    "$4::text, $5::text, $6::text, $7::text, 'active', $8::timestamptz)";
constexpr char kRemoveWorktree[] =
    "UPDATE corvaneld.job_worktrees SET state = 'removed', released_at = $3::timestamptz, "
    "removed_at = $3::timestamptz WHERE repository_id = $1::text AND worktree_id = $2::text";

constexpr char kWorktreesDir[] = ".corvanel/worktrees";
constexpr mode_t kWorktreeDirMode = 0755;
constexpr size_t kGitMessageBytes = 200;
// No row lock is held while git makes or removes a checkout, and a large tree takes a while to
// check out on a loaded machine; the limit only keeps a hung git from living for ever.
constexpr std::chrono::seconds kWorktreeGitTimeLimit{600};

constexpr char kOutsideWorktrees[] = "worktree path must stay under .corvanel/worktrees";
constexpr char kOutsideRepository[] = "worktree path must stay inside the repository";
constexpr char kThroughSymlink[] = "worktree path must not traverse symlinks";

Error invalidTransition(std::string message) {
  return rpc::NewError(rpc::codes::kInvalidTransition, std::move(message));
}
Error leaseError(std::string message) {
  return rpc::NewError(rpc::codes::kLeaseError, std::move(message));
}

// The parameter when it is non-empty text (untrimmed); schema_invalid "<key> must be a non-empty
// string" otherwise.
Result<std::string> requiredText(const rpc::Envelope& envelope, std::string_view key) {
  const json::Value* v = envelope.params.is_map() ? envelope.params.find(key) : nullptr;
  if (v == nullptr || !v->is_string() || v->as_string().empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         std::string(key) + " must be a non-empty string");
  }
  return v->as_string();
}

// Null, or text that is empty.
bool blank(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || it->second.is_null()) return true;
  return it->second.kind() == db::Value::Kind::kText && it->second.as_text().empty();
}

struct worktreeCreateInputs {
  db::Row Job;
  std::string RunID;
  std::string BaseBranch;
};

// The job's first active worktree row, locked; nothing when it has none.
Result<std::optional<db::Row>> activeWorktreeForJob(Context& ctx, db::Queryer& tx,
                                                    std::string_view repository_id,
                                                    std::string_view job_id) {
  auto row = oneRow(ctx, tx, kActiveWorktreeForJob, {repository_id, job_id});
  if (row.ok()) return std::optional<db::Row>(std::move(row).value());
  if (toolkit::errorsIsNoRows(row.error())) return std::optional<db::Row>();
  return std::move(row).error();
}

// Everything worktree.create checks, under the locks of job, lease, session, the job's active
// worktree and run, in that order (both transactions take them alike, so two creates for one
// job queue on the job row).
Result<worktreeCreateInputs> validatedWorktreeCreateInputs(Context& ctx, db::Queryer& tx,
                                                           std::string_view repository_id,
                                                           std::string_view session_id,
                                                           std::string_view job_id,
                                                           std::string_view lease_id) {
  db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
  const db::Row lease = TRY(activeLeaseFor(ctx, tx, repository_id, lease_id, session_id, job_id));
  const db::Row session =
      TRY(rowByID(ctx, tx, repository_id, "sessions", "session_id", session_id, true));
  if (textForm(session, "state") != "active") {
    return leaseError("lease owner session is not active");
  }
  if (textForm(lease, "resource_type") != "job")
    return leaseError("lease does not belong to a job");
  const std::string run_id = textForm(job, "run_id");
  if (textForm(lease, "run_id") != run_id)
    return leaseError("lease does not belong to the job run");
  if (!isRepoWrite(job)) return invalidTransition("worktree create requires a repo-write job");
  if (TRY(activeWorktreeForJob(ctx, tx, repository_id, job_id)).has_value()) {
    return invalidTransition("job already has an active worktree");
  }
  const db::Row run = TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, true));
  const WorkflowDocument document = TRY(workflowForRun(ctx, tx, repository_id, run));
  const json::Value& workflow = *document;
  if (laneWorktreeIsolation(workflow, jobLaneID(job)) != "per_job") {
    return invalidTransition("lane is not configured for worktree_isolation: per_job");
  }
  if (blank(run, "branch_name")) {
    return invalidTransition("run has no confirmed branch for worktree base");
  }
  if (blank(run, "branch_confirmed_at")) {
    return invalidTransition("run branch must be confirmed before worktree create");
  }
  return worktreeCreateInputs{std::move(job), run_id, textForm(run, "branch_name")};
}

// The worktree row; not_found when there is none.
Result<db::Row> worktreeRow(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                            std::string_view worktree_id, bool for_update) {
  auto row =
      rowByID(ctx, runner, repository_id, "job_worktrees", "worktree_id", worktree_id, for_update);
  if (!row.ok() && toolkit::errorsIsNoRows(row.error())) {
    return rpc::NewError(rpc::codes::kNotFound,
                         Sprintf("could not find job_worktrees row for %q", worktree_id));
  }
  return row;
}

// Creates .corvanel/worktrees beneath the root, refusing a symbolic link at every step.
Status makeWorktreesDir(const std::string& root) {
  Status made = base::MkdirAllBeneath(root, kWorktreesDir, kWorktreeDirMode);
  if (made.ok()) return made;
  const Error& error = made.error();
  if ((error.Is(ErrorKind::kSystem) && error.errnum() == ELOOP) ||
      worktreePathHasSymlinkComponent(root, base::Join(root, kWorktreesDir))) {
    return invalidTransition(kThroughSymlink);
  }
  return made;
}

// The directory a create made beneath the root for git to check out into, held open so that git
// is given that very directory: `pinned` reaches it through the daemon's own descriptor, and no
// rename or symbolic link planted in the repository meanwhile can point git anywhere else. git
// names its administrative entry after the path's last element, a descriptor number; the
// worktree is still found and removed by its path.
struct createdWorktreeDir {
  base::UniqueFd root;
  std::string rel;
  base::UniqueFd dir;
  base::FileInfo info;
  std::string pinned;
};

// Makes the empty directory `rel` beneath the root, never through a symbolic link, and opens it.
Result<createdWorktreeDir> makeWorktreeDir(const std::string& root, const std::string& rel) {
  createdWorktreeDir made;
  made.rel = rel;
  auto refuse = [&](Error e) -> Error {
    if (e.errnum() == ELOOP || e.errnum() == ENOTDIR) return invalidTransition(kThroughSymlink);
    return e;
  };
  made.root = TRY(base::OpenRoot(root));
  if (Status st = base::MkdirAllBeneath(made.root.get(), rel, kWorktreeDirMode); !st.ok()) {
    return refuse(std::move(st).error());
  }
  auto dir = base::OpenBeneath(made.root.get(), rel, O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return refuse(std::move(dir).error());
  made.dir = std::move(dir).value();
  made.info = TRY(base::StatFd(made.dir.get(), rel));
  made.pinned = Sprintf("/proc/%d/fd/%d", static_cast<int64_t>(getpid()),
                        static_cast<int64_t>(made.dir.get()));
  return made;
}

// After git said yes: the checkout must still be the directory made for it, reached beneath the
// root without a link, and git must have registered it under its real path there (git resolves
// the path it was given once more, and a link swapped in at that moment would register a
// checkout elsewhere).
bool worktreeLandedBeneath(const std::string& root, const createdWorktreeDir& made) {
  auto reached = base::OpenBeneath(made.root.get(), made.rel, O_PATH | O_DIRECTORY);
  if (!reached.ok()) return false;
  auto info = base::StatFd(reached->get(), made.rel);
  if (!info.ok() || info->dev != made.info.dev || info->ino != made.info.ino) return false;
  // The checkout's ".git" file names git's entry for it; the entry's "gitdir" names the checkout.
  auto link = base::ReadFileBeneath(made.dir.get(), ".git", 4096);
  if (!link.ok() || !link->starts_with("gitdir: ")) return false;
  const std::string entry = base::TrimSpace(std::string_view(*link).substr(8));
  auto registered = base::ReadFile(base::Join(entry, "gitdir"), 4096);
  char* real_root = ::realpath(root.c_str(), nullptr);
  if (real_root == nullptr) return false;
  const std::string expected = base::Join(real_root, made.rel, ".git");
  std::free(real_root);
  return registered.ok() && base::TrimSpace(*registered) == expected;
}

// Takes away a worktree a create could not keep: git's registration and checkout where git can
// still find them, then whatever is left inside the directory made for it (through its
// descriptor, wherever it was moved) and the directory itself while it is still at its name.
// Best effort: its own context, so the removal runs even when the request ended; git's time
// limit bounds it.
void removeUnrecordedWorktree(const std::string& root, const createdWorktreeDir& made) {
  Context cleanup;
  (void)runGitWorktreeCommand(cleanup, root, {"worktree", "remove", "--force", "--", made.pinned});
  (void)base::RemoveContentsFd(made.dir.get(), made.rel);
  (void)base::RemoveSameDirBeneath(made.root.get(), made.rel, made.info);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths.

bool pathWithin(std::string_view root, std::string_view target) {
  auto rel = base::Rel(root, target);
  if (!rel.ok()) return false;
  const std::string& r = rel.value();
  if (r == ".") return true;
  if (r == ".." || r.rfind("../", 0) == 0 || base::IsAbs(r)) return false;
  return true;
}

bool worktreePathHasSymlinkComponent(std::string_view root, std::string_view target) {
  auto rel = base::Rel(root, target);
  if (!rel.ok()) return true;
  const std::string& r = rel.value();
  if (r.rfind("..", 0) == 0 || base::IsAbs(r)) return true;
  std::string current(root);
  size_t start = 0;
  while (start <= r.size()) {
    size_t slash = r.find('/', start);
    if (slash == std::string::npos) slash = r.size();
    const std::string_view element = std::string_view(r).substr(start, slash - start);
    start = slash + 1;
    if (element.empty() || element == ".") continue;
    current = base::Join(current, element);
    auto info = base::Lstat(current);
    if (!info.ok()) return !info.error().IsNotExist();
    if (info->kind == base::FileKind::kSymlink) return true;
  }
  return false;
}

Result<std::string> worktreeTarget(std::string_view repo_root, std::string_view path) {
  if (base::TrimSpace(path).empty()) return invalidTransition(kOutsideWorktrees);
  const std::string root = TRY(base::Abs(repo_root));
  const std::string joined = base::IsAbs(path) ? std::string(path) : base::Join(root, path);
  const std::string target = TRY(base::Abs(joined));
  if (!pathWithin(root, target)) return invalidTransition(kOutsideRepository);
  const std::string base_dir = base::Join(root, kWorktreesDir);
  if (worktreePathHasSymlinkComponent(root, base_dir) ||
      worktreePathHasSymlinkComponent(root, target)) {
    return invalidTransition(kThroughSymlink);
  }
  if (!pathWithin(base_dir, target)) return invalidTransition(kOutsideWorktrees);
  return target;
}

bool pathExists(const std::string& path) {
  auto info = base::Lstat(path);
  return info.ok() || !info.error().IsNotExist();
}

bool isWorktreeID(std::string_view name) {
  if (name.size() != 3 + 32 || name.substr(0, 3) != "wt_") return false;
  for (char c : name.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// git.

Result<gitWorktreeResult> defaultRunGitWorktreeCommand(Context& ctx, const std::string& repo_root,
                                                       const std::vector<std::string>& args) {
  base::ProcessResult r = TRY(runGit(ctx, repo_root, args, kWorktreeGitTimeLimit));
  return gitWorktreeResult{std::move(r.stdout_data), std::move(r.stderr_data),
                           r.signal != 0 ? -1 : r.exit_code};
}

std::string gitWorktreeErrorMessage(std::string_view prefix, const gitWorktreeResult& result) {
  std::string message = base::TrimSpace(result.Stderr);
  if (message.empty()) message = base::TrimSpace(result.Stdout);
  if (message.empty()) return std::string(prefix);
  if (message.size() > kGitMessageBytes) message = message.substr(0, kGitMessageBytes) + "...";
  return std::string(prefix) + ": " + message;
}

// ---------------------------------------------------------------------------------------------
// Handlers.

Result<json::Value> HandleWorktreeCreate(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string session_id = TRY(requiredText(envelope, "session_id"));
  const std::string job_id = TRY(requiredText(envelope, "job_id"));
  const std::string lease_id = TRY(requiredText(envelope, "lease_id"));
  const std::string root = TRY(toolkit::activeRepositoryRoot(ctx, runner, repository_id));

  worktreeCreateInputs first;
  TRY(withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    first =
        TRY(validatedWorktreeCreateInputs(ctx, tx, repository_id, session_id, job_id, lease_id));
    return json::Value();
  }));
  // The branch comes from a confirmation or a workflow file: git must never read it as an
  // option (and "--" below keeps it from being one), and an empty one names no revision.
  if (first.BaseBranch.empty() || first.BaseBranch.front() == '-') {
    return invalidTransition(
        Sprintf("git worktree add failed: invalid base branch %q", first.BaseBranch));
  }

  const std::string worktree_id = TRY(toolkit::newID("wt"));
  const std::string worktree_path = base::Join(kWorktreesDir, worktree_id);
  TRY(worktreeTarget(root, worktree_path));
  TRY(makeWorktreesDir(root));
  // git is handed a directory made here, beneath the root, and never a path it would resolve
  // (and create) through whatever .corvanel/worktrees has meanwhile become.
  const createdWorktreeDir made = TRY(makeWorktreeDir(root, worktree_path));

  auto added = runGitWorktreeCommand(
      ctx, root, {"worktree", "add", "--detach", "--", made.pinned, first.BaseBranch});
  if (!added.ok() || added->ExitCode != 0) {
    removeUnrecordedWorktree(root, made);
    if (!added.ok()) return std::move(added).error();
    return invalidTransition(gitWorktreeErrorMessage("git worktree add failed", *added));
  }
  if (!worktreeLandedBeneath(root, made)) {
    removeUnrecordedWorktree(root, made);
    return invalidTransition(kThroughSymlink);
  }

  // Set when the step has done everything, so that withTx goes on to send COMMIT.
  bool commit_sent = false;
  auto recorded = withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    const worktreeCreateInputs second =
        TRY(validatedWorktreeCreateInputs(ctx, tx, repository_id, session_id, job_id, lease_id));
    TRY(tx.Exec(ctx, kInsertWorktree,
                {repository_id, worktree_id, second.RunID, job_id, lease_id, second.BaseBranch,
                 worktree_path, nowString()}));
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = second.RunID,
                     .job_id = job_id,
                     .lease_id = lease_id,
                     .actor_session_id = session_id,
                     .type = "worktree.created",
                     .payload = json::Obj({{"worktree_id", worktree_id},
                                           {"worktree_path", worktree_path},
                                           {"base_branch", second.BaseBranch}})}));
    // The event row is written now, so its failure still takes the directory away.
    TRY(tx.Flush(ctx));
    commit_sent = true;
    return json::Value();
  });
  if (!recorded.ok()) {
    // Nothing records the directory git just made: take it away again, unless the commit was
    // sent and may have landed after all.
    if (!commit_sent) removeUnrecordedWorktree(root, made);
    return std::move(recorded).error();
  }
  return json::Obj({{"worktree_id", worktree_id},
                    {"worktree_path", worktree_path},
                    {"base_branch", first.BaseBranch}});
}

Result<json::Value> HandleWorktreeRelease(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string worktree_id = TRY(requiredText(envelope, "worktree_id"));
  const std::string root = TRY(toolkit::activeRepositoryRoot(ctx, runner, repository_id));

  auto alreadyReleased = [&](const db::Row& row) {
    return json::Obj({{"status", "already_released"},
                      {"worktree_id", worktree_id},
                      {"state", textForm(row, "state")}});
  };

  db::Row row;
  TRY(withTx(ctx, runner, "", [&](db::TxRunner& tx) -> Result<json::Value> {
    row = TRY(worktreeRow(ctx, tx, repository_id, worktree_id, false));
    return json::Value();
  }));
  if (textForm(row, "state") != "active") return alreadyReleased(row);

  const std::string target = TRY(worktreeTarget(root, textForm(row, "worktree_path")));
  // Only a directory this daemon names is ever removed: a direct child of the worktrees
  // directory called by a worktree id.
  if (base::Dir(target) != base::Join(root, kWorktreesDir) || !isWorktreeID(base::Base(target))) {
    return invalidTransition(kOutsideWorktrees);
  }
  const gitWorktreeResult removed =
      TRY(runGitWorktreeCommand(ctx, root, {"worktree", "remove", "--force", "--", target}));
  if (removed.ExitCode != 0 && pathExists(target)) {
    return invalidTransition(gitWorktreeErrorMessage("git worktree remove failed", removed));
  }

  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    const db::Row locked = TRY(worktreeRow(ctx, tx, repository_id, worktree_id, true));
    if (textForm(locked, "state") != "active") return alreadyReleased(locked);
    TRY(tx.Exec(ctx, kRemoveWorktree, {repository_id, worktree_id, nowString()}));
    TRY(appendEvent(
        ctx, tx, repository_id,
        {.run_id = locked.at("run_id"),
         .job_id = locked.at("job_id"),
         .lease_id = locked.at("lease_id"),
         .type = "worktree.released",
         .payload = json::Obj({{"worktree_id", worktree_id},
                               {"worktree_path", locked.at("worktree_path").ToJson()}})}));
    return json::Obj({{"status", "released"}, {"worktree_id", worktree_id}, {"state", "removed"}});
  });
}

}  // namespace corvaneld::work
