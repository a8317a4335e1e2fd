/*
 * Checks the integer readers on values built in memory, without a database. The first test feeds
 * intFrom one-column rows of different kinds. The second sends JSON text through
 * nonNegativeIntParam and boundedLimit together, so each case shows both the strict reading and
 * the limit that follows from it, then repeats the strict reading on numbers that were never text.
 */
#include "toolkit/reads.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/format.h"

namespace corvaneld::toolkit {
namespace {

// Params that do not parse fail the test through EXPECT_TRUE, but an envelope is still returned
// with its params left as constructed.
rpc::Envelope Env(std::string_view params_json) {
  rpc::Envelope env;
  auto params = json::Parse(params_json);
  EXPECT_TRUE(params.ok()) << params_json;
  if (params.ok()) env.params = std::move(params).value();
  return env;
}

TEST(ReadRows, IntFrom) {
  struct Case {
    db::Value value;
    int64_t want;
  };
  // Text must be an integer from end to end, so "4x" and " 42" give 0, while digits beyond the
  // range clamp to an int64 limit. Doubles lose their fraction toward zero, which is why -2.9
  // gives -2 and not -3.
  const Case cases[] = {
      {db::Value::Text("42"), 42},
      {db::Value::Text("-7"), -7},
      {db::Value::Text("+7"), 7},
      {db::Value::Text("4x"), 0},
      {db::Value::Text(" 42"), 0},
      {db::Value::Text("99999999999999999999"), std::numeric_limits<int64_t>::max()},
      {db::Value::Text("-99999999999999999999"), std::numeric_limits<int64_t>::min()},
      {db::Value::Double(2.9), 2},
      {db::Value::Double(-2.9), -2},
      {db::Value::Int(123456789012), 123456789012},
      {db::Value::Numeric("15"), 15},
      {db::Value::Bool(true), 0},
      {db::Value(), 0},
      {db::Value::Json(json::Value(3.0)), 3},
      {db::Value::Json(json::Arr({json::Value(1)})), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(intFrom({{"k", c.value}}, "k"), c.want) << c.value.TextForm();
  }
  // A row without the column gives 0, just like a null value.
  EXPECT_EQ(intFrom({}, "k"), 0);
}

TEST(ReadRows, NonNegativeIntParamAndBoundedLimit) {
  struct Case {
    const char* limit;  // JSON text; null: absent
    std::optional<int64_t> valid;
    int64_t bounded;  // fallback 100, maximum 500
  };
  // Zero is a valid number but still selects the fallback of 100, and 500 sits exactly on the
  // maximum. "2e1" and "20.0" are whole in value but refused, because parsed numbers keep their
  // text and that text must be a plain integer.
  const Case cases[] = {
      {"50", 50, 50},
      {"5000", 5000, 500},
      {"500", 500, 500},
      {"0", 0, 100},
      {"-1", std::nullopt, 100},
      {"2.5", std::nullopt, 100},
      {"2e1", std::nullopt, 100},
      {"20.0", std::nullopt, 100},
      {"\"50\"", std::nullopt, 100},
      {"true", std::nullopt, 100},
      {"null", std::nullopt, 100},
      {"[50]", std::nullopt, 100},
      {"99999999999999999999", std::nullopt, 100},
      {nullptr, std::nullopt, 100},
  };
  for (const Case& c : cases) {
    const std::string params =
        c.limit == nullptr ? "{}" : std::string(R"({"limit":)") + c.limit + "}";
    const rpc::Envelope env = Env(params);
    EXPECT_EQ(nonNegativeIntParam(env.params, "limit"), c.valid) << params;
    EXPECT_EQ(boundedLimit(env, 100, 500), c.bounded) << params;
  }
  // Native numbers: integers and doubles without a fraction.
  const json::Value native = json::Obj({{"i", json::Value(20)},
                                        {"d", json::Value(20.0)},
                                        {"f", json::Value(20.5)},
                                        {"neg", json::Value(-1)}});
  EXPECT_EQ(nonNegativeIntParam(native, "i"), std::optional<int64_t>(20));
  // The same 20.0 that was refused as text passes as a native double, since only its fraction is
  // checked.
  EXPECT_EQ(nonNegativeIntParam(native, "d"), std::optional<int64_t>(20));
  EXPECT_EQ(nonNegativeIntParam(native, "f"), std::nullopt);
  EXPECT_EQ(nonNegativeIntParam(native, "neg"), std::nullopt);
}

}  // namespace
}  // namespace corvaneld::toolkit
