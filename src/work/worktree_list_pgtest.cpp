// worktree.list over rows written by the test: every state, oldest first (ties by id), each with
// its job's workflow job id, the run filter and its refusals, and another repository's rows
// kept out.
#include <gtest/gtest.h>

#include <string>

#include "runs/run_fixture_pgtest.h"
#include "work/worktree_list.h"

namespace corvaneld::work {
namespace {
using namespace corvaneld::runtest;

using corvaneld::testing::CanonicalText;
using runtest::kRepo;

// Calls the listing handler directly, with no git and no checkout behind the rows it reads. SetUp
// prepares two runs and gives each a session and a lease, which the worktree rows then name; Seed
// inserts one such row by SQL. List runs the handler and flattens the answer to one line of ids
// and states, so a single string comparison covers order, filter and state. The tests that need
// another repository id or a whole item build their own envelope instead.
class WorktreeListTest : public runtest::RunEngineTest {
 protected:
  void SetUp() override {
    RunEngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the seeding below would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    run_a_ = Prepare();
    run_b_ = Prepare();
    ASSERT_FALSE(run_a_.empty() || run_b_.empty());
    SeedSession(run_a_, "sess_a");
    SeedSession(run_b_, "sess_b");
    // The two leases sit on different workflow jobs, draft and build, so a row joined to the wrong
    // job shows up in workflow_job_id.
    SeedLease(run_a_, "lease_a", JobID(run_a_, "draft"), "sess_a", "2100-01-01T00:00:00Z");
    SeedLease(run_b_, "lease_b", JobID(run_b_, "build"), "sess_b", "2100-01-01T00:00:00Z");
  }

  void Seed(const std::string& id, const std::string& run_id, const std::string& lease_id,
            const std::string& job_id, const std::string& state, const std::string& created_at) {
    // Both end times follow from the state: a row removed and created at 10:00 gets 11:00 for
    // each, while for other states the CASE has no ELSE and yields NULL.
    Exec(
        "INSERT INTO corvaneld.job_worktrees (repository_id, worktree_id, run_id, job_id, "
        "lease_id, base_branch, worktree_path, state, created_at, released_at, removed_at) "
        "VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, 'feature/x', "
        "'.corvanel/worktrees/' || $2::text, $6::text, $7::timestamptz, "
        "CASE WHEN $6::text = 'removed' THEN $7::timestamptz + interval '1 hour' END, "
        "CASE WHEN $6::text = 'removed' THEN $7::timestamptz + interval '1 hour' END)",
        {kRepo, id, run_id, job_id, lease_id, state, created_at});
  }

  // "code: message" on failure, else the ids (and states) listed, in order.
  std::string List(json::Value params) {
    params["repository_id"] = kRepo;
    rpc::Envelope env;
    env.request_id = "req_worktree_list";
    env.method = "worktree.list";
    env.params = std::move(params);
    auto got = HandleWorktreeList(ctx(), runner(), env);
    if (!got.ok()) return got.error().code() + ": " + got.error().text();
    EXPECT_EQ(got->as_object().size(), 1u) << "only worktrees, no count or limit";
    std::string out;
    for (const json::Value& item : got->find("worktrees")->as_array()) {
      out += (out.empty() ? "" : " ") + item.find("worktree_id")->as_string() + ":" +
             item.find("state")->as_string();
    }
    return out;
  }

  std::string run_a_, run_b_;
};

TEST_F(WorktreeListTest, EveryStateOldestFirstWithTheRunFilter) {
  // Inserted in an order unlike the expected one. wt_c and wt_b share 10:00, so the id puts wt_b
  // first; wt_a is an hour younger and comes last although its id sorts first.
  Seed("wt_c", run_a_, "lease_a", JobID(run_a_, "draft"), "removed", "2026-05-01T10:00:00Z");
  Seed("wt_b", run_b_, "lease_b", JobID(run_b_, "build"), "abandoned", "2026-05-01T10:00:00Z");
  Seed("wt_a", run_a_, "lease_a", JobID(run_a_, "draft"), "active", "2026-05-01T11:00:00Z");

  EXPECT_EQ(List(json::Value::EmptyObject()), "wt_b:abandoned wt_c:removed wt_a:active");
  // A null run_id counts as no filter, while the empty string further down is refused.
  EXPECT_EQ(List(json::Obj({{"run_id", json::Value()}})),
            "wt_b:abandoned wt_c:removed wt_a:active");
  EXPECT_EQ(List(json::Obj({{"run_id", run_a_}})), "wt_c:removed wt_a:active");
  EXPECT_EQ(List(json::Obj({{"run_id", "run_none"}})), "");
  for (json::Value bad : {json::Value(""), json::Value(7), json::Value(true)}) {
    EXPECT_EQ(List(json::Obj({{"run_id", bad}})),
              "schema_invalid: run_id must be a non-empty string when present");
  }

  // The whole item of one row.
  rpc::Envelope env;
  env.params = json::Obj({{"repository_id", kRepo}, {"run_id", run_b_}});
  auto got = HandleWorktreeList(ctx(), runner(), env);
  ASSERT_TRUE(got.ok());
  json::Value item = got->find("worktrees")->as_array().at(0);
  EXPECT_EQ(item.find("workflow_job_id")->as_string(), "build");
  EXPECT_EQ(item.find("worktree_path")->as_string(), ".corvanel/worktrees/wt_b");
  EXPECT_EQ(item.find("lease_id")->as_string(), "lease_b");
  EXPECT_EQ(item.find("base_branch")->as_string(), "feature/x");
  // wt_b is abandoned, so Seed left both times NULL; the item still carries the keys, with null as
  // their value.
  EXPECT_TRUE(item.find("released_at")->is_null());
  EXPECT_TRUE(item.find("removed_at")->is_null());
  // Pins the number of keys, so a field added to the item or dropped from it must be matched here.
  EXPECT_EQ(item.as_object().size(), 11u);
}

TEST_F(WorktreeListTest, RequiresTheRepositoryAndKeepsOthersOut) {
  Seed("wt_a", run_a_, "lease_a", JobID(run_a_, "draft"), "active", "2026-05-01T11:00:00Z");
  rpc::Envelope env;
  // The envelope is built by hand because List would overwrite repository_id with kRepo.
  env.params = json::Obj({{"repository_id", ""}});
  auto refused = HandleWorktreeList(ctx(), runner(), env);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code() + ": " + refused.error().text(),
            "repo_not_registered: daemon RPC route requires repository_id");

  corvaneld::testing::TempDir other_root;
  SeedRepository("repo_empty", other_root.path());
  // This repository is registered but has no worktrees, while wt_a exists in kRepo; a query
  // without the repository condition would return wt_a here.
  env.params = json::Obj({{"repository_id", "repo_empty"}});
  auto empty = HandleWorktreeList(ctx(), runner(), env);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(CanonicalText(*empty), R"({"worktrees":[]})");
}

}  // namespace
}  // namespace corvaneld::work
