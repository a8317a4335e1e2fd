// The audit recorder against a real server: row values, the chain under concurrent recorders
// (re-verified here from the rows alone, with a canonical encoder of the test's own), segments,
// and failures that must roll back and free the chain lock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "db/audit.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::db {
namespace {

// ---- The chain rule, written from the row format alone -----------------------------------------

// A JSON string with the canonical escapes (ASCII and UTF-8 text as the tests use it).
std::string JsonText(const std::string& s) {
  std::string out = "\"";
  // The byte is read as unsigned so that UTF-8 bytes of 0x80 and above stay out of the control
  // range test and are copied as they are; as signed chars they would be below 0x20 and get
  // escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          // An escape is six characters, a backslash, u and four digits, and the terminating zero
          // makes seven, so eight bytes hold it.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Null becomes the bare word null, without quotes, so an absent value and the text "null" hash
// differently.
std::string TextOrNull(const Value& v) { return v.is_null() ? "null" : JsonText(v.as_text()); }
// Integers go in as plain decimal digits without quotes; exit_code is the one that the tests here
// see both null and set.
std::string IntOrNull(const Value& v) { return v.is_null() ? "null" : std::to_string(v.as_int()); }

// The timestamp is turned into the text that was hashed, in UTC and whole seconds, so the
// session's time zone cannot change the recomputed hash. Ordering by audit_id gives the rows in
// chain order, which VerifyChain and the tests that index into the result depend on.
constexpr char kSelectRows[] =
    "SELECT audit_id, to_char(ts AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS ts_text, "
    "schema_version, hash_format_version, daemon_version, client_id, repository_id, method, "
    "decision, denial_reason, transport, request_id, exit_code, params_sha256, previous_hash, "
    "row_hash, segment_id FROM corvaneld.audit_log ORDER BY audit_id";

// The hash a row must carry: SHA-256 of the compact JSON object of its fifteen hashed values,
// keys in byte order, empty values as null.
std::string ExpectedRowHash(const Row& r) {
  // The map sorts its keys, so the order of this list does not matter: the text starts with
  // client_id and ends with transport and then ts. The column ts_text is hashed under the key ts.
  // The columns audit_id and row_hash are left out because they are not part of the hashed object.
  std::map<std::string, std::string> members = {
      {"ts", JsonText(r.at("ts_text").as_text())},
      {"schema_version", IntOrNull(r.at("schema_version"))},
      {"hash_format_version", IntOrNull(r.at("hash_format_version"))},
      {"daemon_version", TextOrNull(r.at("daemon_version"))},
      {"client_id", TextOrNull(r.at("client_id"))},
      {"repository_id", TextOrNull(r.at("repository_id"))},
      {"method", TextOrNull(r.at("method"))},
      {"decision", TextOrNull(r.at("decision"))},
      {"denial_reason", TextOrNull(r.at("denial_reason"))},
      {"transport", TextOrNull(r.at("transport"))},
      {"request_id", TextOrNull(r.at("request_id"))},
      {"exit_code", IntOrNull(r.at("exit_code"))},
      {"params_sha256", TextOrNull(r.at("params_sha256"))},
      {"previous_hash", TextOrNull(r.at("previous_hash"))},
      {"segment_id", IntOrNull(r.at("segment_id"))},
  };
  std::string text = "{";
  for (const auto& [k, v] : members) {
    // The text holds just the opening brace before the first member, so its size is 1 and no comma
    // is written; from the second member on a comma comes first.
    if (text.size() > 1) text += ",";
    text += JsonText(k) + ":" + v;
  }
  return base::Sha256Hex(text + "}");
}

// ---- Fixture ------------------------------------------------------------------------------------

// The parts of an answered request the recorder is given.
struct TestEnvelope {
  // The envelope owns its strings and params, because the AuditEntry built from it holds only
  // views and a pointer into it.
  std::string method;
  std::string request_id;
  json::Value params;
};
struct TestAuth {
  // An empty client, repository or denial reason means absent, and the tests expect to find it
  // stored as null.
  std::string client_id, repository_id, decision, denial_reason;
};

TestEnvelope Env(std::string method, std::string request_id,
                 json::Value params = json::Value::EmptyObject()) {
  return TestEnvelope{std::move(method), std::move(request_id), std::move(params)};
}

TestAuth Auth(std::string client, std::string repo, std::string decision, std::string reason) {
  return TestAuth{std::move(client), std::move(repo), std::move(decision), std::move(reason)};
}

bool Resp(bool ok) { return ok; }

// The entry borrows from env and auth without copying. Callers pass temporaries, which live until
// the end of the full expression and so outlast the Record call; an entry kept beyond that call
// would dangle.
Result<std::string> RecordRPC(AuditRecorder& recorder, Context& ctx, const TestEnvelope& env,
                              const TestAuth& auth, bool ok) {
  return recorder.Record(ctx, AuditEntry{.method = env.method,
                                         .request_id = env.request_id,
                                         .client_id = auth.client_id,
                                         .repository_id = auth.repository_id,
                                         .decision = auth.decision,
                                         .denial_reason = auth.denial_reason,
                                         .params = &env.params,
                                         .ok = ok});
}

// Runs each test on a newly migrated schema, so row counts, the chain head and the segments start
// from a known state. The helpers report a failed query as a test failure and still return a
// value, which lets the test go on to its own checks.
class AuditTest : public corvaneld::testing::TestDatabase {
 protected:
  void SetUp() override {
    TestDatabase::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before the runner is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Dropping the schema with CASCADE also removes triggers and functions that an earlier test
    // put into it; the migrations then build it again from nothing.
    ASSERT_TRUE(runner().Exec(ctx(), "DROP SCHEMA IF EXISTS corvaneld CASCADE").ok());
    auto v = ApplyMigrations(ctx(), runner(), "test");
    ASSERT_TRUE(v.ok()) << v.error().text();
  }

  Rows AllRows() {
    auto rows = runner().Query(ctx(), kSelectRows);
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    return rows.ok() ? *rows : Rows{};
  }

  std::string Scalar(const std::string& sql) {
    auto v = runner().QueryScalar(ctx(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.error().text();
    // The marker text equals no expected count or id, so a comparison made with it fails as well
    // instead of passing by chance.
    return v.ok() ? *v : std::string("<error>");
  }

  // Every row's hash recomputed, every link followed, the head naming the newest row.
  void VerifyChain(const Rows& rows) {
    // Empty until the first row has been seen, which is how the loop tells the start of the chain
    // from a later link. The rows must therefore be the whole table from its beginning, not a
    // slice.
    std::string previous;
    for (const Row& r : rows) {
      EXPECT_EQ(r.at("row_hash").as_text(), ExpectedRowHash(r))
          << "audit_id " << r.at("audit_id").as_int();
      if (previous.empty()) {
        // Only the first row of the whole log may have no predecessor; a recorder that started a
        // second chain would fail the comparison in the other branch.
        EXPECT_TRUE(r.at("previous_hash").is_null());
      } else {
        EXPECT_EQ(r.at("previous_hash").as_text(), previous)
            << "audit_id " << r.at("audit_id").as_int();
      }
      previous = r.at("row_hash").as_text();
    }
    // The head is compared with the last row as well, since a stale head would leave the present
    // rows valid but make the next append link to the wrong one.
    auto head =
        runner().QueryRow(ctx(), "SELECT last_audit_id, last_hash FROM corvaneld.audit_chain_head");
    ASSERT_TRUE(head.ok());
    if (rows.empty()) {
      EXPECT_TRUE(head->at("last_hash").is_null());
    } else {
      EXPECT_EQ(head->at("last_audit_id").as_int(), rows.back().at("audit_id").as_int());
      EXPECT_EQ(head->at("last_hash").as_text(), rows.back().at("row_hash").as_text());
    }
  }
};

TEST_F(AuditTest, FirstRowsStartAndExtendTheChain) {
  // The start is 2026-01-02T03:04:05.700Z. The fraction shows that the stored time is cut to whole
  // seconds: rounding would give 03:04:06, while the first row must say 03:04:05 and, three
  // seconds later, the second 03:04:08.
  base::FakeClock clock(base::TimePoint(std::chrono::seconds(1767323045)) +
                        std::chrono::milliseconds(700));
  AuditRecorder recorder(&runner(), "1.57.0", clock);
  // Read before anything is recorded, to show that the first row joins the segment that is already
  // there and does not open another.
  std::string segment = Scalar("SELECT segment_id FROM corvaneld.audit_segments");

  auto id1 = RecordRPC(recorder, ctx(), Env("daemon.hello", "req-1"), Auth("", "", "allowed", ""),
                       Resp(true));
  ASSERT_TRUE(id1.ok()) << id1.error().text();
  clock.Advance(std::chrono::seconds(3));
  auto id2 = RecordRPC(recorder, ctx(), Env("run.start", "req-2", json::Obj({{"run_id", "r1"}})),
                       Auth("client-1", "repo-1", "denied", "token_missing"), Resp(false));
  ASSERT_TRUE(id2.ok()) << id2.error().text();
  EXPECT_NE(*id1, *id2);

  Rows rows = AllRows();
  ASSERT_EQ(rows.size(), 2u);
  const Row& a = rows[0];
  // Record returns decimal text while the column is an integer, so the comparison is made on text.
  EXPECT_EQ(std::to_string(a.at("audit_id").as_int()), *id1);
  EXPECT_EQ(a.at("ts_text").as_text(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(a.at("schema_version").as_int(), 1);
  EXPECT_EQ(a.at("hash_format_version").as_int(), 2);
  EXPECT_EQ(a.at("daemon_version").as_text(), "1.57.0");
  EXPECT_TRUE(a.at("client_id").is_null());
  EXPECT_TRUE(a.at("repository_id").is_null());
  EXPECT_EQ(a.at("method").as_text(), "daemon.hello");
  EXPECT_EQ(a.at("decision").as_text(), "allowed");
  EXPECT_TRUE(a.at("denial_reason").is_null());
  EXPECT_EQ(a.at("transport").as_text(), "rpc");
  EXPECT_EQ(a.at("request_id").as_text(), "req-1");
  // A successful request has no exit code; the failed one below carries 10.
  EXPECT_TRUE(a.at("exit_code").is_null());
  // Env passes an empty object when no params are given, and that hashes as the two characters {},
  // not as JSON null.
  EXPECT_EQ(a.at("params_sha256").as_text(), base::Sha256Hex("{}"));
  EXPECT_TRUE(a.at("previous_hash").is_null());
  EXPECT_EQ(std::to_string(a.at("segment_id").as_int()), segment);

  const Row& b = rows[1];
  EXPECT_EQ(std::to_string(b.at("audit_id").as_int()), *id2);
  EXPECT_EQ(b.at("ts_text").as_text(), "2026-01-02T03:04:08Z");
  EXPECT_EQ(b.at("client_id").as_text(), "client-1");
  EXPECT_EQ(b.at("repository_id").as_text(), "repo-1");
  EXPECT_EQ(b.at("decision").as_text(), "denied");
  EXPECT_EQ(b.at("denial_reason").as_text(), "token_missing");
  EXPECT_EQ(b.at("exit_code").as_int(), 10);
  // The second row's params hash is taken from compact text, with no spaces around the colon.
  EXPECT_EQ(b.at("params_sha256").as_text(), base::Sha256Hex("{\"run_id\":\"r1\"}"));
  VerifyChain(rows);

  // The row's own hash function agrees with the rows (extra keys of the row object ignored).
  json::Value obj = json::Obj({{"ts", "2026-01-02T03:04:05Z"},
                               {"schema_version", 1},
                               {"hash_format_version", 2},
                               {"daemon_version", "1.57.0"},
                               {"client_id", nullptr},
                               {"repository_id", nullptr},
                               {"method", "daemon.hello"},
                               {"decision", "allowed"},
                               {"denial_reason", nullptr},
                               {"transport", "rpc"},
                               {"request_id", "req-1"},
                               {"exit_code", nullptr},
                               {"params_sha256", base::Sha256Hex("{}")},
                               {"previous_hash", nullptr},
                               {"segment_id", a.at("segment_id").as_int()},
                               {"audit_id", 99},
                               {"row_hash", "x"}});
  // Nulls and integers are given as JSON nulls and numbers, as in the hashed text. The last two
  // keys, audit_id and row_hash, carry made-up values, so the hash could not match if they were
  // included.
  auto h = V2RowHash(obj);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, a.at("row_hash").as_text());
}

TEST_F(AuditTest, ConcurrentRecordersFormOneChain) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  // One recorder is shared by all eight threads, so its queue and remembered head are exercised as
  // well as the database lock.
  AuditRecorder recorder(&runner(), "1.57.0");
  std::vector<std::vector<std::string>> ids(kThreads);
  // Each thread writes only to its own element of ids and failures, and the vectors are not
  // resized while the threads run, so no mutex is needed. The failures are checked on the main
  // thread after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Context ctx;
      for (int i = 0; i < kPerThread; ++i) {
        // Requests 0, 3, 6 and so on up to 18 fail, seven of the twenty in each thread, so rows
        // with and without an exit code and a denial reason are mixed along the chain.
        bool ok = (i % 3) != 0;
        std::string n = std::to_string(t) + "-" + std::to_string(i);
        // The note holds characters that need escaping, but it reaches the row only as the params
        // hash. The escapes in the row hash itself are tested by the method name status&<view>.
        json::Value params = json::Obj({{"i", i}, {"note", "a<b & \"c\"\t" + n}});
        auto id =
            RecordRPC(recorder, ctx,
                      Env(i % 4 == 0 ? "work.claim_next" : "status&<view>", "req-" + n, params),
                      Auth(i % 2 ? "client-" + std::to_string(t) : "", i % 5 ? "repo-" + n : "",
                           ok ? "allowed" : "denied", ok ? "" : "lease_error"),
                      Resp(ok));
        if (!id.ok()) {
          failures[t] = id.error().text();
          return;
        }
        ids[t].push_back(*id);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  Rows rows = AllRows();
  // Eight threads with twenty requests each make 160 rows, none lost and none written twice.
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> returned;
  for (const auto& list : ids) returned.insert(list.begin(), list.end());
  std::set<std::string> stored;
  for (const Row& r : rows) stored.insert(std::to_string(r.at("audit_id").as_int()));
  // Equal sets mean that each returned id names a stored row and that each stored row was reported
  // to a caller, also where several rows shared a transaction.
  EXPECT_EQ(returned, stored);
  VerifyChain(rows);
}

TEST_F(AuditTest, ParamsAreHashedCanonically) {
  AuditRecorder recorder(&runner(), "1.57.0");
  // A fatal assertion in this lambda leaves only the lambda, so the row count checked after the
  // four calls also catches a record that failed.
  auto record = [&](const std::string& request_id, const std::string& params_text) {
    auto params = json::Parse(params_text);
    ASSERT_TRUE(params.ok()) << params_text;
    auto id = RecordRPC(recorder, ctx(), Env("repo.list", request_id, *params),
                        Auth("", "", "allowed", ""), Resp(true));
    ASSERT_TRUE(id.ok()) << id.error().text();
  };
  // This text and the next hold the same value with different key order and spacing, at both
  // object levels, so their hashes must be equal.
  record("a", R"({"b": [1, {"y": 2, "x": 1.50}], "a": "t\u00e9<"})");
  record("b", R"({"a":"t\u00e9<","b":[1,{"x":1.50,"y":2}]})");
  // 1 and 1.0 are equal as numbers but must hash differently, because the canonical text keeps a
  // number as it was written; in the same way 1.50 above keeps its final zero.
  record("c", R"({"n": 1})");
  record("d", R"({"n": 1.0})");
  Rows rows = AllRows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].at("params_sha256").as_text(),
            base::Sha256Hex("{\"a\":\"t\xc3\xa9\\u003c\",\"b\":[1,{\"x\":1.50,\"y\":2}]}"));
  EXPECT_EQ(rows[0].at("params_sha256").as_text(), rows[1].at("params_sha256").as_text());
  EXPECT_NE(rows[2].at("params_sha256").as_text(), rows[3].at("params_sha256").as_text());
  VerifyChain(rows);
}

TEST_F(AuditTest, OpensASegmentWhenNoneIsOpen) {
  AuditRecorder recorder(&runner(), "1.57.0");
  ASSERT_TRUE(
      RecordRPC(recorder, ctx(), Env("status", "1"), Auth("", "", "allowed", ""), Resp(true)).ok());
  std::string first =
      Scalar("SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open'");
  // The segment is closed behind the recorder's back, so the recorder still remembers it as the
  // open one when the next append starts.
  ASSERT_TRUE(runner().Exec(ctx(), "UPDATE corvaneld.audit_segments SET state = 'closed'").ok());

  ASSERT_TRUE(
      RecordRPC(recorder, ctx(), Env("status", "2"), Auth("", "", "allowed", ""), Resp(true)).ok());
  // The third append must join the segment that the second one opened; another new segment here
  // would make the ids of rows 1 and 2 differ.
  ASSERT_TRUE(
      RecordRPC(recorder, ctx(), Env("status", "3"), Auth("", "", "allowed", ""), Resp(true)).ok());
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.audit_segments WHERE state = 'open'"), "1");
  std::string second =
      Scalar("SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open'");
  EXPECT_NE(first, second);
  Rows rows = AllRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::to_string(rows[0].at("segment_id").as_int()), first);
  EXPECT_EQ(std::to_string(rows[1].at("segment_id").as_int()), second);
  EXPECT_EQ(std::to_string(rows[2].at("segment_id").as_int()), second);
  VerifyChain(rows);  // the chain runs on across segments
  // The closed segment was found by the one-trip append's check, which fell back.
  EXPECT_EQ(recorder.paths().moved, 1u);
}

// Two daemons on one database: each recorder appends in one round trip while the head is the one
// it committed last, and falls back to the locking path when the other moved it; the chain stays
// one line either way.
TEST_F(AuditTest, TwoRecordersOnOneDatabaseKeepOneChain) {
  // Each recorder has its own remembered head and counters, so sharing a runner in one process
  // still behaves like two daemons as far as the chain is concerned.
  AuditRecorder a(&runner(), "1.57.0");
  AuditRecorder b(&runner(), "1.58.0");
  auto record = [&](AuditRecorder& r, const std::string& id) {
    auto got = RecordRPC(r, ctx(), Env("status", id), Auth("", "", "allowed", ""), Resp(true));
    EXPECT_TRUE(got.ok()) << id << ": " << (got.ok() ? "" : got.error().text());
    return got.ok() ? *got : std::string();
  };

  record(a, "a-1");  // nothing remembered yet: the locking path
  record(a, "a-2");  // the head as a left it: one round trip
  EXPECT_EQ(a.paths().locked, 1u);
  EXPECT_EQ(a.paths().one_trip, 1u);
  EXPECT_EQ(a.paths().moved, 0u);

  // This is b's first append, so it remembers nothing and extends the chain from the head it
  // reads, which is a's second row.
  record(b, "b-1");
  record(a, "a-3");  // b moved the head: a's check fails, a appends on the locking path
  // A miss is counted in addition to the append that follows it: a-3 raises moved to 1 and locked
  // to 2 (a-1 and a-3), while one_trip keeps the 1 from a-2.
  EXPECT_EQ(a.paths().moved, 1u);
  EXPECT_EQ(a.paths().locked, 2u);
  EXPECT_EQ(a.paths().one_trip, 1u);
  // a is on its own again: after a few appends on the locking path it goes back to one trip.
  for (int i = 4; i < 20; ++i) record(a, "a-" + std::to_string(i));
  // The sixteen appends from a-4 to a-19 need not return to one trip at once, so the test asks
  // only that some of them did.
  EXPECT_GT(a.paths().one_trip, 1u);
  EXPECT_EQ(a.paths().moved, 1u);

  // Both at once, from several threads each.
  constexpr int kThreads = 3;
  constexpr int kPerThread = 15;
  std::vector<std::string> failures(2 * kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreads; ++t) {
    threads.emplace_back([&, t] {
      Context ctx;
      // Odd threads use a and even ones use b, three threads each, so appends compete inside each
      // recorder and between the two.
      AuditRecorder& r = t % 2 ? a : b;
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = "both-" + std::to_string(t) + "-" + std::to_string(i);
        auto got = RecordRPC(r, ctx, Env("status", id), Auth("", "", "allowed", ""), Resp(true));
        if (!got.ok()) {
          failures[t] = got.error().text();
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  Rows rows = AllRows();
  // The 20 are a-1 to a-19 and b-1; the six threads add 6 * 15 = 90, which makes 110 rows.
  EXPECT_EQ(rows.size(), static_cast<size_t>(20 + 2 * kThreads * kPerThread));
  VerifyChain(rows);
}

TEST_F(AuditTest, FailuresRollBackAndFreeTheLock) {
  AuditRecorder recorder(&runner(), "1.57.0");
  // A first good row gives the recorder a remembered head, so the failures that follow are also a
  // test of what it keeps in memory.
  ASSERT_TRUE(
      RecordRPC(recorder, ctx(), Env("status", "ok-1"), Auth("", "", "allowed", ""), Resp(true))
          .ok());

  // The database refuses the row.
  ASSERT_TRUE(
      runner()
          .ExecScript(ctx(),
                      "CREATE FUNCTION corvaneld.test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                      "$$ BEGIN RAISE EXCEPTION 'audit refused'; END $$;"
                      "CREATE TRIGGER test_refuse BEFORE INSERT ON corvaneld.audit_log "
                      "FOR EACH ROW EXECUTE FUNCTION corvaneld.test_refuse()")
          .ok());
  auto refused =
      RecordRPC(recorder, ctx(), Env("status", "bad-1"), Auth("", "", "allowed", ""), Resp(true));
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix, which names the step that failed; the database's own text comes later in the
  // message.
  EXPECT_EQ(refused.error().text().rfind("insert audit row: ", 0), 0u) << refused.error().text();
  EXPECT_NE(refused.error().text().find("audit refused"), std::string::npos);
  ASSERT_TRUE(runner().Exec(ctx(), "DROP TRIGGER test_refuse ON corvaneld.audit_log").ok());

  // A cancelled request.
  Context cancelled;
  // Cancelled before the call, so the append must give up without leaving a row. The wording of
  // the error is left open.
  cancelled.Cancel();
  auto gone = RecordRPC(recorder, cancelled, Env("status", "bad-2"), Auth("", "", "allowed", ""),
                        Resp(true));
  ASSERT_FALSE(gone.ok());

  // Nothing half-written, the head untouched, and the lock free for the next request.
  ASSERT_TRUE(
      RecordRPC(recorder, ctx(), Env("status", "ok-2"), Auth("", "", "allowed", ""), Resp(true))
          .ok());
  Rows rows = AllRows();
  // Only ok-1 and ok-2 are there. VerifyChain then shows that ok-2 links directly to ok-1, so
  // neither failed attempt moved the remembered head.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("request_id").as_text(), "ok-2");
  VerifyChain(rows);

  // Without the head row there is nothing to lock.
  ASSERT_TRUE(runner().Exec(ctx(), "DELETE FROM corvaneld.audit_chain_head").ok());
  // The recorder has committed rows before and so has a head in memory, but it must not append
  // from memory alone when the database has no head row.
  auto no_head =
      RecordRPC(recorder, ctx(), Env("status", "bad-3"), Auth("", "", "allowed", ""), Resp(true));
  ASSERT_FALSE(no_head.ok());
  EXPECT_EQ(no_head.error().text(), "lock audit_chain_head: no rows in result set");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.audit_log"), "2");
}

// Appends that queue behind one holding the chain lock go together in one transaction, and a row
// the database refuses costs none of the others theirs.
TEST_F(AuditTest, QueuedAppendsShareOneTransactionWithoutSharingFailures) {
  struct Case {
    const char* name;
    const char* prefix;   // of the case's request ids
    const char* refused;  // request id the database refuses, or nullptr
  };
  // Both cases run on the same database without a reset between them, so the prefixes keep their
  // request ids apart.
  const Case cases[] = {{"all accepted", "a", nullptr}, {"one refused", "b", "b-q-2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows already in the log from the earlier case: 0 for the first case and 6 for the second.
    const int64_t before = std::stoll(Scalar("SELECT count(*) FROM corvaneld.audit_log"));
    if (c.refused != nullptr) {
      ASSERT_TRUE(
          runner()
              .ExecScript(
                  ctx(),
                  std::string("CREATE FUNCTION corvaneld.test_refuse() RETURNS trigger LANGUAGE "
                              "plpgsql AS $$ BEGIN IF NEW.request_id = '") +
                      c.refused +
                      "' THEN RAISE EXCEPTION 'audit refused'; END IF; RETURN NEW; END $$;"
                      "CREATE TRIGGER test_refuse BEFORE INSERT ON corvaneld.audit_log "
                      "FOR EACH ROW EXECUTE FUNCTION corvaneld.test_refuse()")
              .ok());
    }
    // A new recorder for each case remembers no head and has an empty queue, whatever the case
    // before it did.
    AuditRecorder recorder(&runner(), "1.57.0");

    // Another transaction holds the chain lock: the first request waits for it in the database,
    // the next five in the recorder's queue.
    auto holder = runner().Acquire(ctx());
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE((*holder)->Exec(ctx(), "BEGIN").ok());
    ASSERT_TRUE((*holder)
                    ->Exec(ctx(),
                           "SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton "
                           "FOR UPDATE")
                    .ok());
    constexpr int kQueued = 5;
    // One slot for the first request and five for the queued ones. Each thread assigns only its
    // own slot, and the slots are read after the joins.
    std::vector<Result<std::string>> results(kQueued + 1, std::string());
    auto record = [&](int i, std::string request_id) {
      Context c;
      results[i] = RecordRPC(recorder, c, Env("status", std::move(request_id)),
                             Auth("", "", "allowed", ""), Resp(true));
    };
    std::vector<std::thread> threads;
    // The first request is started alone and must be seen waiting in the database before the
    // others start; otherwise one of them might run the append and the first one end up in the
    // queue.
    threads.emplace_back(record, 0, std::string(c.prefix) + "-first");
    // A session of this database (other tests' sessions wait for locks of their own) waiting
    // for a lock: the first request, on the chain head.
    ASSERT_TRUE(testing::Eventually([&] {
      return Scalar(
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "wait_event_type = 'Lock'") != "0";
    }));
    for (int i = 1; i <= kQueued; ++i)
      threads.emplace_back(record, i, std::string(c.prefix) + "-q-" + std::to_string(i));
    // The lock is released only when all five are in the queue. Released earlier, a late request
    // could miss the shared transaction, and the count of transactions below would not be 1. The
    // request under way is not part of this number.
    ASSERT_TRUE(testing::Eventually([&] { return recorder.queued() == kQueued; }));
    // Ending the transaction frees the row lock, so the first request proceeds and the queue
    // behind it can follow.
    ASSERT_TRUE((*holder)->Exec(ctx(), "COMMIT").ok());
    for (auto& t : threads) t.join();
    holder->reset();

    for (int i = 0; i <= kQueued; ++i) {
      std::string id = std::string(c.prefix) + (i == 0 ? "-first" : "-q-" + std::to_string(i));
      if (c.refused != nullptr && id == c.refused) {
        // The refused request gets the database's error for its own row, not a general failure of
        // the shared transaction.
        ASSERT_FALSE(results[i].ok());
        EXPECT_EQ(results[i].error().text().rfind("insert audit row: ", 0), 0u)
            << results[i].error().text();
        EXPECT_NE(results[i].error().text().find("audit refused"), std::string::npos);
      } else {
        EXPECT_TRUE(results[i].ok()) << id << ": " << results[i].error().text();
      }
    }
    Rows all = AllRows();
    // The check covers the rows of the earlier case too, so the second case's new recorder must
    // have continued the chain that the first one left.
    VerifyChain(all);
    // New rows have higher audit_ids, so they follow the first `before` rows: in the second case
    // 11 rows less 6 leave the 5 checked here.
    Rows rows(all.begin() + before, all.end());
    // Six rows when all are accepted, five when one is refused.
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.refused != nullptr ? kQueued : kQueued + 1));
    EXPECT_EQ(rows[0].at("request_id").as_text(), std::string(c.prefix) + "-first");
    std::set<std::string> returned;
    for (const auto& r : results) {
      if (r.ok()) returned.insert(*r);
    }
    std::set<std::string> stored;
    for (const Row& r : rows) stored.insert(std::to_string(r.at("audit_id").as_int()));
    EXPECT_EQ(returned, stored);
    // Rows written by one transaction share its id: the queued five went as one, unless one of
    // them was refused, when each went again on its own.
    EXPECT_EQ(Scalar(std::string("SELECT count(DISTINCT xmin::text) FROM corvaneld.audit_log "
                                 "WHERE request_id LIKE '") +
                     c.prefix + "-q-%'"),
              c.refused != nullptr ? std::to_string(kQueued - 1) : "1");
    if (c.refused != nullptr) {
      // The trigger goes first, since PostgreSQL refuses to drop a function that a trigger still
      // depends on.
      ASSERT_TRUE(runner().Exec(ctx(), "DROP TRIGGER test_refuse ON corvaneld.audit_log").ok());
      ASSERT_TRUE(runner().Exec(ctx(), "DROP FUNCTION corvaneld.test_refuse()").ok());
    }
  }
}

// A connection lost under an append (the backend terminated while it waited for the chain lock,
// or while its row was being inserted) is retried once on a fresh connection: the request gets
// its row, exactly once, and the chain stays whole.
TEST_F(AuditTest, ALostConnectionIsRetriedOnAFreshConnection) {
  // The trigger acts as a gate: while public.test_gate holds a row, an insert into the audit log
  // sleeps for up to 600 seconds, and with the table empty it passes at once. This holds a backend
  // in the middle of an insert for long enough to be found.
  ASSERT_TRUE(runner()
                  .ExecScript(ctx(),
                              "CREATE TABLE public.test_gate (x int);"
                              "CREATE FUNCTION corvaneld.test_gate() RETURNS trigger LANGUAGE "
                              "plpgsql AS $$ BEGIN IF EXISTS (SELECT 1 FROM public.test_gate) "
                              "THEN PERFORM pg_sleep(600); END IF; RETURN NEW; END $$;"
                              "CREATE TRIGGER test_gate BEFORE INSERT ON corvaneld.audit_log "
                              "FOR EACH ROW EXECUTE FUNCTION corvaneld.test_gate()")
                  .ok());
  struct Case {
    const char* request_id;
    const char* waiting;  // what the backend to terminate waits for: "Lock" or the gate's sleep
  };
  const Case cases[] = {{"lost-waiting-for-lock", "Lock"}, {"lost-inserting", "PgSleep"}};
  AuditRecorder recorder(&runner(), "1.57.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_id);
    // Stays null in the sleeping case, which is how the later steps know whether there is a lock
    // to release.
    std::unique_ptr<Conn> holder;
    if (std::string(c.waiting) == "Lock") {
      holder = std::move(runner().Acquire(ctx()).value());
      ASSERT_TRUE(holder->Exec(ctx(), "BEGIN").ok());
      ASSERT_TRUE(holder
                      ->Exec(ctx(),
                             "SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton "
                             "FOR UPDATE")
                      .ok());
    } else {
      // The gate row is committed before the append starts, so the trigger's query is sure to see
      // it.
      ASSERT_TRUE(runner().Exec(ctx(), "INSERT INTO public.test_gate VALUES (1)").ok());
    }
    Result<std::string> result = std::string();
    std::thread recording([&] {
      Context own;
      result = RecordRPC(recorder, own, Env("status", c.request_id), Auth("", "", "allowed", ""),
                         Resp(true));
    });
    // The polling session leaves itself out by its pid. In the lock case the holder does not match
    // either, because it owns the lock and is not waiting for one, so the pid found is the backend
    // that runs the append.
    const std::string find_pid =
        std::string(
            "SELECT pid::text FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid() AND ") +
        (std::string(c.waiting) == "Lock" ? "wait_event_type = 'Lock'" : "wait_event = 'PgSleep'") +
        " LIMIT 1";
    std::string pid;
    // Up to 3000 polls with a pause of 10 ms give the append about 30 seconds to reach its waiting
    // point. An empty text means no backend is waiting there yet.
    for (int i = 0; i < 3000 && pid.empty(); ++i) {
      auto found = runner().QueryScalar(ctx(), find_pid);
      ASSERT_TRUE(found.ok()) << found.error().text();
      pid = *found;
      if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(pid.empty()) << "the append never reached the database";
    // The gate is opened before the backend is ended, because the retry inserts through the same
    // trigger and would otherwise sleep there too. The insert that is already asleep does not look
    // at the table again.
    ASSERT_TRUE(runner().Exec(ctx(), "DELETE FROM public.test_gate").ok());
    ASSERT_TRUE(runner().Exec(ctx(), "SELECT pg_terminate_backend($1::int)", {pid}).ok());
    // The lock is released only after the waiting backend has been told to end; released first,
    // the append could finish normally and no connection would be lost. The retry needs this
    // commit to get the lock.
    if (holder) {
      ASSERT_TRUE(holder->Exec(ctx(), "COMMIT").ok());
    }
    recording.join();
    holder.reset();
    ASSERT_TRUE(result.ok()) << result.error().text();
    // A count of 0 would mean the row was lost with the connection, and 2 that both the broken
    // attempt and its retry were committed.
    EXPECT_EQ(Scalar(std::string("SELECT count(*) FROM corvaneld.audit_log WHERE request_id = '") +
                     c.request_id + "'"),
              "1");
    // The caller must be given the id of the row that was really stored, not one from the attempt
    // that was rolled back.
    EXPECT_EQ(Scalar(std::string("SELECT audit_id::text FROM corvaneld.audit_log WHERE "
                                 "request_id = '") +
                     c.request_id + "'"),
              *result);
  }
  VerifyChain(AllRows());
}

// Uses no database fixture: without a runner Record succeeds with an empty id, so a caller has no
// error to handle when nothing is being recorded.
TEST(AuditRecorderWithoutRunner, RecordsNothing) {
  AuditRecorder recorder(nullptr, "1.57.0");
  Context ctx;
  auto id = RecordRPC(recorder, ctx, Env("status", "1"), Auth("", "", "allowed", ""), Resp(true));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "");
}

}  // namespace
}  // namespace corvaneld::db
