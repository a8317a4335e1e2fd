/*
 * Checks the parts of cross-repository runs that need no database: which states count as terminal,
 * how blocked errors are joined, and how a participant is written as JSON.
 */
#include "crossrepo/crossrepo.h"

#include <gtest/gtest.h>

#include <string>

namespace corvaneld::crossrepo {
namespace {

std::string Text(const json::Value& v) {
  auto text = json::Write(v);
  return text.ok() ? text.value() : "<unwritable>";
}

TEST(CrossRepo, TerminalStates) {
  for (const char* state : {"canceled", "completed", "failed", "aborted"}) {
    EXPECT_TRUE(isTerminalState(state)) << state;
  }
  // The empty string and the capitalised "Failed" show that the match is exact.
  for (const char* state :
       {"preparing", "prepared", "running", "blocked", "canceling", "unavailable", "", "Failed"}) {
    EXPECT_FALSE(isTerminalState(state)) << state;
  }
}

TEST(CrossRepo, BlockedErrorsJoinInByteOrderOfTheirAliases) {
  EXPECT_EQ(joinBlockedErrors({}), "");
  EXPECT_EQ(joinBlockedErrors({{"b", "second"}, {"a", "first"}}), "a: first; b: second");
  // Byte values decide the order: B is 66, the underscore is 95 and a is 97.
  EXPECT_EQ(joinBlockedErrors({{"a", "x"}, {"B", "y"}, {"_", "z"}}), "B: y; _: z; a: x");
}

TEST(CrossRepo, ParticipantFieldsInDeclaredOrder) {
  Participant p{"zeta", "repo_z", std::nullopt, "preparing"};
  EXPECT_EQ(Text(p.ToJson()),
            R"({"repository_alias":"zeta","repository_id":"repo_z","local_run_id":null,)"
            R"("state":"preparing"})");
  // Setting the id changes only the value; the field's place stays the same.
  p.LocalRunID = "run_1";
  EXPECT_EQ(Text(p.ToJson()),
            R"({"repository_alias":"zeta","repository_id":"repo_z","local_run_id":"run_1",)"
            R"("state":"preparing"})");
}

}  // namespace
}  // namespace corvaneld::crossrepo
