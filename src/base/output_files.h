#pragma once
// Output paths beneath a root: what the writers of archives, evidence exports and scaffolds
// check before they replace files in a repository, and the per-directory turn-taking of those
// writers. The writing itself is the safe file layer's (MkdirAllBeneath, WriteFileAtomicBeneath),
// which refuses links again at every step. Thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/turns.h"

namespace corvaneld::base {

// What stands at an output path beneath a root, learnt one element at a time without following
// a link and without creating anything: the first element on the way that is a symbolic link or
// not a directory, and the status of the last element when it exists (the root's own for "."
// or "").
struct OutputPathState {
  enum class Problem { kNone, kLink, kNotADirectory };
  Problem problem = Problem::kNone;
  std::string where;               // the path beneath the root of the element with the problem
  std::optional<FileInfo> target;  // the last element's status when it exists
};
// `rel` is refused like OpenBeneath refuses it (absolute, "..", a NUL byte); a failure to look
// an element up other than its absence is returned.
Result<OutputPathState> InspectOutputPathBeneath(int root_fd, std::string_view rel);

// Held by a writer while it checks and replaces the files of one directory, so that the writers
// of one directory in this process take turns; `directory` is its absolute path. Writers of
// different directories do not wait for each other.
class DirectoryWriteLock : public NamedTurn {
 public:
  // Directories are absolute paths, so they share no name with the other turns of the process.
  explicit DirectoryWriteLock(std::string directory) : NamedTurn(std::move(directory)) {}
};

}  // namespace corvaneld::base
