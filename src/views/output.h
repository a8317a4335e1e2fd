#pragma once
// Where the exports write inside a repository: the repository's root, the guard every output path
// passes (lexically inside the root, outside .corvanel and .git, reached without passing through
// a symbolic link or a file), and the one way a file is written there (a hidden temporary file
// beside the target, synced and renamed over it). Callers hold a base::DirectoryWriteLock on the
// target directory while they check what they replace and write. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "db/connection.h"

namespace corvaneld::views {

// The absolute, cleaned repo_root of the active repository; repo_not_registered "repository is
// not registered: <id>" without one, "repository has no repo_root: <id>" when it is empty.
Result<std::string> archiveRepositoryRoot(Context& ctx, db::Queryer& runner,
                                          std::string_view repository_id);

// What the output must be: an archive directory (created when missing) or an evidence file.
enum class OutputKind { kDirectory, kFile };

struct OutputTarget {
  base::UniqueFd root_fd;                  // the repository root every step below works beneath
  std::string root;                        // the absolute root
  std::string rel;                         // the target beneath the root ("." for the root itself)
  std::string absolute;                    // the target's absolute path
  std::optional<base::FileInfo> existing;  // what stands at the target now
};

// The guard of an output path given relative to the root. Every refusal is path_outside_scope:
// a NUL byte; "path must be repo-relative"; "path must stay inside the repository"; "path must
// not be under .corvanel" (or .git); a symbolic link or a file on the way or as the target; and
// by kind "--out must be a directory" or "--path must be a file". Nothing is created.
Result<OutputTarget> safeOutputPath(const std::string& root, std::string_view path,
                                    OutputKind kind);
// The walk and kind checks of safeOutputPath again, refreshing `existing`: what a writer does
// once it holds the directory's lock.
Status recheckOutputTarget(OutputTarget& target, OutputKind kind);

struct WrittenFile {
  std::string sha256;  // of the bytes written
  int64_t bytes = 0;
};
// Replaces `name` in the directory `dir_rel` beneath the root with `data` (mode 644) through the
// temporary file "." + name + ".tmp" beside it (a stale one is removed first; it is created
// exclusively, never through a link, and removed again when anything fails).
Result<WrittenFile> writeArchiveFile(int root_fd, std::string_view dir_rel, std::string_view name,
                                     std::string_view data);

// The path relative to the root when it lies inside it, else the absolute path unchanged.
std::string displayArchivePath(const std::string& root, const std::string& absolute);

}  // namespace corvaneld::views
