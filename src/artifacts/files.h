#pragma once
// Reading an artifact's file out of a repository through the safe file layer: opened beneath the
// repository root with no symbolic link at any step, only a regular file read, without blocking,
// from the descriptor that was checked, up to a size cap. Safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace corvaneld::artifacts {

// The largest artifact the daemon reads, hashes and uploads (256 MiB).
inline constexpr size_t kMaxArtifactBytes = size_t{256} << 20;

// One artifact file as it was read.
struct ArtifactFile {
  std::string root;     // the repository root, absolute
  std::string rel;      // the cleaned path beneath the root
  std::string path;     // root and rel joined
  base::FileInfo info;  // the file the bytes came from
  std::string content;
};

// Which refusal a read ended in, for callers that answer some cases in words of their own.
enum class FileRefusal { kNone, kMissing, kDirectory, kLink, kNotRegular, kTooLarge };

// Reads the file at `path` (absolute and lexically inside `root`, as repoRelativePath makes it).
// Refusals are artifact_error: "artifact path must not pass through a symbolic link", "artifact
// file is not a regular file" (a FIFO, device or socket), "artifact file does not exist"
// (missing, a directory, or a path that cannot be looked at), "artifact file is larger than %d
// bytes"; any other read failure is returned unchanged. With `refusal`, it is set to the case a
// refusal stands for (kNone on success and for other failures).
Result<ArtifactFile> readArtifactFile(std::string_view root, std::string_view path,
                                      size_t max_bytes = kMaxArtifactBytes,
                                      FileRefusal* refusal = nullptr);
// The same read with the bytes given to `sink` as they are read rather than kept in `content`
// (left empty). A failure of the sink (one without an errno) comes back unchanged.
Result<ArtifactFile> readArtifactFileTo(std::string_view root, std::string_view path,
                                        base::ByteSink& sink, size_t max_bytes = kMaxArtifactBytes,
                                        FileRefusal* refusal = nullptr);

}  // namespace corvaneld::artifacts
