#pragma once
// Workflow documents: locating one inside a repository, reading it safely and parsing it with its
// numbers kept as exact decimal text, then validating it. A document problem is an error value
// of its own (message and field path), carried as the RPC error "workflow_error" so a read
// handler can hand it on as it is. Pure functions without state: safe from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace corvaneld::workflowauthoring {

// A workflow file larger than this is refused rather than read into memory.
inline constexpr size_t kMaxWorkflowFileBytes = size_t{16} << 20;

// A document problem: the message (also the error's text) and the path of the offending field,
// empty when the message names no single field.
struct DocumentError {
  std::string message;
  std::string field_path;
};

// The document problem as an error: RPC "workflow_error" with the message; its details hold
// `field_path` when that is non-empty and are an empty object otherwise.
Error MakeError(std::string message, std::string field_path = {});
// The document problem that `err` is or wraps; nullopt for any other failure.
std::optional<DocumentError> AsDocumentError(const Error& err);

struct ResolvedPath {
  std::string root;      // the repository root, absolute, symbolic links resolved where possible
  std::string absolute;  // the workflow file, absolute, symbolic links resolved where possible
  std::string relative;  // the workflow file relative to `root`
};

// Locates `workflow_path` (absolute, or relative to the repository root) inside the repository:
// the path and its symbolic-link target must both lie within the root.
Result<ResolvedPath> ResolveWorkflowPath(std::string_view repo_root,
                                         std::string_view workflow_path);

// Reads, parses and validates the workflow file at `absolute_path`. The last element is never
// followed as a symbolic link, the open never blocks, and only a regular file up to
// kMaxWorkflowFileBytes is read.
Result<json::Value> Load(const std::string& absolute_path);

struct LoadedWorkflow {
  json::Value document;
  std::string relative_path;  // the file relative to the repository root
};

// ResolveWorkflowPath, then reads the file beneath the resolved root (no symbolic link in any
// element, so a link swapped in after the check is not followed), parses and validates it.
Result<LoadedWorkflow> LoadFile(std::string_view repo_root, std::string_view workflow_path);

// Parses the bytes of a workflow file (a JSON object first, numbers as decimal text, whatever
// follows the first value ignored) and validates the document.
Result<json::Value> ParseDocument(std::string_view bytes);

}  // namespace corvaneld::workflowauthoring
