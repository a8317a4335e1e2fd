/*
 * Pins the exact text that Quote, PlainValue, Sprintf and Errorf produce, including the text that
 * appears when verbs and arguments do not match. The quoting and plain-value tests mostly run
 * tables of input and expected output, while the others state single calls. The wrapping test also
 * inspects the returned Error, since its text alone cannot show whether a cause was kept. No test
 * leaves state behind for another, so their order does not matter.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvaneld {
namespace {

using json::Array;
using json::Object;
using json::Value;

// `in` holds raw bytes, built with an explicit length where it contains a NUL; `want` includes the
// surrounding quotes.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, EscapesWhatCannotBeShownAndKeepsPrintableUnicode) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"plain id-1", R"("plain id-1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // emoji stays
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},               // a real U+FFFD stays
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},  // line and paragraph separators
      {"\xc2\x85", R"("\u0085")"},                        // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                        // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},                        // soft hyphen (format character)
      {"\xef\xbb\xbf", R"("\ufeff")"},                    // byte order mark
      {"\xcd\xb8", R"("\u0378")"},                        // unassigned
      {"\xee\x80\x80", R"("\ue000")"},                    // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},            // private use, plane 15
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xe2\x82x", R"("\xe2\x82x")"},                // truncated, then ASCII
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

struct PlainCase {
  Value in;
  std::string want;
};

// The switch to an exponent is pinned from both sides: 1e20 is still written as digits and 1e21 is
// not, 0.0001 is and 0.00001 is not. Exponents keep at least two digits here, unlike in JSON
// output. Records print in key order too, so z before a comes out as a first.
TEST(PlainValueTest, GoesByKindWithWholeNumbersAsDigits) {
  Array nested{Value("x"), Value(2), Value()};
  const std::vector<PlainCase> cases = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value("text with spaces"), "text with spaces"},
      {Value(""), ""},
      {Value(int64_t{-42}), "-42"},
      {Value(5.0), "5"},
      {Value(-0.0), "-0"},
      {Value(0.0), "0"},
      {Value(0.5), "0.5"},
      {Value(123456789.0), "123456789"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1.5e-7), "1.5e-07"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(Array{}), "[]"},
      {Value(Array{Value("a"), Value("b"), Value("c")}), "[a b c]"},
      {Value(Object{}), "map[]"},
      {Value(Object{{"b", Value(nested)}, {"a", Value(1)}}), "map[a:1 b:[x 2 <nil>]]"},
      {Value(json::Record{{"z", Value(1)}, {"a", Value("q")}}), "map[a:q z:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainValue(c.in), c.want) << c.want;
}

// A double could not carry these: 1.50 would lose its zero and the 23-digit number its last
// digits.
TEST(PlainValueTest, ExactNumberTextIsKeptAsWritten) {
  EXPECT_EQ(PlainValue(Value::NumberText("1.50")), "1.50");
  EXPECT_EQ(PlainValue(Value::NumberText("12345678901234567890123")), "12345678901234567890123");
  EXPECT_EQ(PlainValue(Value::NumberText("1e3")), "1e3");
}

TEST(SprintfTest, Verbs) {
  const Error err = Error::Text("disk full");
  const Value list(Array{Value("a"), Value("b c")});
  const Value null_value;
  EXPECT_EQ(Sprintf("%s=%d", "attempt", 3), "attempt=3");
  EXPECT_EQ(Sprintf("%s %s %s", std::string("x"), std::string_view("y"), Value("z")), "x y z");
  // The largest unsigned 64-bit value does not fit int64_t, so it shows that unsigned arguments
  // keep their own path.
  EXPECT_EQ(Sprintf("%d %d %d", -7, 18446744073709551615ull, int64_t{1} << 40),
            "-7 18446744073709551615 1099511627776");
  EXPECT_EQ(Sprintf("%v %v %v %v", 5.0, true, nullptr, null_value), "5 true <nil> <nil>");
  EXPECT_EQ(Sprintf("%d %v", Value(2.0), Value::NumberText("10")), "2 10");
  EXPECT_EQ(Sprintf("must be one of %v", list), "must be one of [a b c]");
  // A list under %q quotes each item, which keeps "b c" recognisable as one item.
  EXPECT_EQ(Sprintf("%q", list), R"(["a" "b c"])");
  EXPECT_EQ(Sprintf("job %q references unknown lane %q", "j\"1", Value("l\n")),
            R"(job "j\"1" references unknown lane "l\n")");
  EXPECT_EQ(Sprintf("write: %s (%v) %q", err, err, err),
            "write: disk full (disk full) \"disk full\"");
  EXPECT_EQ(Sprintf("100%% done%%"), "100% done%");
  EXPECT_EQ(Sprintf("%w", err), "disk full");
}

// A mismatch never fails the call; it leaves a %! marker with the verb, the argument's type and
// its value, so the rest of the message survives.
TEST(SprintfTest, MisuseIsVisibleInTheText) {
  const Value null_value;
  EXPECT_EQ(Sprintf("path=%q, kind=%q", nullptr, null_value), "path=%!q(<nil>), kind=%!q(<nil>)");
  EXPECT_EQ(Sprintf("%s|%d", nullptr, nullptr), "%!s(<nil>)|%!d(<nil>)");
  EXPECT_EQ(Sprintf("%d and %s", 1), "1 and %!s(MISSING)");
  EXPECT_EQ(Sprintf("only %s", "a", 2, nullptr), "only a%!(EXTRA int=2, <nil>)");
  EXPECT_EQ(Sprintf("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(Sprintf("%d", 1.5), "%!d(float64=1.5)");
  EXPECT_EQ(Sprintf("%d", Value::NumberText("1.5")), "%!d(json.Number=1.5)");
  EXPECT_EQ(Sprintf("%q", 7), "%!q(int=7)");
  EXPECT_EQ(Sprintf("%x", "ab"), "%!x(string=ab)");
  EXPECT_EQ(Sprintf("%w", "not an error"), "%!w(string=not an error)");
  EXPECT_EQ(Sprintf("tail %"), "tail %!(NOVERB)");
  // Flags and width are consumed before the verb is found missing, so the marker does not repeat
  // them.
  EXPECT_EQ(Sprintf("tail %-5"), "tail %!(NOVERB)");
}

TEST(SprintfTest, WidthAndZeroPadding) {
  EXPECT_EQ(Sprintf("author: %s-%s-%03d", "r", "m", 2), "author: r-m-002");
  EXPECT_EQ(Sprintf("%03d", 1234), "1234");
  // The sign counts towards the width: -5 in four places is -005, with the zeros after the sign.
  EXPECT_EQ(Sprintf("%04d", -5), "-005");
  EXPECT_EQ(Sprintf("[%5s][%-5s]", "ab", "ab"), "[   ab][ab   ]");
  EXPECT_EQ(Sprintf("[%3s]", "\xc3\xa9"), "[  \xc3\xa9]");  // width counts characters
  // The zero flag pads numbers only; text gets spaces.
  EXPECT_EQ(Sprintf("[%05s]", "ab"), "[   ab]");
}

TEST(ErrorfTest, WrapKeepsTheCauseAndItsText) {
  const Error cause = Error::NoRows();
  const Error e = Errorf("load run %q: %w", "r1", cause);
  EXPECT_EQ(e.text(), "load run \"r1\": no rows in result set");
  ASSERT_NE(e.cause(), nullptr);
  // The outer error is new text, so the kind can only be found through its cause.
  EXPECT_TRUE(e.Is(ErrorKind::kNoRows));

  // Only %w wraps: the same failure through %v is text alone.
  const Error plain = Errorf("load run: %v", cause);
  EXPECT_EQ(plain.text(), "load run: no rows in result set");
  EXPECT_EQ(plain.cause(), nullptr);
  EXPECT_FALSE(plain.Is(ErrorKind::kNoRows));

  // The first %w is the one kept.
  const Error rpc = Error::Rpc("not_found", "gone");
  // Both %w verbs put their text in the message, but only the rpc failure becomes the cause, which
  // AsRpc then reaches.
  const Error two = Errorf("%w; %w", rpc, cause);
  EXPECT_EQ(two.text(), "gone; no rows in result set");
  ASSERT_NE(two.AsRpc(), nullptr);
  EXPECT_EQ(two.AsRpc()->code(), "not_found");
}

}  // namespace
}  // namespace corvaneld
