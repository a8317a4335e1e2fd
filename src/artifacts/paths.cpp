/*
 * Decides by lexical comparison of absolute paths whether a requested path lies inside a
 * repository and a job's write scope. pathAllowed resolves the request, then the forbidden and
 * allowed entries, against the same root, so that sameOrInside compares like with like. Forbidden
 * entries are tested first and therefore win over an allowed entry covering the same path.
 */
#include "artifacts/paths.h"

#include "base/paths.h"
#include "toolkit/toolkit.h"

namespace corvaneld::artifacts {
namespace {

// The resolved text entries of one list of the write scope.
std::vector<std::string> resolvedEntries(std::string_view root, const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& entry : list.as_array()) {
    if (!entry.is_string()) continue;
    // Entries naming the state directory must resolve here; with false, the default forbidden
    // entry would be skipped as unresolvable.
    auto resolved = repoRelativePath(root, entry.as_string(), true);
    if (resolved.ok()) out.push_back(std::move(resolved).value());
  }
  return out;
}

bool insideAny(std::string_view path, const std::vector<std::string>& bases) {
  for (const std::string& base : bases) {
    if (sameOrInside(path, base)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> repoRelativePath(std::string_view root, std::string_view path,
                                     bool allow_state_directory) {
  if (path.starts_with("/")) return Error::Text("artifact path must be repo-relative");
  const std::string abs_root = TRY(base::Abs(root));
  std::string resolved = base::Join(abs_root, path);
  if (!sameOrInside(resolved, abs_root)) {
    return Error::Text("artifact path must stay inside the repository");
  }
  if (!allow_state_directory && sameOrInside(resolved, base::Join(abs_root, kStateDirectory))) {
    return Error::Text("artifact path cannot be under .corvanel");
  }
  return resolved;
}

bool sameOrInside(std::string_view path, std::string_view base) {
  auto rel = base::Rel(base, path);
  if (!rel.ok()) return false;
  // Testing for a bare ".." prefix would be too broad: /a/..b seen from /a is "..b", which is
  // inside, while /a seen from /a/b is "..", which is not.
  return *rel == "." || (*rel != ".." && !rel->starts_with("../"));
}

bool pathAllowed(std::string_view root, std::string_view path, const json::Value& write_scope) {
  if (path.find('\0') != std::string_view::npos) return false;
  auto resolved = repoRelativePath(root, path, false);
  if (!resolved.ok()) return false;
  const json::Value scope = toolkit::asMap(write_scope);
  const json::Value* forbidden_value = scope.find("forbidden_paths");
  json::Value forbidden =
      forbidden_value != nullptr ? toolkit::asList(*forbidden_value) : json::Value::EmptyArray();
  // A non-empty list replaces this default, but the state directory stays refused, because the
  // path itself was resolved above with false.
  if (forbidden.as_array().empty()) forbidden = json::Arr({json::Value(kStateDirectory)});
  if (insideAny(*resolved, resolvedEntries(root, forbidden))) return false;
  const json::Value* allowed_value = scope.find("allowed_paths");
  if (allowed_value == nullptr) return false;
  return insideAny(*resolved, resolvedEntries(root, toolkit::asList(*allowed_value)));
}

}  // namespace corvaneld::artifacts
