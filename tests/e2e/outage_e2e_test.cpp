// A PostgreSQL outage under the built daemon: the server stopped for 15 seconds while the
// scheduler passes every second and an agent the daemon supervises runs. The passes that meet the
// outage fail and are logged; the daemon, its agent and its pidfile stay, and once the server is
// back the daemon serves and its next pass sweeps again. A daemon limited to a number of passes
// whose database is gone for good ends, with status 1 and the reason in its log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "db/connection.h"
#include "private_cluster.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

constexpr char kRepo[] = "repo_outage";
constexpr auto kOutage = std::chrono::seconds(15);

// True while the process exists and has not ended (a zombie has ended).
bool Running(int64_t pid) {
  char state = 0;
  long ppid = 0;
  return pid > 0 && ProcStateAndParent(std::to_string(pid), &state, &ppid) && state != 'Z';
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OutageE2E : public DaemonTest {
 protected:
  void SetUp() override {
    if (TestAgentPath().empty()) GTEST_SKIP() << "CORVANELD_TEST_AGENT not set";
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(cluster_.Start()) << cluster_.log();
    daemon_ = std::make_unique<Daemon>(dir_.path(), cluster_.url());
    DaemonOptions options;
    options.extra_args = {"--sweep-interval-seconds", "1"};
    ASSERT_NO_FATAL_FAILURE(StartWithAdminToken(options));
    ASSERT_NE(cluster_.pool(), nullptr) << cluster_.log();
    ASSERT_EQ(::mkdir(agents_.Join("out").c_str(), 0700), 0);
    json::Value lanes = json::Obj(
        {{"main", json::Obj({{"adapter", "process"},
                             {"command", json::Arr({json::Value(TestAgentPath()), "--dir",
                                                    json::Value(agents_.Join("out"))})}})}});
    WriteTestFile(repo_.Join("wf.json"),
                  WorkflowText("wf-outage", "Outage", "feature/outage", lanes, JobPerLane(lanes)));
    auto st = cluster_.pool()->runner().Exec(
        ctx(),
        "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
        "state_db_path, display_name, registered_at, last_schema_version, state) "
        "VALUES ($1::text, 'identity:outage', $2::text, '', 'outage', now(), 10, 'active')",
        {kRepo, repo_.path()});
    ASSERT_TRUE(st.ok()) << st.error().text();
    repo_id_ = kRepo;
    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  void TearDown() override {
    if (daemon_ != nullptr) {
      client_.reset();
      daemon_->StopWith(SIGTERM);
    }
    DaemonTest::TearDown();
  }

  PrivateCluster cluster_;
  TempDir repo_;
  TempDir agents_;
};

TEST_F(OutageE2E, TheDaemonAndItsAgentStayUpThroughAFifteenSecondOutage) {
  const std::string run_id = StartRun("wf.json");
  ASSERT_FALSE(run_id.empty());
  const std::string session = RegisterSession(run_id, "writer", "main");
  const json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
  const int64_t agent =
      At(started, {"pid"}).is_null() ? -1 : std::stoll(Text(At(started, {"pid"})));
  ASSERT_TRUE(Running(agent)) << CanonicalText(started);
  const std::string cursor_sql =
      "SELECT count(*) FROM corvaneld.scheduler_cursors WHERE repository_id = $1::text AND "
      "run_id = $2::text AND state = 'active' AND last_sweep_at > $3::timestamptz";
  ASSERT_TRUE(Eventually([&] {
    return cluster_.Scalar(cursor_sql, {kRepo, run_id, "-infinity"}) == "1";
  })) << "the scheduler never swept the run";

  ASSERT_TRUE(cluster_.Stop()) << cluster_.log();
  const auto outage_began = std::chrono::steady_clock::now();
  // Passes meet the outage and fail; the daemon answers what needs no database meanwhile.
  const std::string failed = "recovery scheduler pass failed: ";
  Eventually([&] {
    return Count(daemon_->stderr_text(), failed) >= 2 || !Running(daemon_->pid());
  });
  ASSERT_TRUE(Running(daemon_->pid())) << daemon_->stderr_text();
  EXPECT_GE(Count(daemon_->stderr_text(), failed), 2u) << daemon_->stderr_text();
  EXPECT_TRUE(IsOk(client_->Hello()));
  std::this_thread::sleep_until(outage_began + kOutage);
  ASSERT_TRUE(Running(daemon_->pid())) << daemon_->stderr_text();
  EXPECT_TRUE(Running(agent));
  ASSERT_TRUE(cluster_.Start()) << cluster_.log();
  const std::string back = cluster_.Scalar("SELECT now()::text");

  // A pass after the outage sweeps the run again, and the daemon serves requests that need the
  // database, on the connection it had before the outage.
  EXPECT_TRUE(Eventually([&] { return cluster_.Scalar(cursor_sql, {kRepo, run_id, back}) == "1"; }))
      << daemon_->stderr_text();
  json::Value status;
  EXPECT_TRUE(Eventually([&] {
    status = Raw("supervise.status", json::Obj({{"session_id", session}}));
    return IsOk(status);
  })) << CanonicalText(status);
  EXPECT_EQ(Str(Data(status), {"state"}), "attached") << CanonicalText(status);
  EXPECT_EQ(Str(Data(status), {"liveness"}), "alive") << CanonicalText(status);
  EXPECT_TRUE(Running(daemon_->pid()));
  EXPECT_TRUE(Running(agent));
  EXPECT_TRUE(base::Exists(daemon_->pidfile_path()));
  EXPECT_GE(Count(daemon_->stderr_text(), failed), 2u);
  EXPECT_EQ(daemon_->stderr_text().find("recovery scheduler: "), std::string::npos)
      << daemon_->stderr_text();
}

// --max-sweeps counts only passes that succeed: against a database dropped for good, the
// daemon ends after a few failed passes in a row, with status 1 and the reason logged.
using LimitedSweepsE2E = DaemonTest;

TEST_F(LimitedSweepsE2E, MaxSweepsEndsWhenTheDatabaseIsGoneForGood) {
  // A first start migrates the database; it is then stopped.
  ASSERT_NO_FATAL_FAILURE(StartWithAdminToken());
  ASSERT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
  // The limited daemon's first pass waits for the table its list reads, held by this test, so
  // that the database is dropped before any pass of it could succeed.
  auto held = runner().BeginTx(ctx());
  ASSERT_TRUE(held.ok()) << held.error().text();
  ASSERT_TRUE((*held)->Exec(ctx(), "LOCK TABLE corvaneld.runs IN ACCESS EXCLUSIVE MODE").ok());
  auto holder = (*held)->QueryScalar(ctx(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  DaemonOptions options;
  options.extra_args = {"--max-sweeps", "1", "--sweep-interval-seconds", "0.1"};
  ASSERT_TRUE(daemon_->Start(options)) << daemon_->stderr_text();
  // Every test database is a clone of one template, so a relation's oid is the same in all of
  // them: the wait looked for is one in this database.
  const std::string waiting =
      "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE NOT l.granted "
      "AND c.relname = 'runs' "
      "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  auto maintenance = db::Connect(ctx(), testing::WithDatabase(url(), "postgres"), "test");
  ASSERT_TRUE(maintenance.ok()) << maintenance.error().text();
  EXPECT_TRUE(testing::Eventually([&] {
    auto n = runner().QueryScalar(ctx(), waiting);
    return n.ok() && *n == "1";
  })) << "the daemon's first pass never waited for the table";
  // The drop ends every session of the database at once, but not in one step: were the holder's
  // to end first, the waiting pass could take the table and succeed before its own end came.
  // So no new session may start, and every session but the holder's is ended (and waited for)
  // while the table is still held; only then is the database dropped.
  const std::string quoted = "\"" + database_name() + "\"";
  auto& m = maintenance->runner();
  ASSERT_TRUE(m.Exec(ctx(), "ALTER DATABASE " + quoted + " ALLOW_CONNECTIONS false").ok());
  auto ended = m.QueryScalar(ctx(),
                             "SELECT count(*) FILTER (WHERE NOT pg_terminate_backend(pid, 10000)) "
                             "FROM pg_stat_activity WHERE datname = $1::text AND pid <> $2::int",
                             {database_name(), *holder});
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  ASSERT_EQ(*ended, "0") << "a session of the database did not end";
  ASSERT_TRUE(m.Exec(ctx(), "DROP DATABASE " + quoted + " WITH (FORCE)").ok());
  held->reset();
  maintenance->Close();

  EXPECT_EQ(daemon_->Wait(std::chrono::seconds(60)), 1) << daemon_->stderr_text();
  const std::string log = daemon_->stderr_text();
  EXPECT_NE(log.find("recovery scheduler: 5 passes failed in a row with max_sweeps set; the last: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("max_sweeps_reached"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvaneld::e2e
