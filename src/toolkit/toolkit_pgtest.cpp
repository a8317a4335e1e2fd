#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pgtesting.h"
#include "rpc/codes.h"
#include "schema_fixture.h"
#include "seed.h"
#include "toolkit/toolkit.h"
#include "base/turns.h"

namespace corvaneld::toolkit {
namespace {

// The repository locks held or awaited in this test's database.
constexpr const char* kRepoLocks =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = (SELECT oid FROM "
    "pg_database WHERE datname = current_database()) AND classid = $1::bigint::oid";

class ToolkitTest : public testing::TestDatabase {
 protected:
  void SetUp() override {
    TestDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testing::SeedRepository(ctx(), runner(), "repo_a");
  }

  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    auto v = runner().QueryScalar(ctx(), sql, args);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text());
    return v.ok() ? v.value() : "";
  }

  int64_t Repositories() {
    return std::stoll(Scalar("SELECT count(*) FROM corvaneld.repositories"));
  }
};

TEST_F(ToolkitTest, WithTxCommitsTheStepAndReturnsItsResult) {
  auto got = withTx(ctx(), runner(), "repo_b", [&](db::TxRunner& tx) -> Result<json::Value> {
    TRY(tx.Exec(ctx(),
                "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
                "state_db_path, display_name, registered_at, last_schema_version, state) "
                "VALUES ('repo_b', 'i', '/b', '', 'b', now(), 10, 'active')"));
    return json::Obj({{"ok", json::Value(true)}});
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value(), json::Obj({{"ok", json::Value(true)}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.repositories WHERE repository_id = 'repo_b'"),
            "1");
}

TEST_F(ToolkitTest, WithTxRollsBackOnEveryFailure) {
  const int64_t before = Repositories();
  const std::string insert =
      "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
      "state_db_path, display_name, registered_at, last_schema_version, state) "
      "VALUES ('repo_x', 'ix', '/x', '', 'x', now(), 10, 'active')";

  // The step fails after writing: nothing survives and no result comes back.
  auto step_failed = withTx(ctx(), runner(), "", [&](db::TxRunner& tx) -> Result<json::Value> {
    TRY(tx.Exec(ctx(), insert));
    return rpc::NewError(rpc::codes::kInvalidTransition, "job is not enqueueable");
  });
  ASSERT_FALSE(step_failed.ok());
  EXPECT_EQ(step_failed.error().code(), "invalid_transition");
  EXPECT_EQ(Repositories(), before);

  // The commit fails: a head row naming an event that does not exist is only checked at commit.
  auto commit_failed =
      withTx(ctx(), runner(), "repo_a", [&](db::TxRunner& tx) -> Result<json::Value> {
        TRY(tx.Exec(ctx(), insert));
        TRY(tx.Exec(ctx(),
                    "INSERT INTO corvaneld.repo_event_chain_heads (repository_id, last_event_id, "
                    "last_hash) VALUES ('repo_a', 999999, 'h')"));
        return json::Obj({{"would", json::Value("commit")}});
      });
  ASSERT_FALSE(commit_failed.ok());
  EXPECT_EQ(commit_failed.error().kind(), ErrorKind::kDatabase);
  EXPECT_EQ(commit_failed.error().sqlstate(), "23503");
  EXPECT_EQ(Repositories(), before);
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.repo_event_chain_heads"), "0");

  // A failed statement that the step swallowed: the server answers COMMIT with ROLLBACK.
  auto swallowed = withTx(ctx(), runner(), "", [&](db::TxRunner& tx) -> Result<json::Value> {
    TRY(tx.Exec(ctx(), insert));
    (void)tx.Exec(ctx(), "SELECT 1/0");
    return json::Value::EmptyObject();
  });
  ASSERT_FALSE(swallowed.ok());
  EXPECT_EQ(swallowed.error().text(), db::kErrCommitRollback);
  EXPECT_EQ(Repositories(), before);

  // Beginning fails: the step never runs.
  Context ended;
  ended.Cancel();
  bool called = false;
  auto not_begun = withTx(ended, runner(), "repo_a", [&](db::TxRunner&) -> Result<json::Value> {
    called = true;
    return json::Value();
  });
  ASSERT_FALSE(not_begun.ok());
  EXPECT_TRUE(not_begun.error().Is(ErrorKind::kCancelled));
  EXPECT_FALSE(called);

  // The pool is whole afterwards: the connections went back without an open transaction.
  EXPECT_EQ(Scalar("SELECT 'still usable'"), "still usable");
}

TEST_F(ToolkitTest, WithTxHoldsTheRepositoryLockUntilTheTransactionEnds) {
  const std::string held_sql =
      std::string(kRepoLocks) + " AND granted AND objid = hashtext($2::text)::oid AND objsubid = 2";
  std::string inside;
  auto got = withTx(ctx(), runner(), "repo_a", [&](db::TxRunner&) -> Result<json::Value> {
    inside = Scalar(held_sql, {kRepoLockClass, "repo_a"});
    return json::Value();
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(inside, "1");
  EXPECT_EQ(Scalar(held_sql, {kRepoLockClass, "repo_a"}), "0");

  // Without a repository id no lock is taken.
  got = withTx(ctx(), runner(), "", [&](db::TxRunner&) -> Result<json::Value> {
    inside = Scalar(kRepoLocks, {kRepoLockClass});
    return json::Value();
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(inside, "0");
}

TEST_F(ToolkitTest, WithTxSendsTheFirstStatementsUnderTheLockAndHandsOverTheirResults) {
  const std::string held_sql =
      std::string(kRepoLocks) + " AND granted AND objid = hashtext($2::text)::oid AND objsubid = 2";
  // The first statements run after the lock was taken (the lock query sees it held by its own
  // session) and inside the transaction (a later statement sees an earlier one's row).
  auto got = withTx(
      ctx(), runner(), "repo_a",
      {{held_sql + " AND pid = pg_backend_pid()", {kRepoLockClass, "repo_a"}},
       {"INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
        "state_db_path, display_name, registered_at, last_schema_version, state) VALUES "
        "('repo_c', 'ic', '/c', '', 'c', now(), 10, 'active')",
        {}},
       {"SELECT count(*) AS n FROM corvaneld.repositories WHERE repository_id = 'repo_c'", {}}},
      [&](db::TxRunner&, std::vector<db::StatementResult>& first) -> Result<json::Value> {
        EXPECT_EQ(first.size(), 3u);
        if (first.size() != 3) return json::Value();
        return json::Obj({{"held", first[0].rows.at(0).at("count").as_int()},
                          {"seen", first[2].rows.at(0).at("n").as_int()}});
      });
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value(), json::Obj({{"held", json::Value(1)}, {"seen", json::Value(1)}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.repositories WHERE repository_id = 'repo_c'"),
            "1");

  // A failing first statement: the step never runs, nothing stays and the lock is gone.
  bool called = false;
  auto failed =
      withTx(ctx(), runner(), "repo_a",
             {{"INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
               "state_db_path, display_name, registered_at, last_schema_version, state) VALUES "
               "('repo_d', 'id', '/d', '', 'd', now(), 10, 'active')",
               {}},
              {"SELECT 1 / $1::integer", {0}}},
             [&](db::TxRunner&, std::vector<db::StatementResult>&) -> Result<json::Value> {
               called = true;
               return json::Value();
             });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().sqlstate(), "22012");
  EXPECT_FALSE(called);
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.repositories WHERE repository_id = 'repo_d'"),
            "0");
  EXPECT_EQ(Scalar(held_sql, {kRepoLockClass, "repo_a"}), "0");
}

TEST_F(ToolkitTest, WritersOfOneRepositoryProceedOneAfterTheOther) {
  // Further writers of the same repository wait for the first to end: the next in line on the
  // lock in the database, the others for their turn in the daemon, holding no connection. One
  // of another repository does not wait.
  testing::SeedRepository(ctx(), runner(), "repo_other");
  std::atomic<int> entered{0};
  std::vector<std::thread> waiting;
  auto got = withTx(ctx(), runner(), "repo_a", [&](db::TxRunner&) -> Result<json::Value> {
    auto other = withTx(ctx(), runner(), "repo_other",
                        [](db::TxRunner&) -> Result<json::Value> { return json::Value(); });
    EXPECT_TRUE(other.ok());
    for (int i = 0; i < 3; ++i) {
      waiting.emplace_back([&] {
        Context c;
        auto r = withTx(c, runner(), "repo_a", [&](db::TxRunner&) -> Result<json::Value> {
          ++entered;
          return json::Value();
        });
        EXPECT_TRUE(r.ok());
      });
    }
    const std::string on_lock = std::string(kRepoLocks) + " AND NOT granted";
    while (base::NamedTurnWaiters(repositoryTurnName("repo_a")) != 2 ||
           Scalar(on_lock, {kRepoLockClass}) != "1") {
      std::this_thread::yield();
    }
    EXPECT_EQ(entered.load(), 0);
    return json::Value();
  });
  ASSERT_TRUE(got.ok());
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(entered.load(), 3);
}

// However many repositories are busy, only a few next writers wait for their lock in the
// database: the holders beyond kEarlyHandOvers keep their turn until they have committed, so
// their next writers wait in the daemon, holding no connection.
TEST_F(ToolkitTest, OnlyAFewWritersWaitForARepositoryLockInTheDatabase) {
  constexpr int kRepos = kEarlyHandOvers + 2;
  std::vector<std::string> repos;
  for (int i = 0; i < kRepos; ++i) {
    repos.push_back("repo_busy_" + std::to_string(i));
    testing::SeedRepository(ctx(), runner(), repos.back());
  }
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (const std::string& repo : repos) {
    threads.emplace_back([&, repo] {
      Context c;
      auto r = withTx(c, runner(), repo, [&](db::TxRunner&) -> Result<json::Value> {
        std::unique_lock<std::mutex> lk(mu);
        ++holding;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        return json::Value();
      });
      EXPECT_TRUE(r.ok());
      ++done;
    });
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return holding == kRepos; });
  }
  for (const std::string& repo : repos) {
    threads.emplace_back([&, repo] {
      Context c;
      auto r = withTx(c, runner(), repo,
                      [](db::TxRunner&) -> Result<json::Value> { return json::Value(); });
      EXPECT_TRUE(r.ok());
      ++done;
    });
  }
  const std::string on_lock = std::string(kRepoLocks) + " AND NOT granted";
  auto turn_waiters = [&] {
    size_t n = 0;
    for (const std::string& repo : repos) n += base::NamedTurnWaiters(repositoryTurnName(repo));
    return n;
  };
  // Every second writer waits somewhere: on the lock in the database, or for its turn here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int in_database = 0;
  size_t in_daemon = 0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    in_database = std::stoi(Scalar(on_lock, {kRepoLockClass}));
    in_daemon = turn_waiters();
  } while (in_database + static_cast<int>(in_daemon) != kRepos &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(in_database, kEarlyHandOvers);
  EXPECT_EQ(in_daemon, static_cast<size_t>(kRepos - kEarlyHandOvers));
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done.load(), 2 * kRepos);
}

TEST_F(ToolkitTest, RowFunctions) {
  testing::SeedRun(ctx(), runner(), "repo_a", "run_1");
  testing::SeedJob(ctx(), runner(), "repo_a", "run_1", "job_1", "queued");

  auto job = rowByID(ctx(), runner(), "repo_a", "jobs", "job_id", "job_1", false);
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(textForm(job.value(), "state"), "queued");
  EXPECT_EQ(textForm(job.value(), "current_lease_id"), "<nil>");
  EXPECT_EQ(intValue(job.value()["attempt"]), 1);

  // Missing rows, also for another repository's id and for text that looks like SQL.
  for (const char* id : {"job_2", "job_1' OR '1'='1"}) {
    auto missing = rowByID(ctx(), runner(), "repo_a", "jobs", "job_id", id, true);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(errorsIsNoRows(missing.error()));
    EXPECT_EQ(missing.error().text(), "no rows in result set");
  }
  auto other_repo = rowByID(ctx(), runner(), "repo_b", "jobs", "job_id", "job_1", false);
  ASSERT_FALSE(other_repo.ok());
  EXPECT_TRUE(errorsIsNoRows(other_repo.error()));

  // Locked inside a transaction, with the other argument order.
  auto locked = withTx(ctx(), runner(), "repo_a", [&](db::TxRunner& tx) -> Result<json::Value> {
    db::Row run = TRY(rowByID(ctx(), tx, "repo_a", "runs", true, "run_id", "run_1"));
    return run.at("state").ToJson();
  });
  ASSERT_TRUE(locked.ok()) << locked.error().text();
  EXPECT_EQ(locked.value(), json::Value("running"));

  auto rows =
      queryRows(ctx(), runner(), "SELECT job_id FROM corvaneld.jobs WHERE repository_id = $1::text",
                {"repo_none"});
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  auto first = oneRow(ctx(), runner(), "SELECT x FROM (VALUES (2), (1)) v(x) ORDER BY x LIMIT 1");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(intValue(first.value()["x"]), 1);

  EXPECT_TRUE(
      existsRow(ctx(), runner(), "SELECT 1 FROM corvaneld.jobs WHERE job_id = $1::text", {"job_1"})
          .value());
  EXPECT_FALSE(
      existsRow(ctx(), runner(), "SELECT 1 FROM corvaneld.jobs WHERE job_id = $1::text", {"job_9"})
          .value());
  auto broken = existsRow(ctx(), runner(), "SELECT 1 FROM corvaneld.no_such_table");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().sqlstate(), "42P01");
}

// A text array sent as textArrayLiteral writes it comes back, in the server's text form, as the
// same texts: those it quotes (empty, NULL, braces, commas, quotes, backslashes, white space) and
// those it does not. What is not a one-dimensional array of texts is refused.
TEST_F(ToolkitTest, TextArraysComeBackAsTheySent) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"job_a"},
      {"a", "", "NULL", "null", "b c", "tab\there", "line\nbreak", "{x}", "p,q", "say \"hi\"",
       "back\\slash", "\\\"", "ünï cödé", "'; DROP TABLE x; --", "ends with space "},
  };
  for (const std::vector<std::string>& items : cases) {
    auto text = runner().QueryScalar(ctx(), "SELECT $1::text[]::text", {textArrayLiteral(items)});
    ASSERT_TRUE(text.ok()) << text.error().text();
    auto parsed = parseTextArray(text.value());
    ASSERT_TRUE(parsed.ok()) << text.value() << ": " << parsed.error().text();
    EXPECT_EQ(parsed.value(), items) << text.value();
  }
  for (const char* sql : {"SELECT ARRAY['a', NULL]::text", "SELECT ARRAY[['a'], ['b']]::text",
                          "SELECT '[0:1]={a,b}'::text[]::text", "SELECT 'a'"}) {
    auto text = runner().QueryScalar(ctx(), sql);
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_FALSE(parseTextArray(text.value()).ok()) << text.value();
  }
  for (const char* text : {"", "{", "{\"a}", "{a,}", "{,a}", "{\"a\"b}", "{\"a\\}"}) {
    EXPECT_FALSE(parseTextArray(text).ok()) << text;
  }
}

}  // namespace
}  // namespace corvaneld::toolkit
