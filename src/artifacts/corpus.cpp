/*
 * Pure text rules for naming corpus objects and typing their contents. The three checks return a
 * bare bool, so the calling handler words the refusal, while the type lookup has a fallback and
 * cannot fail.
 */
#include "artifacts/corpus.h"

#include "base/text.h"

namespace corvaneld::artifacts {

bool validDogfoodID(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id != "." && id != "..";
}

bool validCorpusRelPath(std::string_view rel_path) {
  return !rel_path.empty() && !rel_path.starts_with("/") &&
         rel_path.find("..") == std::string_view::npos;
}

bool printableContentType(std::string_view content_type) {
  // An empty string passes, which lets the write method treat an absent content_type as a request
  // for its default.
  if (content_type.size() > kMaxContentTypeBytes) return false;
  for (const unsigned char c : content_type) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string contentTypeForRelPath(std::string_view rel_path) {
  const std::string lowered = base::SimpleLower(rel_path);
  if (lowered.ends_with(".md")) return "text/markdown; charset=utf-8";
  if (lowered.ends_with(".json")) return "application/json";
  if (lowered.ends_with(".txt")) return "text/plain; charset=utf-8";
  if (lowered.ends_with(".yml") || lowered.ends_with(".yaml")) return "application/x-yaml";
  if (lowered.ends_with(".sh")) return "text/x-shellscript; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace corvaneld::artifacts
