// branch.confirm in its four modes against a scratch git repository and a real database.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/turns.h"
#include "runs/branch.h"
#include "runs/run_fixture_pgtest.h"

namespace corvaneld::runs {
namespace {
using namespace corvaneld::runtest;

using Strings = std::vector<std::string>;

class BranchConfirmTest : public RunEngineTest {
 protected:
  void SetUp() override {
    RunEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    InitGitRepository();
    std::string doc = kThreeJobWorkflow;
    const std::string from = R"("branch": {"mode": "auto", "suggested_name": "feature/x"})";
    doc.replace(doc.find(from), from.size(), R"("branch": {"mode": "manual"})");
    WriteWorkflow("manual.json", doc);
  }

  // A run waiting for its branch to be confirmed.
  std::string WaitingRun() { return Prepare("manual.json"); }

  json::Value Confirm(const std::string& run_id, const std::string& branch,
                      json::Value extra = json::Value::EmptyObject()) {
    extra["run_id"] = run_id;
    extra["branch"] = branch;
    return extra;
  }

  std::string CurrentBranch() {
    std::string out = Git({"branch", "--show-current"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  bool BranchExists(const std::string& name) {
    return !Git({"branch", "--list", "--", name}).empty();
  }
};

TEST_F(BranchConfirmTest, RecordsOnlyAndStrict) {
  const std::string a = WaitingRun();
  json::Value r = Ok("branch.confirm", Confirm(a, "feat/m"));
  EXPECT_EQ(
      CanonicalText(r),
      R"({"branch":"feat/m","created":false,"current_git_branch":"main","mode":"records_only",)"
      R"("records_only":true,"requested_branch":"feat/m","run_id":")" +
          a +
          R"(","state":"ready","warning":"current git branch differs from recorded branch )"
          R"(confirmation"})");
  EXPECT_EQ(RunColumn(a,
                      "concat_ws(' ', state, branch_name, branch_confirmed_by, "
                      "branch_confirmed_at IS NOT NULL, branch_base)"),
            "ready feat/m human t");
  EXPECT_EQ(LastPayload("run.branch_confirmed"),
            R"({"branch":"feat/m","created":false,"mode":"records_only"})");

  // On the recorded branch there is no warning; a ready run may be confirmed again.
  r = Ok("branch.confirm", Confirm(a, "main"));
  EXPECT_TRUE(r.find("warning")->is_null());
  EXPECT_EQ(RunColumn(a, "branch_name"), "main");

  const std::string b = WaitingRun();
  r = Ok("branch.confirm", Confirm(b, "main", json::Obj({{"strict", true}})));
  EXPECT_EQ(CanonicalText(*r.find("mode")), R"("strict")");
  EXPECT_TRUE(r.find("warning")->is_null());

  // strict on another branch: refused, nothing written.
  const std::string c = WaitingRun();
  const size_t before = Events().size();
  EXPECT_EQ(Refusal("branch.confirm", Confirm(c, "feat/q", json::Obj({{"strict", true}}))),
            "workflow_error: --strict requires current git branch to match --branch=\"feat/q\"; "
            "current branch is \"main\"");
  EXPECT_EQ(RunColumn(c, "state || ' ' || (branch_name IS NULL)"),
            "needs_branch_confirmation true");
  EXPECT_EQ(Events().size(), before);

  // Only waiting and ready runs can be confirmed.
  Ok("run.start", json::Obj({{"run_id", b}}));
  EXPECT_EQ(Refusal("branch.confirm", Confirm(b, "main")),
            "invalid_transition: run is not waiting for branch confirmation");
  EXPECT_EQ(Refusal("branch.confirm", Confirm("run_ghost", "main")),
            "internal_error: no rows in result set");
  EXPECT_EQ(Events(a), (Strings{"run.created", "run.branch_confirmed", "run.branch_confirmed"}));
  VerifyChain();
}

TEST_F(BranchConfirmTest, UseCurrent) {
  const std::string run_id = WaitingRun();
  Git({"checkout", "-q", "--detach"});
  EXPECT_EQ(Refusal("branch.confirm", Confirm(run_id, "main", json::Obj({{"use_current", true}}))),
            "workflow_error: --use-current requires a detectable current git branch in the "
            "target repo");
  Git({"checkout", "-q", "main"});
  EXPECT_EQ(Refusal("branch.confirm", Confirm(run_id, "other", json::Obj({{"use_current", true}}))),
            "workflow_error: --use-current was given but --branch=\"other\" does not match "
            "current git branch \"main\"");

  // GIT_DIR in the daemon's environment must not point git elsewhere.
  setenv("GIT_DIR", "/nonexistent/.git", 1);
  json::Value r = Ok("branch.confirm", Confirm(run_id, "main", json::Obj({{"use_current", true}})));
  unsetenv("GIT_DIR");
  EXPECT_EQ(CanonicalText(*r.find("mode")), R"("use_current")");
  EXPECT_EQ(CanonicalText(*r.find("branch")), R"("main")");
  EXPECT_EQ(CanonicalText(*r.find("current_git_branch")), R"("main")");
  EXPECT_EQ(LastPayload("run.branch_confirmed"),
            R"({"branch":"main","created":false,"mode":"use_current"})");
  VerifyChain();
}

TEST_F(BranchConfirmTest, CreateOrSwitch) {
  const std::string a = WaitingRun();
  json::Value r = Ok("branch.confirm", Confirm(a, "feat/new", json::Obj({{"create", true}})));
  EXPECT_EQ(
      CanonicalText(r),
      R"({"branch":"feat/new","created":true,"current_git_branch":"feat/new","mode":"create",)"
      R"("records_only":true,"requested_branch":"feat/new","run_id":")" +
          a + R"(","state":"ready","warning":null})");
  EXPECT_EQ(CurrentBranch(), "feat/new");
  EXPECT_EQ(LastPayload("run.branch_confirmed"),
            R"({"branch":"feat/new","created":true,"mode":"create"})");

  // An existing branch is switched to.
  const std::string b = WaitingRun();
  r = Ok("branch.confirm", Confirm(b, "main", json::Obj({{"create", true}})));
  EXPECT_EQ(CanonicalText(*r.find("created")), "false");
  EXPECT_EQ(CurrentBranch(), "main");
  EXPECT_EQ(RunColumn(b, "state || ' ' || branch_name"), "ready main");
  VerifyChain();
}

TEST_F(BranchConfirmTest, CreateRefusals) {
  const std::string run_id = WaitingRun();
  const size_t before = Events().size();
  // Names git would take for an option or refuse as a branch never reach git.
  for (const char* bad : {"-x", "--orphan=y", "a..b", "HEAD", "a b"}) {
    EXPECT_EQ(Refusal("branch.confirm", Confirm(run_id, bad, json::Obj({{"create", true}}))),
              std::string("workflow_error: git checkout failed for branch ") + Quote(bad) +
                  ": invalid branch name");
    EXPECT_FALSE(BranchExists(bad)) << bad;
  }

  // Neither command works: the second one's output, cut to 200 bytes.
  const std::string file(120, 'f');
  corvaneld::testing::WriteTestFile(repo_.Join(file), "main\n");
  Git({"add", "--", file});
  Git({"commit", "-q", "-m", "main"});
  Git({"checkout", "-q", "-b", "other"});
  corvaneld::testing::WriteTestFile(repo_.Join(file), "other\n");
  Git({"commit", "-q", "-am", "other"});
  Git({"checkout", "-q", "main"});
  corvaneld::testing::WriteTestFile(repo_.Join(file), "dirty\n");
  auto got = Call("branch.confirm", Confirm(run_id, "other", json::Obj({{"create", true}})));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "workflow_error");
  const std::string prefix = "git checkout failed for branch \"other\": ";
  const std::string& message = got.error().text();
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  EXPECT_EQ(message.size(), prefix.size() + 203) << message;
  EXPECT_EQ(message.substr(message.size() - 3), "...");
  EXPECT_NE(message.find("overwritten by checkout"), std::string::npos) << message;
  EXPECT_EQ(CurrentBranch(), "main");

  // A run that is not waiting is refused before git runs: no branch is created.
  Ok("branch.confirm", Confirm(run_id, "main"));
  Ok("run.start", json::Obj({{"run_id", run_id}}));
  EXPECT_EQ(Refusal("branch.confirm", Confirm(run_id, "late", json::Obj({{"create", true}}))),
            "invalid_transition: run is not waiting for branch confirmation");
  EXPECT_FALSE(BranchExists("late"));
  EXPECT_EQ(Events().size(), before + 3);  // the confirmation, the enqueued draft, the start
  VerifyChain();
}

// A registration nested inside another working tree: git must neither read nor switch the outer
// repository's branch.
TEST_F(BranchConfirmTest, NestedRegistrationNeverReachesTheOuterRepository) {
  const std::string nested = repo_.Join("nested");
  ASSERT_EQ(mkdir(nested.c_str(), 0755), 0);
  constexpr char kNested[] = "repo_nested";
  SeedRepository(kNested, nested);
  std::string doc = kThreeJobWorkflow;
  const std::string from = R"("branch": {"mode": "auto", "suggested_name": "feature/x"})";
  doc.replace(doc.find(from), from.size(), R"("branch": {"mode": "manual"})");
  corvaneld::testing::WriteTestFile(nested + "/manual.json", doc);
  auto nestedRun = [&] {
    json::Value r =
        Ok("run.prepare", json::Obj({{"workflow", "manual.json"}, {"repository_id", kNested}}));
    return r.find("run_id")->as_string();
  };
  auto confirm = [&](const std::string& run_id, const std::string& branch, json::Value extra) {
    json::Value params = Confirm(run_id, branch, std::move(extra));
    params["repository_id"] = kNested;
    return params;
  };

  const std::string a = nestedRun();
  EXPECT_EQ(Refusal("branch.confirm", confirm(a, "feat/outer", json::Obj({{"create", true}}))),
            "workflow_error: registered repository root is not the top of a git working tree");
  EXPECT_EQ(CurrentBranch(), "main");
  EXPECT_FALSE(BranchExists("feat/outer"));
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.runs WHERE repository_id = $1::text AND "
                   "run_id = $2::text",
                   {kNested, a}),
            "needs_branch_confirmation");

  // Reads see no branch rather than the outer repository's.
  EXPECT_EQ(Refusal("branch.confirm", confirm(a, "main", json::Obj({{"strict", true}}))),
            "workflow_error: --strict requires current git branch to match --branch=\"main\"; "
            "current branch is \"\"");
  json::Value r = Ok("branch.confirm", confirm(a, "main", json::Value::EmptyObject()));
  EXPECT_TRUE(r.find("current_git_branch")->is_null()) << CanonicalText(r);

  // Once the nested directory is a repository of its own, it is the one git works on.
  Git({"init", "-q", "-b", "trunk"}, nested);
  Git({"commit", "-q", "--allow-empty", "-m", "init"}, nested);
  const std::string b = nestedRun();
  r = Ok("branch.confirm", confirm(b, "feat/inner", json::Obj({{"create", true}})));
  EXPECT_EQ(CanonicalText(*r.find("current_git_branch")), R"("feat/inner")");
  EXPECT_EQ(CurrentBranch(), "main");
  EXPECT_FALSE(BranchExists("feat/inner"));
}

TEST_F(BranchConfirmTest, ParameterRefusalsComeBeforeTheRun) {
  const struct {
    json::Value params;
    std::string want;
  } cases[] = {
      {json::Obj({{"run_id", "run_ghost"}}),
       "schema_invalid: branch.confirm requires run_id and branch"},
      {json::Obj({{"branch", "main"}}),
       "schema_invalid: branch.confirm requires run_id and branch"},
      {json::Obj({{"run_id", "run_ghost"}, {"branch", ""}}),
       "schema_invalid: branch.confirm requires run_id and branch"},
      {json::Obj(
           {{"run_id", "run_ghost"}, {"branch", "b"}, {"create", true}, {"use_current", true}}),
       "workflow_error: --create and --use-current are mutually exclusive"},
      {json::Obj({{"run_id", "run_ghost"}, {"branch", "b"}, {"create", true}, {"strict", true}}),
       "workflow_error: --strict is incompatible with --create and --use-current"},
      {json::Obj(
           {{"run_id", "run_ghost"}, {"branch", "b"}, {"use_current", true}, {"strict", true}}),
       "workflow_error: --strict is incompatible with --create and --use-current"},
      // Only a JSON boolean switches a mode on.
      {json::Obj({{"run_id", "run_ghost"}, {"branch", "b"}, {"create", "true"}, {"strict", 1}}),
       "internal_error: no rows in result set"},
      {json::Obj({{"repository_id", 1}, {"run_id", "r"}, {"branch", "b"}}),
       "repo_not_registered: daemon RPC route requires repository_id"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal("branch.confirm", c.params), c.want);
}

// A checkout hook that notes each checkout in a log, then holds git until the gate file exists.
class GatedCheckouts {
 public:
  explicit GatedCheckouts(const corvaneld::testing::TempDir& repo)
      : log_(repo.Join(".git/checkouts.log")), gate_(repo.Join(".git/checkout-gate")) {
    const std::string hook = repo.Join(".git/hooks/post-checkout");
    corvaneld::testing::WriteTestFile(hook, "#!/bin/sh\necho checkout >> '" + log_ +
                                                "'\nwhile [ ! -e '" + gate_ +
                                                "' ]; do sleep 0.01; done\n");
    EXPECT_EQ(chmod(hook.c_str(), 0755), 0);
  }
  size_t Started() const {
    struct stat st;
    return stat(log_.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) / 9 : 0;
  }
  void Open() const { corvaneld::testing::WriteTestFile(gate_, ""); }
  // Polls until `done` holds (the test's own time limit ends a wait that never does).
  template <typename Done>
  static void Until(Done done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  std::string log_;
  std::string gate_;
};

// git runs with no transaction open; a run that moves on while git switches the branch is
// refused as a run no longer waiting, nothing of the confirmation is recorded, and the refusal
// says which branch the working tree was left on.
TEST_F(BranchConfirmTest, ARunThatMovesOnWhileGitRunsIsRefused) {
  const struct {
    const char* branch;
    bool created;
  } cases[] = {{"feat/late", true}, {"main", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    const std::string run_id = WaitingRun();
    if (!c.created) Git({"checkout", "-q", "-b", "side"});
    const GatedCheckouts checkouts(repo_);
    const size_t before = Events().size();
    Result<json::Value> refused = Error::Text("not called");
    std::thread confirm([&] {
      refused = Call("branch.confirm", Confirm(run_id, c.branch, json::Obj({{"create", true}})));
    });
    GatedCheckouts::Until([&] { return checkouts.Started() > 0; });
    Exec("UPDATE corvaneld.runs SET state = 'canceled' WHERE run_id = $1::text", {run_id});
    checkouts.Open();
    confirm.join();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code() + ": " + refused.error().text(),
              "invalid_transition: run is not waiting for branch confirmation");
    EXPECT_EQ(CanonicalText(refused.error().details()),
              std::string(R"({"branch_created":)") + (c.created ? "true" : "false") +
                  R"(,"branch_switched_to":")" + c.branch + R"("})");
    EXPECT_EQ(RunColumn(run_id, "concat_ws(' ', state, branch_name, branch_confirmed_at IS NULL)"),
              "canceled t");
    EXPECT_EQ(Events().size(), before);
    // The repository keeps what git did: the branch, as a refusal after the checkout leaves it.
    EXPECT_EQ(CurrentBranch(), c.branch);
    ASSERT_EQ(unlink(repo_.Join(".git/hooks/post-checkout").c_str()), 0);
    ASSERT_EQ(unlink(repo_.Join(".git/checkout-gate").c_str()), 0);
    ASSERT_EQ(unlink(repo_.Join(".git/checkouts.log").c_str()), 0);
  }
  // A refusal before git ran says nothing of a branch.
  EXPECT_TRUE(Call("branch.confirm", Confirm("run_ghost", "x", json::Obj({{"create", true}})))
                  .error()
                  .details()
                  .is_null());
}

// Confirmations of two runs of one working tree take turns: while the first one's checkout runs,
// the second waits for the tree's turn and runs no git of its own.
TEST_F(BranchConfirmTest, ConfirmationsOfOneWorkingTreeTakeTurns) {
  const std::string a = WaitingRun();
  const std::string b = WaitingRun();
  const GatedCheckouts checkouts(repo_);
  Result<json::Value> first = Error::Text("not called");
  Result<json::Value> second = Error::Text("not called");
  std::atomic<bool> second_done{false};
  std::thread one([&] {
    first = Call("branch.confirm", Confirm(a, "feat/a", json::Obj({{"create", true}})));
  });
  GatedCheckouts::Until([&] { return checkouts.Started() > 0; });
  std::thread two([&] {
    second = Call("branch.confirm", Confirm(b, "feat/b", json::Obj({{"create", true}})));
    second_done = true;
  });
  const std::string turn = branchTurnName(repo_.path());
  GatedCheckouts::Until(
      [&] { return base::NamedTurnWaiters(turn) > 0 || checkouts.Started() > 1 || second_done; });
  EXPECT_EQ(base::NamedTurnWaiters(turn), 1u);
  EXPECT_EQ(checkouts.Started(), 1u);
  EXPECT_FALSE(second_done);
  checkouts.Open();
  one.join();
  two.join();
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(checkouts.Started(), 2u);
  EXPECT_EQ(CurrentBranch(), "feat/b");
  EXPECT_EQ(RunColumn(a, "state || ' ' || branch_name"), "ready feat/a");
  EXPECT_EQ(RunColumn(b, "state || ' ' || branch_name"), "ready feat/b");
  VerifyChain();
}

}  // namespace
}  // namespace corvaneld::runs
