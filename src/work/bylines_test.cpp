/*
 * Checks how bylines are recognised, where in a text they are looked for, and that comparison
 * ignores case and emphasis marks. Candidates are expected raw, exactly as they stand in the text,
 * while firstAuthorLine and hasBylineOf are checked for their canonical results.
 */
#include "work/bylines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvaneld::work {
namespace {

using Lines = std::vector<std::string>;

std::string Repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

TEST(BylinesTest, CanonicalForms) {
  struct Case {
    std::string line;
    std::string want;
  };
  // Only leading "#" marks and the characters "*" and "_" are dropped, so a quote or list mark
  // before "author:" leaves the line unrecognised. A space before the colon or a plural "Authors"
  // does the same.
  const Case cases[] = {
      {"Author: Reviewer-Model-001", "author: reviewer-model-001"},
      {"**Author:** Reviewer-Model-001", "author: reviewer-model-001"},
      {"__Author:__ Reviewer-Model-001", "author: reviewer-model-001"},
      {"### Author: Reviewer-Model-001", "author: reviewer-model-001"},
      {"author: operator [self-declared: ops_team]", "author: operator [self-declared: opsteam]"},
      {"Author : x", ""},
      {"Authors: x", ""},
      {"> author: x", ""},
      {"- author: x", ""},
      // Bytes that are not UTF-8 become U+FFFD, so the stored line is always valid text.
      {"author: bad\xff\xfe", "author: bad\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalBylineForm(c.line), c.want) << c.line;
}

TEST(BylinesTest, Candidates) {
  // With 39 lines ahead, the next line is the 40th and the last one searched; one more "text" line
  // pushes the byline out. After a three-line front matter block the count starts anew at the
  // fourth line of the text.
  const std::string filler = Repeat("text\n", 39);
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  };
  const Case cases[] = {
      {"title block", "# Title\n\n**Author:** X\nauthor: second\n", {"**Author:** X"}},
      {"no byline", "# Title\nbody\n", {}},
      {"40th line", filler + "author: x\n", {"author: x"}},
      {"41st line", filler + "text\nauthor: x\n", {}},
      {"41st line after front matter", "---\na: b\n---\n" + filler + "text\nauthor: x\n", {}},
      {"after a level-two heading", "# T\n## Summary\nauthor: x\n", {}},
      {"level-one and level-three headings", "# T\n### Sub\nauthor: x\n", {"author: x"}},
      {"indented level-two heading does not stop", "# T\n ## Sub\nauthor: x\n", {"author: x"}},
      {"front matter bylines win",
       "---\nauthor: a\nkey: v\nAuthor: b\n---\nauthor: c\n",
       {"author: a", "Author: b"}},
      {"front matter without byline", "---\nkey: v\n---\n# T\nauthor: c\n", {"author: c"}},
      {"unclosed front matter", "---\nauthor: a\n", {"author: a"}},
      {"CRLF", "# T\r\nAuthor: X\r\n", {"Author: X\r"}},
  };
  // Lines are split at the newline alone, so a CRLF candidate keeps its "\r"; the canonical form
  // trims it, as the second firstAuthorLine check below shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markdownTitleBlockAuthorLines(c.text), c.want);
  }
  EXPECT_EQ(firstAuthorLine("---\nauthor: A_B\nauthor: c\n---\n"), "author: ab");
  EXPECT_EQ(firstAuthorLine("# T\r\nAuthor: X\r\n"), "author: x");
  // The JSON line begins with a brace and a quote, not with "author:", so it gives no byline.
  EXPECT_EQ(firstAuthorLine("{\"author\": 1}\n"), "");
}

TEST(BylinesTest, HasBylineOfComparesCanonicalForms) {
  // The label's "_" is dropped from both sides before comparing: each becomes "nightshift".
  const std::string expected = "author: operator [self-declared: night_shift]";
  EXPECT_TRUE(hasBylineOf("# T\n\nauthor: operator [self-declared: night_shift]\n", expected));
  EXPECT_TRUE(hasBylineOf("# T\n\n**Author:** Operator [self-declared: night_shift]\n", expected));
  EXPECT_FALSE(hasBylineOf("# T\n\nauthor: operator [self-declared: day]\n", expected));
  EXPECT_FALSE(
      hasBylineOf("# T\n\n## Body\n\nauthor: operator [self-declared: night_shift]\n", expected));
  // An expected line that is no byline itself matches nothing, even in a text that has one.
  EXPECT_FALSE(hasBylineOf("author: x\n", ""));
}

}  // namespace
}  // namespace corvaneld::work
