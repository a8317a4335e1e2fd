#pragma once
// The repository path rules shared by repo.init and the registry methods: canonical roots, the
// refusals of ".." and symbolic links, the state directory `.corvanel` with its `scratch`, the
// ".corvanel/" line of `.gitignore`, and a repository's identity. Files inside a repository are
// reached only beneath its root, never through a symbolic link. Safe from any thread (relative
// paths are taken against the process's working directory).
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvaneld::repositories {

inline constexpr std::string_view kStateDirName = ".corvanel";
inline constexpr std::string_view kScratchName = "scratch";
inline constexpr std::string_view kIgnoreLine = ".corvanel/";
// The `last_schema_version` of every new registration.
inline constexpr int64_t latestRepoLocalSchemaVersion = 16;

inline constexpr std::string_view kMsgTraversal = "repo path traversal is not allowed";
inline constexpr std::string_view kMsgSymlinkPath = "repo registration refuses symlink paths";
inline constexpr std::string_view kMsgNotFound = "repo path does not exist";
inline constexpr std::string_view kMsgScratchSymlink =
    "repo scratch directory symlink is not allowed";

// True when the value, split at every "/" and every backslash (empty pieces ignored), has a
// piece that is exactly "..".
bool hasParentTraversal(std::string_view path);

// "~" alone is the home directory; "~/rest" the home directory joined with rest; anything else
// (a tilde with a user name included) is unchanged. Fails when there is no home directory.
Result<std::string> expandHome(std::string_view path);

// True when, walking the cleaned path from its start one element at a time, a prefix is itself
// a symbolic link. Prefixes whose status cannot be read are passed over.
bool hasSymlinkComponent(std::string_view path);

// The repository root of a path: refuses ".." (path_traversal), expands "~", joins a relative
// path to the daemon's working directory, refuses symbolic links in the path (symlink_refused),
// requires it to exist (repo_not_found with details {path}), and refuses a symbolic link at
// root/.corvanel (symlink_refused). The root is clean; it need not be a directory.
Result<std::string> canonicalRepo(std::string_view path);

// root/.corvanel
std::string stateDirPath(std::string_view root);
// root/.corvanel/state.sqlite3, the retired repository-local state.
std::string repoLocalSQLitePath(std::string_view root);

// Creates root/.corvanel/scratch with its missing parents (mode 700), sets both to 700 (failures
// ignored) and makes sure of the ignore line. Nothing is followed through a symbolic link: one
// at .corvanel, scratch or .gitignore answers symlink_refused. Returns the state directory path.
Result<std::string> initOperationalScratch(const std::string& root);

// Makes sure root/.gitignore has the line ".corvanel/": appended (after a "\n" when the file
// does not end with one) to an existing file, whose mode is kept; a missing file is created
// with mode 644. The line must be exactly ".corvanel/" to count.
Status ensureGitignore(const std::string& root);

// "inode:<dev>:<ino>:root:<root>" from the status of the root.
Result<std::string> repoIdentity(const std::string& root);

// `bytes` random bytes as twice as many lowercase hex digits.
Result<std::string> randomHex(size_t bytes);

}  // namespace corvaneld::repositories
