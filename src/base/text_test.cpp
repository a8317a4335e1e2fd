#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvaneld::base {
namespace {

TEST(SimpleLower, MapsEachCharacterToOne) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Reviewer_1", "reviewer_1"},
      {"\xC4\xB0STANBUL", "istanbul"},  // U+0130 lowers to a plain "i", one character
      {"\xE2\x84\xAA"
       "ELVIN",
       "kelvin"},                                                // the Kelvin sign lowers to "k"
      {"Mod\xC3\x88LE", "mod\xC3\xA8le"},                        // È -> è
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ -> σοφ (no final-sigma rule)
      {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},  // alternating pairs: Ā -> ā, ā stays
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, four-byte characters
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // an invalid byte becomes U+FFFD
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SimpleLower(c.in), c.want) << c.in;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\nx y\v\f "), "x y");
  EXPECT_EQ(TrimSpace("\xC2\xA0\xE2\x80\x83x\xE3\x80\x80\xC2\x85"), "x");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B"
                      "x"),
            "\xE2\x80\x8B"
            "x");                          // zero-width space is no space
  EXPECT_EQ(TrimSpace("x\xA0"), "x\xA0");  // a stray continuation byte is kept
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace corvaneld::base

namespace corvaneld::base {
namespace {

TEST(ValidUTF8, RefusesEveryInvalidSequence) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  for (const char* bad :
       {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvaneld::base
