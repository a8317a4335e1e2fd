/*
 * Exercises the workflow and branch helpers that need no database: labels, JSON documents and
 * branch names go in as literals, and the answers are compared with fixed expectations. Most tests
 * are tables walked by one loop, which streams the failing input so that a broken row can be told
 * from its neighbours. JSON inputs pass through a shared parsing helper first. The tests keep no
 * common state, so their order does not matter.
 */
#include "runs/transitions.h"

#include <gtest/gtest.h>

#include <string>

#include "runs/branch.h"
#include "runs/prepare.h"

namespace corvaneld::runs {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. Text that
// does not parse therefore fails the test, yet the caller carries on with a default value.
json::Value Doc(const std::string& text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? doc.value() : json::Value();
}

TEST(OperatorLabel, NormalisesAndRefuses) {
  // Lane names are reserved whatever their case or value: "Reviewer" blocks the label "reviewer",
  // and "author" blocks "Author" although its lane is null.
  const json::Value workflow = Doc(R"({"lanes":{"Reviewer":{},"author":null}})");
  struct Case {
    std::string label;
    const char* want;     // the normalised label, or null for a refusal
    const char* message;  // the refusal's message
  };
  const std::string pattern = "operator label must match ^[a-z0-9._-]{1,64}$";
  // Trimming reaches beyond ASCII: the second label is wrapped in U+00A0 and U+3000. The words
  // "operator" and "unattested" are refused even though no lane here bears them.
  const Case cases[] = {
      {"  Ops-Team\t", "ops-team", nullptr},
      {"\xC2\xA0night.shift_2\xE3\x80\x80", "night.shift_2", nullptr},
      {"\xE2\x84\xAAILN", "kiln", nullptr},  // the Kelvin sign lower-cases to "k"
      {std::string(64, 'a'), nullptr, nullptr},
      {std::string(65, 'a'), nullptr, "pattern"},
      {"", nullptr, "pattern"},
      {"   ", nullptr, "pattern"},
      {"ops team", nullptr, "pattern"},
      {"ops/team", nullptr, "pattern"},
      {"caf\xC3\xA9", nullptr, "pattern"},
      {"OPERATOR", nullptr, "operator label \"operator\" is reserved"},
      {"unattested", nullptr, "operator label \"unattested\" is reserved"},
      {"reviewer", nullptr, "operator label \"reviewer\" is reserved"},
      {"Author", nullptr, "operator label \"author\" is reserved"},
  };
  for (const Case& c : cases) {
    auto got = validateOperatorLabel(c.label, workflow);
    // The message alone decides which outcome a row expects. The row of 64 letters leaves both
    // pointers null, which means accepted and returned unchanged.
    if (c.message == nullptr) {
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().text();
      EXPECT_EQ(got.value(), c.want != nullptr ? std::string(c.want) : c.label);
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_EQ(got.error().code(), "invalid_transition");
    // The word "pattern" in a row is shorthand for the full pattern message; other messages are
    // compared as written.
    EXPECT_EQ(got.error().text(), std::string(c.message) == "pattern" ? pattern : c.message);
  }
}

TEST(FreshReviewer, NeedsAReviewJobAskingForIt) {
  const struct {
    const char* doc;
    bool want;
  } cases[] = {
      {R"({"jobs":[{"type":"review","reviewer_context_policy":"fresh"}]})", true},
      {R"({"jobs":[{"type":"draft"},{"type":"review","fresh_session_required":true}]})", true},
      {R"({"jobs":[{"type":"review","fresh_session_required":"true"}]})", false},
      {R"({"jobs":[{"type":"phase_synthesis","reviewer_context_policy":"fresh"}]})", false},
      {R"({"jobs":[{"type":"review","reviewer_context_policy":"warm"}]})", false},
      {R"({"jobs":"not a list"})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(workflowDeclaresFreshReviewer(Doc(c.doc)), c.want) << c.doc;
}

TEST(FreshReviewer, EffectiveFreshSessionRequiredOfAPreparedJob) {
  // A flag that is present overrides the policy, even as null or "yes", and only a JSON true turns
  // it on. The policy of a review job counts just when the flag is absent.
  const struct {
    const char* job;
    bool want;
  } cases[] = {
      {R"({"fresh_session_required":true})", true},
      {R"({"type":"review","reviewer_context_policy":"fresh"})", true},
      {R"({"type":"review","reviewer_context_policy":"fresh","fresh_session_required":false})",
       false},
      {R"({"type":"review","reviewer_context_policy":"fresh","fresh_session_required":"yes"})",
       false},
      {R"({"type":"review","reviewer_context_policy":"fresh","fresh_session_required":null})",
       false},
      {R"({"type":"phase_synthesis","reviewer_context_policy":"fresh"})", false},
      {R"({"type":"review"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(effectiveFreshSessionRequired(Doc(c.job)), c.want) << c.job;
}

TEST(Gates, RequiredVerdicts) {
  EXPECT_EQ(requiredVerdicts(Doc(R"(["accept","accept_with_findings"])")),
            (std::set<std::string>{"accept", "accept_with_findings"}));
  // A single text is no list: the gate is open.
  EXPECT_TRUE(requiredVerdicts(json::Value("accept")).empty());
  EXPECT_TRUE(requiredVerdicts(json::Value()).empty());
  // Entries that are not text become their text form instead of being dropped, so this list still
  // demands a verdict.
  EXPECT_EQ(requiredVerdicts(Doc(R"([1, true])")), (std::set<std::string>{"1", "true"}));
}

TEST(BranchNames, RefusesWhatGitWouldReadAsAnOptionOrRefuses) {
  for (const char* ok : {"feature/x", "main", "@", "v1.2", "a-b_c", "release/2026.05"}) {
    EXPECT_TRUE(validBranchName(ok)) << ok;
  }
  // The dot and ".lock" rules apply within path components, not just to the whole name: "a/.b" and
  // "a/b.lock/c" are refused like ".a" and "a.lock".
  for (const char* bad :
       {"",     "-x", "--force", "HEAD", "a..b",   "a b",        "a~1",  "a^",
        "a:b",  "a?", "a*",      "a[b",  "a\\b",   "a@{1}",      "/a",   "a/",
        "a//b", ".a", "a/.b",    "a.",   "a.lock", "a/b.lock/c", "a\tb", "a\x7f"}) {
    EXPECT_FALSE(validBranchName(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvaneld::runs
