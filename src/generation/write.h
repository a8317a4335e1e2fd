#pragma once
// Generated scaffold files reach a registered repository only through here. A preview tells for
// each file what writing it would do and writes nothing; a write never replaces anything: every
// target is looked at first and the whole write refused when one exists, each file goes through
// a temporary file installed under its name only while that name is free, and a failure later on
// removes the files this call installed. Files are reached from the repository root one element
// at a time without following a link, so neither a link planted in the repository nor one at a
// target can lead a read or a write outside it. Writers are serialised within the daemon (the
// temporary name is per process and target); any thread may call these.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "generation/generate.h"

namespace corvaneld::generation {

// The most of an existing file a preview or an upgrade reads.
inline constexpr size_t kMaxInspectBytes = size_t{16} << 20;

// A target inside the repository: its absolute path (the root made absolute, joined and
// cleaned; links not resolved), the cleaned repository-relative path, and the absolute root.
struct Target {
  std::string abs;
  std::string rel;
  std::string root;
};
Result<Target> resolveTarget(std::string_view repo_root, std::string_view path);
// The absolute path of resolveTarget.
Result<std::string> SafeTarget(std::string_view repo_root, std::string_view path);

// The whole-file diff of the preview: every old line removed, every new line added, no hunks.
std::string simpleDiff(std::string_view path, std::string_view old_text, std::string_view new_text);

// The planned writes {path, status, content_sha256, existing_sha256, diff}, in file order.
Result<json::Value> Preview(std::string_view repo_root, const Generated& generated);

// The file operations a write performs after its checks, so that a test can fail one on purpose.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // The directory `rel` beneath the root, missing elements created with mode 755.
  virtual Result<base::UniqueFd> OpenDir(int root_fd, std::string_view rel);
  virtual Result<base::FileInfo> WriteTemp(int dir_fd, std::string_view tmp_name,
                                           std::string_view data, std::string_view display);
  virtual Status Install(int dir_fd, std::string_view tmp_name, std::string_view name,
                         std::string_view display);
};

// {status "created", path, workflow_path, files, generated}.
Result<json::Value> Write(std::string_view repo_root, const Generated& generated);
Result<json::Value> Write(std::string_view repo_root, const Generated& generated, FileOps& ops);

// The temporary name of a target's base name: ".<name>.tmp.<daemon pid>".
std::string tempName(std::string_view base_name);
// Held by every writer of repository files in this room.
std::mutex& writerMutex();

}  // namespace corvaneld::generation
