#include "views/limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvaneld::views {
namespace {

TEST(LimitClauseTest, TakesWholeAndFractionalNumbersAndDecimalText) {
  struct Case {
    const char* name;
    json::Value limit;  // null: absent
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"absent", json::Value(), 200},
      {"whole", json::Value::NumberText("10"), 10},
      {"one", json::Value::NumberText("1"), 1},
      {"thousand", json::Value::NumberText("1000"), 1000},
      {"fraction dropped", json::Value::NumberText("2.9"), 2},
      {"exponent", json::Value::NumberText("1e2"), 100},
      {"below one after dropping", json::Value::NumberText("0.5"), 200},
      {"zero", json::Value::NumberText("0"), 200},
      {"negative", json::Value::NumberText("-5"), 200},
      {"too large is not cut down", json::Value::NumberText("1001"), 200},
      {"beyond int64", json::Value::NumberText("99999999999999999999"), 200},
      {"native integer", json::Value(7), 7},
      {"double", json::Value(3.7), 3},
      {"text", json::Value("25"), 25},
      {"signed text", json::Value("+25"), 25},
      {"fractional text", json::Value("2.5"), 200},
      {"text with blanks", json::Value(" 25"), 200},
      {"boolean", json::Value(true), 200},
      {"list", json::Arr({5}), 200},
  };
  for (const Case& c : cases) {
    rpc::Envelope envelope;
    if (!c.limit.is_null()) envelope.params["limit"] = c.limit;
    const LimitClause got = limitClause(envelope, 200);
    EXPECT_EQ(got.limit, c.want) << c.name;
    EXPECT_EQ(got.clause, " LIMIT " + std::to_string(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace corvaneld::views
