/*
 * Pins the path rule, the mapping between generator records and RPC errors, and the hash's text
 * form. The path cases read each refusal back through AsError, so they exercise that round trip as
 * well as the rule.
 */
#include "generation/errors.h"

#include <gtest/gtest.h>

namespace corvaneld::generation {
namespace {

TEST(SafeRelativePath, Cases) {
  struct Case {
    std::string in;
    std::string out;      // expected cleaned path, when accepted
    std::string refusal;  // expected message, when refused
  };
  // An empty refusal marks a case that must be accepted. The NUL case gives its length, 3, because
  // a plain literal would end at the NUL and become "a".
  const Case cases[] = {
      {"docs//x/./y/", "docs/x/y", ""},
      {"a/../b", "b", ""},
      {"x/.GIT", "x/.GIT", ""},
      {"a/..", "", kEscapesRepository},
      {"./", "", kEscapesRepository},
      {"..", "", kEscapesRepository},
      {"../x", "", kEscapesRepository},
      {".git", "", kEscapesRepository},
      {"x/.git/hooks", "", kEscapesRepository},
      {".corvanel/scratch", "", kEscapesRepository},
      {"", "", kNotRepoRelative},
      {"/abs", "", kNotRepoRelative},
      {"a\\b", "", kNotRepoRelative},
      {std::string("a\0b", 3), "", kNotRepoRelative},
  };
  for (const auto& c : cases) {
    auto got = SafeRelativePath(c.in, "spec.x");
    if (c.refusal.empty()) {
      // Asserted, not expected, so that value() is not reached on a failure; the first such
      // failure ends the whole table.
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(got.value(), c.out);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      auto e = AsError(got.error());
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->Message, c.refusal) << c.in;
      EXPECT_EQ(e->FieldPath, "spec.x");
    }
  }
}

TEST(GeneratorError, MapsToWorkflowErrorWithOnlyFilledDetails) {
  ::corvaneld::Error bare = ToRpcError(Error{"boom", "", "", ""});
  ASSERT_NE(bare.AsRpc(), nullptr);
  EXPECT_EQ(bare.code(), "workflow_error");
  EXPECT_EQ(bare.text(), "boom");
  // With nothing filled in, the details are an empty object, not null.
  EXPECT_EQ(bare.details(), json::Value::EmptyObject());

  ::corvaneld::Error full = ToRpcError(Error{"m", "spec.a", "h", "r"});
  EXPECT_EQ(full.details(), json::Obj({{"field_path", "spec.a"}, {"hint", "h"}, {"ref", "r"}}));
  auto back = AsError(full);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Hint, "h");
  EXPECT_EQ(back->Ref, "r");
}

TEST(FileHash, EmptyText) {
  // The exact comparison pins the spelling too: uppercase digits would fail.
  EXPECT_EQ(FileHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace corvaneld::generation
