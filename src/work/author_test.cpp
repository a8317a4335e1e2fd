/*
 * Pins the exact text of author lines, of the slugs and identity records behind them, and of the
 * canonical form bylines are compared in. The tests feed literals to pure functions, so no
 * database or session is needed. Whole strings are compared, so a change in spacing, padding or
 * key names fails here.
 */
#include "work/author.h"

#include <gtest/gtest.h>

#include <string>

namespace corvaneld::work {
namespace {

// Text that does not parse fails the test without stopping it; the caller goes on with a null
// value.
json::Value Doc(const std::string& text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? doc.value() : json::Value();
}

TEST(AuthorLine, FormsByAttestationLabelAndOrdinal) {
  const json::Value workflow = Doc(R"({"lanes": {
      "main": {"display_model": "Large Model 2.5"},
      "fr": {"display_model": "Mod\u00e8le X"},
      "tr": {"display_model": "\u0130zmir \u212Aappa"},
      "bare": {}, "odd": {"display_model": 7}}})");
  struct Case {
    std::string role;
    std::string lane;
    int64_t ordinal;
    bool attested;
    std::string label;
    const char* want;  // null: no line
  };
  // The ordinal is padded to at least three digits: 2 gives 002, 1234 stays whole. Below 1 there
  // is no line, even in the operator form, which shows no ordinal.
  const Case cases[] = {
      {"Reviewer_1", "main", 2, true, "", "author: reviewer-1-large-model-2.5-002"},
      {"Reviewer_1", "bare", 2, true, "", "author: reviewer-1-unknown-model-002"},
      {"Reviewer_1", "", 2, true, "", "author: reviewer-1-unknown-model-002"},
      {"Reviewer_1", "odd", 2, true, "", "author: reviewer-1-unknown-model-002"},
      {"__", "main", 1, true, "", "author: unknown-large-model-2.5-001"},
      {"writer", "fr", 1234, true, "", "author: writer-mod-le-x-1234"},
      {"writer", "tr", 5, true, "", "author: writer-izmir-kappa-005"},
      {"\xE2\x84\xAA-Team", "main", 10, true, "", "author: k-team-large-model-2.5-010"},
      {"writer", "main", 3, false, "ops.lead", "author: operator [self-declared: ops.lead]"},
      {"writer", "main", 3, false, "", "author: operator"},
      {"writer", "main", 0, true, "", nullptr},
      {"writer", "main", -1, false, "ops", nullptr},
  };
  for (const Case& c : cases) {
    const json::Value identity =
        artifactAuthorIdentity(workflow, c.role, c.lane, "wj", c.ordinal, c.attested, c.label);
    const json::Value* line = identity.find("line");
    ASSERT_NE(line, nullptr);
    if (c.want == nullptr) {
      EXPECT_TRUE(line->is_null()) << c.role << " " << c.ordinal;
    } else {
      ASSERT_TRUE(line->is_string()) << c.role;
      EXPECT_EQ(line->as_string(), c.want) << c.role << " " << c.lane;
    }
  }
}

TEST(AuthorLine, IdentityRecordNullsEmptyLaneAndModel) {
  const json::Value workflow = Doc(R"({"lanes": {"main": {"display_model": "M"}}})");
  auto text = [](const json::Value& v) { return json::Write(v).value(); };
  EXPECT_EQ(text(artifactAuthorIdentity(workflow, "r", "", "wj", 1, true, "")),
            R"({"display_model":null,"lane_id":null,"line":"author: r-unknown-model-001",)"
            R"("ordinal":1,"role_id":"r","workflow_job_id":"wj"})");
  // Without attestation the model stays out of the line, yet the record still carries it with the
  // lane.
  EXPECT_EQ(text(artifactAuthorIdentity(workflow, "r", "main", "wj", 1, false, "")),
            R"({"display_model":"M","lane_id":"main","line":"author: operator",)"
            R"("ordinal":1,"role_id":"r","workflow_job_id":"wj"})");
}

TEST(AuthorPart, Slugs) {
  EXPECT_EQ(authorPart("  Big--Model  v1.5 "), "big-model-v1.5");
  EXPECT_EQ(authorPart("-._-"), ".");  // "." is kept, the separators around it trimmed
  EXPECT_EQ(authorPart(""), "unknown");
  EXPECT_EQ(authorPart("\xE2\x9C\x93"), "unknown");
}

TEST(CanonicalBylineForm, Table) {
  struct Case {
    std::string line;
    std::string want;
  };
  // The colon must follow "author" directly once the marks are gone, so "authored by:" is no
  // byline. A bare "author:" gives "author: " with its trailing space, which is not empty and so
  // still counts as a byline.
  const Case cases[] = {
      {"author: operator", "author: operator"},
      {"  ## **Author:**   Reviewer-1-X-002  ", "author: reviewer-1-x-002"},
      {"# # author:x", "author: x"},
      {"_AUTHOR_: Ops", "author: ops"},
      {"AUTHOR: \xC4\xB0ZM\xC4\xB0R \xE2\x84\xAA", "author: izmir k"},
      {"author:", "author: "},
      {"authored by: x", ""},
      {"by author: x", ""},
      {"", ""},
      {"\xC2\xA0"
       "author: a\xE3\x80\x80",
       "author: a"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalBylineForm(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace corvaneld::work
