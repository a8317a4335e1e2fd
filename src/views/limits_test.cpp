// The three readers of a request's paging numbers, over one table of inputs: the listings'
// limitClause (default 200), run.events' boundedLimit (default 100, at most 500) and its
// since_event_id.
#include "views/limits.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "rpc/envelope.h"
#include "toolkit/reads.h"
#include "views/detail.h"

namespace corvaneld::views {
namespace {

rpc::Envelope withParam(const char* key, const std::string& value_json) {
  rpc::Envelope env;
  if (value_json.empty()) return env;  // absent
  json::ParseOptions opts;             // numbers keep their exact text, as requests arrive
  env.params[key] = json::Parse(value_json, opts).value();
  return env;
}

TEST(Limits, OneTableForTheThreeReaders) {
  struct Case {
    std::string value;  // JSON text; "" is absent
    int64_t list;       // limitClause(…, 200)
    int64_t events;     // boundedLimit(…, 100, 500)
    std::string since;  // since_event_id, or the refusal
  } cases[] = {
      {"", 200, 100, "0"},
      {"null", 200, 100, "0"},
      {"1", 1, 1, "1"},
      {"50", 50, 50, "50"},
      {"1000", 1000, 500, "1000"},
      {"1001", 200, 500, "1001"},
      {"0", 200, 100, "0"},
      {"-5", 200, 100, "refused"},
      {"2.9", 2, 100, "refused"},
      {"0.5", 200, 100, "refused"},
      {"1e2", 100, 100, "refused"},
      {"99999999999999999999", 200, 100, "refused"},
      {R"("50")", 50, 100, "refused"},
      {R"("+7")", 7, 100, "refused"},
      {R"("50x")", 200, 100, "refused"},
      {R"(" 50")", 200, 100, "refused"},
      {R"("")", 200, 100, "refused"},
      {"true", 200, 100, "refused"},
      {"[10]", 200, 100, "refused"},
      {R"({"n":10})", 200, 100, "refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(limitClause(withParam("limit", c.value), 200), c.list) << c.value;
    EXPECT_EQ(toolkit::boundedLimit(withParam("limit", c.value), 100, 500), c.events) << c.value;
    auto since = sinceEventID(withParam("since_event_id", c.value));
    EXPECT_EQ(since.ok() ? std::to_string(*since) : std::string("refused"), c.since) << c.value;
    if (!since.ok()) {
      EXPECT_EQ(since.error().code(), "schema_invalid");
      EXPECT_EQ(since.error().text(), "since_event_id must be a non-negative integer");
    }
  }
}

}  // namespace
}  // namespace corvaneld::views
