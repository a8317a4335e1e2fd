#pragma once
// Bylines: the lines near the top of an artifact that name the session that wrote it ("author:"
// and the author line). Finding them and bringing them to the one canonical form they are
// compared and stored in. Pure functions: safe from any thread.
#include <string>
#include <string_view>
#include <vector>

namespace corvaneld::work {

// "author: " and the lower-cased, trimmed rest of a byline, after trimming it, dropping leading
// "#" marks and every "*" and "_"; "" when the line is no byline. Always valid UTF-8: each byte
// of the line that is not UTF-8 becomes U+FFFD.
std::string canonicalBylineForm(std::string_view line);

// The candidate bylines of a text, raw, in file order: every byline inside a complete front
// matter block when there is at least one; else the first byline of the title block (the at most
// 40 lines after the block, or from the first line without one, cut short by a line beginning
// "## "); else none.
std::vector<std::string> markdownTitleBlockAuthorLines(std::string_view text);

// Whether one of the text's candidate bylines has the canonical form of `expected_line` (both
// sides canonical, so a label holding "_" matches its own byline).
bool hasBylineOf(std::string_view text, std::string_view expected_line);

// The canonical form of the first candidate byline, or "" when there is none. Applied to files of
// every type.
std::string firstAuthorLine(std::string_view payload);

}  // namespace corvaneld::work
