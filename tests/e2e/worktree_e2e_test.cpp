// Per-job worktrees through the built daemon's socket against a real git repository: a job of a
// per_job lane gets a checkout of the run's branch in .corvanel/worktrees, listed, released and
// gone from disk; a base branch named like an option and a planted symbolic link are refused with
// nothing made; a lease that runs out leaves its worktree abandoned. The event chain is
// recomputed from its rows afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "chain_check.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

constexpr char kRepo[] = "repo_worktrees";

constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-wt-e2e", "workflow_version": "1",
  "name": "Worktrees", "branch": {"mode": "auto", "suggested_name": "feature/wt"},
  "coordinator": {}, "lanes": {"wt": {"worktree_isolation": "per_job"}},
  "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
  "jobs": [{"id": "edit", "role_id": "writer", "lane_id": "wt",
            "write_scope": {"mode": "repo_write"}}],
  "edges": [], "cycles": []}
)";

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class WorktreeE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InitGitRepository(repo_.path()));
    Git({"checkout", "-q", "-b", "feature/wt"});
    WriteTestFile(repo_.Join("feature.txt"), "on the branch\n");
    Git({"add", "feature.txt"});
    Git({"commit", "-q", "-m", "feature"});
    Git({"checkout", "-q", "main"});
    WriteTestFile(repo_.Join("wt.json"), kWorkflow);

    ASSERT_NO_FATAL_FAILURE(StartForRepository(kRepo, repo_.path(), "identity:wt-e2e", "wt"));
  }

  std::string Git(const std::vector<std::string>& args) {
    CommandResult r = RunGit(repo_.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // A started run of the workflow with the branch it was confirmed on.
  std::string StartRun(const std::string& branch = "") {
    return DaemonTest::StartRun("wt.json", branch);
  }

  std::string Register(const std::string& run_id) {
    return RegisterSession(run_id, "writer", "wt");
  }

  // Claims the run's job; the create parameters of its packet.
  json::Value ClaimForWorktree(const std::string& session_id) {
    const Claimed c = Claim(session_id);
    EXPECT_TRUE(At(c.data, {"packet", "worktree_required"}).is_bool() &&
                At(c.data, {"packet", "worktree_required"}).as_bool());
    EXPECT_NE(Str(c.data, {"packet", "commands", "worktree_create"}), "");
    return Held(session_id, c);
  }

  json::Value Listed() { return At(Ok("worktree.list", json::Value::EmptyObject()), {"worktrees"}); }

  TempDir repo_;
};

TEST_F(WorktreeE2E, AJobGetsItsWorktreeListedReleasedAndRemoved) {
  const std::string run_id = StartRun();
  const json::Value create = ClaimForWorktree(Register(run_id));

  json::Value made = Ok("worktree.create", create);
  const std::string id = Str(made, {"worktree_id"});
  const std::string rel = Str(made, {"worktree_path"});
  EXPECT_EQ(rel, ".corvanel/worktrees/" + id);
  EXPECT_EQ(Str(made, {"base_branch"}), "feature/wt");
  const std::string dir = repo_.Join(rel);
  EXPECT_TRUE(Exists(dir + "/feature.txt")) << "a checkout of the run's branch";
  EXPECT_EQ(Git({"branch", "--show-current"}), "main\n");

  json::Value listed = Listed();
  ASSERT_EQ(listed.as_array().size(), 1u) << CanonicalText(listed);
  EXPECT_EQ(Str(listed.as_array()[0], {"worktree_id"}), id);
  EXPECT_EQ(Str(listed.as_array()[0], {"state"}), "active");
  EXPECT_EQ(Str(listed.as_array()[0], {"workflow_job_id"}), "edit");

  EXPECT_EQ(Refusal("worktree.create", create),
            "invalid_transition: job already has an active worktree");

  EXPECT_EQ(CanonicalText(Ok("worktree.release", json::Obj({{"worktree_id", id}}))),
            R"({"state":"removed","status":"released","worktree_id":")" + id + R"("})");
  EXPECT_FALSE(Exists(dir));
  EXPECT_EQ(Str(Listed().as_array()[0], {"state"}), "removed");
  EXPECT_EQ(Git({"worktree", "list", "--porcelain"}).find(".corvanel"), std::string::npos);
  EXPECT_EQ(Refusal("worktree.release", json::Obj({{"worktree_id", "wt_none"}})),
            R"(not_found: could not find job_worktrees row for "wt_none")");

  EXPECT_EQ(Scalar("SELECT string_agg(event_type, ',' ORDER BY event_id) AS v FROM "
                   "corvaneld.events WHERE event_type LIKE 'worktree.%'"),
            "worktree.created,worktree.released");
  EXPECT_GT(testing::VerifyEventChain(ctx(), runner(), kRepo), 0u);
}

TEST_F(WorktreeE2E, OptionLikeBranchAndPlantedLinkAreRefusedWithNothingMade) {
  // A branch recorded as it was asked for, then used as a worktree base.
  const std::string locked_run = StartRun("--lock");
  EXPECT_EQ(Refusal("worktree.create", ClaimForWorktree(Register(locked_run))),
            R"(invalid_transition: git worktree add failed: invalid base branch "--lock")");
  EXPECT_FALSE(Exists(repo_.Join(".corvanel")));

  // A symbolic link planted where the worktrees directory goes.
  const std::string run_id = StartRun();
  const json::Value create = ClaimForWorktree(Register(run_id));
  TempDir elsewhere;
  ASSERT_EQ(mkdir(repo_.Join(".corvanel").c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), repo_.Join(".corvanel/worktrees").c_str()), 0);
  EXPECT_EQ(Refusal("worktree.create", create),
            "invalid_transition: worktree path must not traverse symlinks");

  CommandResult behind = RunProgram({"ls", "-A", elsewhere.path()});
  EXPECT_EQ(behind.out, "");
  EXPECT_EQ(Listed().as_array().size(), 0u);
  const std::string git_list = Git({"worktree", "list", "--porcelain"});
  EXPECT_EQ(git_list.find("locked"), std::string::npos) << git_list;
  EXPECT_EQ(git_list.find("\nworktree "), std::string::npos) << "only the main worktree";
  EXPECT_EQ(Scalar("SELECT count(*) AS v FROM corvaneld.events WHERE event_type LIKE "
                   "'worktree.%'"),
            "0");
  EXPECT_GT(testing::VerifyEventChain(ctx(), runner(), kRepo), 0u);
}

// While worktree.create is called again and again, another thread keeps swapping
// .corvanel/worktrees between the real directory and a symbolic link to a directory outside the
// repository. Whatever each call answers, nothing may be made outside: git is only ever handed
// the directory the daemon made beneath the root.
TEST_F(WorktreeE2E, SwappingTheWorktreesDirectoryForALinkMakesNothingOutside) {
  const std::string run_id = StartRun();
  const json::Value create = ClaimForWorktree(Register(run_id));
  // The real directory exists first, so the swapping has something to move.
  const std::string first = Str(Ok("worktree.create", create), {"worktree_id"});
  Ok("worktree.release", json::Obj({{"worktree_id", first}}));

  TempDir outside;
  const std::string dir = repo_.Join(".corvanel/worktrees");
  const std::string aside = repo_.Join(".corvanel/worktrees.aside");
  std::mutex swapping;  // held by the swapper while the link stands
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // The link stands for up to a fifth of a millisecond, then the real directory for up to two,
  // in a spread of lengths: calls start with either in place and see swaps in the middle, and
  // some get through to git even where the swapper runs far faster than the daemon.
  std::thread swapper([&] {
    unsigned step = 0;
    while (!stop) {
      step = step * 1103515245u + 12345u;
      {
        std::lock_guard lock(swapping);
        if (rename(dir.c_str(), aside.c_str()) != 0) continue;
        if (symlink(outside.path().c_str(), dir.c_str()) == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds((step >> 8) % 200));
          unlink(dir.c_str());
        }
        rename(aside.c_str(), dir.c_str());
        ++swaps;
      }
      std::this_thread::sleep_for(std::chrono::microseconds((step >> 16) % 2000));
    }
  });

  int made = 0, refused = 0;
  for (int attempt = 0; attempt < 300; ++attempt) {
    json::Value answer = Raw("worktree.create", create);
    if (!IsOk(answer)) {
      ++refused;
      continue;
    }
    ++made;
    // Released with the real directory in place (a release through the link is refused).
    std::lock_guard lock(swapping);
    Ok("worktree.release", json::Obj({{"worktree_id", Str(answer, {"data", "worktree_id"})}}));
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  // Some calls got through to git while the swapping went on, or the loop showed nothing.
  EXPECT_GT(made, 0) << refused << " refused";
  std::cout << "[          ] " << made << " made, " << refused << " refused, " << swaps
            << " swaps\n";

  EXPECT_EQ(RunProgram({"ls", "-A", outside.path()}).out, "")
      << made << " made, " << refused << " refused";
  // Every checkout git knows of lies in the repository.
  const std::string git_list = Git({"worktree", "list", "--porcelain"});
  size_t at = 0;
  while ((at = git_list.find("worktree ", at)) != std::string::npos) {
    const std::string path = git_list.substr(at + 9, git_list.find('\n', at) - at - 9);
    EXPECT_EQ(path.rfind(repo_.path(), 0), 0u) << path;
    at += 9;
  }
  EXPECT_GT(testing::VerifyEventChain(ctx(), runner(), kRepo), 0u);
}

TEST_F(WorktreeE2E, AnExpiredLeaseLeavesItsWorktreeAbandoned) {
  const std::string run_id = StartRun();
  const json::Value create = ClaimForWorktree(Register(run_id));
  const std::string id = Str(Ok("worktree.create", create), {"worktree_id"});

  // The holder's last heartbeat sets its lease to have run out already; the next claim in the
  // run expires it.
  Ok("work.heartbeat", json::Obj({{"session_id", create.find("session_id")->as_string()},
                                  {"lease_id", create.find("lease_id")->as_string()},
                                  {"extend_seconds", -60}}));
  Ok("work.claim_next", json::Obj({{"session_id", Register(run_id)}}));

  json::Value listed = Listed();
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(Str(listed.as_array()[0], {"state"}), "abandoned");
  EXPECT_EQ(CanonicalText(Ok("worktree.release", json::Obj({{"worktree_id", id}}))),
            R"({"state":"abandoned","status":"already_released","worktree_id":")" + id + R"("})");
  EXPECT_TRUE(Exists(repo_.Join(".corvanel/worktrees/" + id + "/feature.txt")))
      << "an abandoned worktree stays on disk";
  EXPECT_EQ(Refusal("worktree.create", create), "lease_error: lease is not active");
  EXPECT_EQ(Scalar("SELECT string_agg(event_type, ',' ORDER BY event_id) AS v FROM "
                   "corvaneld.events WHERE event_type LIKE 'worktree.%' OR "
                   "event_type = 'lease.expired'"),
            "worktree.created,lease.expired,worktree.abandoned");
  EXPECT_GT(testing::VerifyEventChain(ctx(), runner(), kRepo), 0u);
}

}  // namespace
}  // namespace corvaneld::e2e
