/*
 * Checks the naming rules through tables of inputs with their exact results or error texts. Bucket
 * names are tried at both length limits and with misplaced or foreign characters, and default
 * names are compared in full and, for the built-in prefix, passed back through the validator.
 * Object keys are built first and then checked by two separate rules, one on bytes and length and
 * one on path segments. The death tests cover the builders' refusal of empty parts.
 */
#include "blob/names.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace corvaneld::blob {
namespace {

// Shared by the cases whose length is allowed but whose shape is not; the length message is tested
// first by the validator, so the two never mix.
constexpr const char* kPatternSuffix =
    " is not valid (lowercase, digits, hyphens; no leading/trailing/double hyphens)";

TEST(BucketNameTest, Validation) {
  struct Case {
    std::string name;
    std::string error;  // empty: valid
  } cases[] = {
      {"123", ""},
      {"corvanel-repo-0a1b", ""},
      {std::string(63, 'a'), ""},
      {"ab", "bucket name length 2 must be 3-63 chars"},
      {std::string(64, 'a'), "bucket name length 64 must be 3-63 chars"},
      {"", "bucket name length 0 must be 3-63 chars"},
      {"a--b", std::string("bucket name \"a--b\"") + kPatternSuffix},
      {"-abc", std::string("bucket name \"-abc\"") + kPatternSuffix},
      {"abc-", std::string("bucket name \"abc-\"") + kPatternSuffix},
      {"Abc", std::string("bucket name \"Abc\"") + kPatternSuffix},
      {"a.bc", std::string("bucket name \"a.bc\"") + kPatternSuffix},
      {"a_bc", std::string("bucket name \"a_bc\"") + kPatternSuffix},
  };
  for (const auto& c : cases) {
    Status st = ValidateBucketName(c.name);
    if (c.error.empty()) {
      // The streamed text is evaluated only on failure, so error() is read only when the status
      // holds one.
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().text();
    } else {
      // ASSERT leaves the test here, before error() would be read from a status that is ok.
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(BucketNameTest, DefaultNames) {
  struct Case {
    std::string prefix;
    std::string id;
    std::string name;
  } cases[] = {
      {"", "repo_0a1b2c3d4e5f60718293a4b5c6d7e8f9",
       "corvanel-repo-0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
      {"", "My Repo!!", "corvanel-my-repo"},
      {"", "___", "corvanel-repo"},
      {"", "", "corvanel-repo"},
      {"acme-", "X", "acme-x"},
      // A multi-byte character is one "-"; a byte that is no UTF-8 too.
      {"",
       "caf\xc3\xa9"
       "-bar",
       "corvanel-caf-bar"},
      {"",
       "a\xff\xfe"
       "b",
       "corvanel-a-b"},
      // Characters outside ASCII whose lower case is an ASCII letter.
      {"",
       "\xc4\xb0"
       "D",
       "corvanel-id"},
      {"",
       "\xe2\x84\xaa"
       "EY",
       "corvanel-key"},
      // Cut at 63 bytes; the hyphen left at the cut goes.
      {"", std::string(53, 'a') + "-bbbbbbbbbb", "corvanel-" + std::string(53, 'a')},
      {"", std::string(70, 'z'), "corvanel-" + std::string(54, 'z')},
  };
  for (const auto& c : cases) {
    const std::string name = DefaultBucketName(c.prefix, c.id);
    EXPECT_EQ(name, c.name) << c.id;
    // Only the built-in prefix is known to be well formed; a caller's prefix is copied in
    // unsanitised.
    if (c.prefix.empty()) {
      EXPECT_TRUE(ValidateBucketName(name).ok()) << name;
    }
  }
  // 9 bytes of prefix and 53 letters make 62; the 63rd byte was the hyphen that trimming removed.
  EXPECT_EQ(DefaultBucketName("", std::string(53, 'a') + "-bbbbbbbbbb").size(), 62u);
  // No lowering happens here, so "A" is replaced like a blank and leaves nothing before the "b".
  EXPECT_EQ(sanitizeForBucket("--A b--"), "b");
}

TEST(ObjectKeyTest, Layouts) {
  EXPECT_EQ(ArtifactKey("run_1", "job_1", "notes/a.md"),
            "runs/run_1/jobs/job_1/artifacts/notes/a.md");
  EXPECT_EQ(HistoricalDogfoodKey("c1", "/./notes/a.md"), "dogfood-historical/c1/notes/a.md");
  // One slash is removed and the second stays, which leaves an empty segment in the key.
  EXPECT_EQ(HistoricalDogfoodKey("c1", "//notes/a.md"), "dogfood-historical/c1//notes/a.md");
  EXPECT_EQ(HistoricalDogfoodKey("c1", "././a"), "dogfood-historical/c1/./a");
}

TEST(ObjectKeyTest, KeysTheClientMaySend) {
  // Dot segments, blanks, "%" and non-ASCII bytes pass, because this check looks only at length
  // and control characters.
  EXPECT_TRUE(ValidateObjectKey("runs/r/jobs/j/artifacts/../x y%2F\xC3\xA9").ok());
  EXPECT_TRUE(ValidateObjectKey(std::string(1024, 'k')).ok());
  EXPECT_EQ(ValidateObjectKey(std::string(1025, 'k')).error().text(),
            "object key is longer than 1024 bytes");
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a".
  for (const std::string& key : {std::string("a\nb"), std::string("a\0b", 3), std::string("\x7f"),
                                std::string("tab\there")}) {
    EXPECT_EQ(ValidateObjectKey(key).error().text(), "object key holds a control character");
  }
}

TEST(ObjectKeyTest, SegmentsAStoreWouldNormalise) {
  // Dots are refused only when they are the whole segment as "." or "..", so "...", "..c" and
  // "c.." pass.
  for (const char* key :
       {"runs/r/jobs/j/artifacts/notes/a.md", "a", "a.b/..c/c..", "...", ".a/b."}) {
    EXPECT_TRUE(ValidateKeySegments(key).ok()) << key;
  }
  // The last two keys are what HistoricalDogfoodKey builds from "//notes/a.md" and "././a", so its
  // output can still fail this check.
  for (const char* key : {"", "/", "a//b", "/a", "a/", ".", "..", "./a", "a/.", "a/../b",
                          "dogfood-historical/c1//notes/a.md", "dogfood-historical/c1/./a"}) {
    auto checked = ValidateKeySegments(key);
    ASSERT_FALSE(checked.ok()) << key;
    EXPECT_EQ(checked.error().text(),
              "object key " + Quote(key) + " has an empty, \".\" or \"..\" path segment");
  }
}

TEST(ObjectKeyDeathTest, EmptyPartsStopTheProcess) {
  // EXPECT_DEATH runs the call in a child process and matches a regular expression against its
  // stderr, hence the escaped parentheses.
  EXPECT_DEATH(
      ArtifactKey("run_1", "", "a.md"),
      "blob.ArtifactKey requires non-empty parts \\(run=\"run_1\" job=\"\" name=\"a.md\"\\)");
  EXPECT_DEATH(HistoricalDogfoodKey("", "a"),
               "blob.HistoricalDogfoodKey requires non-empty parts \\(id=\"\" rel=\"a\"\\)");
}

}  // namespace
}  // namespace corvaneld::blob
