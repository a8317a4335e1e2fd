/*
 * Looks kinds up by exact, case-sensitive match in the header's tables, and judges paths by their
 * lower-cased ending alone, without opening the file.
 */
#include "runs/artifact_kinds.h"

#include <algorithm>

#include "base/text.h"

namespace corvaneld::runs {
namespace {

// N is deduced from the table passed, so one linear search serves both the 13-entry and 7-entry
// sets.
template <size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view kind) {
  return std::find(set.begin(), set.end(), kind) != set.end();
}

}  // namespace

bool isAllowedArtifactKind(std::string_view kind) { return member(allowedArtifactKinds, kind); }

bool isBlobRoutedKind(std::string_view kind) { return member(blobRoutedKinds, kind); }

bool isMarkdownPath(std::string_view path) {
  const std::string lowered = base::SimpleLower(path);
  return lowered.ends_with(".md") || lowered.ends_with(".markdown");
}

std::string artifactContentType(std::string_view path) {
  const std::string lowered = base::SimpleLower(path);
  if (lowered.ends_with(".md")) return "text/markdown; charset=utf-8";
  if (lowered.ends_with(".json")) return "application/json";
  if (lowered.ends_with(".txt")) return "text/plain; charset=utf-8";
  // Only the final suffix counts: "a.json.gz" matches none above and ends here.
  return "application/octet-stream";
}

}  // namespace corvaneld::runs
