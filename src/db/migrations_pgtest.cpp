// The migration runner against a real server: a whole walk, the checks of recorded sums, the
// refusals, the advisory lock (taken, waited for, always released), and the strict reading of the
// bookkeeping inside a run. Then the indexes kept beside the schema: built and repaired outside
// the versioned set, and never waiting unbounded for another session of the database.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/config.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::db {
namespace {

constexpr char kVersion[] = "9.9.9-test";
constexpr char kPickIndex[] = "idx_queue_pending_work_pick";

std::string WithParam(const std::string& url, const std::string& kv) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + kv;
}

// Each test starts without the daemon's schema, whatever the template held.
class MigrationsTest : public corvaneld::testing::TestDatabase {
 protected:
  void SetUp() override {
    TestDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status dropped = runner().Exec(ctx(), "DROP SCHEMA IF EXISTS corvaneld CASCADE");
    ASSERT_TRUE(dropped.ok()) << dropped.error().text();
  }

  std::string Scalar(const std::string& sql) {
    auto v = runner().QueryScalar(ctx(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.error().text();
    return v.ok() ? *v : std::string("<error>");
  }

  void Migrate() {
    auto v = ApplyMigrations(ctx(), runner(), kVersion);
    ASSERT_TRUE(v.ok()) << v.error().text();
    ASSERT_EQ(*v, 10);
  }

  // True when no session of this database holds the migration lock: try it from a connection of
  // its own and give it back.
  bool LockIsFree(int64_t key = MigrationLockKey) {
    auto conn = runner().Acquire(ctx());
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return false;
    auto got = (*conn)->QueryScalar(ctx(), "SELECT pg_try_advisory_lock($1::bigint)", {key});
    EXPECT_TRUE(got.ok()) << got.error().text();
    if (!got.ok() || *got != "t") return false;
    EXPECT_TRUE((*conn)->Exec(ctx(), "SELECT pg_advisory_unlock($1::bigint)", {key}).ok());
    return true;
  }

  // "valid", "invalid" or "missing": an index of schema corvaneld.
  std::string IndexState(const std::string& name) {
    auto v = runner().QueryScalar(
        ctx(),
        "SELECT coalesce((SELECT CASE WHEN i.indisvalid THEN 'valid' ELSE 'invalid' END FROM "
        "pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE c.relname = $1::text AND "
        "c.relnamespace = 'corvaneld'::regnamespace), 'missing')",
        {name});
    EXPECT_TRUE(v.ok()) << v.error().text();
    return v.ok() ? *v : "<error>";
  }
  std::string IndexOid(const std::string& name) {
    return Scalar("SELECT coalesce((SELECT oid::text FROM pg_class WHERE relname = '" + name +
                  "' AND relnamespace = 'corvaneld'::regnamespace), '')");
  }

  // The same, allowing the server a moment to end a session whose connection was just closed.
  bool LockIsFreeSoon() {
    return testing::Eventually([&] {
             return Scalar(
                        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = "
                        "332933 AND database = (SELECT oid FROM pg_database WHERE datname = "
                        "current_database())") == "0";
           }) &&
           LockIsFree();
  }

  // Waits (bounded) until a session of this database shows `condition` in pg_stat_activity /
  // pg_locks, so a test can act while a run is at a known point.
  bool WaitFor(const std::string& count_sql) {
    return testing::Eventually([&] { return Scalar(count_sql) != "0"; });
  }

  // A session of its own with a transaction left open by `script` (as an operator's psql
  // session would hold one); destroying it rolls the transaction back.
  std::unique_ptr<Conn> OpenTransaction(const std::string& script) {
    auto conn = runner().Acquire(ctx());
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return nullptr;
    Status begun = (*conn)->ExecScript(ctx(), script);
    EXPECT_TRUE(begun.ok()) << script << ": " << begun.error().text();
    return std::move(conn).value();
  }
  static std::string Pid(Conn& conn) {
    Context c;
    auto pid = conn.QueryScalar(c, "SELECT pg_backend_pid()");
    return pid.ok() ? *pid : "<error>";
  }

  // The pick index as an interrupted concurrent build leaves it: there, invalid.
  void LeaveInvalidPickIndex() {
    ASSERT_TRUE(runner()
                    .ExecScript(ctx(),
                                "CREATE INDEX idx_queue_pending_work_pick ON "
                                "corvaneld.queue_messages (run_id); UPDATE pg_index SET "
                                "indisvalid = false WHERE indexrelid = "
                                "'corvaneld.idx_queue_pending_work_pick'::regclass")
                    .ok());
  }
};

TEST_F(MigrationsTest, EmptyDatabaseGetsAllTenThenNothing) {
  Migrate();
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.schema_migrations"), "10");
  EXPECT_EQ(Scalar("SELECT value FROM corvaneld.schema_meta WHERE key = 'substrate_version'"),
            "10");
  auto migrations = Migrations();
  ASSERT_TRUE(migrations.ok());
  for (const Migration& m : *migrations) {
    auto row = runner().QueryRow(ctx(),
                                 "SELECT label, sha256, daemon_version FROM "
                                 "corvaneld.schema_migrations WHERE version = $1::integer",
                                 {m.version});
    ASSERT_TRUE(row.ok()) << m.version << ": " << row.error().text();
    EXPECT_EQ(row->at("label").as_text(), m.label);
    EXPECT_EQ(row->at("sha256").as_text(), SHA256(m));
    EXPECT_EQ(row->at("daemon_version").as_text(), kVersion);
  }
  auto read = ReadSchemaVersion(ctx(), runner());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, 10);
  EXPECT_TRUE(LockIsFree());

  std::string applied = Scalar(
      "SELECT string_agg(applied_at::text, ',' ORDER BY version) FROM corvaneld.schema_migrations");
  auto again = ApplyMigrations(ctx(), runner(), "other-version");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, 10);
  EXPECT_EQ(Scalar("SELECT string_agg(applied_at::text, ',' ORDER BY version) FROM "
                   "corvaneld.schema_migrations"),
            applied);
  EXPECT_EQ(
      Scalar(
          "SELECT count(*) FROM corvaneld.schema_migrations WHERE daemon_version <> '9.9.9-test'"),
      "0");
  EXPECT_TRUE(LockIsFree());
}

TEST_F(MigrationsTest, RecordedSums) {
  Migrate();
  // A trailing newline (or other surrounding white space) in a recorded sum still matches, and
  // a version with no recorded row is not checked.
  ASSERT_TRUE(
      runner()
          .Exec(
              ctx(),
              "UPDATE corvaneld.schema_migrations SET sha256 = sha256 || E'\\n' WHERE version = 2")
          .ok());
  ASSERT_TRUE(
      runner()
          .Exec(ctx(),
                "UPDATE corvaneld.schema_migrations SET sha256 = '  ' || sha256 WHERE version = 7")
          .ok());
  ASSERT_TRUE(
      runner().Exec(ctx(), "DELETE FROM corvaneld.schema_migrations WHERE version = 4").ok());
  auto ok = ApplyMigrations(ctx(), runner(), kVersion);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, 10);
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.schema_migrations"), "9");  // nothing re-applied

  ASSERT_TRUE(
      runner()
          .Exec(ctx(),
                "UPDATE corvaneld.schema_migrations SET sha256 = repeat('0', 64) WHERE version = 3")
          .ok());
  auto bad = ApplyMigrations(ctx(), runner(), kVersion);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "daemon PostgreSQL migration 3 hash mismatch");
  EXPECT_TRUE(LockIsFree());
}

TEST_F(MigrationsTest, HashMismatchStopsBeforeLaterFiles) {
  auto all = Migrations();
  ASSERT_TRUE(all.ok());
  std::vector<Migration> first_five(all->begin(), all->begin() + 5);
  auto five = ApplyMigrationList(ctx(), runner(), kVersion, first_five);
  ASSERT_TRUE(five.ok()) << five.error().text();
  EXPECT_EQ(*five, 5);

  ASSERT_TRUE(
      runner()
          .Exec(ctx(),
                "UPDATE corvaneld.schema_migrations SET sha256 = repeat('a', 64) WHERE version = 3")
          .ok());
  auto bad = ApplyMigrations(ctx(), runner(), kVersion);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "daemon PostgreSQL migration 3 hash mismatch");
  EXPECT_EQ(Scalar("SELECT value FROM corvaneld.schema_meta WHERE key = 'substrate_version'"), "5");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.schema_migrations"), "5");
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'corvaneld' AND tablename = "
                   "'repo_event_chain_heads'"),
            "0");
  EXPECT_TRUE(LockIsFree());
}

TEST_F(MigrationsTest, RefusesWhatItCannotRead) {
  struct Case {
    const char* value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"11", "daemon PostgreSQL schema version 11 is newer than supported 10"},
      {"ten", "parse schema version \"ten\": invalid syntax"},
      {"99999999999999999999", "parse schema version \"99999999999999999999\": value out of range"},
  };
  Migrate();
  for (const Case& c : cases) {
    ASSERT_TRUE(
        runner()
            .Exec(
                ctx(),
                "UPDATE corvaneld.schema_meta SET value = $1::text WHERE key = 'substrate_version'",
                {c.value})
            .ok());
    auto got = ApplyMigrations(ctx(), runner(), kVersion);
    ASSERT_FALSE(got.ok()) << c.value;
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.schema_migrations"), "10") << c.value;
    EXPECT_TRUE(LockIsFree()) << c.value;
    // The doctor's reader agrees on the parse failure and on the newer version.
    auto read = ReadSchemaVersion(ctx(), runner());
    EXPECT_EQ(read.ok(), std::string(c.value) == "11") << c.value;
  }
  // A padded version reads as the number.
  ASSERT_TRUE(
      runner()
          .Exec(ctx(),
                "UPDATE corvaneld.schema_meta SET value = ' 10\n' WHERE key = 'substrate_version'")
          .ok());
  auto padded = ApplyMigrations(ctx(), runner(), kVersion);
  ASSERT_TRUE(padded.ok()) << padded.error().text();
  EXPECT_EQ(*padded, 10);
}

TEST_F(MigrationsTest, DoctorReaderIsLenient) {
  // No schema at all, then a table without the row, then an empty value: all read as 0.
  auto none = ReadSchemaVersion(ctx(), runner());
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_EQ(*none, 0);
  ASSERT_TRUE(runner()
                  .ExecScript(ctx(),
                              "CREATE SCHEMA corvaneld; CREATE TABLE corvaneld.schema_meta (key "
                              "text PRIMARY KEY, value text NOT NULL)")
                  .ok());
  EXPECT_EQ(*ReadSchemaVersion(ctx(), runner()), 0);
  ASSERT_TRUE(runner()
                  .Exec(ctx(), "INSERT INTO corvaneld.schema_meta VALUES ('substrate_version', '')")
                  .ok());
  EXPECT_EQ(*ReadSchemaVersion(ctx(), runner()), 0);
}

// Inside a run only a missing table, a missing row or empty text mean "nothing recorded". A read
// that fails otherwise must stop the run: reading it as version 0 would apply every file again
// over a live schema, and reading a sum as absent would skip its check.
TEST_F(MigrationsTest, FailedBookkeepingReadsStopTheRun) {
  Migrate();
  ASSERT_TRUE(runner()
                  .ExecScript(ctx(),
                              "ALTER TABLE corvaneld.schema_meta RENAME TO schema_meta_real;"
                              "CREATE VIEW corvaneld.schema_meta AS SELECT key, (value::integer / "
                              "0)::text AS value "
                              "FROM corvaneld.schema_meta_real")
                  .ok());
  auto version_fails = ApplyMigrations(ctx(), runner(), kVersion);
  ASSERT_FALSE(version_fails.ok());
  EXPECT_EQ(version_fails.error().text().rfind("read daemon PostgreSQL schema version: ", 0), 0u)
      << version_fails.error().text();
  EXPECT_TRUE(version_fails.error().Is(ErrorKind::kDatabase));
  EXPECT_EQ(*ReadSchemaVersion(ctx(), runner()), 0);  // the doctor's reader stays lenient
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.schema_migrations"), "10");
  EXPECT_TRUE(LockIsFree());

  ASSERT_TRUE(
      runner()
          .ExecScript(ctx(),
                      "DROP VIEW corvaneld.schema_meta;"
                      "ALTER TABLE corvaneld.schema_meta_real RENAME TO schema_meta;"
                      "ALTER TABLE corvaneld.schema_migrations RENAME TO schema_migrations_real;"
                      "CREATE VIEW corvaneld.schema_migrations AS SELECT version, label, "
                      "(sha256::integer)::text AS sha256, applied_at, daemon_version "
                      "FROM corvaneld.schema_migrations_real")
          .ok());
  auto sum_fails = ApplyMigrations(ctx(), runner(), kVersion);
  ASSERT_FALSE(sum_fails.ok());
  EXPECT_EQ(
      sum_fails.error().text().rfind("read recorded sha256 of daemon PostgreSQL migration 1: ", 0),
      0u)
      << sum_fails.error().text();
  EXPECT_TRUE(LockIsFree());
}

TEST_F(MigrationsTest, MissingRecordTableIsNotRecorded) {
  // A schema at version 1 whose files never created schema_migrations: the sum of file 1 is
  // simply not checked.
  ASSERT_TRUE(runner()
                  .ExecScript(ctx(),
                              "CREATE SCHEMA corvaneld; CREATE TABLE corvaneld.schema_meta (key "
                              "text PRIMARY KEY, value text NOT NULL);"
                              "INSERT INTO corvaneld.schema_meta VALUES ('substrate_version', '1')")
                  .ok());
  Migration one{1, "one", "sql/0001_one.sql", "SELECT 1"};
  auto got = ApplyMigrationList(ctx(), runner(), kVersion, {one});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, 1);
}

TEST_F(MigrationsTest, FailingFileLeavesEarlierFilesAndNothingOfItself) {
  Migration one{
      1, "one", "sql/0001_one.sql",
      "CREATE SCHEMA IF NOT EXISTS corvaneld;"
      "CREATE TABLE IF NOT EXISTS corvaneld.schema_migrations (version integer PRIMARY KEY, "
      "label text NOT NULL, sha256 text NOT NULL, applied_at timestamptz NOT NULL DEFAULT now(), "
      "daemon_version text NOT NULL);"};
  Migration two{2, "two", "sql/0002_two.sql",
                "CREATE TABLE corvaneld.half_done (x int); SELECT 1/0;"};
  auto got = ApplyMigrationList(ctx(), runner(), kVersion, {one, two});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrorKind::kDatabase)) << got.error().text();
  EXPECT_EQ(Scalar("SELECT value FROM corvaneld.schema_meta WHERE key = 'substrate_version'"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.schema_migrations"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'half_done'"), "0");
  EXPECT_TRUE(LockIsFree());
}

TEST_F(MigrationsTest, ConcurrentRunsApplyEachFileOnce) {
  // Two daemons: a pool each.
  auto a = Connect(ctx(), url(), "a");
  auto b = Connect(ctx(), url(), "b");
  ASSERT_TRUE(a.ok() && b.ok());
  // Each migrates, then ensures the indexes kept outside the versioned set, as start-up does.
  Result<int64_t> ra = Error::Text("not run"), rb = Error::Text("not run");
  Result<EnsureOutcome> ea = Error::Text("not run"), eb = Error::Text("not run");
  std::thread ta([&] {
    Context c;
    ra = ApplyMigrations(c, a->runner(), "a");
    if (ra.ok()) ea = EnsureIndexes(c, a->runner());
  });
  std::thread tb([&] {
    Context c;
    rb = ApplyMigrations(c, b->runner(), "b");
    if (rb.ok()) eb = EnsureIndexes(c, b->runner());
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.ok()) << ra.error().text();
  ASSERT_TRUE(rb.ok()) << rb.error().text();
  ASSERT_TRUE(ea.ok()) << ea.error().text();
  ASSERT_TRUE(eb.ok()) << eb.error().text();
  // One of them at least did the work; the other found it done or left it to the first.
  EXPECT_TRUE(ea->state == EnsureState::kReady || eb->state == EnsureState::kReady);
  EXPECT_NE(ea->state, EnsureState::kDeferred) << ea->reason;
  EXPECT_NE(eb->state, EnsureState::kDeferred) << eb->reason;
  EXPECT_EQ(IndexState(kPickIndex), "valid");
  EXPECT_EQ(*ra, 10);
  EXPECT_EQ(*rb, 10);
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.schema_migrations"), "10");
  EXPECT_EQ(Scalar("SELECT count(DISTINCT daemon_version) FROM corvaneld.schema_migrations"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.audit_segments"), "1");
  a->Close();
  b->Close();
  EXPECT_TRUE(LockIsFree());
  EXPECT_TRUE(LockIsFree(EnsureIndexLockKey));
}

TEST_F(MigrationsTest, WaitsForTheLockAndGivesUpWhenCancelled) {
  // Another session holds the lock: the run waits in step 1; cancelling it applies nothing.
  auto holder = runner().Acquire(ctx());
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(
      (*holder)->Exec(ctx(), "SELECT pg_advisory_lock($1::bigint)", {MigrationLockKey}).ok());
  Context run_ctx;
  Result<int64_t> got = Error::Text("not run");
  std::thread t([&] { got = ApplyMigrations(run_ctx, runner(), kVersion); });
  bool waiting = WaitFor(
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = "
      "332933 "
      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  run_ctx.Cancel();
  t.join();
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled)) << got.error().text();
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_namespace WHERE nspname = 'corvaneld'"), "0");
  ASSERT_TRUE(
      (*holder)->Exec(ctx(), "SELECT pg_advisory_unlock($1::bigint)", {MigrationLockKey}).ok());
  holder->reset();
  EXPECT_TRUE(LockIsFree());
}

TEST_F(MigrationsTest, CancelledWhileAFileRunsLeavesNothingAndFreesTheLock) {
  Migrate();
  auto list = Migrations();
  ASSERT_TRUE(list.ok());
  list->push_back(Migration{11, "slow", "sql/0011_slow.sql",
                            "CREATE TABLE corvaneld.slow_marker (x int); SELECT pg_sleep(60);"});
  Context run_ctx;
  Result<int64_t> got = Error::Text("not run");
  std::thread t([&] { got = ApplyMigrationList(run_ctx, runner(), kVersion, *list); });
  bool running = WaitFor(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = "
      "'active' "
      "AND query LIKE '%slow_marker%' AND pid <> pg_backend_pid()");
  run_ctx.Cancel();
  t.join();
  ASSERT_TRUE(running);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled)) << got.error().text();
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'slow_marker'"), "0");
  EXPECT_EQ(Scalar("SELECT value FROM corvaneld.schema_meta WHERE key = 'substrate_version'"),
            "10");
  EXPECT_TRUE(LockIsFree());
}

// When even the second unlock fails on a connection that is still open, that connection must
// not go back to the pool still holding the lock: it is closed, which frees the lock.
TEST_F(MigrationsTest, ConnectionIsClosedWhenTheUnlockFails) {
  // pg_catalog searched after public, so a function of public can stand in for the unlock.
  ASSERT_TRUE(
      runner()
          .ExecScript(
              ctx(),
              "CREATE FUNCTION public.pg_advisory_unlock(bigint) RETURNS boolean LANGUAGE plpgsql "
              "AS $$ BEGIN RAISE EXCEPTION 'unlock refused'; END $$")
          .ok());
  auto pool = Connect(ctx(), WithParam(url(), "search_path=public,pg_catalog"), kVersion);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto got = ApplyMigrations(ctx(), pool->runner(), kVersion);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("unlock refused"), std::string::npos) << got.error().text();
  // The files were applied; only the unlock failed.
  EXPECT_EQ(Scalar("SELECT value FROM corvaneld.schema_meta WHERE key = 'substrate_version'"),
            "10");
  // The pool is still open: had the connection gone back to it, the lock would still be held.
  EXPECT_TRUE(LockIsFreeSoon());
  pool->Close();
}

TEST_F(MigrationsTest, ConnectAndMigrate) {
  auto got = ConnectAndMigrate(ctx(), url(), kVersion);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->second, 10);
  EXPECT_EQ(
      *got->first.runner().QueryScalar(ctx(), "SELECT count(*) FROM corvaneld.schema_migrations"),
      "10");
  got->first.Close();

  ASSERT_TRUE(
      runner()
          .Exec(ctx(),
                "UPDATE corvaneld.schema_meta SET value = '12' WHERE key = 'substrate_version'")
          .ok());
  auto newer = ConnectAndMigrate(ctx(), url(), kVersion);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error().text(), "daemon PostgreSQL schema version 12 is newer than supported 10");
}

// The claim's pick index is kept outside the versioned set, as is the index of the dependency
// rows by upstream job: migrating builds neither, ensuring builds both (once; later runs leave
// them be), and neither the count of files nor the version moves. An
// index an interrupted concurrent build left invalid is built again; one that the earlier
// versioned file made (same name and definition) is kept as it is.
TEST_F(MigrationsTest, EnsuredIndexIsBuiltOutsideTheVersionedSet) {
  struct Case {
    const char* name;
    const char* before;  // SQL run after migrating, before ensuring ("" for none)
    bool rebuilt;        // whether the index ensuring finds is replaced
  };
  const Case cases[] = {
      {"missing", "", true},
      {"left invalid by an interrupted build",
       "CREATE INDEX idx_queue_pending_work_pick ON corvaneld.queue_messages (run_id); "
       "UPDATE pg_index SET indisvalid = false WHERE indexrelid = "
       "'corvaneld.idx_queue_pending_work_pick'::regclass",
       true},
      {"made by the earlier versioned file",
       "CREATE INDEX IF NOT EXISTS idx_queue_pending_work_pick ON corvaneld.queue_messages "
       "(repository_id, run_id, target_role_id, priority DESC, created_at, message_id) WHERE "
       "kind = 'work' AND state = 'pending'",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(runner().Exec(ctx(), "DROP SCHEMA IF EXISTS corvaneld CASCADE").ok());
    Migrate();
    for (const EnsuredIndex& kept : EnsuredIndexes()) {
      EXPECT_EQ(IndexState(kept.name), "missing") << kept.name;  // not part of any file
    }
    if (*c.before != '\0') {
      ASSERT_TRUE(runner().ExecScript(ctx(), c.before).ok());
    }
    const std::string before = IndexOid(kPickIndex);

    auto ran = EnsureIndexes(ctx(), runner());
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(ran->state, EnsureState::kReady) << ran->reason;
    EXPECT_EQ(IndexState(kPickIndex), "valid");
    const std::string built = IndexOid(kPickIndex);
    EXPECT_EQ(built != before, c.rebuilt);
    EXPECT_EQ(Scalar("SELECT pg_get_indexdef('corvaneld.idx_queue_pending_work_pick'::regclass)"),
              "CREATE INDEX idx_queue_pending_work_pick ON corvaneld.queue_messages USING btree "
              "(repository_id, run_id, target_role_id, priority DESC, created_at, message_id) "
              "WHERE ((kind = 'work'::text) AND (state = 'pending'::text))");
    // The other kept indexes, on the dependency rows by upstream job and on expired leases by job,
    // are built in the same pass.
    for (const EnsuredIndex& kept : EnsuredIndexes()) {
      EXPECT_EQ(IndexState(kept.name), "valid") << kept.name;
    }
    EXPECT_EQ(Scalar("SELECT pg_get_indexdef('corvaneld.idx_job_dependencies_upstream'::regclass)"),
              "CREATE INDEX idx_job_dependencies_upstream ON corvaneld.job_dependencies USING "
              "btree (repository_id, depends_on_job_id, job_id)");
    EXPECT_EQ(Scalar("SELECT pg_get_indexdef('corvaneld.idx_leases_expired_job'::regclass)"),
              "CREATE INDEX idx_leases_expired_job ON corvaneld.leases USING btree "
              "(repository_id, resource_id) WHERE (state = 'expired'::text)");

    // Again: nothing changes. Neither run recorded anything.
    auto again = EnsureIndexes(ctx(), runner());
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->state, EnsureState::kReady) << again->reason;
    EXPECT_EQ(IndexOid(kPickIndex), built);
    EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.schema_migrations"), "10");
    EXPECT_EQ(Scalar("SELECT value FROM corvaneld.schema_meta WHERE key = 'substrate_version'"),
              "10");
    auto version = ApplyMigrations(ctx(), runner(), kVersion);
    ASSERT_TRUE(version.ok()) << version.error().text();
    EXPECT_EQ(*version, 10);
    EXPECT_TRUE(LockIsFree(EnsureIndexLockKey));
  }
}

// A session that holds the ensuring lock is building: another run leaves the work to it at once
// rather than waiting (a waiting statement would hold a snapshot the build has to wait for). A
// build that fails returns its failure and frees the lock.
TEST_F(MigrationsTest, EnsuringLeavesTheWorkToTheHolderAndFreesTheLockOnFailure) {
  Migrate();
  {
    auto holder = runner().Acquire(ctx());
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(
        (*holder)->Exec(ctx(), "SELECT pg_advisory_lock($1::bigint)", {EnsureIndexLockKey}).ok());
    auto ran = EnsureIndexes(ctx(), runner());
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(ran->state, EnsureState::kBusy);
    EXPECT_EQ(IndexState(kPickIndex), "missing");
    ASSERT_TRUE(
        (*holder)->Exec(ctx(), "SELECT pg_advisory_unlock($1::bigint)", {EnsureIndexLockKey}).ok());
  }
  auto failed = EnsureIndexList(
      ctx(), runner(),
      {{"idx_test_ensured", "corvaneld.no_such_table", "ON corvaneld.no_such_table (x)"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().rfind("ensure index corvaneld.idx_test_ensured: ", 0), 0u)
      << failed.error().text();
  EXPECT_TRUE(LockIsFree(EnsureIndexLockKey));
}

// Before it builds or drops anything, ensuring looks for what the work would wait for: a build
// waits for the transactions holding a lock on the table that conflicts with its own (a writer)
// and then for every older snapshot of the database, a drop for every transaction with any lock
// on the table. A transaction that has been open for a while and holds such a lock or runs with
// a snapshot is in the way, and so is a snapshot kept between statements (repeatable read) however
// young: nothing says it ends soon, and a build started beside it would give up at its last wait.
// A writer of another table (a transaction id, but no snapshot and no lock on the table) is not,
// nor is a reader of the table before a build. While one is in the way nothing is started and the
// index stays as it was; once it has ended, the next pass builds (or repairs) the index.
TEST_F(MigrationsTest, NothingIsStartedWhileATransactionTheWorkWouldWaitForIsThere) {
  Migrate();
  ASSERT_TRUE(runner().Exec(ctx(), "CREATE TABLE public.keeper_other (x int)").ok());
  constexpr char kRepeatableRead[] =
      "BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT 1 FROM corvaneld.queue_messages LIMIT 1";
  constexpr char kReader[] = "BEGIN; SELECT 1 FROM corvaneld.queue_messages LIMIT 1";
  constexpr char kTableWriter[] =
      "BEGIN; LOCK TABLE corvaneld.queue_messages IN ROW EXCLUSIVE MODE";
  constexpr char kOtherWriter[] = "BEGIN; INSERT INTO public.keeper_other VALUES (1)";
  constexpr auto kOld = std::chrono::milliseconds(0);  // every open transaction counts as old
  constexpr auto kYoung = std::chrono::hours(1);       // none does
  struct Case {
    const char* name;
    bool invalid_before;  // the index is there, invalid (else missing)
    const char* transaction;
    std::chrono::milliseconds old_transaction;
    EnsureState want;
  };
  const Case cases[] = {
      {"a repeatable-read snapshot, index missing", false, kRepeatableRead, kOld,
       EnsureState::kDeferred},
      {"a repeatable-read snapshot, index invalid", true, kRepeatableRead, kOld,
       EnsureState::kDeferred},
      {"a young repeatable-read snapshot", false, kRepeatableRead, kYoung, EnsureState::kDeferred},
      {"a writer of the table, index missing", false, kTableWriter, kOld, EnsureState::kDeferred},
      {"a writer of another table, index missing", false, kOtherWriter, kOld, EnsureState::kReady},
      {"a writer of another table, index invalid", true, kOtherWriter, kOld, EnsureState::kReady},
      {"a reader of the table, index invalid", true, kReader, kOld, EnsureState::kDeferred},
      {"a reader of the table, index missing", false, kReader, kOld, EnsureState::kReady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnsureWaits waits;
    waits.old_transaction = c.old_transaction;
    // Should a build start after all, it gives up soon rather than after the default.
    waits.lock_timeout = std::chrono::milliseconds(200);
    ASSERT_TRUE(
        runner().Exec(ctx(), "DROP INDEX IF EXISTS corvaneld.idx_queue_pending_work_pick").ok());
    if (c.invalid_before) {
      ASSERT_NO_FATAL_FAILURE(LeaveInvalidPickIndex());
    }
    const std::string state_before = IndexState(kPickIndex);
    const std::string oid_before = IndexOid(kPickIndex);

    std::unique_ptr<Conn> open = OpenTransaction(c.transaction);
    ASSERT_NE(open, nullptr);
    auto ran = EnsureIndexes(ctx(), runner(), waits);
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(ran->state, c.want) << ran->reason;
    if (c.want == EnsureState::kDeferred) {
      EXPECT_NE(ran->reason.find("pid " + Pid(*open) + " "), std::string::npos) << ran->reason;
      EXPECT_EQ(IndexState(kPickIndex), state_before);
      EXPECT_EQ(IndexOid(kPickIndex), oid_before);
      EXPECT_TRUE(LockIsFree(EnsureIndexLockKey));
      // The way is clear once the transaction has ended.
      ASSERT_TRUE(open->ExecScript(ctx(), "ROLLBACK").ok());
      ran = EnsureIndexes(ctx(), runner(), waits);
      ASSERT_TRUE(ran.ok()) << ran.error().text();
      EXPECT_EQ(ran->state, EnsureState::kReady) << ran->reason;
    }
    EXPECT_EQ(IndexState(kPickIndex), "valid");
    if (c.invalid_before) {
      EXPECT_NE(IndexOid(kPickIndex), oid_before);
    }
    EXPECT_TRUE(LockIsFree(EnsureIndexLockKey));
  }
}

// What lock_timeout bounds: every wait of a concurrent build or drop for another session. A
// transaction too young to count as in the way that then stays open makes the statement give up
// after the lock_timeout (not the statement_timeout), and the pass is deferred. A build given up
// after it made its catalog entry is dropped in the same pass, so that no invalid index is left
// for every queue write to keep up; only when that drop has to wait too (the transaction holds a
// lock on the table), and gives up after the lock_timeout, is the index left invalid, and the
// next pass once the way is clear repairs it.
TEST_F(MigrationsTest, EveryWaitOfABuildOrDropForAnotherSessionIsBounded) {
  Migrate();
  struct Case {
    const char* name;
    bool invalid_before;
    const char* transaction;
    bool running;      // `transaction` is a statement left running (else a transaction left idle)
    const char* left;  // the index's state after the pass
  };
  const Case cases[] = {
      {"the build's wait for an older snapshot (the given-up build is dropped)", false,
       "SELECT pg_sleep(600)", true, "missing"},
      {"the build's wait for the table's writers (the drop waits for them too)", false,
       "BEGIN; LOCK TABLE corvaneld.queue_messages IN ROW EXCLUSIVE MODE", false, "invalid"},
      {"the build's wait for the table's lock", false,
       "BEGIN; LOCK TABLE corvaneld.queue_messages IN SHARE UPDATE EXCLUSIVE MODE", false,
       "missing"},
      {"the drop's wait for the table's readers", true,
       "BEGIN; SELECT 1 FROM corvaneld.queue_messages LIMIT 1", false, "invalid"},
  };
  EnsureWaits waits;
  waits.lock_timeout = std::chrono::milliseconds(200);
  waits.old_transaction = std::chrono::hours(1);  // nothing running counts as in the way
  // Two connections: the other session's, and the one ensuring runs on and that is then asked
  // for its settings.
  auto two = Connect(ctx(), WithParam(url(), "pool_max_conns=2"), kVersion);
  ASSERT_TRUE(two.ok()) << two.error().text();
  Runner& ensuring = two->runner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        runner().Exec(ctx(), "DROP INDEX IF EXISTS corvaneld.idx_queue_pending_work_pick").ok());
    if (c.invalid_before) {
      ASSERT_NO_FATAL_FAILURE(LeaveInvalidPickIndex());
    }
    auto open = ensuring.Acquire(ctx());
    ASSERT_TRUE(open.ok());
    Context statement_ctx;
    std::thread statement;
    // Ends the running statement however the case ends.
    struct Ender {
      Context& ctx;
      std::thread& thread;
      ~Ender() {
        ctx.Cancel();
        if (thread.joinable()) thread.join();
      }
    } ender{statement_ctx, statement};
    if (c.running) {
      statement = std::thread([&] { (void)(*open)->ExecScript(statement_ctx, c.transaction); });
      ASSERT_TRUE(WaitFor(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = "
          "'active' AND query = '" +
          std::string(c.transaction) + "' AND backend_xmin IS NOT NULL"));
    } else {
      ASSERT_TRUE((*open)->ExecScript(ctx(), c.transaction).ok());
    }

    auto ran = EnsureIndexes(ctx(), ensuring, waits);
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(ran->state, EnsureState::kDeferred);
    EXPECT_NE(ran->reason.find("lock timeout"), std::string::npos) << ran->reason;
    EXPECT_EQ(IndexState(kPickIndex), c.left) << ran->reason;
    EXPECT_TRUE(LockIsFree(EnsureIndexLockKey));
    EXPECT_EQ(*ensuring.QueryScalar(ctx(), "SELECT current_setting('lock_timeout')"), "0");
    EXPECT_EQ(*ensuring.QueryScalar(ctx(), "SELECT current_setting('statement_timeout')"), "1min");

    if (c.running) {
      statement_ctx.Cancel();
      statement.join();
    } else {
      ASSERT_TRUE((*open)->ExecScript(ctx(), "ROLLBACK").ok());
    }
    open->reset();
    ran = EnsureIndexes(ctx(), ensuring, waits);
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(ran->state, EnsureState::kReady) << ran->reason;
    EXPECT_EQ(IndexState(kPickIndex), "valid");
  }
  two->Close();
}

// A build runs to its end however long it takes. The statement_timeout the database URL gives
// the pool's connections (300 ms here, against a build of about a second) cuts it short neither
// on the server nor on the client, whose watch for a silent server times each statement against
// the same time-out (the server says nothing while it builds). The connection goes back to the
// pool with its settings and its watch as they were. A build cancelled on the server all the
// same is told as such, not as a wait for other sessions, and the invalid index it left is
// dropped in the same pass.
TEST_F(MigrationsTest, ABuildOutlastsTheStatementTimeoutOfItsConnections) {
  Migrate();
  // Each of the table's 100 keys takes 10 ms to compute.
  ASSERT_TRUE(runner()
                  .ExecScript(ctx(),
                              "CREATE FUNCTION corvaneld.keeper_slow_key(x int) RETURNS int "
                              "IMMUTABLE LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.01); "
                              "RETURN x; END $$; CREATE TABLE corvaneld.keeper_slow (x int); "
                              "INSERT INTO corvaneld.keeper_slow SELECT generate_series(1, 100)")
                  .ok());
  const std::vector<EnsuredIndex> slow = {
      {"idx_test_slow", "corvaneld.keeper_slow",
       "ON corvaneld.keeper_slow (corvaneld.keeper_slow_key(x))"}};

  auto timed = Connect(ctx(), WithParam(url(), "statement_timeout=300&pool_max_conns=1"), kVersion);
  ASSERT_TRUE(timed.ok()) << timed.error().text();
  SetStallGrace(*timed->raw_pool(),
                {std::chrono::milliseconds(200), std::chrono::milliseconds(1000)});
  auto ran = EnsureIndexList(ctx(), timed->runner(), slow);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_EQ(ran->state, EnsureState::kReady) << ran->reason;
  EXPECT_EQ(IndexState("idx_test_slow"), "valid");
  EXPECT_TRUE(LockIsFree(EnsureIndexLockKey));
  {
    // The pool's one connection, the one the pass ran on.
    auto conn = timed->runner().Acquire(ctx());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_EQ(*(*conn)->QueryScalar(ctx(), "SELECT current_setting('statement_timeout')"), "300ms");
    EXPECT_EQ(*(*conn)->QueryScalar(ctx(), "SELECT current_setting('lock_timeout')"), "0");
    // Still watched: a statement silent for longer than the time-out and the grace is given up.
    ASSERT_TRUE((*conn)->Exec(ctx(), "SET statement_timeout = 0").ok());
    auto slept = (*conn)->QueryScalar(ctx(), "SELECT 'slept' FROM pg_sleep(10)");
    ASSERT_FALSE(slept.ok());
    EXPECT_NE(slept.error().text().find("no answer within the statement timeout"),
              std::string::npos)
        << slept.error().text();
    (*conn)->Discard();  // its session has no limit now
  }
  timed->Close();

  // Cancelled on the server while it builds.
  ASSERT_TRUE(runner().Exec(ctx(), "DROP INDEX corvaneld.idx_test_slow").ok());
  const std::string building =
      "FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' AND query "
      "LIKE 'CREATE INDEX CONCURRENTLY%idx_test_slow%'";
  Result<EnsureOutcome> cancelled = Error::Text("not run");
  std::thread pass([&] {
    Context c;
    cancelled = EnsureIndexList(c, runner(), slow);
  });
  const bool seen = WaitFor("SELECT count(*) " + building);
  if (seen) Scalar("SELECT count(pg_cancel_backend(pid)) " + building);
  pass.join();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().text();
  EXPECT_EQ(cancelled->state, EnsureState::kDeferred);
  EXPECT_NE(cancelled->reason.find("(SQLSTATE 57014)"), std::string::npos) << cancelled->reason;
  EXPECT_EQ(cancelled->reason.find("wait for other sessions"), std::string::npos)
      << cancelled->reason;
  EXPECT_EQ(IndexState("idx_test_slow"), "missing");
  EXPECT_TRUE(LockIsFree(EnsureIndexLockKey));
  ran = EnsureIndexList(ctx(), runner(), slow);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_EQ(ran->state, EnsureState::kReady) << ran->reason;
  EXPECT_EQ(IndexState("idx_test_slow"), "valid");
}

}  // namespace
}  // namespace corvaneld::db
