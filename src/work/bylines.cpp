/*
 * Finds byline candidates in a text and compares them in one canonical form. The search returns
 * raw lines and uses the canonical form only as its test for a byline, where an empty result means
 * no. Callers must therefore canonicalise what they get back, as the two functions at the end do.
 */
#include "work/bylines.h"

#include "base/text.h"

namespace corvaneld::work {

using base::splitLines;
namespace {

// How many lines after the front matter a title-block byline may be looked for in.
constexpr size_t kTitleBlockLines = 40;

}  // namespace

std::string canonicalBylineForm(std::string_view line) {
  std::string s = base::TrimSpace(line);
  while (!s.empty() && s.front() == '#') s = base::TrimSpace(std::string_view(s).substr(1));
  // Marks go from the whole line, not just around the key, so "ops_team" becomes "opsteam". Two
  // bylines are comparable only when both went through here.
  std::string stripped;
  for (char c : s) {
    if (c != '*' && c != '_') stripped += c;
  }
  s = base::TrimSpace(stripped);
  static constexpr std::string_view kPrefix = "author:";
  const std::string lowered = base::SimpleLower(s);
  if (lowered.compare(0, kPrefix.size(), kPrefix) != 0) return "";
  // No character lower-cases into one of "author" with another length, so the first ":" of the
  // lowered text ends the same prefix.
  return "author: " + base::TrimSpace(std::string_view(lowered).substr(kPrefix.size()));
}

std::vector<std::string> markdownTitleBlockAuthorLines(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  std::vector<std::string> front_matter;
  size_t title_start = 0;
  if (!lines.empty() && base::TrimSpace(lines[0]) == "---") {
    // Only a closing "---" makes this a block. Without one title_start stays 0 and the opening
    // lines are searched as title block.
    for (size_t i = 1; i < lines.size(); ++i) {
      if (base::TrimSpace(lines[i]) != "---") continue;
      for (size_t j = 1; j < i; ++j) {
        if (!canonicalBylineForm(lines[j]).empty()) front_matter.emplace_back(lines[j]);
      }
      title_start = i + 1;
      break;
    }
  }
  if (!front_matter.empty()) return front_matter;
  for (size_t i = title_start; i < lines.size() && i < title_start + kTitleBlockLines; ++i) {
    // Tested on the raw line, so an indented "## " does not end the search.
    if (lines[i].starts_with("## ")) break;
    if (!canonicalBylineForm(lines[i]).empty()) return {std::string(lines[i])};
  }
  return {};
}

std::string firstAuthorLine(std::string_view payload) {
  const std::vector<std::string> candidates = markdownTitleBlockAuthorLines(payload);
  return candidates.empty() ? "" : canonicalBylineForm(candidates.front());
}

bool hasBylineOf(std::string_view text, std::string_view expected_line) {
  const std::string expected = canonicalBylineForm(expected_line);
  if (expected.empty()) return false;
  for (const std::string& line : markdownTitleBlockAuthorLines(text)) {
    if (canonicalBylineForm(line) == expected) return true;
  }
  return false;
}

}  // namespace corvaneld::work
