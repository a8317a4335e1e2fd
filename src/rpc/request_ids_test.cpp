#include "rpc/request_ids.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.h"

namespace corvaneld::rpc {
namespace {

std::string Digest(int i) {
  return base::Sha256("request-" + std::to_string(i)).substr(0, DigestSet::kDigestSize);
}

// Enough digests to cross several table doublings and block boundaries.
TEST(DigestSetTest, KeepsEveryDigestAcrossGrowth) {
  constexpr int kCount = 20000;
  DigestSet set;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(set.Insert(Digest(i))) << i;
  EXPECT_EQ(set.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(set.Contains(Digest(i))) << i;
    ASSERT_FALSE(set.Insert(Digest(i))) << i;
  }
  for (int i = kCount; i < kCount + 1000; ++i) ASSERT_FALSE(set.Contains(Digest(i))) << i;
  EXPECT_EQ(set.size(), static_cast<size_t>(kCount));
}

// Digests that agree in the bytes the table hashes all land in one probe run; each must still be
// told apart by its later bytes, before and after the table grows.
TEST(DigestSetTest, DigestsSharingTheirLeadingBytes) {
  DigestSet set;
  std::string base = Digest(0);
  std::vector<std::string> same_prefix;
  for (int i = 0; i < 1000; ++i) {
    std::string d = base;
    d[15] = static_cast<char>(i & 0xff);
    d[14] = static_cast<char>(i >> 8);
    same_prefix.push_back(d);
  }
  for (const std::string& d : same_prefix) ASSERT_TRUE(set.Insert(d));
  for (const std::string& d : same_prefix) ASSERT_FALSE(set.Insert(d));
  std::string other = base;
  other[0] = static_cast<char>(other[0] ^ 1);
  EXPECT_FALSE(set.Contains(other));
  EXPECT_TRUE(set.Insert(other));
  EXPECT_EQ(set.size(), same_prefix.size() + 1);
}

TEST(DigestSetTest, RefusesOtherLengths) {
  DigestSet set;
  EXPECT_THROW(set.Insert(""), std::invalid_argument);
  EXPECT_THROW(set.Insert(std::string(15, 'x')), std::invalid_argument);
  EXPECT_THROW(set.Insert(std::string(32, 'x')), std::invalid_argument);
  EXPECT_FALSE(set.Contains(std::string(32, 'x')));
  EXPECT_EQ(set.size(), 0u);
  // A digest of zero bytes is an ordinary digest, not the table's empty mark.
  EXPECT_TRUE(set.Insert(std::string(16, '\0')));
  EXPECT_FALSE(set.Insert(std::string(16, '\0')));
}

}  // namespace
}  // namespace corvaneld::rpc
