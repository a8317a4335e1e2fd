/*
 * Exercises the parser, the schema checks, the kind tables and the synthesis repair. Validation
 * rows compare the error code and message as one string, which pins the wording as well as the
 * order in which checks run. The repair tests use real files in a temporary directory: a file is
 * written, read through readArtifactFile, and the resulting record is passed on, because the
 * rewrite recognises its target by what was recorded at that read.
 */
#include "artifacts/frontmatter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "artifacts/files.h"
#include "base/files.h"
#include "runs/artifact_kinds.h"
#include "testing.h"

namespace corvaneld::artifacts {

using runs::allowedArtifactKinds;
using runs::artifactContentType;
using runs::isAllowedArtifactKind;
using runs::isBlobRoutedKind;
using runs::isMarkdownPath;
namespace {

using corvaneld::testing::ReadTestFile;
using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;

// "ok" or "code: message".
std::string Verdict(std::string_view kind, std::string_view path, std::string_view payload) {
  Status st = validateArtifactFrontMatter(kind, path, payload);
  if (st.ok()) return "ok";
  return st.error().code() + ": " + st.error().text();
}

// `lines` must be empty or end in a newline, since the closing marker follows directly. Without
// it, "severity: high---" would leave the block unclosed, and validation answers "ok" for an
// unclosed block. An empty `lines` gives just the two common fields.
std::string Finding(const std::string& lines) {
  return "---\nschema_version: corvanel.finding.v1\nartifact_kind: finding\n" + lines +
         "---\n# Body\n";
}

// Rows that expect "ok" pass for two different reasons. Some satisfy their schema; others are not
// checked at all, because the block is absent or unclosed, the path is not Markdown or the kind
// has no schema. The "unclosed block" and "not markdown" rows carry a verdict that a checked
// finding would be refused for, so they would fail if that shortcut were lost.
TEST(FrontMatterTest, DocumentsPassOrFailWithTheirMessage) {
  struct Case {
    const char* name;
    std::string kind;
    std::string path;
    std::string payload;
    std::string want;
  };
  const std::string ok = "ok";
  // The count rows follow from the value grammar: +3 parses to the integer 3 and passes, -1 is an
  // integer below zero, and both 3.0 and a quoted "3" stay text, which the integer check refuses.
  // In the "count" row, entries_path has nothing after its colon and passes as empty text. In
  // "later key wins", the bad verdict is overwritten during parsing, so the check sees "accept"
  // alone.
  const Case cases[] = {
      {"plain finding", "finding", "f.md", Finding("verdict_intent: accept\n"), ok},
      {"quoted values", "finding", "f.md",
       "---\nschema_version: \"corvanel.finding.v1\"\nartifact_kind: 'finding'\n"
       "verdict_intent: \"accept\"\n---\n",
       ok},
      {"CRLF lines", "finding", "F.MARKDOWN",
       "---\r\nschema_version: corvanel.finding.v1\r\nartifact_kind: finding\r\n"
       "verdict_intent: reject\r\n---\r\n",
       ok},
      {"list is no verdict", "finding", "f.md", Finding("verdict_intent: [accept]\n"),
       "artifact_error: finding artifact front matter field \"verdict_intent\" is invalid"},
      {"optional keys", "finding", "f.md",
       Finding("verdict_intent: accept\nseverity: high\ntags: ['a', b, \"c\"]\n"), ok},
      {"empty tags", "finding", "f.md", Finding("verdict_intent: accept\ntags: []\n"), ok},
      {"bad severity", "finding", "f.md", Finding("verdict_intent: accept\nseverity: urgent\n"),
       "artifact_error: finding artifact front matter field \"severity\" is invalid"},
      {"tags as text", "finding", "f.md", Finding("verdict_intent: accept\ntags: a\n"),
       "artifact_error: finding artifact front matter field \"tags\" is invalid"},
      {"missing verdict", "finding", "f.md", Finding(""),
       "artifact_error: finding artifact front matter missing required field \"verdict_intent\""},
      {"wrong version", "finding", "f.md",
       "---\nschema_version: corvanel.finding.v2\nartifact_kind: finding\n"
       "verdict_intent: accept\n---\n",
       "artifact_error: finding artifact front matter field \"schema_version\" is invalid"},
      {"author is unknown", "finding", "f.md",
       Finding("verdict_intent: accept\nauthor: operator\n"),
       "artifact_error: finding artifact front matter has unknown fields: author"},
      {"unknown keys sorted", "finding", "f.md",
       Finding("verdict_intent: accept\nzeta: 1\nalpha: 2\n"),
       "artifact_error: finding artifact front matter has unknown fields: alpha, zeta"},
      {"schema failure before unknown keys", "finding", "f.md", Finding("zeta: 1\n"),
       "artifact_error: finding artifact front matter missing required field \"verdict_intent\""},
      {"comments and blank lines", "finding", "f.md",
       Finding("# a comment\n\n   \nverdict_intent: accept\n"), ok},
      {"line without colon", "finding", "f.md", Finding("  foo  \nverdict_intent: accept\n"),
       "artifact_error: artifact front matter has invalid line \"  foo  \""},
      {"empty key", "finding", "f.md", Finding(" : x\n"),
       "artifact_error: artifact front matter has invalid line \" : x\""},
      {"later key wins", "finding", "f.md",
       Finding("verdict_intent: maybe\nverdict_intent: accept\n"), ok},
      {"no front matter", "finding", "f.md", "# Finding\nno block\n", ok},
      {"unclosed block", "finding", "f.md", "---\nverdict_intent: nope\n", ok},
      {"not markdown", "finding", "f.json", Finding("verdict_intent: nope\n"), ok},
      {"kind without schema", "handoff", "h.md", "---\nanything: at all\n---\n", ok},
      {"count", "findings_ledger", "l.md",
       "---\nschema_version: corvanel.findings_ledger.v1\nartifact_kind: findings_ledger\n"
       "summary_count: 3\nentries_path:\n---\n",
       ok},
      {"signed count", "findings_ledger", "l.md",
       "---\nschema_version: corvanel.findings_ledger.v1\nartifact_kind: findings_ledger\n"
       "summary_count: +3\n---\n",
       ok},
      {"negative count", "findings_ledger", "l.md",
       "---\nschema_version: corvanel.findings_ledger.v1\nartifact_kind: findings_ledger\n"
       "summary_count: -1\n---\n",
       "artifact_error: findings_ledger artifact front matter field \"summary_count\" is invalid"},
      {"fractional count", "findings_ledger", "l.md",
       "---\nschema_version: corvanel.findings_ledger.v1\nartifact_kind: findings_ledger\n"
       "summary_count: 3.0\n---\n",
       "artifact_error: findings_ledger artifact front matter field \"summary_count\" is invalid"},
      {"quoted count", "findings_ledger", "l.md",
       "---\nschema_version: corvanel.findings_ledger.v1\nartifact_kind: findings_ledger\n"
       "summary_count: \"3\"\n---\n",
       "artifact_error: findings_ledger artifact front matter field \"summary_count\" is invalid"},
      {"decision", "decision", "d.md",
       "---\nschema_version: corvanel.decision.v1\nartifact_kind: decision\ndecision_id: dec_1\n"
       "run_id: run_1\nowner: human\noutcome: accepted_with_follow_up\nfollow_up_required: true\n"
       "title: Ship it\ncreated_at: 2026-05-01T10:00:00Z\n---\n",
       ok},
      {"quoted boolean", "decision", "d.md",
       "---\nschema_version: corvanel.decision.v1\nartifact_kind: decision\ndecision_id: dec_1\n"
       "run_id: run_1\nowner: human\noutcome: accepted\nfollow_up_required: \"true\"\n"
       "title: t\ncreated_at: x\n---\n",
       "artifact_error: decision artifact front matter field \"follow_up_required\" is invalid"},
      {"proposal", "harness_improvement_proposal", "p.md",
       "---\nschema_version: corvanel.harness_improvement_proposal.v1\n"
       "artifact_kind: harness_improvement_proposal\ntarget: spec\nexpected_benefit: faster\n"
       "---\n",
       ok},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ lets the remaining rows run after one fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verdict(c.kind, c.path, c.payload), c.want);
  }
}

TEST(FrontMatterTest, ValueGrammar) {
  struct Case {
    const char* raw;
    std::string text;  // frontMatterText of the parsed value
    json::Type type;
  };
  // Near misses sit beside the forms they resemble. A lone quote and a text with unlike quotes at
  // its ends keep their quotes, "True" is not a boolean, and a backslash inside quotes stays a
  // backslash. 9223372036854775808 is one more than the largest signed 64-bit integer, so it stays
  // text.
  const Case cases[] = {
      {"\"quoted: \\n\"", "quoted: \\n", json::Type::kString},
      {"'x'", "x", json::Type::kString},
      {"\"", "\"", json::Type::kString},
      {"\"mixed'", "\"mixed'", json::Type::kString},
      {"true", "true", json::Type::kBool},
      {"True", "True", json::Type::kString},
      {"[]", "[]", json::Type::kArray},
      {"[  ]", "[]", json::Type::kArray},
      {"[a,,b]", "[a  b]", json::Type::kArray},
      {"[ 'a' , \"b\" ]", "[a b]", json::Type::kArray},
      {"+3", "3", json::Type::kNumber},
      {"-12", "-12", json::Type::kNumber},
      {"9223372036854775808", "9223372036854775808", json::Type::kString},
      {"3.0", "3.0", json::Type::kString},
      {"12:30:05", "12:30:05", json::Type::kString},
      {"", "", json::Type::kString},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    json::Value v = parseFrontMatterValue(c.raw);
    // The text alone could not tell the boolean true from the word "true", or an integer from its
    // digits, so the type is compared too.
    EXPECT_EQ(v.type(), c.type);
    EXPECT_EQ(frontMatterText(v), c.text);
  }
  // Looks at the items themselves, because "[a  b]" would also be the text of a single item
  // holding two spaces. The piece between the commas must survive as an empty item.
  json::Value list = parseFrontMatterValue("[a,,b]");
  ASSERT_EQ(list.as_array().size(), 3u);
  EXPECT_EQ(list.as_array()[1].as_string(), "");

  // The parser takes the inside of the block, without markers. The value keeps the colons after
  // the first, and a key may contain a space.
  auto parsed = parseFrontMatterBlock("created_at: 2026-05-01T10:00:00Z\nmy key: x");
  // ASSERT stops the test here, as the lines below dereference the result.
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->find("created_at")->as_string(), "2026-05-01T10:00:00Z");
  EXPECT_EQ(parsed->find("my key")->as_string(), "x");
}

TEST(FrontMatterTest, BlockNeedsBothMarkers) {
  // The closing marker may be indented and padded. The block ends without a newline, and the body
  // is left out.
  EXPECT_EQ(frontMatterBlock("---\na: 1\nb: 2\n  ---  \nbody"),
            std::make_pair(std::string("a: 1\nb: 2"), true));
  // An empty block is still found, so callers must go by the flag and not by whether the text is
  // empty.
  EXPECT_EQ(frontMatterBlock("---\n---\n"), std::make_pair(std::string(""), true));
  EXPECT_FALSE(frontMatterBlock("---\na: 1\n").second);
  // The blank first line is enough to hide a block that is otherwise complete.
  EXPECT_FALSE(frontMatterBlock("\n---\na: 1\n---\n").second);
  EXPECT_FALSE(frontMatterBlock("").second);
}

// Doubles and number texts do not come out of parseFrontMatterValue, which makes 64-bit integers
// alone, so these values are built by hand to cover the other number kinds. 2.0 equals its
// truncated value and passes, 2.5 does not. The text "7" is refused although NumberText("7")
// passes: the type decides, not the digits.
TEST(FrontMatterTest, ChecksTakeTheValuesOnlyParsingMakes) {
  EXPECT_TRUE(isNonNegativeIntValue(json::Value(0)));
  EXPECT_TRUE(isNonNegativeIntValue(json::Value(2.0)));
  EXPECT_FALSE(isNonNegativeIntValue(json::Value(2.5)));
  EXPECT_TRUE(isNonNegativeIntValue(json::Value::NumberText("7")));
  EXPECT_FALSE(isNonNegativeIntValue(json::Value::NumberText("-7")));
  EXPECT_FALSE(isNonNegativeIntValue(json::Value("7")));
  EXPECT_TRUE(isStringListValue(json::Value::EmptyArray()));
  // One item that is not text refuses the whole list.
  EXPECT_FALSE(isStringListValue(json::Arr({json::Value("a"), json::Value(1)})));
}

TEST(KindsTest, TablesAndNames) {
  EXPECT_TRUE(isAllowedArtifactKind("harness_improvement_proposal"));
  EXPECT_FALSE(isAllowedArtifactKind("transcript"));
  // Being allowed and being blob-routed are separate properties: progress_note has the second
  // without the first, and decision the first without the second.
  EXPECT_FALSE(isAllowedArtifactKind("progress_note"));
  EXPECT_TRUE(isBlobRoutedKind("progress_note"));
  EXPECT_FALSE(isBlobRoutedKind("decision"));
  size_t with_schema = 0;
  for (std::string_view kind : allowedArtifactKinds) {
    // count gives 0 or 1 for a map. buildSchemas adds seven schemas, so a sum of seven ties them
    // to the allowed kinds, given that no kind is listed twice. A new schema needs its kind
    // allowed and this number raised.
    with_schema += frontMatterSchemas().count(kind);
  }
  EXPECT_EQ(with_schema, 7u);
  EXPECT_TRUE(isMarkdownPath("docs/A.MD"));
  EXPECT_TRUE(isMarkdownPath("x.Markdown"));
  EXPECT_FALSE(isMarkdownPath("x.mdx"));
  EXPECT_EQ(artifactContentType("a/B.Md"), "text/markdown; charset=utf-8");
  // The two functions know different suffixes: isMarkdownPath accepts ".markdown", so such a file
  // has its front matter checked, yet its content type is the generic one.
  EXPECT_EQ(artifactContentType("a.markdown"), "application/octet-stream");
  EXPECT_EQ(artifactContentType("a.JSON"), "application/json");
  EXPECT_EQ(artifactContentType("a.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(artifactContentType("a"), "application/octet-stream");
}

// GoogleTest builds a new fixture object for each test, so the tests do not share a directory.
class SynthesisRepairTest : public ::testing::Test {
 protected:
  ArtifactFile Read(const std::string& rel) {
    auto file = readArtifactFile(dir_.path(), dir_.Join(rel));
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one. After a failed read the test goes on with an empty record.
    EXPECT_TRUE(file.ok()) << file.error().text();
    return file.ok() ? std::move(file).value() : ArtifactFile();
  }
  TempDir dir_;
};

TEST_F(SynthesisRepairTest, FileWithoutBlockIsRewrittenInPlaceAndThenValid) {
  // Pins the length the header states, so a change to the constant's size shows up here.
  EXPECT_EQ(kSynthesisFrontMatter.size(), 76u);
  const std::string path = dir_.Join("s.md");
  WriteTestFile(path, "# Synthesis\nbody\n");
  // An explicit mode gives the check below something definite to compare with.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ArtifactFile file = Read("s.md");
  auto content = ensureRequiredFrontMatter("synthesis", file.path, file.content, file);
  ASSERT_TRUE(content.ok()) << content.error().text();
  EXPECT_EQ(*content, std::string(kSynthesisFrontMatter) + "# Synthesis\nbody\n");
  EXPECT_EQ(ReadTestFile(path), *content);
  // An unchanged inode shows that the bytes were written into the existing file; writing a new
  // file and renaming it over the name would have changed it.
  EXPECT_EQ(base::Lstat(path)->ino, file.info.ino);
  EXPECT_EQ(base::Lstat(path)->perm, 0600u);
  // The constant block must itself satisfy the synthesis schema, otherwise the repair would
  // produce a file that validation refuses.
  EXPECT_EQ(Verdict("synthesis", path, *content), "ok");

  // "--- " is not the opening marker: the old block becomes body text.
  WriteTestFile(path, "--- \na: b\n---\n");
  // The file has new bytes, so it is read again: the old record would pass outdated content and
  // file information to the repair.
  file = Read("s.md");
  content = ensureRequiredFrontMatter("synthesis", file.path, file.content, file);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, std::string(kSynthesisFrontMatter) + "--- \na: b\n---\n");
}

TEST_F(SynthesisRepairTest, OtherFilesAreLeftAlone) {
  struct Case {
    std::string kind, name, content;
  };
  // Each row misses one condition of the repair: the suffix, the absent opening marker (with both
  // line endings), or the kind. The two synthesis rows with a block lack schema_version and would
  // fail validation, which shows that the repair looks at the opening bytes and does not mend an
  // incomplete block.
  const Case cases[] = {
      {"synthesis", "s.txt", "plain"},
      {"synthesis", "s.md", "---\ninputs: []\n---\n"},
      {"synthesis", "s.md", "---\r\ninputs: []\r\n---\r\n"},
      {"finding", "f.md", "# no block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.content);
    WriteTestFile(dir_.Join(c.name), c.content);
    ArtifactFile file = Read(c.name);
    auto content = ensureRequiredFrontMatter(c.kind, file.path, file.content, file);
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(*content, c.content);
    // The disk is checked as well as the returned text, since a rewrite could change the file
    // while the result still looked right.
    EXPECT_EQ(ReadTestFile(dir_.Join(c.name)), c.content);
  }
}

// Covers what happens when the name no longer leads to the file that was read. The record from the
// first read is kept on purpose for both halves, as a caller would hold it while the repository
// changes underneath.
TEST_F(SynthesisRepairTest, ReplacedOrVanishedFileIsAnErrorAndNotRecreated) {
  const std::string path = dir_.Join("s.md");
  WriteTestFile(path, "# Synthesis\n");
  ArtifactFile file = Read("s.md");
  // Another file renamed over the name (made while the first still exists, so its inode differs).
  WriteTestFile(dir_.Join("other"), "# Another file under the same name\n");
  ASSERT_EQ(rename(dir_.Join("other").c_str(), path.c_str()), 0);
  auto replaced = ensureRequiredFrontMatter("synthesis", file.path, file.content, file);
  ASSERT_FALSE(replaced.ok());
  // The other file must keep its full text: the mismatch has to be noticed before anything is
  // truncated or written.
  EXPECT_EQ(ReadTestFile(path), "# Another file under the same name\n");

  ASSERT_EQ(unlink(path.c_str()), 0);
  auto gone = ensureRequiredFrontMatter("synthesis", file.path, file.content, file);
  ASSERT_FALSE(gone.ok());
  // The error must still be recognisable as "does not exist", so it has to come through
  // ensureRequiredFrontMatter without being turned into an artifact error.
  EXPECT_TRUE(gone.error().IsNotExist()) << gone.error().text();
  // A rewrite that created missing files would bring back one that had been deleted.
  EXPECT_FALSE(base::Exists(path));
}

}  // namespace
}  // namespace corvaneld::artifacts
