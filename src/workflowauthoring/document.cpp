/*
 * Turns a repository root and a workflow path into a validated JSON document. Control runs from
 * locating the file within the root, through refusing YAML names, to a size-capped read and a
 * parse that ends in validation; the first failure stops the chain. LoadFile starts from a root,
 * Load takes an absolute path as given, and both end in ParseDocument. Problems found on the way
 * are built by MakeError, and AsDocumentError reads the message and field back out.
 */
#include "workflowauthoring/document.h"

#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "rpc/codes.h"
#include "workflowauthoring/validate.h"

namespace corvaneld::workflowauthoring {
namespace {

constexpr char kOutsideRepository[] = "workflow path must stay inside the repository";

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The path with its symbolic links resolved, or nullopt when that fails (a missing file, a
// dangling link, a loop).
std::optional<std::string> ResolveLinks(const std::string& path) {
  // The system would stop at a NUL byte and resolve another path than the one asked for.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // realpath allocates the result with malloc when its second argument is null, so free must
  // release it.
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
  if (resolved == nullptr) return std::nullopt;
  return std::string(resolved.get());
}

// The lexical path from `root` to `path` when it stays within the root ("." for the root).
std::optional<std::string> RelativeWithin(const std::string& root, const std::string& path) {
  auto rel = base::Rel(root, path);
  if (!rel.ok()) return std::nullopt;
  const std::string& r = rel.value();
  // Matching "../" with its slash keeps a name such as "..cache/wf.json" inside, while
  // "../wf.json" and a bare ".." are outside.
  if (r == ".." || r.rfind("../", 0) == 0) return std::nullopt;
  return r;
}

// YAML is refused by name, before anything is opened, so the operator learns the format rule
// even when the file is missing.
Status RefuseYaml(std::string_view path) {
  std::string ext = base::Ext(path);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".yaml" || ext == ".yml") return MakeError("workflow config must be JSON, not YAML");
  return OkStatus();
}

}  // namespace

Error MakeError(std::string message, std::string field_path) {
  json::Value details = json::Value::EmptyObject();
  if (!field_path.empty()) details["field_path"] = std::move(field_path);
  return rpc::NewError(rpc::codes::kWorkflowError, std::move(message), std::move(details));
}

std::optional<DocumentError> AsDocumentError(const Error& err) {
  const Error* rpc = err.AsRpc();
  if (rpc == nullptr || rpc->code() != rpc::codes::kWorkflowError.text()) return std::nullopt;
  DocumentError out{rpc->text(), {}};
  // A details member that is absent or not a string leaves the field path empty instead of
  // failing.
  if (const json::Value* fp = rpc->details().find("field_path"); fp && fp->is_string()) {
    out.field_path = fp->as_string();
  }
  return out;
}

Result<ResolvedPath> ResolveWorkflowPath(std::string_view repo_root,
                                         std::string_view workflow_path) {
  if (IsBlank(workflow_path)) {
    return MakeError("workflow_path must be a non-empty string", "workflow_path");
  }
  std::string root = TRY(base::Abs(repo_root));
  // A root that cannot be resolved stays in its lexical form, and the checks below then compare
  // against that.
  if (auto resolved = ResolveLinks(root)) root = std::move(*resolved);

  std::string candidate(workflow_path);
  // The blank check above guarantees at least one character, which front() needs.
  if (candidate.front() != '/') candidate = base::Join(root, candidate);
  candidate = TRY(base::Abs(candidate));
  if (!RelativeWithin(root, candidate)) return MakeError(kOutsideRepository);

  std::string final_path = candidate;
  // A path inside the root can still lead out through a link, so the target is checked again. If
  // resolution fails, as for a missing file, the lexical path is kept and the later read reports
  // the problem.
  if (auto resolved = ResolveLinks(candidate)) {
    if (!RelativeWithin(root, *resolved)) return MakeError(kOutsideRepository);
    final_path = std::move(*resolved);
  }
  auto rel = RelativeWithin(root, final_path);
  if (!rel) return MakeError(kOutsideRepository);
  return ResolvedPath{std::move(root), std::move(final_path), std::move(*rel)};
}

Result<json::Value> ParseDocument(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() &&
         (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) {
    i++;
  }
  if (i == bytes.size() || bytes[i] != '{') {
    return MakeError("workflow config must be a JSON object");
  }
  json::ParseOptions options;
  options.exact_numbers = true;
  options.first_value_only = true;
  auto doc = json::Parse(bytes, options);
  if (!doc.ok()) return MakeError("workflow JSON is invalid: " + doc.error().text());
  TRY(Validate(doc.value()));
  return std::move(doc).value();
}

Result<json::Value> Load(const std::string& absolute_path) {
  TRY(RefuseYaml(absolute_path));
  // The system call takes a C string and would stop at the NUL, naming a different file than the
  // one asked for.
  if (absolute_path.find('\0') != std::string::npos) {
    return MakeError("read workflow: " + base::PathError("open", absolute_path, EINVAL).text());
  }
  auto bytes = base::ReadFile(absolute_path, kMaxWorkflowFileBytes);
  if (!bytes.ok()) return MakeError("read workflow: " + bytes.error().text());
  return ParseDocument(bytes.value());
}

Result<LoadedWorkflow> LoadFile(std::string_view repo_root, std::string_view workflow_path) {
  ResolvedPath path = TRY(ResolveWorkflowPath(repo_root, workflow_path));
  // The name tested is the resolved one, so a link wf.json that points to wf.yaml is refused.
  TRY(RefuseYaml(path.absolute));
  auto bytes = base::ReadFileBeneath(path.root, path.relative, kMaxWorkflowFileBytes);
  if (!bytes.ok()) return MakeError("read workflow: " + bytes.error().text());
  json::Value doc = TRY(ParseDocument(bytes.value()));
  return LoadedWorkflow{std::move(doc), std::move(path.relative)};
}

}  // namespace corvaneld::workflowauthoring
