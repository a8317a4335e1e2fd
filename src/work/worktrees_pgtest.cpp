// Per-job worktrees against a real git repository and a real database: create, release,
// release of a directory removed by hand, expiry marking a worktree abandoned, the refusals of
// validation (none of which runs git), an option-like base branch and planted symbolic links
// refused with nothing made, git's failures through a replaced runner, a second transaction that
// fails after git ran (the directory is taken away again), and two creates for one job at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "runs/run_fixture_pgtest.h"
#include "work/expiry.h"
#include "work/worktrees.h"

namespace corvaneld::work {
namespace {
using namespace corvaneld::runtest;

// Lane wt asks for per-job worktrees, lane plain does not. edit writes the repository in lane
// wt; look only reads in lane wt; loose writes without a lane; other writes in lane plain.
constexpr char kWorktreeWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_wt", "workflow_version": 1,
  "name": "Worktrees", "branch": {"mode": "auto", "suggested_name": "feature/wt"},
  "coordinator": {}, "lanes": {"wt": {"worktree_isolation": "per_job"}, "plain": {}},
  "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
  "jobs": [
    {"id": "edit", "role_id": "writer", "lane_id": "wt", "write_scope": {"mode": "repo_write"}},
    {"id": "edit2", "role_id": "writer", "lane_id": "wt", "write_scope": {"repo_write": true}},
    {"id": "look", "role_id": "writer", "lane_id": "wt"},
    {"id": "loose", "role_id": "writer", "write_scope": {"mode": "repo_write"}},
    {"id": "other", "role_id": "writer", "lane_id": "plain", "write_scope": {"mode": "repo_write"}}],
  "edges": [], "cycles": []}
)";

constexpr char kSession[] = "sess_wt";
// Keeps seeded leases from lapsing during a test; the expiry test moves the time into the past
// itself.
constexpr char kFarFuture[] = "2100-01-01T00:00:00Z";

// Each test begins with a started run whose branch holds a commit that main lacks, and an active
// session to own leases. Requests go through the fixture's Ok and Refusal, and tests steer git by
// replacing the process-wide runGitWorktreeCommand: to count calls, to fake an answer, or to
// change something between the two transactions of a create.
class WorktreeTest : public RunEngineTest {
 protected:
  void SetUp() override {
    RunEngineTest::SetUp();
    // The base SetUp may have skipped or failed, and that does not stop this function by itself;
    // the git and database steps below need what it sets up.
    if (IsSkipped() || HasFatalFailure()) return;
    InitGitRepository();
    // The run's branch carries a file the main branch does not have.
    Git({"checkout", "-q", "-b", "feature/wt"});
    corvaneld::testing::WriteTestFile(repo_.Join("feature.txt"), "on the branch\n");
    Git({"add", "feature.txt"});
    Git({"commit", "-q", "-m", "feature"});
    // Back on main, so that feature.txt in a worktree can only have come from the run's branch,
    // and so that the main checkout can be seen to stay where it was.
    Git({"checkout", "-q", "main"});
    WriteWorkflow("wt.json", kWorktreeWorkflow);
    run_ = Prepare("wt.json");
    ASSERT_FALSE(run_.empty());
    Ok("run.start", json::Obj({{"run_id", run_}}));
    SeedSession(run_, kSession, "2026-05-01T10:00:00Z", "wt");
  }

  void TearDown() override {
    // The runner is a global, and the replacements hold this fixture or a test's locals by
    // reference; one left in place would be called by the next test with those gone.
    runGitWorktreeCommand = defaultRunGitWorktreeCommand;
    RunEngineTest::TearDown();
  }

  std::string Job(const std::string& workflow_job_id) { return JobID(run_, workflow_job_id); }

  // An active lease of kSession on the job.
  std::string Lease(const std::string& workflow_job_id, const std::string& session = kSession) {
    // The counter keeps ids distinct when a test leases the same job twice: the first lease on
    // edit is lease_edit1, a following one lease_edit2.
    const std::string lease_id = "lease_" + workflow_job_id + std::to_string(++leases_);
    SeedLease(run_, lease_id, Job(workflow_job_id), session, kFarFuture);
    return lease_id;
  }

  json::Value CreateParams(const std::string& workflow_job_id, const std::string& lease_id,
                           const std::string& session = kSession) {
    // Leaves repository_id out; a case that needs a bad one sets it in the returned object.
    return json::Obj(
        {{"session_id", session}, {"job_id", Job(workflow_job_id)}, {"lease_id", lease_id}});
  }

  std::string WorktreeColumn(const std::string& worktree_id, const std::string& column) {
    return Column("job_worktrees", "worktree_id", worktree_id, column);
  }
  std::string Count(const std::string& table) {
    // Counts the whole table, with no filter by run or repository, so a stray row shows wherever
    // it was written.
    return Scalar("SELECT count(*) AS n FROM corvaneld." + table);
  }
  std::string WorktreeEvents() {
    return Scalar("SELECT count(*) AS n FROM corvaneld.events WHERE event_type LIKE 'worktree.%'");
  }
  // The entries of .corvanel/worktrees ("<none>" when it does not exist).
  std::string WorktreeDirs() {
    auto entries = base::ListDir(repo_.Join(".corvanel/worktrees"));
    if (!entries.ok()) return "<none>";
    std::string out;
    for (const auto& e : *entries) out += (out.empty() ? "" : " ") + e.name;
    return out;
  }
  // The worktrees git knows of, besides the main one.
  size_t GitWorktreeCount() {
    const std::string list = Git({"worktree", "list", "--porcelain"});
    size_t n = 0;
    for (size_t pos = 0; (pos = list.find("worktree ", pos)) != std::string::npos; ++pos) {
      // Counts "worktree " at the start of a line only, since a path may contain the same text.
      // git lists the main checkout as well, so one job worktree gives n = 2 and a result of 1.
      if (pos == 0 || list[pos - 1] == '\n') ++n;
    }
    return n - 1;
  }

  // Every row the worktree methods may change, and the event count, as text.
  std::string Snapshot() {
    std::string out;
    // Casting a whole row to text catches a change in any column, and the ORDER BY inside each
    // aggregate keeps two snapshots comparable. Events are only counted, which is enough to notice
    // an added one.
    for (const char* sql : {
             "SELECT string_agg(t::text, '\n' ORDER BY job_id) AS v FROM corvaneld.jobs t",
             "SELECT string_agg(t::text, '\n' ORDER BY lease_id) AS v FROM corvaneld.leases t",
             "SELECT string_agg(t::text, '\n' ORDER BY session_id) AS v FROM corvaneld.sessions t",
             "SELECT string_agg(t::text, '\n' ORDER BY worktree_id) AS v "
             "FROM corvaneld.job_worktrees t",
             "SELECT count(*)::text AS v FROM corvaneld.events",
         }) {
      out += Scalar(sql) + "\n--\n";
    }
    return out;
  }

  // Replaces git with a runner that counts its calls and answers `result` (or runs real git when
  // `real` is set).
  void CountingRunner(gitWorktreeResult result, bool real = false) {
    // The result is captured by value because callers pass temporaries that are gone before the
    // handler runs git. With real set, the result is ignored, and a call that should not have
    // happened has its true effect on disk.
    runGitWorktreeCommand = [this, result, real](
                                Context& ctx, const std::string& root,
                                const std::vector<std::string>& args) -> Result<gitWorktreeResult> {
      ++git_calls_;
      if (real) return defaultRunGitWorktreeCommand(ctx, root, args);
      return result;
    };
  }

  std::string run_;
  int leases_ = 0;
  std::atomic<int> git_calls_{0};
};

TEST_F(WorktreeTest, CreateListAndReleaseWithRealGit) {
  const std::string lease = Lease("edit");
  json::Value made = Ok("worktree.create", CreateParams("edit", lease));
  const std::string id = made["worktree_id"].as_string();
  ASSERT_TRUE(isWorktreeID(id)) << id;
  const std::string rel = ".corvanel/worktrees/" + id;
  // Compares the entire result, so an unexpected extra key fails as surely as a wrong value.
  EXPECT_EQ(CanonicalText(made), R"({"base_branch":"feature/wt","worktree_id":")" + id +
                                     R"(","worktree_path":")" + rel + R"("})");

  // A detached checkout of the run's branch, in directories of mode 755.
  const std::string dir = repo_.Join(rel);
  auto content = base::ReadFile(dir + "/feature.txt", 1024);
  ASSERT_TRUE(content.ok()) << content.error().text();
  EXPECT_EQ(content.value(), "on the branch\n");
  // The same commit as the branch but no current branch means a detached HEAD: commits made in the
  // worktree do not move feature/wt, and git does not object when several worktrees start from one
  // branch.
  EXPECT_EQ(Git({"rev-parse", "HEAD"}, dir), Git({"rev-parse", "feature/wt"}));
  EXPECT_EQ(Git({"branch", "--show-current"}, dir), "");
  EXPECT_EQ(Git({"branch", "--show-current"}), "main\n") << "the main checkout stays as it was";
  for (const char* d : {".corvanel", ".corvanel/worktrees"}) {
    auto info = base::Lstat(repo_.Join(d));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->perm, 0755u) << d;
  }

  // Joining with || yields NULL as soon as one column is NULL, so this also shows that every
  // column named here was filled in.
  EXPECT_EQ(WorktreeColumn(id,
                           "run_id || ' ' || job_id || ' ' || lease_id || ' ' || "
                           "base_branch || ' ' || worktree_path || ' ' || state"),
            run_ + " " + Job("edit") + " " + lease + " feature/wt " + rel + " active");
  EXPECT_EQ(LastPayload("worktree.created"), R"({"base_branch":"feature/wt","worktree_id":")" + id +
                                                 R"(","worktree_path":")" + rel + R"("})");
  EXPECT_EQ(Scalar("SELECT run_id || ' ' || job_id || ' ' || lease_id || ' ' || "
                   "actor_session_id || ' ' || (message_id IS NULL)::text AS v FROM "
                   "corvaneld.events WHERE event_type = 'worktree.created'"),
            run_ + " " + Job("edit") + " " + lease + " " + kSession + " true");

  // Release removes the checkout and records it once.
  EXPECT_EQ(CanonicalText(Ok("worktree.release", json::Obj({{"worktree_id", id}}))),
            R"({"state":"removed","status":"released","worktree_id":")" + id + R"("})");
  EXPECT_FALSE(pathExists(dir));
  // Looks at git's own list too: deleting the directory alone would leave the registration behind.
  EXPECT_EQ(GitWorktreeCount(), 0u);
  EXPECT_EQ(WorktreeColumn(id, "state || ' ' || (released_at = removed_at)::text"), "removed true");
  EXPECT_EQ(LastPayload("worktree.released"),
            R"({"worktree_id":")" + id + R"(","worktree_path":")" + rel + R"("})");
  // A release request names no session, so its event has no actor; run, job and lease are copied
  // from the stored row.
  EXPECT_EQ(Scalar("SELECT run_id || ' ' || job_id || ' ' || lease_id || ' ' || "
                   "(actor_session_id IS NULL)::text AS v FROM corvaneld.events WHERE "
                   "event_type = 'worktree.released'"),
            run_ + " " + Job("edit") + " " + lease + " true");
  // The stored state is no longer active, so this second call returns before it resolves a path or
  // runs git.
  EXPECT_EQ(CanonicalText(Ok("worktree.release", json::Obj({{"worktree_id", id}}))),
            R"({"state":"removed","status":"already_released","worktree_id":")" + id + R"("})");

  // With the first one gone the job may have another.
  Ok("worktree.create", CreateParams("edit", lease));
  EXPECT_EQ(Events(run_).back(), "worktree.created");
  VerifyChain();
}

TEST_F(WorktreeTest, ReleaseOfADirectoryRemovedByHand) {
  json::Value made = Ok("worktree.create", CreateParams("edit", Lease("edit")));
  const std::string id = made["worktree_id"].as_string();
  const std::string dir = repo_.Join(made["worktree_path"].as_string());
  // Deletes the checkout behind git's back, so its registration still stands when release is
  // called.
  ASSERT_EQ(base::RunProcess({.argv = {"rm", "-rf", dir}}).value().exit_code, 0);
  ASSERT_FALSE(pathExists(dir));

  // Release refuses on a failing git only while the target still exists. With the directory gone,
  // the row is marked removed whatever exit status git gives.
  EXPECT_EQ(Ok("worktree.release", json::Obj({{"worktree_id", id}}))["status"].as_string(),
            "released");
  EXPECT_EQ(WorktreeColumn(id, "state"), "removed");
  EXPECT_EQ(Events(run_).back(), "worktree.released");
  VerifyChain();
}

TEST_F(WorktreeTest, ExpiryAbandonsTheWorktreeAndReleaseLeavesItOnDisk) {
  const std::string lease = Lease("edit");
  json::Value made = Ok("worktree.create", CreateParams("edit", lease));
  const std::string id = made["worktree_id"].as_string();
  const std::string dir = repo_.Join(made["worktree_path"].as_string());
  Exec(
      "UPDATE corvaneld.leases SET expires_at = now() - interval '1 minute' "
      "WHERE lease_id = $1::text",
      {lease});
  // Runs the expiry step directly in its own transaction, so the test need not wait for a lease to
  // run out.
  auto expired = toolkit::withTx(ctx(), runner(), kRepo, [&](db::TxRunner& tx) {
    return expireLeases(ctx(), tx, kRepo, run_);
  });
  ASSERT_TRUE(expired.ok()) << expired.error().text();

  EXPECT_EQ(WorktreeColumn(id, "state"), "abandoned");
  EXPECT_EQ(LastPayload("worktree.abandoned"),
            R"({"base_branch":"feature/wt","worktree_id":")" + id + R"("})");

  // Real git stands behind the counter, so a remove issued by mistake would also delete the files
  // checked for at the end.
  CountingRunner({}, true);
  EXPECT_EQ(CanonicalText(Ok("worktree.release", json::Obj({{"worktree_id", id}}))),
            R"({"state":"abandoned","status":"already_released","worktree_id":")" + id + R"("})");
  EXPECT_EQ(git_calls_, 0);
  // Abandoning changes the record alone; whatever the job left in its checkout stays on disk after
  // the release call.
  EXPECT_TRUE(pathExists(dir + "/feature.txt"));
  // The expired lease can no longer make one.
  EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", lease)),
            "lease_error: lease is not active");
  VerifyChain();
}

TEST_F(WorktreeTest, ValidationRefusesBeforeGitRuns) {
  // No refusal in this test may reach git. The counter would show a call, and real git would leave
  // a checkout for the directory check at the end.
  CountingRunner({}, true);
  const std::string edit = Lease("edit");
  SeedSession(run_, "sess_closed", "2026-05-01T10:00:00Z", "wt");
  Exec("UPDATE corvaneld.sessions SET state = 'closed' WHERE session_id = 'sess_closed'");
  SeedSession(run_, "sess_other", "2026-05-01T10:00:00Z", "wt");

  json::Value no_session = CreateParams("edit", edit);
  no_session.as_object().erase("session_id");
  json::Value number_job = CreateParams("edit", edit);
  number_job["job_id"] = 7;
  json::Value empty_lease = CreateParams("edit", edit);
  empty_lease["lease_id"] = "";
  json::Value blank_repo = CreateParams("edit", edit);
  blank_repo["repository_id"] = "";

  // Each case passes the checks before the one it is meant to hit. The closed session owns its
  // lease, so ownership holds and the session's state refuses; look is in the isolated lane, so
  // only its missing repository write stops it. An unknown job gives internal_error because create
  // passes the lookup's no-rows error on unchanged, whereas release turns a missing worktree row
  // into not_found.
  struct Case {
    const char* name;
    json::Value params;
    std::string want;
  } cases[] = {
      {"repository", blank_repo, "repo_not_registered: daemon RPC route requires repository_id"},
      {"session", no_session, "schema_invalid: session_id must be a non-empty string"},
      {"job", number_job, "schema_invalid: job_id must be a non-empty string"},
      {"lease", empty_lease, "schema_invalid: lease_id must be a non-empty string"},
      {"unknown job",
       json::Obj({{"session_id", kSession}, {"job_id", "job_none"}, {"lease_id", edit}}),
       "internal_error: no rows in result set"},
      {"other's lease", CreateParams("edit", edit, "sess_other"),
       "lease_error: lease is owned by another session"},
      {"lease of another job", CreateParams("edit2", edit),
       "lease_error: lease does not belong to the job"},
      {"closed session", CreateParams("edit2", Lease("edit2", "sess_closed"), "sess_closed"),
       "lease_error: lease owner session is not active"},
      {"read-only job", CreateParams("look", Lease("look")),
       "invalid_transition: worktree create requires a repo-write job"},
      {"job without lane", CreateParams("loose", Lease("loose")),
       "invalid_transition: lane is not configured for worktree_isolation: per_job"},
      {"lane without isolation", CreateParams("other", Lease("other")),
       "invalid_transition: lane is not configured for worktree_isolation: per_job"},
  };
  // Must stay below the table of cases, because building it seeds further leases; a snapshot taken
  // earlier would differ for that reason alone.
  const std::string seeded = Snapshot();
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal("worktree.create", c.params), c.want) << c.name;
  }
  EXPECT_EQ(Snapshot(), seeded);

  // The run's branch: unconfirmed, then missing altogether.
  Exec("UPDATE corvaneld.runs SET branch_confirmed_at = NULL WHERE run_id = $1::text", {run_});
  // The branch name is still set here, so the missing confirmation time is what refuses.
  EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", edit)),
            "invalid_transition: run branch must be confirmed before worktree create");
  // Name and confirmation are both missing now, and the name is checked first, so the message
  // changes.
  Exec("UPDATE corvaneld.runs SET branch_name = NULL WHERE run_id = $1::text", {run_});
  EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", edit)),
            "invalid_transition: run has no confirmed branch for worktree base");
  Exec(
      "UPDATE corvaneld.runs SET branch_name = '', branch_confirmed_at = now() "
      "WHERE run_id = $1::text",
      {run_});
  // An empty name is treated like NULL even though the run carries a confirmation time.
  EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", edit)),
            "invalid_transition: run has no confirmed branch for worktree base");

  // A lease of the job recorded under another run.
  Exec("UPDATE corvaneld.leases SET state = 'released' WHERE lease_id = $1::text", {edit});
  const std::string other_run = Prepare("wt.json");
  // Job and session match the request and only the run differs. The run comparison comes before
  // the branch checks, so the blank branch left by the step above does not hide this refusal.
  SeedLease(other_run, "lease_crossed", Job("edit"), kSession, kFarFuture);
  EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", "lease_crossed")),
            "lease_error: lease does not belong to the job run");

  EXPECT_EQ(git_calls_, 0);
  // The first validation precedes every change on disk, so not even .corvanel/worktrees was made.
  EXPECT_EQ(WorktreeDirs(), "<none>");
  EXPECT_EQ(Count("job_worktrees"), "0");
}

TEST_F(WorktreeTest, ASecondCreateForTheJobIsRefusedBeforeGit) {
  const std::string lease = Lease("edit");
  Ok("worktree.create", CreateParams("edit", lease));
  // Installed after the first create, so the count covers the second request alone.
  CountingRunner({}, true);
  EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", lease)),
            "invalid_transition: job already has an active worktree");
  EXPECT_EQ(git_calls_, 0);
  EXPECT_EQ(Count("job_worktrees"), "1");
}

TEST_F(WorktreeTest, OptionLikeBranchAndPlantedLinksCreateNothing) {
  CountingRunner({}, true);
  const std::string lease = Lease("edit");
  // Both names are non-empty and confirmed, so they pass validation in the transaction. The check
  // on a leading '-' follows it and comes before any directory is made, hence no .corvanel
  // afterwards.
  for (const char* branch : {"--lock", "-b"}) {
    Exec("UPDATE corvaneld.runs SET branch_name = $2::text WHERE run_id = $1::text",
         {run_, branch});
    EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", lease)),
              std::string("invalid_transition: git worktree add failed: invalid base branch \"") +
                  branch + "\"");
  }
  EXPECT_EQ(git_calls_, 0);
  EXPECT_FALSE(pathExists(repo_.Join(".corvanel")));
  Exec("UPDATE corvaneld.runs SET branch_name = 'feature/wt' WHERE run_id = $1::text", {run_});

  // A planted link at either level: refused, nothing made behind it.
  corvaneld::testing::TempDir elsewhere;
  const std::string refused = "invalid_transition: worktree path must not traverse symlinks";
  // First the link stands in for .corvanel itself; below, a real .corvanel holds a link named
  // worktrees. Each level needs its own check, since a test of the last element alone would miss
  // the first.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), repo_.Join(".corvanel").c_str()), 0);
  EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", lease)), refused);
  ASSERT_EQ(unlink(repo_.Join(".corvanel").c_str()), 0);
  ASSERT_EQ(mkdir(repo_.Join(".corvanel").c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), repo_.Join(".corvanel/worktrees").c_str()), 0);
  EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", lease)), refused);
  EXPECT_EQ(git_calls_, 0);
  // Reads the link's destination directly: a directory made through either link would appear here.
  auto behind = base::ListDir(elsewhere.path());
  ASSERT_TRUE(behind.ok());
  EXPECT_TRUE(behind->empty());
  EXPECT_EQ(Count("job_worktrees"), "0");
  EXPECT_EQ(WorktreeEvents(), "0");
}

TEST_F(WorktreeTest, GitFailuresThroughAReplacedRunner) {
  const std::string lease = Lease("edit");
  const std::string before = Snapshot();
  // With 300 bytes of error output the message keeps 200 and adds "...". Error output of blanks
  // alone trims to nothing, so standard output is used instead. A status of -1, a git ended by a
  // signal, is refused like any other non-zero status.
  struct Case {
    gitWorktreeResult result;
    std::string want;
  } cases[] = {
      {{"", std::string(300, 'e'), 128},
       "invalid_transition: git worktree add failed: " + std::string(200, 'e') + "..."},
      {{"", "", 1}, "invalid_transition: git worktree add failed"},
      {{"only stdout\n", " \n", 1}, "invalid_transition: git worktree add failed: only stdout"},
      {{"", "", -1}, "invalid_transition: git worktree add failed"},
  };
  // The directory made for git goes again with each failure.
  for (const Case& c : cases) {
    // The fake also answers the clean-up's "worktree remove", with the same failure, so the
    // directory must go through the held descriptors and not through git.
    CountingRunner(c.result);
    EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", lease)), c.want);
    EXPECT_EQ(WorktreeDirs(), "");
  }
  // A git that cannot be started: its error as it is.
  runGitWorktreeCommand = [](Context&, const std::string&,
                             const std::vector<std::string>&) -> Result<gitWorktreeResult> {
    // An error from the runner is returned without the "git worktree add failed" prefix, unlike a
    // git that ran and exited non-zero.
    return Error::Text("exec: git not found");
  };
  EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", lease)),
            "internal_error: exec: git not found");
  EXPECT_EQ(WorktreeDirs(), "");
  // A git that failed half way, leaving files in the directory it was given.
  runGitWorktreeCommand = [](Context&, const std::string&,
                             const std::vector<std::string>& args) -> Result<gitWorktreeResult> {
    // In both commands args[1] is the subcommand and args[4] the path, after "--detach" and "--"
    // for add and after "--force" and "--" for remove.
    if (args[1] == "add") {
      // Written through the pinned path, the file lands in the directory made for this create.
      // Removing that directory then needs its contents cleared first, as the fake remove deletes
      // nothing.
      corvaneld::testing::WriteTestFile(args[4] + "/.git", "gitdir: nowhere\n");
      return gitWorktreeResult{"", "fatal: checkout failed\n", 128};
    }
    return gitWorktreeResult{"", "fatal: not a working tree\n", 128};
  };
  EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", lease)),
            "invalid_transition: git worktree add failed: fatal: checkout failed");
  EXPECT_EQ(WorktreeDirs(), "");
  // Covers all the failures above together: none of them left a row changed or an event behind.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Count("job_worktrees"), "0");

  // Release: a failing git while the directory is still there is a refusal and changes nothing;
  // with the directory gone it counts as removed.
  runGitWorktreeCommand = defaultRunGitWorktreeCommand;
  const std::string id =
      Ok("worktree.create", CreateParams("edit", lease))["worktree_id"].as_string();
  // This runner leaves the checkout in place, so release finds the target still there and must not
  // mark the row removed.
  CountingRunner({"", "fatal: cannot remove\n", 128});
  EXPECT_EQ(Refusal("worktree.release", json::Obj({{"worktree_id", id}})),
            "invalid_transition: git worktree remove failed: fatal: cannot remove");
  EXPECT_EQ(WorktreeColumn(id, "state"), "active");
  ASSERT_EQ(base::RunProcess({.argv = {"rm", "-rf", repo_.Join(".corvanel/worktrees/" + id)}})
                .value()
                .exit_code,
            0);
  // The runner still answers 128; the missing directory alone turns the same request from a
  // refusal into a release.
  EXPECT_EQ(Ok("worktree.release", json::Obj({{"worktree_id", id}}))["status"].as_string(),
            "released");

  // Rows that do not exist, and a repository that is not active.
  EXPECT_EQ(Refusal("worktree.release", json::Obj({{"worktree_id", "wt_missing\"x"}})),
            R"(not_found: could not find job_worktrees row for "wt_missing\"x")");
  EXPECT_EQ(Refusal("worktree.release", json::Obj({{"worktree_id", 5}})),
            "schema_invalid: worktree_id must be a non-empty string");
  Exec("UPDATE corvaneld.repositories SET state = 'disabled' WHERE repository_id = $1::text",
       {kRepo});
  // This worktree was already released, yet the answer is not already_released: the repository is
  // checked before the worktree row is read.
  EXPECT_EQ(Refusal("worktree.release", json::Obj({{"worktree_id", id}})),
            "repo_not_registered: daemon RPC repository is not registered");
}

// git resolves the path it is given once more when it registers the checkout; a link swapped in
// at that moment registers it elsewhere. Such a checkout is not kept: git's registration and the
// directory go, nothing is recorded, and the place the registration names is left alone.
TEST_F(WorktreeTest, ACheckoutRegisteredElsewhereIsTakenAway) {
  const std::string lease = Lease("edit");
  corvaneld::testing::TempDir elsewhere;
  std::vector<std::vector<std::string>> calls;
  runGitWorktreeCommand = [&](Context& c, const std::string& root,
                              const std::vector<std::string>& args) -> Result<gitWorktreeResult> {
    calls.push_back(args);
    // Real git completes the add first, so the checkout is the right directory and only its
    // registration is altered afterwards.
    auto r = defaultRunGitWorktreeCommand(c, root, args);
    if (args[1] == "add") {
      // Point git's registration at a directory outside, as a swapped link would have.
      const std::string link = base::ReadFile(args[4] + "/.git", 4096).value();
      // The checkout's .git file reads "gitdir: " and then the path of git's entry; the 8
      // characters skipped are that prefix.
      const std::string entry = std::string(base::TrimSpace(link.substr(8)));
      // The entry's gitdir file should name the .git inside the new checkout. Create compares the
      // two after git succeeds, and this path makes them differ.
      corvaneld::testing::WriteTestFile(entry + "/gitdir", elsewhere.Join("wt/.git") + "\n");
    }
    return r;
  };
  // The refusal speaks of symlinks although none exists here; a checkout that did not land where
  // it was made gets this same message.
  EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", lease)),
            "invalid_transition: worktree path must not traverse symlinks");
  ASSERT_EQ(calls.size(), 2u);
  // git is asked to remove the worktree first; the checkout itself then goes through the
  // descriptors even where git no longer recognises it.
  EXPECT_EQ(calls[1][1], "remove");
  EXPECT_EQ(WorktreeDirs(), "");
  EXPECT_EQ(base::ListDir(elsewhere.path()).value().size(), 0u);
  EXPECT_EQ(Count("job_worktrees"), "0");
  EXPECT_EQ(WorktreeEvents(), "0");
  // git is left a stale entry that names nothing, which git prunes itself; a later create works.
  runGitWorktreeCommand = defaultRunGitWorktreeCommand;
  Git({"worktree", "prune"});
  EXPECT_EQ(GitWorktreeCount(), 0u);
  Ok("worktree.create", CreateParams("edit", lease));
}

TEST_F(WorktreeTest, AStoredPathOutsideTheWorktreesDirectoryIsNeverRemoved) {
  json::Value made = Ok("worktree.create", CreateParams("edit", Lease("edit")));
  const std::string id = made["worktree_id"].as_string();
  CountingRunner({}, true);
  // The paths are stopped at different points. "../outside" and "/etc" leave the repository, and
  // "." and ".corvanel" are not under the worktrees directory. The last three do resolve beneath
  // it: the worktrees directory itself and wt_x/deeper have the wrong parent, and notes is a
  // direct child but not a worktree id.
  for (const char* path :
       {".", ".corvanel", ".corvanel/worktrees", ".corvanel/worktrees/wt_x/deeper",
        ".corvanel/worktrees/notes", "../outside", "/etc"}) {
    Exec("UPDATE corvaneld.job_worktrees SET worktree_path = $2::text WHERE worktree_id = $1::text",
         {id, path});
    const std::string got = Refusal("worktree.release", json::Obj({{"worktree_id", id}}));
    EXPECT_TRUE(got == "invalid_transition: worktree path must stay under .corvanel/worktrees" ||
                got == "invalid_transition: worktree path must stay inside the repository")
        << path << ": " << got;
  }
  // Matters most for ".corvanel/worktrees", where a forced remove would be aimed at the directory
  // that holds every worktree.
  EXPECT_EQ(git_calls_, 0);
  EXPECT_EQ(WorktreeColumn(id, "state"), "active");
}

TEST_F(WorktreeTest, RootWithSurroundingBlanksIsTrimmed) {
  // Pads the stored root with a leading space and a trailing newline. Used as it stands, it would
  // name a different path from the one checked below.
  Exec(
      "UPDATE corvaneld.repositories SET repo_root = ' ' || repo_root || E'\\n' "
      "WHERE repository_id = $1::text",
      {kRepo});
  json::Value made = Ok("worktree.create", CreateParams("edit", Lease("edit")));
  EXPECT_TRUE(pathExists(repo_.Join(made["worktree_path"].as_string()) + "/feature.txt"));
}

TEST_F(WorktreeTest, AFailedRecordTakesTheNewDirectoryAwayAgain) {
  const std::string lease = Lease("edit");
  // git runs for real; meanwhile the lease is released, so the second validation fails.
  std::vector<std::vector<std::string>> calls;
  runGitWorktreeCommand = [&](Context& c, const std::string& root,
                              const std::vector<std::string>& args) -> Result<gitWorktreeResult> {
    calls.push_back(args);
    auto r = defaultRunGitWorktreeCommand(c, root, args);
    if (args[1] == "add") {
      // Runs after git has added the worktree and before the second transaction begins. Create
      // holds no row lock while git runs; if it did, this update could wait on a lock that is not
      // released until the runner returns.
      Exec("UPDATE corvaneld.leases SET state = 'released' WHERE lease_id = $1::text", {lease});
    }
    return r;
  };
  EXPECT_EQ(Refusal("worktree.create", CreateParams("edit", lease)),
            "lease_error: lease is not active");
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<std::string> add = calls[0];
  // Four fixed words, the directory and the base branch. The "--" must stay ahead of the last two
  // so that git cannot read either as an option.
  ASSERT_EQ(add.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(add.begin(), add.begin() + 4)),
            (std::vector<std::string>{"worktree", "add", "--detach", "--"}));
  EXPECT_EQ(add[5], "feature/wt");
  // The clean-up names the worktree by the same pinned path that add was given, not by its path in
  // the repository.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"worktree", "remove", "--force", "--", add[4]}));
  EXPECT_EQ(WorktreeDirs(), "");
  // Both halves are undone: the directory is gone, and git no longer lists the worktree.
  EXPECT_EQ(GitWorktreeCount(), 0u);
  EXPECT_EQ(Count("job_worktrees"), "0");
  EXPECT_EQ(WorktreeEvents(), "0");
}

// The event row is the record's last write; its failure, too, is known before COMMIT and takes
// the directory away.
TEST_F(WorktreeTest, AFailedEventTakesTheNewDirectoryAwayAgain) {
  const std::string lease = Lease("edit");
  // Raises for worktree.created alone, so other events can still be written while the trigger is
  // in place.
  Exec(
      "CREATE FUNCTION corvaneld.test_refuse_worktree_event() RETURNS trigger LANGUAGE plpgsql "
      "AS $$ BEGIN IF NEW.event_type = 'worktree.created' THEN RAISE EXCEPTION "
      "'refused by test'; END IF; RETURN NEW; END $$");
  Exec(
      "CREATE TRIGGER test_refuse_worktree_event BEFORE INSERT ON corvaneld.events FOR EACH ROW "
      "EXECUTE FUNCTION corvaneld.test_refuse_worktree_event()");
  std::vector<std::vector<std::string>> calls;
  runGitWorktreeCommand = [&](Context& c, const std::string& root,
                              const std::vector<std::string>& args) -> Result<gitWorktreeResult> {
    calls.push_back(args);
    return defaultRunGitWorktreeCommand(c, root, args);
  };
  // The text is searched for and not compared whole, since the database's error may surround it.
  // Create flushes before it notes that a commit may be sent; were the error to surface after that
  // note, the directory would be kept.
  EXPECT_NE(Refusal("worktree.create", CreateParams("edit", lease)).find("refused by test"),
            std::string::npos);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][1], "remove");
  EXPECT_EQ(WorktreeDirs(), "");
  EXPECT_EQ(GitWorktreeCount(), 0u);
  EXPECT_EQ(Count("job_worktrees"), "0");
}

TEST_F(WorktreeTest, TwoCreatesForOneJobAtOnceLeaveOneWorktree) {
  const std::string lease = Lease("edit");
  // Both requests pass their first validation before either runs git: each waits at git until
  // the other has arrived too (with a generous bound, so a fault cannot hang the test).
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  runGitWorktreeCommand = [&](Context& c, const std::string& root,
                              const std::vector<std::string>& args) -> Result<gitWorktreeResult> {
    // Only add waits. The losing request calls remove later, when no partner would come to meet
    // it.
    if (args[1] == "add") {
      // The lock ends with this block, so the two real git commands can run side by side.
      std::unique_lock<std::mutex> lock(mu);
      ++arrived;
      cv.notify_all();
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= 2; }));
    }
    return defaultRunGitWorktreeCommand(c, root, args);
  };
  std::string outcome[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto got = Call("worktree.create", CreateParams("edit", lease));
      // Each thread writes its own element, and the strings are read after both joins, so they
      // need no lock.
      outcome[i] = got.ok() ? "ok" : got.error().code() + ": " + got.error().text();
    });
  }
  for (auto& t : threads) t.join();
  // Either request may win; sorting puts "invalid_transition..." before "ok" whichever thread it
  // came from. The loser queues on the job row in its second validation and then finds the
  // winner's active worktree.
  std::sort(std::begin(outcome), std::end(outcome));
  EXPECT_EQ(outcome[0], "invalid_transition: job already has an active worktree");
  EXPECT_EQ(outcome[1], "ok");
  EXPECT_EQ(Count("job_worktrees"), "1");
  const std::string id = Scalar("SELECT worktree_id AS v FROM corvaneld.job_worktrees");
  // The loser had a checkout of its own by then, so finding just the recorded id shows that it was
  // taken away.
  EXPECT_EQ(WorktreeDirs(), id);
  EXPECT_EQ(GitWorktreeCount(), 1u);
  VerifyChain();
}

}  // namespace
}  // namespace corvaneld::work
