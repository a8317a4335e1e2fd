/*
 * Resolves generated files to places inside a repository and either reports what writing them
 * would do or creates them all. Both ways first check every entry and resolve its target, so a
 * malformed entry is refused before the disk is looked at. A write then holds a process-wide
 * mutex, refuses if a target already exists, and puts each file in place through a temporary name.
 * The workflow file is read back and validated at the end. Until that has succeeded, an early
 * return removes the files installed so far.
 */
#include "generation/write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "generation/errors.h"
#include "generation/lint.h"
#include "generation/readers.h"

namespace corvaneld::generation {

namespace {

constexpr char kCannotInspect[] = "generated path cannot be inspected: ";
// Read back after writing: the file this call just wrote, as large as generation makes one.
constexpr size_t kMaxReadBackBytes = size_t{64} << 20;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// `content` points into the JSON array handed to readFiles, so that array must outlive this value
// and stay unchanged; it spares a copy of each file's text.
struct File {
  Target target;
  const std::string* content;
};

// Every file's path and content, and its target, before anything is looked at.
Result<std::vector<File>> readFiles(std::string_view repo_root, const json::Array& files) {
  std::vector<File> out;
  out.reserve(files.size());
  for (const json::Value& f : files) {
    const json::Value* path = member(f, "path");
    if (path == nullptr || !path->is_string() || path->as_string().empty()) {
      return genErr("generated files must carry string path and content", "files.path");
    }
    const json::Value* content = member(f, "content");
    if (content == nullptr || !content->is_string()) {
      return genErr("generated files must carry string path and content", "files.content");
    }
    out.push_back(File{TRY(resolveTarget(repo_root, path->as_string())), &content->as_string()});
  }
  return out;
}

::corvaneld::Error cannotInspect(const ::corvaneld::Error& e) {
  return genErr(kCannotInspect + e.text(), "files.path");
}

// The parent directory and the base name of a clean repository-relative path.
std::pair<std::string, std::string> splitRel(const std::string& rel) {
  // For example, `flows/w.json` gives `flows` and `w.json`, while `w.json` gives an empty
  // directory, which stands for the root itself.
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Whether a regular file stands at the target. Absence is no failure; a link on the way or at
// the target, a directory, a FIFO or a device cannot be inspected.
Result<bool> regularFileAt(int root_fd, const std::string& rel) {
  auto info = base::LstatBeneath(root_fd, rel);
  if (!info.ok()) {
    if (info.error().errnum() == ENOENT) return false;
    return cannotInspect(info.error());
  }
  if (info->kind == base::FileKind::kRegular) return true;
  if (info->kind == base::FileKind::kDirectory) {
    return cannotInspect(base::PathError("inspect", rel, EISDIR));
  }
  return genErr(std::string(kCannotInspect) + "inspect " + rel + ": not a regular file",
                "files.path");
}

// The files one write installed, each removable only while it is still the file written, through
// the directory descriptor it was installed in.
class Installed {
 public:
  explicit Installed(FileOps& ops) : ops_(ops) {}
  ~Installed() {
    // Every early return between the first install and keep() ends here, so the error paths need
    // no clean-up of their own. The body runs before the members are destroyed, so the descriptors
    // in `dirs_` are still open for it.
    if (!kept_) cleanup();
  }

  // Opens each directory once and keeps it for the files that follow. The returned descriptor is
  // borrowed: it stays valid as long as this object and must not be closed by the caller. A failed
  // open leaves no entry behind.
  Result<int> dir(int root_fd, const std::string& rel) {
    auto it = dirs_.find(rel);
    if (it == dirs_.end()) {
      it = dirs_.emplace(rel, TRY(ops_.OpenDir(root_fd, rel))).first;
    }
    return it->second.get();
  }

  // `dir_fd` must come from dir(), because cleanup uses it later. `info` identifies the file that
  // was written, so that a different file standing under the same name by then is left alone.
  void add(int dir_fd, std::string name, std::string display, base::FileInfo info) {
    files_.push_back({dir_fd, std::move(name), std::move(display), info});
  }

  // Removes what this write installed, newest first; failures change nothing further.
  void cleanup() {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      (void)base::RemoveSameFileAt(it->dir_fd, it->name, it->info, it->display);
    }
    // Emptied so that a second call finds nothing to remove. Only files are taken away;
    // directories stay.
    files_.clear();
  }
  void keep() { kept_ = true; }

 private:
  struct Entry {
    int dir_fd;
    std::string name;
    std::string display;
    base::FileInfo info;
  };
  FileOps& ops_;
  std::map<std::string, base::UniqueFd> dirs_;
  std::vector<Entry> files_;
  bool kept_ = false;
};

// Reads the written workflow file back and checks it again.
Status readBack(int root_fd, std::string_view repo_root, const json::Value& metadata) {
  // The path comes from the metadata, not from the file list, so this also fails when the workflow
  // named there was not among the files written.
  const Target target = TRY(resolveTarget(repo_root, textOf(metadata, "workflow_path")));
  const std::string text = TRY(base::ReadFileBeneath(root_fd, target.rel, kMaxReadBackBytes));
  json::ParseOptions options;
  options.exact_numbers = false;
  auto document = json::Parse(text, options);
  if (!document.ok()) {
    return genErr("written workflow JSON is invalid: " + document.error().text(), "workflow");
  }
  if (!document->is_object()) {
    return genErr("written workflow JSON is invalid: not a JSON object", "workflow");
  }
  return ValidateWorkflow(*document);
}

}  // namespace

Result<base::UniqueFd> FileOps::OpenDir(int root_fd, std::string_view rel) {
  return base::OpenDirBeneath(root_fd, rel, true, kDirMode);
}

Result<base::FileInfo> FileOps::WriteTemp(int dir_fd, std::string_view tmp_name,
                                          std::string_view data, std::string_view display) {
  return base::WriteTempAt(dir_fd, tmp_name, data, kFileMode, display);
}

// Fails when `name` is already taken, which covers a file that appears after Write has looked at
// the targets.
Status FileOps::Install(int dir_fd, std::string_view tmp_name, std::string_view name,
                        std::string_view display) {
  return base::InstallNoReplaceAt(dir_fd, tmp_name, name, display);
}

// One mutex for the whole process, whatever the repository. The function-local static is
// initialized on first use, and the language makes that initialization thread-safe.
std::mutex& writerMutex() {
  static std::mutex mu;
  return mu;
}

// With process id 42, `w.json` becomes `.w.json.tmp.42`. Two threads would get the same name for
// the same file, so callers have to hold writerMutex() while they use it.
std::string tempName(std::string_view base_name) {
  return Sprintf(".%s.tmp.%d", base_name, static_cast<int>(getpid()));
}

Result<Target> resolveTarget(std::string_view repo_root, std::string_view path) {
  if (repo_root.empty()) return genErr("registered repository has no repo_root", "repository_id");
  std::string rel = TRY(SafeRelativePath(path, "files.path"));
  std::string root = TRY(base::Abs(repo_root));
  std::string abs = base::Join(root, rel);
  auto back = base::Rel(root, abs);
  // Checks the joined path once more, independently of SafeRelativePath. The prefix tested is
  // `../` with its slash, so a name that merely begins with two dots, such as `..a/b`, is not
  // taken for an escape.
  if (!back.ok() || *back == "." || *back == ".." || back->rfind("../", 0) == 0 ||
      base::IsAbs(*back)) {
    return genErr("generated path escapes repository", "files.path");
  }
  return Target{std::move(abs), std::move(rel), std::move(root)};
}

Result<std::string> SafeTarget(std::string_view repo_root, std::string_view path) {
  return TRY(resolveTarget(repo_root, path)).abs;
}

// Lists all old lines and then all new ones, without matching lines they share. Old `a\nb` and new
// `a\nc\n` give, after the two header lines, `-a`, `-b`, `+a`, `+c`. Equal texts give an empty
// string without headers.
std::string simpleDiff(std::string_view path, std::string_view old_text,
                       std::string_view new_text) {
  if (old_text == new_text) return "";
  std::string out;
  // Sized once: every line gains its sign and at most a line feed.
  auto lineCount = [](std::string_view text) {
    // The extra one covers a last line without a line feed. In the reserve below, the 10 is the
    // four characters before each path and the line feed after it, twice.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  };
  out.reserve(2 * path.size() + 10 + old_text.size() + new_text.size() +
              2 * (lineCount(old_text) + lineCount(new_text)));
  out.append("--- ").append(path).append("\n");
  out.append("+++ ").append(path).append("\n");
  auto lines = [&out](std::string_view text, char sign) {
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view piece = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
      out.push_back(sign);
      out.append(piece);
      if (piece.back() != '\n') out.push_back('\n');
      text.remove_prefix(piece.size());
    }
  };
  lines(old_text, '-');
  lines(new_text, '+');
  return out;
}

Result<json::Value> Preview(std::string_view repo_root, const Generated& generated) {
  const std::vector<File> files = TRY(readFiles(repo_root, generated.Files));
  json::Value planned = json::Value::EmptyArray();
  if (files.empty()) return planned;
  // All targets were resolved from the same root, so the first one's will do for the whole list.
  auto root_fd = base::OpenRoot(files.front().target.root);
  if (!root_fd.ok()) return cannotInspect(root_fd.error());
  for (const File& f : files) {
    const std::string& content = *f.content;
    std::string status = "would_create", existing_sha, diff;
    auto existing = base::ReadFileBeneath(root_fd->get(), f.target.rel, kMaxInspectBytes);
    if (existing.ok()) {
      existing_sha = FileHash(*existing);
      // Compares the bytes themselves; the hashes are only reported. A file that does not exist
      // keeps an empty `existing_sha256`, and only an overwrite has a diff.
      if (*existing == content) {
        status = "unchanged";
      } else {
        status = "would_overwrite";
        diff = simpleDiff(f.target.rel, *existing, content);
      }
    } else if (existing.error().errnum() != ENOENT) {
      return cannotInspect(existing.error());
    }
    json::Value entry = json::Obj({{"path", f.target.rel},
                                   {"status", status},
                                   {"content_sha256", FileHash(content)},
                                   {"existing_sha256", existing_sha}});
    entry["diff"] = std::move(diff);  // moved in: a whole-file diff can be large
    planned.push_back(std::move(entry));
  }
  return planned;
}

Result<json::Value> Write(std::string_view repo_root, const Generated& generated) {
  FileOps ops;
  return Write(repo_root, generated, ops);
}

Result<json::Value> Write(std::string_view repo_root, const Generated& generated, FileOps& ops) {
  const std::vector<File> files = TRY(readFiles(repo_root, generated.Files));
  const std::string root = TRY(base::Abs(repo_root));
  // Taken before the targets are inspected, so that no other holder of the mutex can write between
  // the check and the install. It is declared before `installed`, so on an early return the
  // clean-up still runs under the lock.
  std::lock_guard<std::mutex> lock(writerMutex());
  base::UniqueFd root_fd = TRY(base::OpenRoot(root));

  std::vector<std::string> existing;
  // Looks at all targets before writing the first, so a refusal leaves the disk as it was. A path
  // listed twice passes here while absent; its second install then fails and the first is removed
  // again.
  for (const File& f : files) {
    if (TRY(regularFileAt(root_fd.get(), f.target.rel))) existing.push_back(f.target.rel);
  }
  if (!existing.empty()) {
    // The message names at most the first five, in the order of the request.
    if (existing.size() > 5) existing.resize(5);
    return ToRpcError(Error{"workflow generate refuses to overwrite existing files",
                            "files",
                            joinTexts(existing, ", "),
                            {}});
  }

  Installed installed(ops);
  json::Value written = json::Value::EmptyArray();
  for (const File& f : files) {
    auto [dir_rel, name] = splitRel(f.target.rel);
    const int dir_fd = TRY(installed.dir(root_fd.get(), dir_rel));
    const std::string tmp = tempName(name);
    auto info = ops.WriteTemp(dir_fd, tmp, *f.content, dir_rel);
    // A failed temporary write is passed on as the status, and no install is attempted.
    Status put = info.ok() ? ops.Install(dir_fd, tmp, name, dir_rel) : Status(info.error());
    if (!put.ok()) {
      // Only the temporary name of this call's own file; whatever stands at the target stays.
      unlinkat(dir_fd, tmp.c_str(), 0);
      return std::move(put).error();
    }
    // Recorded only after the install succeeded, so the clean-up does not touch a name that this
    // call failed to take.
    installed.add(dir_fd, name, dir_rel, *info);
    written.push_back(f.target.rel);
  }

  TRY(readBack(root_fd.get(), root, generated.Metadata));
  const std::string workflow_path =
      TRY(resolveTarget(root, textOf(generated.Metadata, "workflow_path"))).abs;
  // Comes after the last step that can return an error; set any earlier, a failed read-back would
  // leave its files in the repository.
  installed.keep();
  json::Value out =
      json::Obj({{"status", "created"},
                 {"path", base::Join(root, textOf(generated.Metadata, "scaffold_root"))},
                 {"workflow_path", workflow_path}});
  out["files"] = std::move(written);
  out["generated"] = generated.Map();
  return out;
}

}  // namespace corvaneld::generation
