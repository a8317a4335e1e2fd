/*
 * Runs collectRows against a PostgreSQL test database with four queries: one without rows, one
 * returning a single row of mixed column types, one with an explicit order and one that fails.
 */
#include <gtest/gtest.h>

#include "pgtesting.h"
#include "toolkit/reads.h"

namespace corvaneld::toolkit {
namespace {

class CollectRowsTest : public testing::TestDatabase {};

TEST_F(CollectRowsTest, RowsAsColumnMapsInQueryOrder) {
  auto none = collectRows(ctx(), runner(), "SELECT 1 AS x WHERE false");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(db::RowsToJson(none.value()), json::Value::EmptyArray());

  // The bound 0 lets both values through, so count(*) is 2.
  auto counted =
      collectRows(ctx(), runner(),
                  "SELECT count(*) AS n, 7::integer AS small, 'x'::text AS t, NULL::text AS z, "
                  "'{\"a\":[1,2.5]}'::jsonb AS j FROM (VALUES (1), (2)) v(k) WHERE k > $1::integer",
                  {0});
  ASSERT_TRUE(counted.ok()) << counted.error().text();
  ASSERT_EQ(counted->size(), 1u);
  const db::Row& row = counted->front();
  EXPECT_EQ(row.at("n").kind(), db::Value::Kind::kInt);
  EXPECT_EQ(intFrom(row, "n"), 2);
  EXPECT_EQ(intFrom(row, "small"), 7);
  EXPECT_EQ(row.at("t").as_text(), "x");
  EXPECT_TRUE(row.at("z").is_null());
  const json::Value& j = row.at("j").as_json();
  // Element 0 is the whole number 1, yet it arrives as a double, as every jsonb number does here.
  EXPECT_EQ(j.find("a")->as_array()[0].as_number().kind, json::NumberKind::kDouble);

  auto ordered = collectRows(ctx(), runner(),
                             "SELECT v FROM (VALUES ('b'), ('a'), ('c')) t(v) ORDER BY v DESC");
  ASSERT_TRUE(ordered.ok());
  ASSERT_EQ(ordered->size(), 3u);
  // "c" is neither first in the VALUES list nor first alphabetically, so only the query's own
  // ordering puts it in front.
  EXPECT_EQ(ordered->front().at("v").as_text(), "c");

  auto failed = collectRows(ctx(), runner(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(failed.ok());
  // 42P01 is PostgreSQL's code for an undefined table; it has to survive in the returned error.
  EXPECT_EQ(failed.error().sqlstate(), "42P01");
}

}  // namespace
}  // namespace corvaneld::toolkit
