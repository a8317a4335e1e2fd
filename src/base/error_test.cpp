/*
 * Checks that questions about an error see through its wrappers, and that TRY leaves the function
 * at the first failure.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace corvaneld {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Error::Text("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}

// Here TRY drops the value and carries an error from Result<int> over to Status.
Status Check(int v) {
  TRY(Quarter(v));
  return OkStatus();
}

TEST(Error, WrappedChainsAnswerIsQuestions) {
  Error rpc = Error::Rpc("not_found", "run not found", json::Obj({{"run_id", "r1"}}));
  Error outer = Error::Wrap("load run: run not found", Error::Wrap("inner", rpc));
  ASSERT_NE(outer.AsRpc(), nullptr);
  EXPECT_EQ(outer.AsRpc()->code(), "not_found");
  EXPECT_EQ(outer.AsRpc()->text(), "run not found");
  EXPECT_EQ(outer.AsRpc()->exit_code(), 10);
  EXPECT_EQ(outer.text(), "load run: run not found");
  EXPECT_FALSE(outer.Is(ErrorKind::kNoRows));
  EXPECT_EQ(Error::NoRows().text(), "no rows in result set");
  EXPECT_TRUE(
      Error::Wrap("x", Error::System(ENOENT, "open a: no such file or directory")).IsNotExist());
  EXPECT_FALSE(Error::System(EACCES, "denied").IsNotExist());
}

TEST(Error, TryPropagatesFirstFailure) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // Half(6) gives 3, so it is the second TRY that fails; Check(2) likewise fails on Half(1).
  EXPECT_EQ(Quarter(6).error().text(), "odd");
  EXPECT_TRUE(Check(4).ok());
  EXPECT_FALSE(Check(2).ok());
}

}  // namespace
}  // namespace corvaneld
