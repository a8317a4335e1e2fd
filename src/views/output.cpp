/*
 * Turns a requested output path into a checked target inside a repository and writes files there.
 * archiveRepositoryRoot supplies the root; safeOutputPath judges the path by its text first and
 * then on disk. The descriptor it opens is what the later walk and the write work beneath, so a
 * writer keeps the OutputTarget until it is done.
 */
#include "views/output.h"

#include "base/crypto.h"
#include "base/format.h"
#include "base/output_files.h"
#include "base/paths.h"
#include "rpc/codes.h"
#include "toolkit/reads.h"

namespace corvaneld::views {

namespace {

constexpr char kRepositoryRoot[] =
    "SELECT repo_root FROM corvaneld.repositories WHERE repository_id = $1::text "
    "AND state = 'active'";

Error outsideScope(std::string message) {
  return rpc::NewError(rpc::codes::kPathOutsideScope, std::move(message));
}

// Compares whole path components: ".git/config" is under ".git", but ".github" is not, because the
// character after the shared prefix is 'h' and not '/'.
bool under(std::string_view rel, std::string_view dir) {
  return rel == dir ||
         (rel.size() > dir.size() && rel.substr(0, dir.size()) == dir && rel[dir.size()] == '/');
}

}  // namespace

Result<std::string> archiveRepositoryRoot(Context& ctx, db::Queryer& runner,
                                          std::string_view repository_id) {
  const db::Rows rows = TRY(toolkit::collectRows(ctx, runner, kRepositoryRoot, {repository_id}));
  if (rows.empty()) {
    return rpc::NewError(rpc::codes::kRepoNotRegistered,
                         "repository is not registered: " + std::string(repository_id));
  }
  // An empty root is refused here so that it never reaches Abs as a path.
  const db::Value& root = rows.front().at("repo_root");
  if (root.is_null() || root.TextForm().empty()) {
    return rpc::NewError(rpc::codes::kRepoNotRegistered,
                         "repository has no repo_root: " + std::string(repository_id));
  }
  return base::Abs(root.TextForm());
}

Status recheckOutputTarget(OutputTarget& target, OutputKind kind) {
  const base::OutputPathState state =
      TRY(base::InspectOutputPathBeneath(target.root_fd.get(), target.rel));
  switch (state.problem) {
    case base::OutputPathState::Problem::kLink:
      return outsideScope(Sprintf("path must not pass through a symbolic link: %s", state.where));
    case base::OutputPathState::Problem::kNotADirectory:
      return outsideScope(Sprintf("path must not pass through a file: %s", state.where));
    case base::OutputPathState::Problem::kNone:
      break;
  }
  // Refreshed only once the walk found no problem; after such a refusal `existing` keeps its
  // earlier value. A missing target suits either kind.
  target.existing = state.target;
  if (!target.existing) return OkStatus();
  const bool is_dir = target.existing->kind == base::FileKind::kDirectory;
  if (kind == OutputKind::kDirectory && !is_dir) return outsideScope("--out must be a directory");
  if (kind == OutputKind::kFile && is_dir) return outsideScope("--path must be a file");
  return OkStatus();
}

Result<OutputTarget> safeOutputPath(const std::string& root, std::string_view path,
                                    OutputKind kind) {
  // System calls end a path at the first NUL, so the name checked could differ from the name
  // opened.
  if (path.find('\0') != std::string_view::npos) {
    return outsideScope("path must not contain a NUL byte");
  }
  if (!path.empty() && path.front() == '/') return outsideScope("path must be repo-relative");
  OutputTarget target;
  target.root = root;
  // Cleaning comes before the checks: with root /r/app, "docs/../../x" becomes /r/x, whose
  // relative form "../x" is refused.
  target.absolute = base::Clean(base::JoinElems({root, path}));
  auto rel = base::Rel(root, target.absolute);
  // The slash in the prefix matters: a file named "..notes" is still inside.
  if (!rel.ok() || *rel == ".." || rel->rfind("../", 0) == 0) {
    return outsideScope("path must stay inside the repository");
  }
  target.rel = *rel;
  if (under(target.rel, ".corvanel")) return outsideScope("path must not be under .corvanel");
  if (under(target.rel, ".git")) return outsideScope("path must not be under .git");
  // The root is opened only after every check on the text has passed.
  target.root_fd = TRY(base::OpenRoot(root));
  TRY(recheckOutputTarget(target, kind));
  return target;
}

Result<WrittenFile> writeArchiveFile(int root_fd, std::string_view dir_rel, std::string_view name,
                                     std::string_view data) {
  const std::string rel = base::Clean(base::JoinElems({dir_rel, name}));
  TRY(base::WriteFileAtomicBeneath(root_fd, rel, data, 0644, "." + std::string(name) + ".tmp"));
  // Hash and size come from `data` in memory; the file is not read back.
  return WrittenFile{base::Sha256Hex(data), static_cast<int64_t>(data.size())};
}

std::string displayArchivePath(const std::string& root, const std::string& absolute) {
  auto rel = base::Rel(root, absolute);
  if (!rel.ok() || *rel == ".." || rel->rfind("../", 0) == 0) return absolute;
  return *rel;
}

}  // namespace corvaneld::views
