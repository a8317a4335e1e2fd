/*
 * Looks at an output path before anything is written to it. The path is first split and refused on
 * its text alone, then looked up from the root in prefixes that grow by one element. The walk ends
 * at the first link, non-directory or missing element, so each lookup runs below directories
 * already seen.
 */
#include "base/output_files.h"

#include <cerrno>
#include <vector>

namespace corvaneld::base {

Result<OutputPathState> InspectOutputPathBeneath(int root_fd, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return PathError("stat", rel, EINVAL);
  if (!rel.empty() && rel.front() == '/') return PathError("stat", rel, EXDEV);
  std::vector<std::string_view> parts;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string_view part = rel.substr(i, j - i);
    // Refused even where it would cancel out, as in "d/../x". Empty and "." elements are dropped,
    // so "d//./e" is walked as d, then d/e.
    if (part == "..") return PathError("stat", rel, EXDEV);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  OutputPathState state;
  if (parts.empty()) {  // the root itself
    state.target = TRY(LstatBeneath(root_fd, "."));
    return state;
  }
  std::string sofar;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!sofar.empty()) sofar.push_back('/');
    sofar.append(parts[i]);
    // The elements before this one are directories already seen, so a link found now (ELOOP)
    // can only be this element itself.
    auto info = LstatBeneath(root_fd, sofar);
    if (!info.ok()) {
      // Nothing can stand below a missing element, so the answer is no problem and no target.
      if (info.error().IsNotExist()) return state;
      if (info.error().errnum() != ELOOP) return std::move(info).error();
      state.problem = OutputPathState::Problem::kLink;
      state.where = sofar;
      return state;
    }
    if (info->kind == FileKind::kSymlink) {
      state.problem = OutputPathState::Problem::kLink;
      state.where = sofar;
      return state;
    }
    if (i + 1 == parts.size()) {
      state.target = *info;
    } else if (info->kind != FileKind::kDirectory) {
      state.problem = OutputPathState::Problem::kNotADirectory;
      state.where = sofar;
      return state;
    }
  }
  return state;
}

}  // namespace corvaneld::base
