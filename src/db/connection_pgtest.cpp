#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "db/config.h"
#include "db/connection.h"
#include "db/jsonb.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::db {
namespace {

std::string WithParam(const std::string& url, const std::string& kv) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + kv;
}

class DbTest : public testing::TestDatabase {
 protected:
  // Whether another session of this database is running a statement that contains `text`.
  bool Running(const std::string& text) {
    Context c;
    auto n = runner().QueryScalar(
        c,
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = "
        "'active' AND pid <> pg_backend_pid() AND strpos(query, $1::text) > 0",
        {text});
    return n.ok() && *n != "0";
  }
};

// The fixture driven by hand, to see its databases come and go.
class ProbeDatabase : public testing::TestDatabase {
 public:
  void TestBody() override {}
  void Open() { SetUp(); }
  void Close() { TearDown(); }
  using TestDatabase::ctx;
  using TestDatabase::database_name;
  using TestDatabase::runner;
};

TEST_F(DbTest, TestDatabasesAreClonedFromTheHooksTemplateAndDropped) {
  auto previous = testing::SetTemplateInitializer(
      [](Runner& r) {
        Context c;
        return r.ExecScript(c,
                            "CREATE TABLE template_marker (note text);"
                            "INSERT INTO template_marker VALUES ('from template');");
      },
      "db_pgtest marker v1");
  std::string first_name;
  {
    ProbeDatabase a, b;
    a.Open();
    b.Open();
    ASSERT_FALSE(HasFatalFailure());
    first_name = a.database_name();
    EXPECT_NE(a.database_name(), b.database_name());
    EXPECT_EQ(a.runner().QueryScalar(a.ctx(), "SELECT note FROM template_marker").value(),
              "from template");
    // Each clone is its own database.
    ASSERT_TRUE(a.runner().Exec(a.ctx(), "DELETE FROM template_marker").ok());
    EXPECT_EQ(b.runner().QueryScalar(b.ctx(), "SELECT count(*) FROM template_marker").value(), "1");
    a.Close();
    b.Close();
  }
  testing::RestoreTemplateInitializer(std::move(previous));
  EXPECT_EQ(runner()
                .QueryScalar(ctx(), "SELECT count(*) FROM pg_database WHERE datname = $1::text",
                             {first_name})
                .value(),
            "0");
  // This test's own database came from the hook installed before (none: empty).
  EXPECT_FALSE(runner().Exec(ctx(), "SELECT 1 FROM template_marker").ok());
}

TEST_F(DbTest, ConnectFailures) {
  auto empty = Connect(ctx(), "", "v");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), kErrNotConfigured);

  auto bad = Connect(ctx(), "postgres://u:pw@h:notaport/d", "v");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "parse postgres url: invalid port number");

  // libpq quotes the role and the database in its messages; a password equal to them must not
  // come out. (The cluster trusts every local connection, so the role's absence is the failure.)
  auto no_role = Connect(
      ctx(), testing::WithDatabase(WithParam(url(), "user=s3cretpw&password=s3cretpw"), "s3cretpw"),
      "v");
  ASSERT_FALSE(no_role.ok());
  EXPECT_TRUE(no_role.error().Is(ErrorKind::kDatabase));
  EXPECT_EQ(no_role.error().text().find("s3cretpw"), std::string::npos) << no_role.error().text();
  EXPECT_NE(no_role.error().text().find("xxxxx"), std::string::npos) << no_role.error().text();
  EXPECT_EQ(no_role.error().text().find('\n'), std::string::npos);
}

TEST_F(DbTest, RunTimeParameters) {
  struct Case {
    std::string extra;
    std::string timeout, app;
  };
  const Case cases[] = {
      {"", "1min", "corvaneld-zelo/9.9.9"},
      {"statement_timeout=5000&application_name=mine", "5s", "corvaneld-zelo/9.9.9"},
      {"options=-c%20statement_timeout%3D7000", "7s", "corvaneld-zelo/9.9.9"},
  };
  for (const auto& c : cases) {
    std::string u = c.extra.empty() ? url() : WithParam(url(), c.extra);
    auto pool = Connect(ctx(), u, "9.9.9");
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    auto row = pool->runner().QueryRow(
        ctx(),
        "SELECT current_setting('statement_timeout') AS t, current_setting('application_name') "
        "AS a, current_setting('DateStyle') AS d, current_setting('client_encoding') AS e");
    ASSERT_TRUE(row.ok()) << row.error().text();
    EXPECT_EQ(row->at("t").as_text(), c.timeout) << c.extra;
    EXPECT_EQ(row->at("a").as_text(), c.app) << c.extra;
    EXPECT_EQ(row->at("d").as_text().rfind("ISO", 0), 0u);
    EXPECT_EQ(row->at("e").as_text(), "UTF8");
    pool->Close();
  }
  // Other parameters reach the session as run-time settings.
  auto pool =
      Connect(ctx(), WithParam(url(), "search_path=%22a%20b%22,public&TimeZone=Asia/Kolkata"), "v");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto sp = pool->runner().QueryScalar(ctx(), "SHOW search_path");
  ASSERT_TRUE(sp.ok()) << sp.error().text();
  EXPECT_EQ(*sp, "\"a b\",public");
  // A value the server refuses fails the connection; the server's DETAIL line stays out.
  auto refused = Connect(ctx(), WithParam(url(), "search_path=a%20b,public"), "v");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("invalid value for parameter"), std::string::npos);
  EXPECT_EQ(refused.error().text().find("DETAIL"), std::string::npos) << refused.error().text();
  auto ts = pool->runner().QueryRow(ctx(), "SELECT timestamptz '2026-01-02 00:00:00Z' AS t");
  ASSERT_TRUE(ts.ok()) << ts.error().text();
  EXPECT_EQ(ts->at("t").RFC3339(), "2026-01-02T05:30:00+05:30");
  pool->Close();
}

// A database (or a server) configured not to wait for its commits to be flushed would lose a
// write after it was answered as done: the daemon's sessions commit synchronously whatever the
// database, the role or the URL say.
TEST_F(DbTest, SessionsCommitSynchronouslyWhateverTheDatabaseSays) {
  ASSERT_TRUE(
      runner()
          .Exec(ctx(), "ALTER DATABASE " + database_name() + " SET synchronous_commit = off")
          .ok());
  EXPECT_EQ(runner()
                .QueryScalar(ctx(),
                             "SELECT array_to_string(setconfig, ',') FROM pg_db_role_setting WHERE "
                             "setdatabase = (SELECT oid FROM pg_database WHERE datname = "
                             "current_database()) AND setrole = 0")
                .value(),
            "synchronous_commit=off");
  for (const std::string& extra : {std::string(), std::string("synchronous_commit=off")}) {
    auto pool = Connect(ctx(), extra.empty() ? url() : WithParam(url(), extra), "v");
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    EXPECT_EQ(pool->runner().QueryScalar(ctx(), "SHOW synchronous_commit").value(), "on") << extra;
    // Every session of the pool, not only the first.
    auto held = pool->runner().Acquire(ctx());
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(pool->runner().QueryScalar(ctx(), "SHOW synchronous_commit").value(), "on") << extra;
    held->reset();
    pool->Close();
  }
}

TEST_F(DbTest, TypedRowValues) {
  auto pool = Connect(ctx(), WithParam(url(), "TimeZone=UTC"), "v");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto row = pool->runner().QueryRow(ctx(), R"sql(
      SELECT true AS b, 7::int2 AS i2, -8::int4 AS i4, 9223372036854775807::int8 AS i8,
             1.5::float8 AS f8, 'NaN'::float8 AS nan, 2.5::float4 AS f4, 1.50::numeric AS num,
             'héllo'::text AS t, 'v'::varchar AS vc, '\x00ff41'::bytea AS by,
             timestamptz '2026-01-02 03:04:05.25+00' AS tz, timestamp '2026-01-02 03:04:05' AS ts,
             '{"a": {"b": [1, 2.5, "x", null]}, "big": 1e400, "t": true}'::jsonb AS jb,
             '[1e400]'::json AS js, NULL::text AS n, date '2026-01-02' AS d,
             1 AS same, 2 AS same)sql");
  ASSERT_TRUE(row.ok()) << row.error().text();
  const Row& r = *row;
  EXPECT_EQ(r.at("b"), Value::Bool(true));
  EXPECT_EQ(r.at("i2"), Value::Int(7));
  EXPECT_EQ(r.at("i4"), Value::Int(-8));
  EXPECT_EQ(r.at("i8"), Value::Int(9223372036854775807));
  EXPECT_EQ(r.at("f8"), Value::Double(1.5));
  EXPECT_TRUE(std::isnan(r.at("nan").as_double()));
  EXPECT_EQ(r.at("f4"), Value::Double(2.5));
  EXPECT_EQ(r.at("num"), Value::Numeric("1.50"));
  EXPECT_EQ(r.at("t"), Value::Text("héllo"));
  EXPECT_EQ(r.at("vc"), Value::Text("v"));
  EXPECT_EQ(r.at("by"), Value::Bytes(std::string("\0\xff"
                                                 "A",
                                                 3)));
  EXPECT_EQ(r.at("tz").kind(), Value::Kind::kTime);
  EXPECT_EQ(r.at("tz").RFC3339(), "2026-01-02T03:04:05.25Z");
  EXPECT_EQ(r.at("ts").RFC3339(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(r.at("n"), Value());
  EXPECT_EQ(r.at("d"), Value::Text("2026-01-02"));
  EXPECT_EQ(r.at("same"), Value::Int(2));

  ASSERT_EQ(r.at("jb").kind(), Value::Kind::kJson);
  const json::Value& jb = r.at("jb").as_json();
  const json::Value* b = jb.find("a")->find("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->as_array().size(), 4u);
  EXPECT_EQ(b->as_array()[0].as_number().kind, json::NumberKind::kDouble);
  EXPECT_EQ(b->as_array()[0].as_number().d, 1.0);
  EXPECT_EQ(b->as_array()[1].as_number().d, 2.5);
  EXPECT_EQ(b->as_array()[2], json::Value("x"));
  EXPECT_TRUE(b->as_array()[3].is_null());
  EXPECT_EQ(*jb.find("t"), json::Value(true));
  // 1e400 fits no double: it stays exact (jsonb writes it out in full).
  const json::Number& big = jb.find("big")->as_number();
  EXPECT_EQ(big.kind, json::NumberKind::kText);
  EXPECT_EQ(big.text, "1" + std::string(400, '0'));
  EXPECT_EQ(r.at("js").as_json().as_array()[0].as_number().text, "1e400");
}

TEST_F(DbTest, ArgumentsRoundTrip) {
  std::string bytes("\0\x01\xfe\xff'\\", 6);
  auto row = runner().QueryRow(
      ctx(),
      "SELECT $1::bigint + 1 AS i, $2::boolean AS b, $3::float8 AS f, $4::text IS NULL AS n, "
      "$5::bytea AS by, $6::text AS t, $7::jsonb AS j",
      {int64_t{41}, false, 0.25, nullptr, Arg::Bytes(bytes), "it's $1; --",
       JSONBArg("[1]").value()});
  ASSERT_TRUE(row.ok()) << row.error().text();
  EXPECT_EQ(row->at("i"), Value::Int(42));
  EXPECT_EQ(row->at("b"), Value::Bool(false));
  EXPECT_EQ(row->at("f"), Value::Double(0.25));
  EXPECT_EQ(row->at("n"), Value::Bool(true));
  EXPECT_EQ(row->at("by"), Value::Bytes(bytes));
  EXPECT_EQ(row->at("t"), Value::Text("it's $1; --"));
  EXPECT_EQ(row->at("j").as_json(), json::Arr({1.0}));
}

TEST_F(DbTest, JSONBArgThroughTheServer) {
  auto tx = runner().BeginTx(ctx());
  ASSERT_TRUE(tx.ok()) << tx.error().text();
  struct Case {
    Result<Arg> arg;
    std::string want;  // the server's jsonb text of it
  };
  const Case cases[] = {
      {JSONBArg(json::Obj({{"b", 1}, {"a", json::Obj({{"y", "<&>"}, {"x", json::Arr({})}})}})),
       "{\"a\": {\"x\": [], \"y\": \"<&>\"}, \"b\": 1}"},
      {JSONBArg("[1]"), "[1]"},
      {JSONBArg(json::Value()), "null"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.arg.ok());
    auto got = (*tx)->QueryScalar(ctx(), "SELECT $1::jsonb::text", {c.arg.value()});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    auto is_sql_null =
        (*tx)->QueryScalar(ctx(), "SELECT ($1::jsonb IS NULL)::text", {c.arg.value()});
    EXPECT_EQ(is_sql_null.value(), "false");
  }
}

TEST_F(DbTest, QueryScalarAndQueryRowEdges) {
  auto none = runner().QueryScalar(ctx(), "SELECT 'x' WHERE false");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_EQ(*none, "");

  auto null = runner().QueryScalar(ctx(), "SELECT NULL::text");
  EXPECT_FALSE(null.ok());

  auto two = runner().QueryScalar(ctx(), "SELECT 1, 2");
  EXPECT_FALSE(two.ok());

  auto num = runner().QueryScalar(ctx(), "SELECT $1::int * 2", {21});
  ASSERT_TRUE(num.ok());
  EXPECT_EQ(*num, "42");

  auto row = runner().QueryRow(ctx(), "SELECT 1 AS a WHERE false");
  ASSERT_FALSE(row.ok());
  EXPECT_TRUE(row.error().Is(ErrorKind::kNoRows));
  EXPECT_EQ(row.error().text(), "no rows in result set");

  auto rows = runner().Query(ctx(), "SELECT g AS n FROM generate_series(1, 3) g ORDER BY g DESC");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].at("n"), Value::Int(3));
  auto empty = runner().Query(ctx(), "SELECT 1 WHERE false");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(RowsToJson(*empty), json::Value::EmptyArray());
}

TEST_F(DbTest, DatabaseErrorsAreOneLineWithoutDetail) {
  ASSERT_TRUE(runner().Exec(ctx(), "CREATE TABLE u (id int PRIMARY KEY, secret text)").ok());
  ASSERT_TRUE(
      runner().Exec(ctx(), "INSERT INTO u VALUES ($1::int, $2::text)", {1, "hunter2"}).ok());

  Status missing = runner().Exec(ctx(), "SELECT * FROM nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kDatabase);
  EXPECT_EQ(missing.error().sqlstate(), "42P01");
  EXPECT_EQ(missing.error().text(), "ERROR: relation \"nope\" does not exist (SQLSTATE 42P01)");

  Status dup = runner().Exec(ctx(), "INSERT INTO u VALUES ($1::int, $2::text)", {1, "hunter2"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().sqlstate(), "23505");
  EXPECT_EQ(dup.error().text().find("hunter2"), std::string::npos);
  EXPECT_EQ(dup.error().text().find("(id)=(1)"), std::string::npos) << dup.error().text();
}

TEST_F(DbTest, NulInTextArgumentIsRefused) {
  Status s = runner().Exec(ctx(), "SELECT $1::text", {std::string("a\0b", 3)});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("NUL"), std::string::npos) << s.error().text();
  // Bytes may hold NUL.
  EXPECT_TRUE(runner().Exec(ctx(), "SELECT $1::bytea", {Arg::Bytes(std::string("a\0b", 3))}).ok());
}

TEST_F(DbTest, TransactionsCommitRollBackAndCloseOnDestruction) {
  ASSERT_TRUE(runner().Exec(ctx(), "CREATE TABLE t (v text)").ok());
  auto count = [&] { return runner().QueryScalar(ctx(), "SELECT count(*) FROM t").value(); };
  {
    auto tx = runner().BeginTx(ctx());
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    EXPECT_EQ((*tx)->QueryScalar(ctx(), "SHOW transaction_isolation").value(), "read committed");
    ASSERT_TRUE((*tx)->Exec(ctx(), "INSERT INTO t VALUES ($1::text)", {"dropped"}).ok());
  }  // destroyed without Commit: rolled back
  EXPECT_EQ(count(), "0");

  auto tx = runner().BeginTx(ctx());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(ctx(), "INSERT INTO t VALUES ($1::text)", {"kept"}).ok());
  EXPECT_EQ(count(), "0");  // not visible outside before the commit
  ASSERT_TRUE((*tx)->Commit(ctx()).ok());
  EXPECT_EQ(count(), "1");
  Status after = (*tx)->Exec(ctx(), "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), kErrTxClosed);
  EXPECT_EQ((*tx)->Rollback(ctx()).error().text(), kErrTxClosed);

  auto tx2 = runner().BeginTx(ctx());
  ASSERT_TRUE((*tx2)->Exec(ctx(), "INSERT INTO t VALUES ('x')").ok());
  ASSERT_TRUE((*tx2)->Rollback(ctx()).ok());
  EXPECT_EQ(count(), "1");

  // A commit under a cancelled context fails and leaves the rollback to do.
  auto tx3 = runner().BeginTx(ctx());
  ASSERT_TRUE((*tx3)->Exec(ctx(), "INSERT INTO t VALUES ('y')").ok());
  Context cancelled;
  cancelled.Cancel();
  Status commit = (*tx3)->Commit(cancelled);
  ASSERT_FALSE(commit.ok());
  EXPECT_TRUE(commit.error().Is(ErrorKind::kCancelled));
  EXPECT_TRUE((*tx3)->Rollback(ctx()).ok());
  EXPECT_EQ(count(), "1");
}

// Deferred statements run ahead of the transaction's next statement, or with its COMMIT, in
// order; a deferred failure is the failure of the operation that carried it.
TEST_F(DbTest, DeferredStatementsTravelWithTheNextStatementOrTheCommit) {
  ASSERT_TRUE(runner().Exec(ctx(), "CREATE TABLE t (v int PRIMARY KEY)").ok());
  auto count = [&] { return runner().QueryScalar(ctx(), "SELECT count(*) FROM t").value(); };
  auto insert = [](int v) { return Statement{"INSERT INTO t VALUES ($1::int)", {v}}; };

  {
    auto tx = runner().BeginTx(ctx());
    ASSERT_TRUE(tx.ok());
    (*tx)->Defer(insert(1));
    (*tx)->Defer(insert(2));
    // The next statement sees both rows, whichever way it is sent.
    EXPECT_EQ((*tx)->QueryScalar(ctx(), "SELECT count(*) FROM t WHERE v > $1::int", {0}).value(),
              "2");
    (*tx)->Defer(insert(3));
    auto row = (*tx)->QueryRow(ctx(), "SELECT max(v) AS m FROM t WHERE v > $1::int", {0});
    ASSERT_TRUE(row.ok()) << row.error().text();
    EXPECT_EQ((*row)["m"].as_int(), 3);
    (*tx)->Defer(insert(4));
    auto piped = (*tx)->Pipeline(ctx(), {{"SELECT count(*) AS n FROM t", {}}});
    ASSERT_TRUE(piped.ok()) << piped.error().text();
    ASSERT_EQ(piped->size(), 1u);  // the deferred statement's result is not handed back
    EXPECT_EQ(piped->front().rows.front().at("n").as_int(), 4);
    (*tx)->Defer(insert(5));
    ASSERT_TRUE((*tx)->Exec(ctx(), "SELECT 1").ok());  // simple protocol: sent just before
    (*tx)->Defer(insert(6));
    ASSERT_TRUE((*tx)->Commit(ctx()).ok());
  }
  EXPECT_EQ(count(), "6");

  // A deferred failure fails the COMMIT that carried it, which then does not run: nothing of
  // the transaction stays, and the rollback is still there to do.
  {
    auto tx = runner().BeginTx(ctx());
    ASSERT_TRUE((*tx)->Exec(ctx(), "INSERT INTO t VALUES ($1::int)", {7}).ok());
    (*tx)->Defer(insert(1));  // duplicate key
    Status commit = (*tx)->Commit(ctx());
    ASSERT_FALSE(commit.ok());
    EXPECT_EQ(commit.error().sqlstate(), "23505") << commit.error().text();
    EXPECT_TRUE((*tx)->Rollback(ctx()).ok());
  }
  EXPECT_EQ(count(), "6");

  // The same failure ahead of a query fails the query; the statements behind it do not run.
  {
    auto tx = runner().BeginTx(ctx());
    (*tx)->Defer(insert(2));
    (*tx)->Defer(insert(8));
    auto q = (*tx)->Query(ctx(), "SELECT v FROM t WHERE v = $1::int", {8});
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().sqlstate(), "23505");
    EXPECT_FALSE((*tx)->Commit(ctx()).ok());  // a failed transaction commits as a rollback
  }
  EXPECT_EQ(count(), "6");

  // Flush sends them at once and reports their failure; a ROLLBACK drops what is queued.
  {
    auto tx = runner().BeginTx(ctx());
    EXPECT_TRUE((*tx)->Flush(ctx()).ok());  // nothing queued
    (*tx)->Defer(insert(9));
    ASSERT_TRUE((*tx)->Flush(ctx()).ok());
    ASSERT_TRUE((*tx)->Exec(ctx(), "SAVEPOINT s").ok());
    (*tx)->Defer(insert(9));
    Status flushed = (*tx)->Flush(ctx());
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error().sqlstate(), "23505");
    ASSERT_TRUE((*tx)->Exec(ctx(), "ROLLBACK TO SAVEPOINT s").ok());
    (*tx)->Defer(insert(10));
    ASSERT_TRUE((*tx)->Rollback(ctx()).ok());
    ASSERT_TRUE((*tx)->Commit(ctx()).error().text() == kErrTxClosed);
  }
  EXPECT_EQ(count(), "6");
  auto tx = runner().BeginTx(ctx());
  (*tx)->Defer(insert(9));
  ASSERT_TRUE((*tx)->Flush(ctx()).ok());
  ASSERT_TRUE((*tx)->Commit(ctx()).ok());
  EXPECT_EQ(count(), "7");
}

TEST_F(DbTest, BeginTxWithRunsItsFirstStatementInTheTransaction) {
  ASSERT_TRUE(runner().Exec(ctx(), "CREATE TABLE t (v int)").ok());
  auto count = [&] { return runner().QueryScalar(ctx(), "SELECT count(*) FROM t").value(); };
  auto held = runner().Acquire(ctx());
  ASSERT_TRUE(held.ok()) << held.error().text();
  // Through the pool and on a held connection: the first statement is part of the transaction
  // (a rollback undoes it), and a failing one leaves no transaction open behind it.
  for (Runner* r : {static_cast<Runner*>(&runner()), static_cast<Runner*>(held->get())}) {
    {
      auto tx = r->BeginTxWith(ctx(), {"INSERT INTO t VALUES ($1::integer)", {1}});
      ASSERT_TRUE(tx.ok()) << tx.error().text();
      EXPECT_EQ((*tx)->QueryScalar(ctx(), "SHOW transaction_isolation").value(), "read committed");
      EXPECT_EQ((*tx)->QueryScalar(ctx(), "SELECT count(*) FROM t").value(), "1");
      ASSERT_TRUE((*tx)->Rollback(ctx()).ok());
    }
    {
      // Several statements, in order, with their results; the second sees the first's row.
      std::vector<StatementResult> results;
      auto tx = r->BeginTxWith(ctx(),
                               {{"INSERT INTO t VALUES ($1::integer)", {1}},
                                {"SELECT count(*) AS n FROM t WHERE v = $1::integer", {1}}},
                               &results);
      ASSERT_TRUE(tx.ok()) << tx.error().text();
      ASSERT_EQ(results.size(), 2u);
      EXPECT_EQ(results[0].command_tag, "INSERT 0 1");
      ASSERT_EQ(results[1].rows.size(), 1u);
      EXPECT_EQ(results[1].rows[0].at("n").as_int(), 1);
      ASSERT_TRUE((*tx)->Rollback(ctx()).ok());
    }
    EXPECT_EQ(count(), "0");
    auto failed = r->BeginTxWith(ctx(), {"SELECT 1 / $1::integer", {0}});
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().text().find("division by zero"), std::string::npos)
        << failed.error().text();
    auto tx = r->BeginTxWith(ctx(), {"INSERT INTO t VALUES ($1::integer)", {2}});
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    ASSERT_TRUE((*tx)->Commit(ctx()).ok());
    EXPECT_EQ(count(), "1");
    ASSERT_TRUE(runner().Exec(ctx(), "DELETE FROM t").ok());
  }
  // A savepoint needs an open transaction block: none is left on the held connection.
  EXPECT_FALSE((*held)->Exec(ctx(), "SAVEPOINT probe").ok())
      << "the held connection is left inside a transaction";
  // An ended context begins nothing.
  Context ended;
  ended.Cancel();
  EXPECT_FALSE(runner().BeginTxWith(ended, {"SELECT $1::integer", {1}}).ok());
}

TEST_F(DbTest, CommitAfterAFailedStatementIsAFailure) {
  ASSERT_TRUE(runner().Exec(ctx(), "CREATE TABLE t (v int)").ok());
  auto tx = runner().BeginTx(ctx());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(ctx(), "INSERT INTO t VALUES (1)").ok());
  EXPECT_FALSE((*tx)->Exec(ctx(), "SELECT 1/0").ok());
  Status commit = (*tx)->Commit(ctx());
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().text(), kErrCommitRollback);
  EXPECT_EQ(runner().QueryScalar(ctx(), "SELECT count(*) FROM t").value(), "0");
  // The pool is healthy afterwards.
  EXPECT_TRUE(runner().Exec(ctx(), "SELECT 1").ok());
}

TEST_F(DbTest, CancelledContextInterruptsTheStatement) {
  Context pre;
  pre.Cancel();
  Status early = runner().Exec(pre, "SELECT 1");
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().Is(ErrorKind::kCancelled));

  // Cancelled once the statement is seen running on the server, however long that takes.
  auto cancel_when_running = [&](Context& c) {
    return std::thread([&] {
      testing::Eventually([&] { return Running("pg_sleep(30)"); });
      c.Cancel();
    });
  };
  Context c;
  std::thread canceller = cancel_when_running(c);
  Status slept = runner().Exec(c, "SELECT pg_sleep(30)", {});
  canceller.join();
  ASSERT_FALSE(slept.ok());
  EXPECT_TRUE(slept.error().Is(ErrorKind::kCancelled)) << slept.error().text();

  // Inside a transaction too; the destructor's rollback still ends it.
  ASSERT_TRUE(runner().Exec(ctx(), "CREATE TABLE t (v int)").ok());
  {
    Context c2;
    auto tx = runner().BeginTx(c2);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(c2, "INSERT INTO t VALUES (1)").ok());
    std::thread t2 = cancel_when_running(c2);
    auto slept2 = (*tx)->QueryRow(c2, "SELECT pg_sleep(30)");
    t2.join();
    ASSERT_FALSE(slept2.ok());
    EXPECT_TRUE(slept2.error().Is(ErrorKind::kCancelled)) << slept2.error().text();
  }
  EXPECT_EQ(runner().QueryScalar(ctx(), "SELECT count(*) FROM t").value(), "0");
  EXPECT_EQ(runner().QueryScalar(ctx(), "SELECT 'still usable'").value(), "still usable");
}

// Cancels at arbitrary moments (before, during and after the statement) on few shared
// connections: each one ends only its own statement, never a later one on the same connection.
TEST_F(DbTest, CancellationNeverReachesALaterStatement) {
  auto pool = Connect(ctx(), WithParam(url(), "pool_max_conns=2"), "v");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  std::atomic<int> later_failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        Context c;
        std::thread canceller([&c, delay = (t * 7 + i * 3) % 25] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          c.Cancel();
        });
        Status s = pool->runner().Exec(c, "SELECT pg_sleep(0.01)", {});
        if (!s.ok() && !s.error().Is(ErrorKind::kCancelled)) later_failures++;
        canceller.join();
        Context fresh;
        auto v = pool->runner().QueryScalar(fresh, "SELECT 'ok' FROM pg_sleep(0.005)");
        if (!v.ok() || *v != "ok") later_failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(later_failures.load(), 0);
  pool->Close();
}

TEST_F(DbTest, HeldConnectionKeepsSessionState) {
  auto conn = runner().Acquire(ctx());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE((*conn)->Exec(ctx(), "SELECT pg_advisory_lock($1::bigint)", {332933}).ok());
  std::string pid = (*conn)->QueryScalar(ctx(), "SELECT pg_backend_pid()::text").value();
  auto holder = runner().QueryScalar(
      ctx(),
      "SELECT pid::text FROM pg_locks WHERE locktype = 'advisory' AND objid = 332933 AND "
      "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  EXPECT_EQ(holder.value(), pid);
  // The Conn is a Runner too: helpers written against Runner work on the held session.
  Runner& as_runner = **conn;
  EXPECT_EQ(as_runner.QueryScalar(ctx(), "SELECT pg_backend_pid()::text").value(), pid);
  ASSERT_TRUE(
      (*conn)->ExecScript(ctx(), "CREATE TABLE s (v int); INSERT INTO s VALUES (1), (2);").ok());
  ASSERT_TRUE((*conn)->Exec(ctx(), "INSERT INTO s VALUES (3); INSERT INTO s VALUES (4)").ok());
  EXPECT_EQ(
      (*conn)->QueryScalar(ctx(), "SELECT pg_advisory_unlock($1::bigint)::text", {332933}).value(),
      "true");
  conn->reset();
  EXPECT_EQ(runner().QueryScalar(ctx(), "SELECT count(*) FROM s").value(), "4");
  // A failing script changes nothing (one implicit transaction).
  EXPECT_FALSE(runner().ExecScript(ctx(), "INSERT INTO s VALUES (5); SELECT 1/0;").ok());
  EXPECT_EQ(runner().QueryScalar(ctx(), "SELECT count(*) FROM s").value(), "4");
}

TEST_F(DbTest, PipelineRunsStatementsTogether) {
  ASSERT_TRUE(runner()
                  .ExecScript(ctx(),
                              "CREATE TABLE head (id int PRIMARY KEY, last text);"
                              "INSERT INTO head VALUES (1, NULL);"
                              "CREATE TABLE log (id bigint GENERATED ALWAYS AS IDENTITY, v text);")
                  .ok());
  auto conn = runner().Acquire(ctx());
  ASSERT_TRUE(conn.ok());
  auto first =
      (*conn)->Pipeline(ctx(), {{"BEGIN ISOLATION LEVEL READ COMMITTED", {}},
                                {"SELECT last FROM head WHERE id = $1::int FOR UPDATE", {1}}});
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].command_tag, "BEGIN");
  ASSERT_EQ((*first)[1].rows.size(), 1u);
  EXPECT_TRUE((*first)[1].rows[0].at("last").is_null());
  auto second =
      (*conn)->Pipeline(ctx(), {{"INSERT INTO log (v) VALUES ($1::text) RETURNING id", {"a"}},
                                {"UPDATE head SET last = $1::text WHERE id = 1", {"a"}},
                                {"COMMIT", {}}});
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ((*second)[0].rows[0].at("id"), Value::Int(1));
  EXPECT_EQ((*second)[1].command_tag, "UPDATE 1");
  EXPECT_EQ((*second)[2].command_tag, "COMMIT");
  EXPECT_EQ(runner().QueryScalar(ctx(), "SELECT last FROM head").value(), "a");

  // Without BEGIN the statements form one implicit transaction: a failure undoes them all and
  // the statements after it do not run.
  auto failed = (*conn)->Pipeline(ctx(), {{"INSERT INTO log (v) VALUES ($1::text)", {"b"}},
                                          {"SELECT 1/$1::int", {0}},
                                          {"INSERT INTO log (v) VALUES ($1::text)", {"c"}}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().sqlstate(), "22012");
  EXPECT_EQ(runner().QueryScalar(ctx(), "SELECT count(*) FROM log").value(), "1");

  // An explicit transaction whose statement failed: the COMMIT does not run, the transaction
  // stays failed until the caller rolls it back.
  auto aborted = (*conn)->Pipeline(ctx(), {{"BEGIN", {}},
                                           {"UPDATE head SET last = $1::text", {"z"}},
                                           {"SELECT 1/0", {}},
                                           {"COMMIT", {}}});
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().sqlstate(), "22012");
  EXPECT_TRUE((*conn)->healthy());
  EXPECT_EQ((*conn)->Exec(ctx(), "SELECT 1").error().sqlstate(), "25P02");
  ASSERT_TRUE((*conn)->Exec(ctx(), "ROLLBACK").ok());
  EXPECT_EQ((*conn)->QueryScalar(ctx(), "SELECT last FROM head").value(), "a");

  // A COMMIT of a transaction that failed earlier is answered with ROLLBACK: a failure.
  ASSERT_TRUE((*conn)->Exec(ctx(), "BEGIN").ok());
  EXPECT_FALSE((*conn)->Exec(ctx(), "SELECT 1/0").ok());
  auto commit = (*conn)->Pipeline(ctx(), {{"COMMIT", {}}});
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().text(), kErrCommitRollback);

  // Statements carrying megabytes in all, sent in parts while the pipeline is still being
  // queued: each runs, in order, and one failing after parts were sent undoes them all, the
  // pipeline being one implicit transaction still.
  const std::string big(700 * 1024, 'b');
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "failing" : "whole");
    std::vector<Statement> many;
    for (int i = 0; i < 6; ++i) {
      many.push_back(
          {"INSERT INTO log (v) VALUES ($1::text || $2::text)", {std::to_string(i), big}});
    }
    many.push_back({"SELECT 1/$1::int", {fails ? 0 : 1}});
    auto sent = (*conn)->Pipeline(ctx(), many);
    EXPECT_EQ(sent.ok(), !fails);
    EXPECT_EQ(runner()
                  .QueryScalar(ctx(),
                               "SELECT coalesce(string_agg(left(v, 1), '' ORDER BY id), '') FROM "
                               "log WHERE length(v) > 1000")
                  .value(),
              fails ? "" : "012345");
  }

  // A NUL argument is refused before anything is sent.
  auto nul = (*conn)->Pipeline(ctx(), {{"SELECT $1::text", {std::string("\0", 1)}}});
  EXPECT_FALSE(nul.ok());
  EXPECT_TRUE((*conn)->Exec(ctx(), "SELECT 1").ok());

  // Through a transaction runner.
  auto tx = runner().BeginTx(ctx());
  ASSERT_TRUE(tx.ok());
  auto in_tx =
      (*tx)->Pipeline(ctx(), {{"UPDATE head SET last = 'tx'", {}}, {"SELECT last FROM head", {}}});
  ASSERT_TRUE(in_tx.ok()) << in_tx.error().text();
  EXPECT_EQ((*in_tx)[1].rows[0].at("last"), Value::Text("tx"));
  ASSERT_TRUE((*tx)->Rollback(ctx()).ok());
  EXPECT_EQ(runner().QueryScalar(ctx(), "SELECT last FROM head").value(), "a");
}

TEST_F(DbTest, PoolSharesAFewConnectionsAmongThreads) {
  auto pool = Connect(ctx(), WithParam(url(), "pool_max_conns=3"), "v");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Context c;
      for (int i = 0; i < 25; ++i) {
        auto v = pool->runner().QueryScalar(c, "SELECT ($1::int + $2::int)::text", {t, i});
        if (!v.ok() || *v != std::to_string(t + i)) failures++;
        if (i % 5 == 0) {
          auto tx = pool->runner().BeginTx(c);
          if (!tx.ok() || !(*tx)->Exec(c, "SELECT 1").ok() || !(*tx)->Commit(c).ok()) failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  PoolStats st = Stats(*pool->raw_pool());
  EXPECT_LE(st.open, 3);
  EXPECT_EQ(st.max, 3);
  EXPECT_EQ(st.open, st.idle);
  pool->Close();
  EXPECT_EQ(Stats(*pool->raw_pool()).open, 0);
  Status closed = pool->runner().Exec(ctx(), "SELECT 1");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), kErrPoolClosed);
}

// Callers waiting for a full pool are served in the order they came; one whose context ends
// leaves the queue without holding up the others, and closing the pool ends every wait.
TEST_F(DbTest, PoolServesWaitersInTheirOrder) {
  auto pool = Connect(ctx(), WithParam(url(), "pool_max_conns=1"), "v");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto waiting = [&](int n) {
    return testing::Eventually([&] { return Stats(*pool->raw_pool()).waiting == n; });
  };

  auto held = pool->runner().Acquire(ctx());
  ASSERT_TRUE(held.ok());
  std::mutex mu;
  std::vector<std::string> order;
  Context gives_up;
  std::string gave_up_with;
  std::vector<std::thread> threads;
  auto take_turn = [&](std::string name, Context* c) {
    Context own;
    auto conn = pool->runner().Acquire(c != nullptr ? *c : own);
    std::lock_guard<std::mutex> lock(mu);
    if (!conn.ok()) {
      gave_up_with = conn.error().text();
      return;
    }
    order.push_back(name);
  };
  threads.emplace_back(take_turn, "first", nullptr);
  ASSERT_TRUE(waiting(1));
  threads.emplace_back(take_turn, "cancelled", &gives_up);
  ASSERT_TRUE(waiting(2));
  threads.emplace_back(take_turn, "second", nullptr);
  ASSERT_TRUE(waiting(3));
  gives_up.Cancel();
  ASSERT_TRUE(waiting(2));
  threads.emplace_back(take_turn, "third", nullptr);
  ASSERT_TRUE(waiting(3));
  held->reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(gave_up_with, Error::Cancelled().text());
  EXPECT_EQ(Stats(*pool->raw_pool()).open, 1);

  held = pool->runner().Acquire(ctx());
  ASSERT_TRUE(held.ok());
  std::thread closed([&] { take_turn("after close", nullptr); });
  ASSERT_TRUE(waiting(1));
  pool->Close();
  closed.join();
  EXPECT_EQ(gave_up_with, kErrPoolClosed);
  held->reset();
  EXPECT_EQ(Stats(*pool->raw_pool()).open, 0);
}

// A lend that carried a large statement or result (counted per lend: many ordinary lends that
// add up to as much do not) marks the thread to give the freed memory back; the pool keeps the
// connection, its one grown connection, which then comes back from any lend and stays.
TEST_F(DbTest, ALargeLendMarksItsThreadAndTheGrownConnectionIsKept) {
  auto pool = Connect(ctx(), WithParam(url(), "pool_max_conns=1"), "v");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  Runner& r = pool->runner();
  const int64_t large = static_cast<int64_t>(kLargestPooledTraffic) + 1024;
  const std::string large_text(static_cast<size_t>(large), 'x');
  const std::string quarter(kLargestPooledTraffic / 4, 'y');
  auto Done = [](auto result) -> Status {
    if (!result.ok()) return std::move(result).error();
    return OkStatus();
  };
  struct Case {
    const char* name;
    std::function<Status()> run;
    bool large;
  };
  const std::vector<Case> cases = {
      {"small statement", [&] { return Done(r.QueryScalar(ctx(), "SELECT $1::int::text", {1})); },
       false},
      {"large argument",
       [&] { return Done(r.QueryScalar(ctx(), "SELECT length($1::text)::text", {large_text})); },
       true},
      {"small statement on the grown connection",
       [&] { return Done(r.QueryScalar(ctx(), "SELECT $1::int::text", {2})); }, false},
      {"large result",
       [&] { return Done(r.QueryScalar(ctx(), "SELECT repeat('z', $1::int)", {large})); }, true},
      {"large script", [&] { return r.ExecScript(ctx(), "SELECT length('" + large_text + "')"); },
       true},
      {"a pipeline whose statements add up",
       [&] {
         std::vector<Statement> stmts(5, Statement{"SELECT length($1::text)", {quarter}});
         return Done(r.Pipeline(ctx(), stmts));
       },
       true},
      {"a transaction whose statements add up",
       [&]() -> Status {
         auto tx = TRY(r.BeginTx(ctx()));
         for (int i = 0; i < 5; ++i) {
           TRY(tx->QueryScalar(ctx(), "SELECT length($1::text)::text", {quarter}));
         }
         return tx->Commit(ctx());
       },
       true},
      {"ordinary lends that add up",
       [&]() -> Status {
         for (int i = 0; i < 5; ++i) {
           TRY(r.QueryScalar(ctx(), "SELECT length($1::text)::text", {quarter}));
         }
         return OkStatus();
       },
       false},
  };
  (void)base::ReturnMemoryIfOwed();
  const std::string first = r.QueryScalar(ctx(), "SELECT pg_backend_pid()::text").value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status ran = c.run();
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(Stats(*pool->raw_pool()).open, 1);
    EXPECT_EQ(base::ReturnMemoryIfOwed(), c.large);
    EXPECT_EQ(r.QueryScalar(ctx(), "SELECT pg_backend_pid()::text").value(), first);
  }
  pool->Close();
}

// Of the connections that come back from large lends, the pool keeps one at a time, and none
// whose lend carried more than kLargestKeptTraffic: the others are closed. A grown connection
// that is closed leaves its place to the next.
TEST_F(DbTest, ThePoolKeepsOneGrownConnectionAndClosesTheOthers) {
  auto pool = Connect(ctx(), WithParam(url(), "pool_max_conns=2"), "v");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  Runner& r = pool->runner();
  const std::string small = "s";
  const std::string grows(kLargestPooledTraffic + 1024, 'x');
  const std::string outgrows(kLargestKeptTraffic + 1024, 'x');
  auto Pid = [&](Queryer& q) { return q.QueryScalar(ctx(), "SELECT pg_backend_pid()::text"); };
  // Each step begins with one idle connection: the first of two lends held at once gets it, the
  // second a new one. Each sends its text, the first is given back first, and one of the two
  // stays in the pool.
  struct Step {
    const char* name;
    const std::string& first;
    const std::string& second;
    int survivor;
  };
  const Step steps[] = {
      {"two grown connections: the first back is kept", grows, grows, 0},
      {"the grown connection lent small, another grown", small, grows, 0},
      {"the grown connection grown again, another grown", grows, grows, 0},
      {"the grown connection outgrows the bound, its place goes to the other", outgrows, grows, 1},
      {"the new grown connection lent small, another grown", small, grows, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(Stats(*pool->raw_pool()).idle, 1);
    std::string pids[2];
    {
      auto first = r.BeginTx(ctx());
      auto second = r.BeginTx(ctx());
      ASSERT_TRUE(first.ok() && second.ok());
      const std::pair<TxRunner*, const std::string*> lends[] = {{first->get(), &step.first},
                                                                {second->get(), &step.second}};
      for (int i = 0; i < 2; ++i) {
        pids[i] = Pid(*lends[i].first).value();
        auto sent =
            lends[i].first->QueryScalar(ctx(), "SELECT length($1::text)::text", {*lends[i].second});
        ASSERT_TRUE(sent.ok()) << sent.error().text();
      }
      ASSERT_TRUE((*first)->Commit(ctx()).ok());
      ASSERT_TRUE((*second)->Commit(ctx()).ok());
    }
    EXPECT_TRUE(base::ReturnMemoryIfOwed());
    EXPECT_EQ(Stats(*pool->raw_pool()).open, 1);
    EXPECT_EQ(Pid(r).value(), pids[step.survivor]);
  }
  pool->Close();
}

// A session prepares each statement on its first use and reuses it after; a change of the result
// type under it, or the session losing it, has it prepared again.
TEST_F(DbTest, StatementsArePreparedOncePerSession) {
  auto pool = Connect(ctx(), WithParam(url(), "pool_max_conns=1"), "v");
  ASSERT_TRUE(pool.ok());
  Runner& r = pool->runner();
  ASSERT_TRUE(r.ExecScript(ctx(), "CREATE TABLE p (a int); INSERT INTO p VALUES (1), (2);").ok());
  constexpr char kSelect[] = "SELECT * FROM p WHERE a >= $1::int ORDER BY a";
  auto prepared = [&] {
    return r
        .QueryScalar(ctx(), "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1",
                     {kSelect})
        .value();
  };
  for (int i = 0; i < 3; ++i) {
    auto rows = r.Query(ctx(), kSelect, {1});
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(rows->size(), 2u);
  }
  EXPECT_EQ(prepared(), "1");
  // In pipelines too, also when one pipeline carries the same text twice on its first use.
  auto piped = r.Pipeline(
      ctx(), {{"SELECT $1::int AS v", {7}}, {"SELECT $1::int AS v", {8}}, {kSelect, {2}}});
  ASSERT_TRUE(piped.ok()) << piped.error().text();
  EXPECT_EQ((*piped)[1].rows[0].at("v").as_int(), 8);
  EXPECT_EQ((*piped)[2].rows.size(), 1u);
  EXPECT_EQ(prepared(), "1");

  // The result type changes under the statement: outside a transaction it is prepared again and
  // run once more, and the caller sees only the answer.
  ASSERT_TRUE(r.ExecScript(ctx(), "ALTER TABLE p ADD COLUMN b text DEFAULT 'x'").ok());
  auto widened = r.Query(ctx(), kSelect, {1});
  ASSERT_TRUE(widened.ok()) << widened.error().text();
  ASSERT_EQ(widened->size(), 2u);
  EXPECT_EQ((*widened)[0].at("b").as_text(), "x");
  EXPECT_EQ(prepared(), "1");  // the stale one was deallocated

  // Inside a transaction the failure belongs to the transaction; the next use prepares afresh.
  ASSERT_TRUE(r.ExecScript(ctx(), "ALTER TABLE p DROP COLUMN b").ok());
  {
    auto tx = r.BeginTx(ctx());
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    auto failed = (*tx)->Query(ctx(), kSelect, {1});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().sqlstate(), "0A000") << failed.error().text();
  }
  auto narrowed = r.Query(ctx(), kSelect, {1});
  ASSERT_TRUE(narrowed.ok()) << narrowed.error().text();
  EXPECT_EQ((*narrowed)[0].count("b"), 0u);

  // The session dropped every prepared statement.
  ASSERT_TRUE(r.ExecScript(ctx(), "DEALLOCATE ALL").ok());
  auto again = r.Query(ctx(), kSelect, {1});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(prepared(), "1");
  pool->Close();
}

// Stops a server process (a frozen database, as far as its one client can tell) and lets it go
// on again when it goes out of scope.
class StoppedBackend {
 public:
  explicit StoppedBackend(int pid) : pid_(pid) { stopped_ = ::kill(pid_, SIGSTOP) == 0; }
  ~StoppedBackend() { Resume(); }
  bool stopped() const { return stopped_; }
  void Resume() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  int pid_;
  bool stopped_ = false;
};

// A server that stops answering does not hold a statement for ever. Once it has been silent for
// the statement timeout plus a grace, the statement is cancelled and fails; a cancel it answers
// leaves the connection in use, and one it does not answer within a second grace closes the
// connection, which leaves the pool.
TEST_F(DbTest, StatementOfASilentServerIsCancelledThenItsConnectionDropped) {
  auto pool = Connect(ctx(), WithParam(url(), "statement_timeout=1000&pool_max_conns=2"), "v");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  SetStallGrace(*pool->raw_pool(),
                {std::chrono::milliseconds(300), std::chrono::milliseconds(1000)});

  // The server answers the cancel: a session whose own limit was lifted sleeps past the
  // timeout the connection was opened with.
  {
    auto conn = pool->runner().Acquire(ctx());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE((*conn)->Exec(ctx(), "SET statement_timeout = 0").ok());
    auto slept = (*conn)->QueryScalar(ctx(), "SELECT 'slept' FROM pg_sleep(60)");
    ASSERT_FALSE(slept.ok()) << "a statement of a silent server ran to its end";
    EXPECT_FALSE(slept.error().Is(ErrorKind::kCancelled));
    EXPECT_EQ(slept.error().sqlstate(), "57014") << slept.error().text();
    EXPECT_NE(slept.error().text().find("no answer within the statement timeout"),
              std::string::npos)
        << slept.error().text();
    EXPECT_TRUE((*conn)->healthy());
    EXPECT_EQ((*conn)->QueryScalar(ctx(), "SELECT 'next'").value(), "next");
    (*conn)->Discard();  // its session has no limit now
  }

  // The server answers nothing at all: its process is stopped.
  auto conn = pool->runner().Acquire(ctx());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  const std::string pid = (*conn)->QueryScalar(ctx(), "SELECT pg_backend_pid()::text").value();
  StoppedBackend frozen(std::stoi(pid));
  if (!frozen.stopped()) GTEST_SKIP() << "cannot stop the server's process (not root?)";
  std::atomic<bool> done{false};
  Result<std::string> answer = std::string();
  std::thread client([&] {
    Context c;
    answer = (*conn)->QueryScalar(c, "SELECT 'answered'");
    done = true;
  });
  bool gave_up = testing::Eventually([&] { return done.load(); }, std::chrono::seconds(60));
  frozen.Resume();  // on failure, lets the statement end so the thread can be joined
  client.join();
  ASSERT_TRUE(gave_up) << "the statement waited for the stopped server";
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().Is(ErrorKind::kCancelled));
  EXPECT_NE(answer.error().text().find("cancel went unanswered too, connection closed"),
            std::string::npos)
      << answer.error().text();
  EXPECT_FALSE((*conn)->healthy());
  conn->reset();
  EXPECT_EQ(Stats(*pool->raw_pool()).open, Stats(*pool->raw_pool()).idle);
  // The pool serves on with a new connection.
  auto again = pool->runner().QueryScalar(ctx(), "SELECT pg_backend_pid()::text");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_NE(*again, pid);
  pool->Close();
}

TEST_F(DbTest, TerminatedIdleConnectionIsReplaced) {
  auto pool = Connect(ctx(), WithParam(url(), "pool_max_conns=1"), "v");
  ASSERT_TRUE(pool.ok());
  std::string pid = pool->runner().QueryScalar(ctx(), "SELECT pg_backend_pid()::text").value();
  constexpr char kNext[] = "SELECT ($1::int + 1)::text";
  EXPECT_EQ(pool->runner().QueryScalar(ctx(), kNext, {1}).value(), "2");
  ASSERT_TRUE(runner().Exec(ctx(), "SELECT pg_terminate_backend($1::int)", {pid}).ok());
  // The server ends the session asynchronously; wait until the backend is gone (its last
  // message, the termination notice, is on the socket by then).
  ASSERT_TRUE(testing::Eventually([&] {
    return runner()
        .QueryScalar(ctx(), "SELECT 1 FROM pg_stat_activity WHERE pid = $1::int", {pid})
        .value()
        .empty();
  }));
  auto again = pool->runner().QueryScalar(ctx(), "SELECT pg_backend_pid()::text");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_NE(*again, pid);
  // The new session prepares its statements afresh.
  EXPECT_EQ(pool->runner().QueryScalar(ctx(), kNext, {2}).value(), "3");
  pool->Close();
}

// A pooled connection whose backend was terminated while it sat idle, before the pool heard of
// it (here the backend is stopped until the transaction has been sent to it): BEGIN finds the
// connection closed, and the transaction is begun on a new one instead of failing. A connection
// lost after the transaction began is the transaction's failure, as before.
TEST_F(DbTest, ABeginThatFindsItsConnectionClosedBeginsOnANewOne) {
  auto pool = Connect(ctx(), WithParam(url(), "pool_max_conns=1"), "v");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  struct Case {
    const char* name;
    std::function<Result<std::unique_ptr<TxRunner>>()> begin;
  };
  const Case cases[] = {
      {"BeginTx", [&] { return pool->runner().BeginTx(ctx()); }},
      {"BeginTxWith",
       [&] {
         return pool->runner().BeginTxWith(ctx(), Statement{"SELECT $1::int", {Arg(1)}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid =
        pool->runner().QueryScalar(ctx(), "SELECT pg_backend_pid()::text").value();
    StoppedBackend frozen(std::stoi(pid));
    if (!frozen.stopped()) GTEST_SKIP() << "cannot stop the server's process (not root?)";
    ASSERT_TRUE(runner().Exec(ctx(), "SELECT pg_terminate_backend($1::int)", {pid}).ok());
    std::thread resume([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      frozen.Resume();
    });
    auto tx = c.begin();
    resume.join();
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    const std::string now = (*tx)->QueryScalar(ctx(), "SELECT pg_backend_pid()::text").value();
    EXPECT_NE(now, pid);
    EXPECT_TRUE((*tx)->Commit(ctx()).ok());
  }

  // Terminated inside the transaction: the statement fails and nothing is run again.
  auto tx = pool->runner().BeginTx(ctx());
  ASSERT_TRUE(tx.ok()) << tx.error().text();
  const std::string pid = (*tx)->QueryScalar(ctx(), "SELECT pg_backend_pid()::text").value();
  ASSERT_TRUE(runner().Exec(ctx(), "SELECT pg_terminate_backend($1::int)", {pid}).ok());
  auto after = (*tx)->QueryScalar(ctx(), "SELECT 'run again'");
  EXPECT_FALSE(after.ok()) << "a statement of a lost transaction ran on another connection";
  tx->reset();
  pool->Close();
}

// Two idle connections whose backends were both terminated before the pool heard of either
// (stopped, and let go one after the other): BEGIN finds the first closed, and the second, idle
// since before that was found, is asked before it is used, so the transaction begins on a new
// connection rather than failing on the second.
TEST_F(DbTest, OnceAConnectionIsFoundClosedIdleOnesAreAskedBeforeUse) {
  auto pool = Connect(ctx(), WithParam(url(), "pool_max_conns=2"), "v");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto second = pool->runner().Acquire(ctx());
  auto first = pool->runner().Acquire(ctx());
  ASSERT_TRUE(first.ok() && second.ok());
  std::vector<std::string> pids;
  for (auto* conn : {&*first, &*second}) {
    pids.push_back((*conn)->QueryScalar(ctx(), "SELECT pg_backend_pid()::text").value());
  }
  // Returned in this order, the pool hands out `first` before `second`.
  second->reset();
  first->reset();
  StoppedBackend frozen_first(std::stoi(pids[0]));
  StoppedBackend frozen_second(std::stoi(pids[1]));
  if (!frozen_first.stopped() || !frozen_second.stopped()) {
    GTEST_SKIP() << "cannot stop the server's processes (not root?)";
  }
  for (const std::string& pid : pids) {
    ASSERT_TRUE(runner().Exec(ctx(), "SELECT pg_terminate_backend($1::int)", {pid}).ok());
  }
  std::thread resume([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    frozen_first.Resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    frozen_second.Resume();
  });
  auto tx = pool->runner().BeginTx(ctx());
  resume.join();
  ASSERT_TRUE(tx.ok()) << tx.error().text();
  const std::string now = (*tx)->QueryScalar(ctx(), "SELECT pg_backend_pid()::text").value();
  EXPECT_NE(now, pids[0]);
  EXPECT_NE(now, pids[1]);
  EXPECT_TRUE((*tx)->Commit(ctx()).ok());
  pool->Close();
}

}  // namespace
}  // namespace corvaneld::db
