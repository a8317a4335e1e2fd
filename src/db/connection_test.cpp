/*
 * Pins the exact text and kind that values take at the database boundary, using tables of literal
 * cases. Arguments are checked for kind and wire text, values for their text and JSON forms, and
 * JSONBArg for turning JSON into a text argument. No test opens a connection or shares state with
 * another, so a failing case points at a conversion.
 */
#include "db/connection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/jsonb.h"

namespace corvaneld::db {
namespace {

TEST(Arg, WireForms) {
  struct Case {
    Arg arg;
    Arg::Kind kind;
    std::string wire;
  };
  // Null pointers and empty optionals become nulls, but NullIfEmpty keeps a single space as text.
  // The value decides an unsigned argument's kind: 7 is an integer, while 18446744073709551615
  // exceeds int64's maximum and goes as text. The byte string needs its explicit length 2, since a
  // plain literal would end at its leading NUL.
  const Case cases[] = {
      {Arg(), Arg::Kind::kNull, ""},
      {Arg(nullptr), Arg::Kind::kNull, ""},
      {Arg(static_cast<const char*>(nullptr)), Arg::Kind::kNull, ""},
      {Arg(std::optional<std::string>()), Arg::Kind::kNull, ""},
      {Arg::NullIfEmpty(""), Arg::Kind::kNull, ""},
      {Arg::NullIfEmpty(" "), Arg::Kind::kText, " "},
      {Arg(true), Arg::Kind::kBool, "true"},
      {Arg(false), Arg::Kind::kBool, "false"},
      {Arg(-42), Arg::Kind::kInt, "-42"},
      {Arg(int64_t{9223372036854775807}), Arg::Kind::kInt, "9223372036854775807"},
      {Arg(uint64_t{18446744073709551615u}), Arg::Kind::kText, "18446744073709551615"},
      {Arg(size_t{7}), Arg::Kind::kInt, "7"},
      {Arg(0.1), Arg::Kind::kDouble, "0.1"},
      {Arg(1e300), Arg::Kind::kDouble, "1e+300"},
      {Arg(std::nan("")), Arg::Kind::kDouble, "NaN"},
      {Arg(-std::numeric_limits<double>::infinity()), Arg::Kind::kDouble, "-Infinity"},
      {Arg("text"), Arg::Kind::kText, "text"},
      {Arg(std::string("a'b")), Arg::Kind::kText, "a'b"},
      {Arg::Bytes(std::string("\0\1", 2)), Arg::Kind::kBytes, std::string("\0\1", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.arg.kind(), c.kind) << c.wire;
    EXPECT_EQ(c.arg.Wire(), c.wire);
  }
}

TEST(Value, TimeAsRFC3339) {
  struct Case {
    std::string iso;
    bool zone;
    std::string want;
  };
  // A space becomes T, +00 becomes Z, and -07 gains its minutes as -07:00; without a zone the time
  // is written as UTC. The last three have no RFC 3339 form (infinity, a BC year, an offset with
  // seconds) and must come back unchanged.
  const Case cases[] = {
      {"2026-01-02 03:04:05+00", true, "2026-01-02T03:04:05Z"},
      {"2026-01-02 03:04:05.25+00", true, "2026-01-02T03:04:05.25Z"},
      {"2026-01-02 03:04:05.123456+05:30", true, "2026-01-02T03:04:05.123456+05:30"},
      {"2026-01-02 03:04:05-07", true, "2026-01-02T03:04:05-07:00"},
      {"2026-01-02 03:04:05.5", false, "2026-01-02T03:04:05.5Z"},
      {"infinity", true, "infinity"},
      {"0044-03-15 12:00:00+00 BC", true, "0044-03-15 12:00:00+00 BC"},
      {"1900-01-01 00:00:00+01:02:03", true, "1900-01-01 00:00:00+01:02:03"},
  };
  for (const auto& c : cases) {
    Value v = Value::Time(c.iso, c.zone);
    EXPECT_EQ(v.RFC3339(), c.want) << c.iso;
    EXPECT_EQ(v.TextForm(), c.want) << c.iso;
  }
  // The offset is applied: 03:04:05.5 at +01 is 02:04:05.5 in UTC.
  auto t = Value::Time("2026-01-02 03:04:05.5+01", true).AsTimePoint();
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(base::RFC3339Nano(*t), "2026-01-02T02:04:05.5Z");
  EXPECT_FALSE(Value::Time("infinity", true).AsTimePoint().ok());
  // The kind counts, not the content: text that reads as a valid time is still refused.
  EXPECT_FALSE(Value::Text("2026-01-02T03:04:05Z").AsTimePoint().ok());
}

TEST(Value, TextAndJsonForms) {
  struct Case {
    Value v;
    std::string text;
    json::Value json;
  };
  // Numeric keeps its digits, so 1.50 does not shrink to 1.5; its NaN becomes a JSON string
  // because JSON has no such number. Bytes turn into base64 in JSON only.
  const Case cases[] = {
      {Value(), "<nil>", json::Value()},
      {Value::Bool(true), "true", json::Value(true)},
      {Value::Int(-7), "-7", json::Value(-7)},
      {Value::Double(2.5), "2.5", json::Value(2.5)},
      {Value::Numeric("1.50"), "1.50", json::Value::NumberText("1.50")},
      {Value::Numeric("NaN"), "NaN", json::Value("NaN")},
      {Value::Text("run_1"), "run_1", json::Value("run_1")},
      {Value::Bytes("hi"), "hi", json::Value("aGk=")},
      {Value::Json(json::Obj({{"b", 1}, {"a", "x"}})), "{\"a\":\"x\",\"b\":1}",
       json::Obj({{"b", 1}, {"a", "x"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.TextForm(), c.text);
    EXPECT_EQ(c.v.ToJson(), c.json) << c.text;
  }
  // No rows must give an empty array, not null.
  EXPECT_EQ(RowsToJson({}), json::Value::EmptyArray());
  Row row{{"id", Value::Int(1)}, {"at", Value::Time("2026-01-02 03:04:05+00", true)}};
  EXPECT_EQ(RowToJson(row), json::Obj({{"id", 1}, {"at", "2026-01-02T03:04:05Z"}}));
}

TEST(JSONBArg, EncodesValuesAndPassesRawText) {
  struct Case {
    const char* name;
    Result<Arg> got;
    std::string want;
  };
  // Encoded values get sorted keys and escaped angle brackets, while raw text keeps even the space
  // in "{ }".
  const Case cases[] = {
      {"map, keys sorted", JSONBArg(json::Obj({{"z", 1}, {"a", json::Arr({true, nullptr})}})),
       "{\"a\":[true,null],\"z\":1}"},
      {"null value", JSONBArg(json::Value()), "null"},
      {"string value", JSONBArg(json::Value("<x>")), "\"\\u003cx\\u003e\""},
      {"raw text", JSONBArg(std::string("[1]")), "[1]"},
      {"raw literal", JSONBArg("[1]"), "[1]"},
      {"raw view", JSONBArg(std::string_view("{ }")), "{ }"},
      {"null pointer", JSONBArg(static_cast<const char*>(nullptr)), "null"},
  };
  for (const auto& c : cases) {
    // Must stop the test on failure, as the next lines dereference the result.
    ASSERT_TRUE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got->kind(), Arg::Kind::kText) << c.name;
    EXPECT_EQ(c.got->as_text(), c.want) << c.name;
  }
  EXPECT_FALSE(JSONBArg(json::Value(std::nan(""))).ok());
}

}  // namespace
}  // namespace corvaneld::db
