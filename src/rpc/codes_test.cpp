/*
 * Expands one set of assertions over the whole CORVANELD_RPC_CODES list, then checks the errors
 * and denial codes that are built from those codes.
 */
#include "rpc/codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace corvaneld::rpc {
namespace {

TEST(Codes, EveryCodeIsFoundByItsTextAndNamedOnce) {
  std::set<std::string> texts;
// The set's insert reports false for a text already seen, which catches two constants sharing one
// text. The ASSERT stands before the dereference of the lookup result.
#define CHECK_CODE(constant, code_text)                             \
  EXPECT_TRUE(texts.insert(code_text).second) << code_text;         \
  ASSERT_TRUE(Code::Lookup(code_text).has_value()) << code_text;    \
  EXPECT_EQ(*Code::Lookup(code_text), Code::constant) << code_text; \
  EXPECT_EQ(codes::constant.text(), code_text);
  CORVANELD_RPC_CODES(CHECK_CODE)
#undef CHECK_CODE
  EXPECT_FALSE(Code::Lookup("").has_value());
  // The trailing space shows that Lookup neither trims nor matches by prefix.
  EXPECT_FALSE(Code::Lookup("schema_invalid ").has_value());
}

TEST(Codes, NewErrorAndDenialCodes) {
  Error e = NewError(codes::kLeaseError, "lease is expired", json::Obj({{"job_id", "j1"}}));
  ASSERT_NE(e.AsRpc(), nullptr);
  EXPECT_EQ(e.code(), "lease_error");
  EXPECT_EQ(e.text(), "lease is expired");
  EXPECT_EQ(e.details(), json::Obj({{"job_id", "j1"}}));
  EXPECT_TRUE(NewError(codes::kNotFound, "gone").details().is_null());

  EXPECT_EQ(DenialCode("token_revoked"), codes::kTokenRevoked);
  EXPECT_EQ(DenialCode("internal_error"), codes::kInternalError);
  // An empty or unknown reason falls back to kCapabilityMissing.
  EXPECT_EQ(DenialCode(""), codes::kCapabilityMissing);
  EXPECT_EQ(DenialCode("no_such_reason"), codes::kCapabilityMissing);
}

}  // namespace
}  // namespace corvaneld::rpc
