// The index keeper against a real server: its thread builds the kept indexes once the way is
// clear, trying again with a pause while an older transaction stands in the way and telling the
// log once; a try on a request's thread leaves what it cannot do to the thread; the end of the
// root context ends the thread, cancelling its statement under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "db/index_keeper.h"
#include "db/migrations.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::db {
namespace {

using namespace std::chrono_literals;

constexpr char kRepeatableRead[] =
    "BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT 1 FROM corvaneld.queue_messages LIMIT 1";

class IndexKeeperTest : public corvaneld::testing::TestDatabase {
 protected:
  void SetUp() override {
    TestDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(runner().Exec(ctx(), "DROP SCHEMA IF EXISTS corvaneld CASCADE").ok());
    auto v = ApplyMigrations(ctx(), runner(), "keeper-test");
    ASSERT_TRUE(v.ok()) << v.error().text();
  }

  std::string PickIndexState() {
    auto v = runner().QueryScalar(
        ctx(),
        "SELECT coalesce((SELECT CASE WHEN i.indisvalid THEN 'valid' ELSE 'invalid' END FROM "
        "pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE c.relname = "
        "'idx_queue_pending_work_pick' AND c.relnamespace = 'corvaneld'::regnamespace), "
        "'missing')");
    EXPECT_TRUE(v.ok()) << v.error().text();
    return v.ok() ? *v : "<error>";
  }

  // A session of its own with a transaction left open.
  std::unique_ptr<Conn> OpenTransaction(const char* script) {
    auto conn = runner().Acquire(ctx());
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return nullptr;
    EXPECT_TRUE((*conn)->ExecScript(ctx(), script).ok());
    return std::move(conn).value();
  }

  // Options with short pauses, every open transaction counting as old, and the log kept.
  IndexKeeper::Options Quick() {
    IndexKeeper::Options o;
    o.waits.old_transaction = 0ms;
    o.first_pause = 20ms;
    o.longest_pause = 80ms;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back(line);
    };
    return o;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  // The lines of the log that begin with `prefix`.
  size_t Told(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : Log()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::mutex mu_;
  std::vector<std::string> log_;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// Started beside an open repeatable-read transaction, the thread starts no build: it looks again
// after each pause, tells the log once, and builds the index once the transaction has ended. A
// try on a request's thread meanwhile answers without waiting and without a second line.
TEST_F(IndexKeeperTest, BuildsOnceTheWayIsClearAndTellsTheLogOnce) {
  std::unique_ptr<Conn> open = OpenTransaction(kRepeatableRead);
  ASSERT_NE(open, nullptr);
  Context root;
  IndexKeeper keeper(root, runner(), Quick());
  keeper.Start(/*ensure_now=*/true);
  ASSERT_TRUE(testing::Eventually([&] { return keeper.passes() >= 4; }));
  EXPECT_EQ(PickIndexState(), "missing");
  EXPECT_FALSE(keeper.ready());
  Status tried = keeper.TryNow(ctx());
  EXPECT_TRUE(tried.ok()) << tried.error().text();
  EXPECT_EQ(PickIndexState(), "missing");
  EXPECT_EQ(Told("ensure database indexes deferred: corvaneld.idx_queue_pending_work_pick: "), 1u)
      << Joined(Log());
  EXPECT_EQ(Log().size(), 1u) << Joined(Log());

  ASSERT_TRUE(open->ExecScript(ctx(), "ROLLBACK").ok());
  ASSERT_TRUE(testing::Eventually([&] { return keeper.ready(); }));
  EXPECT_EQ(PickIndexState(), "valid");
  EXPECT_EQ(Log().back(), "database indexes ensured") << Joined(Log());
  // Ready: the thread makes no more passes.
  const int passes = keeper.passes();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(keeper.passes(), passes);

  root.Cancel();
  keeper.Join();
}

// A thread started without work waits for a try to leave it some: a try that fails for another
// reason than a wait answers the failure, is told once, and the thread tries again after the
// pause (and keeps failing quietly). A try that finds another session at the work leaves it be
// and answers ok.
TEST_F(IndexKeeperTest, ATryLeavesTheThreadWhatItCannotDo) {
  Context root;
  IndexKeeper::Options options = Quick();
  options.indexes = {
      {"idx_test_kept", "corvaneld.no_such_table", "ON corvaneld.no_such_table (x)"}};
  IndexKeeper keeper(root, runner(), options);
  keeper.Start(/*ensure_now=*/false);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(keeper.passes(), 0);

  Status failed = keeper.TryNow(ctx());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().rfind("ensure index corvaneld.idx_test_kept: ", 0), 0u)
      << failed.error().text();
  ASSERT_TRUE(testing::Eventually([&] { return keeper.passes() >= 3; }));
  EXPECT_EQ(Told("ensure database indexes failed: ensure index corvaneld.idx_test_kept: "), 1u)
      << Joined(Log());
  EXPECT_EQ(Log().size(), 1u) << Joined(Log());
  root.Cancel();
  keeper.Join();

  // Another session holds the lock: the try leaves the work to it.
  Context root2;
  IndexKeeper second(root2, runner(), Quick());
  second.Start(/*ensure_now=*/false);
  auto holder = runner().Acquire(ctx());
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(
      (*holder)->Exec(ctx(), "SELECT pg_advisory_lock($1::bigint)", {EnsureIndexLockKey}).ok());
  Status left = second.TryNow(ctx());
  EXPECT_TRUE(left.ok()) << left.error().text();
  EXPECT_EQ(PickIndexState(), "missing");
  EXPECT_EQ(Told("ensure database indexes left to another session: "), 1u) << Joined(Log());
  // Once the holder lets go without having built it, the thread does.
  ASSERT_TRUE(
      (*holder)->Exec(ctx(), "SELECT pg_advisory_unlock($1::bigint)", {EnsureIndexLockKey}).ok());
  ASSERT_TRUE(testing::Eventually([&] { return second.ready(); }));
  EXPECT_EQ(PickIndexState(), "valid");
  root2.Cancel();
  second.Join();
}

// The end of the root context ends the thread even while its build waits for another session
// (a writer of the table too young to count as in the way): the statement is cancelled on the
// server and the lock given back.
TEST_F(IndexKeeperTest, TheRootContextsEndCancelsTheBuildUnderWay) {
  std::unique_ptr<Conn> open =
      OpenTransaction("BEGIN; LOCK TABLE corvaneld.queue_messages IN ROW EXCLUSIVE MODE");
  ASSERT_NE(open, nullptr);
  Context root;
  IndexKeeper::Options options = Quick();
  options.waits.old_transaction = std::chrono::hours(1);  // the build starts, then waits
  options.waits.lock_timeout = std::chrono::hours(1);
  IndexKeeper keeper(root, runner(), options);
  keeper.Start(/*ensure_now=*/true);
  auto waiting = [&] {
    auto n = runner().QueryScalar(
        ctx(),
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "state = 'active' AND query LIKE 'CREATE INDEX CONCURRENTLY%' AND wait_event_type = "
        "'Lock'");
    return n.ok() ? *n : std::string("<error>");
  };
  ASSERT_TRUE(testing::Eventually([&] { return waiting() == "1"; }));

  std::atomic<bool> joined{false};
  std::thread stopper([&] {
    root.Cancel();
    keeper.Join();
    joined = true;
  });
  EXPECT_TRUE(testing::Eventually([&] { return joined.load(); }));
  stopper.join();
  EXPECT_EQ(waiting(), "0");
  EXPECT_TRUE(Log().empty()) << Joined(Log());
  auto free = runner().QueryScalar(
      ctx(),
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 332934 AND "
      "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(*free, "0");
}

}  // namespace
}  // namespace corvaneld::db
