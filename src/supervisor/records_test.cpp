/*
 * Checks intValueOptional, in its JSON and its database overload, against a table of accepted and
 * refused values and a few direct calls, with no database needed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "supervisor/records.h"

namespace corvaneld::supervisor {
namespace {

// The edges sit at the int64 limits: -9223372036854775808.0 is exactly INT64_MIN and passes, while
// 9223372036854775808 is one past the maximum and gives nothing as text, number text or double.
TEST(IntValueOptional, ReadsWholeNumbersOnly) {
  struct Case {
    json::Value value;
    std::optional<int64_t> want;
  } cases[] = {
      {json::Value(12), 12},
      {json::Value("12"), 12},
      {json::Value("-3"), -3},
      {json::Value("+7"), 7},
      {json::Value::NumberText("41"), 41},
      {json::Value(4.0), 4},
      {json::Value(-9223372036854775808.0), INT64_MIN},
      {json::Value::NumberText("9223372036854775808"), std::nullopt},
      {json::Value("9223372036854775808"), std::nullopt},
      {json::Value(9223372036854775808.0), std::nullopt},
      {json::Value(3.5), std::nullopt},
      {json::Value(std::nan("")), std::nullopt},
      {json::Value("1.0"), std::nullopt},
      {json::Value(" 1"), std::nullopt},
      {json::Value("12a"), std::nullopt},
      {json::Value(""), std::nullopt},
      {json::Value(), std::nullopt},
      {json::Value(true), std::nullopt},
      {json::Obj({}), std::nullopt},
  };
  for (const Case& c : cases) {
    // JSON has no form for NaN, so the message falls back to "?" when a value cannot be written.
    EXPECT_EQ(intValueOptional(c.value), c.want) << (json::Write(c.value).ok() ? json::Write(c.value).value() : "?");
  }
  EXPECT_EQ(intValueOptional(db::Value::Int(5)), 5);
  EXPECT_EQ(intValueOptional(db::Value::Double(6.0)), 6);
  EXPECT_EQ(intValueOptional(db::Value::Text("-2")), -2);
  // A wrapped JSON value follows the JSON rules, so 8.0 reads as 8.
  EXPECT_EQ(intValueOptional(db::Value::Json(json::Value(8.0))), 8);
  EXPECT_EQ(intValueOptional(db::Value()), std::nullopt);
  EXPECT_EQ(intValueOptional(db::Value::Bool(true)), std::nullopt);
}

}  // namespace
}  // namespace corvaneld::supervisor
