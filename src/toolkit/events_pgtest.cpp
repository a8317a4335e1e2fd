/*
 * Runs the event log against a real PostgreSQL database and checks the chains it leaves there. The
 * tests append through withTx or a bare transaction, then read the rows back once it has
 * committed, because event rows are queued and written later than the append call returns. Links
 * are checked by comparing a row's previous_hash with the row_hash before it, and VerifyChain
 * recomputes whole chains from the stored rows. The cases cover single, positioned and batched
 * appends, normalised input, rollback and concurrent writers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "chain_check.h"
#include "pgtesting.h"
#include "rpc/codes.h"
#include "schema_fixture.h"
#include "seed.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::toolkit {
namespace {

// JSON string for the plain ASCII texts these tests use, with the canonical escapes of "<", ">"
// and "&".
std::string Str(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Gives each test two repositories with one run each, so that events can name a run that exists
// and chains can be compared across repositories.
class EventLogTest : public testing::TestDatabase {
 protected:
  void SetUp() override {
    TestDatabase::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    testing::SeedRepository(ctx(), runner(), "repo_a");
    testing::SeedRepository(ctx(), runner(), "repo_b");
    testing::SeedRun(ctx(), runner(), "repo_a", "run_a");
    testing::SeedRun(ctx(), runner(), "repo_b", "run_b");
  }

  // Appends one event with a payload of the shape Verify knows ({"n": n, "writer": writer}).
  Result<int64_t> Append(db::TxRunner& tx, const std::string& repo, const std::string& run, int n,
                         const std::string& writer) {
    return appendEvent(
        ctx(), tx, repo,
        {.run_id = run,
         .type = "test.appended",
         .payload = json::Obj({{"n", json::Value(n)}, {"writer", json::Value(writer)}})});
  }

  // The repository's chain recomputed from its rows alone (see chain_check.h); returns
  // the number of events.
  size_t VerifyChain(const std::string& repo) {
    return testing::VerifyEventChain(ctx(), runner(), repo);
  }

  // Also selects the payload as text, so tests can compare what jsonb holds. A failed lookup is
  // recorded as a test failure and gives an empty row.
  db::Row EventRow(int64_t id) {
    auto row = runner().QueryRow(ctx(),
                                 "SELECT *, payload_json::text AS payload_text FROM "
                                 "corvaneld.events WHERE event_id = $1::bigint",
                                 {id});
    EXPECT_TRUE(row.ok());
    return row.ok() ? row.value() : db::Row();
  }
};

// Two appends in one transaction. The second reads the head from the database, which works because
// the first event's queued insert travels ahead of that read.
TEST_F(EventLogTest, ChainsEventsAndMovesTheHead) {
  int64_t first = 0, second = 0;
  auto got = withTx(ctx(), runner(), "repo_a", [&](db::TxRunner& tx) -> Result<json::Value> {
    first = TRY(Append(tx, "repo_a", "run_a", 1, "w"));
    second = TRY(Append(tx, "repo_a", "run_a", 2, "w"));
    return json::Value();
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_LT(first, second);
  db::Row a = EventRow(first), b = EventRow(second);
  // The repository had no events, so its first one follows nothing.
  EXPECT_TRUE(a.at("previous_hash").is_null());
  EXPECT_EQ(b.at("previous_hash").TextForm(), a.at("row_hash").TextForm());
  for (const char* ref : {"actor_session_id", "job_id", "message_id", "artifact_id", "lease_id"}) {
    EXPECT_TRUE(b.at(ref).is_null()) << ref;
  }
  EXPECT_EQ(VerifyChain("repo_a"), 2u);
}

// Mixes the three ways on: an append through the head, two at a position, and one through the head
// again. The last one links up only if the queued rows moved the head as well as the position.
TEST_F(EventLogTest, EventsAppendedAtAPositionFollowTheLastWithoutReadingTheHead) {
  const Event event = {.run_id = "run_a",
                       .type = "test.appended",
                       .payload = json::Obj({{"n", json::Value(2)}, {"writer", json::Value("w")}})};
  std::vector<int64_t> ids;
  auto got = withTx(ctx(), runner(), "repo_a", [&](db::TxRunner& tx) -> Result<json::Value> {
    ChainPosition position;
    std::vector<db::StatementResult> drawn;
    // Three ids drawn after the first event's, in its head's round trip; the second is skipped
    // (a dependent that was not enqueued), so the chain's ids have a gap.
    ids.push_back(TRY(appendEvent(
        ctx(), tx, "repo_a",
        {.run_id = "run_a",
         .type = "test.appended",
         .payload = json::Obj({{"n", json::Value(1)}, {"writer", json::Value("w")}})},
        {},
        {{"SELECT " + std::string(kNextEventIDExpression) + " AS id FROM generate_series(1, 3)",
          {}}},
        &drawn, &position)));
    // appendEvent clears spare_ids, so they are filled from its extra statement's rows once it has
    // returned.
    for (const db::Row& row : drawn.at(0).rows)
      position.spare_ids.push_back(intValue(row.at("id")));
    if (position.spare_ids.size() != 3) return Error::Text("three ids expected");
    // If the first event took id 10, the spares are 11, 12 and 13, and 11 and 13 remain. A
    // position needs ascending ids, not consecutive ones.
    position.spare_ids.erase(position.spare_ids.begin() + 1);
    ids.push_back(TRY(appendEventAt(tx, "repo_a", event, position)));
    ids.push_back(TRY(appendEventAt(tx, "repo_a", event, position)));
    // No id left: refused, nothing queued.
    auto none = appendEventAt(tx, "repo_a", event, position);
    if (none.ok()) return Error::Text("an event without an id was appended");
    // A later event through the head reads the chain as the queued rows left it.
    ids.push_back(TRY(Append(tx, "repo_a", "run_a", 3, "w")));
    return json::Value();
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_TRUE(ids[0] < ids[1] && ids[1] < ids[2] && ids[2] < ids[3]);
  // Shows that the skipped id was really left out: in the example above, 13 - 11 = 2.
  EXPECT_GT(ids[2] - ids[1], 1);
  // The links must hold across the gap in the ids, since an event follows a hash and not an id.
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_EQ(EventRow(ids[i]).at("previous_hash").TextForm(),
              EventRow(ids[i - 1]).at("row_hash").TextForm())
        << i;
  }
  EXPECT_EQ(VerifyChain("repo_a"), 4u);
}

// Events appended together travel as one list of records written as text: text needing
// escapes, nulls, empty references and a null payload reach their rows as one by one, and the
// chain they form verifies from the rows.
TEST_F(EventLogTest, EventsAppendedTogetherAreStoredAsGiven) {
  // The first event names job_1, and its foreign key would refuse the row without it.
  testing::SeedJob(ctx(), runner(), "repo_a", "run_a", "job_1");
  // Holds a quote, a backslash, line and control characters, the three characters the canonical
  // form escapes, and multi-byte UTF-8. It serves as event type, payload value and payload key, so
  // both the record writer's text fields and its JSON field have to escape it correctly.
  const std::string awkward = "q\"b\\s/\n\t\x01<>&\xc3\xa9\xe2\x82\xac";
  const std::vector<Event> events = {
      {.run_id = "run_a",
       .job_id = "job_1",
       .message_id = "",
       .type = awkward,
       .payload = json::Obj(
           {{"text", json::Value(awkward)}, {awkward, json::Obj({{"n", json::Value(-7)}})}})},
      {.run_id = "", .type = "test.together", .payload = json::Value()},
      {.run_id = "run_a", .type = "test.together", .payload = json::Obj({{"k", json::Value(1)}})}};
  std::vector<int64_t> ids;
  auto got = withTx(ctx(), runner(), "repo_a", [&](db::TxRunner& tx) -> Result<json::Value> {
    ChainPosition position;
    std::vector<db::StatementResult> drawn;
    ids.push_back(TRY(appendEvent(
        ctx(), tx, "repo_a", {.run_id = "run_a", .type = "test.first"}, {},
        {{"SELECT " + std::string(kNextEventIDExpression) + " AS id FROM generate_series(1, 3)",
          {}}},
        &drawn, &position)));
    for (const db::Row& row : drawn.at(0).rows) {
      position.spare_ids.push_back(intValue(row.at("id")));
      // Kept apart from the position, which is used up by the batch. ids[0] is the first event,
      // and ids[1] to ids[3] belong to events[0] to events[2] in order.
      ids.push_back(intValue(row.at("id")));
    }
    TRY(appendEventsAt(tx, "repo_a", events, position));
    // Three events must use exactly the three ids drawn.
    if (!position.spare_ids.empty()) return Error::Text("ids left over");
    return json::Value();
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(ids.size(), 4u);
  db::Row first = EventRow(ids[1]);
  EXPECT_EQ(first.at("job_id").TextForm(), "job_1");
  EXPECT_EQ(first.at("event_type").TextForm(), awkward);
  EXPECT_TRUE(first.at("message_id").is_null());
  EXPECT_TRUE(first.at("lease_id").is_null());
  auto stored = json::Parse(first.at("payload_text").as_text());
  ASSERT_TRUE(stored.ok());
  // jsonb has its own key order and spacing, so both sides are compared after being written by the
  // same writer.
  EXPECT_EQ(json::Write(stored.value()).value(), json::Write(events[0].payload).value());
  db::Row second = EventRow(ids[2]);
  EXPECT_TRUE(second.at("run_id").is_null());
  // The batch path must turn a null payload into {} just as a single append does.
  EXPECT_EQ(second.at("payload_text").as_text(), "{}");
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_EQ(EventRow(ids[i]).at("previous_hash").TextForm(),
              EventRow(ids[i - 1]).at("row_hash").TextForm())
        << i;
  }
  EXPECT_EQ(VerifyChain("repo_a"), 4u);
}

// Events appended together whose rows fill several statements (each statement of a transaction
// writes its rows under a command id of its own): every event is stored once, in one chain across
// the statements' bounds, and the head moves to the last of them, so the next event appended goes
// on from it.
TEST_F(EventLogTest, EventsAppendedTogetherAcrossStatementsKeepOneChain) {
  // The padding alone decides the size: 3 * 1048576 / 1000 is 3145, plus 7 gives 3152 events.
  // Their pads come to 3152000 bytes, more than three times the 1048576 at which a statement is
  // closed, so the batch can't fit in two.
  constexpr int64_t kPad = 1000;
  const int64_t count = static_cast<int64_t>(3 * kEventStatementBytes / kPad) + 7;
  std::vector<Event> events;
  for (int64_t i = 0; i < count; ++i) {
    events.push_back({.run_id = "run_a",
                      .type = "test.together",
                      .payload = json::Obj({{"i", json::Value(static_cast<long long>(i))},
                                            {"pad", json::Value(std::string(kPad, 'x'))}})});
  }
  int64_t last = 0;
  auto got = withTx(ctx(), runner(), "repo_a", [&](db::TxRunner& tx) -> Result<json::Value> {
    ChainPosition position;
    std::vector<db::StatementResult> drawn;
    // Draws all the ids for the batch in one round trip, together with the first event.
    TRY(appendEvent(ctx(), tx, "repo_a", {.run_id = "run_a", .type = "test.first"}, {},
                    {{"SELECT " + std::string(kNextEventIDExpression) +
                          " AS id FROM generate_series(1, $1::integer)",
                      {count}}},
                    &drawn, &position));
    for (const db::Row& row : drawn.at(0).rows) {
      position.spare_ids.push_back(intValue(row.at("id")));
    }
    // Noted before the batch, which removes the ids it uses from the position. The head must end
    // on this one.
    last = position.spare_ids.back();
    TRY(appendEventsAt(tx, "repo_a", events, position));
    return json::Value();
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto head = runner().QueryRow(
      ctx(), "SELECT last_event_id FROM corvaneld.repo_event_chain_heads WHERE repository_id = $1",
      {std::string("repo_a")});
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(intValue(head.value().at("last_event_id")), last);
  // cmin is the number of the command within its transaction that inserted a row. Rows of one
  // statement share it, so the distinct values count the statements that carried the batch.
  auto statements = runner().QueryRow(
      ctx(),
      "SELECT count(DISTINCT cmin::text) AS n FROM corvaneld.events WHERE event_type = "
      "'test.together'");
  ASSERT_TRUE(statements.ok());
  EXPECT_GE(intValue(statements.value().at("n")), 3);
  // A new transaction has no position to go by and reads the head from its row, so this append
  // breaks the chain if the batch left the wrong hash there.
  got = withTx(ctx(), runner(), "repo_a", [&](db::TxRunner& tx) -> Result<json::Value> {
    TRY(Append(tx, "repo_a", "run_a", 1, "after"));
    return json::Value();
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The two beyond the batch are the event before it and the one after it: 3152 + 2 = 3154.
  EXPECT_EQ(VerifyChain("repo_a"), static_cast<size_t>(count) + 2);
}

// Appends alternate between the repositories, so an event linked to the newest row of the table,
// and not to that of its own repository, would break both chains.
TEST_F(EventLogTest, RepositoriesKeepChainsOfTheirOwn) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    for (const char* repo : {"repo_a", "repo_b"}) {
      const std::string run = std::string(repo) == "repo_a" ? "run_a" : "run_b";
      auto got = withTx(ctx(), runner(), repo, [&](db::TxRunner& tx) -> Result<json::Value> {
        ids.push_back(TRY(Append(tx, repo, run, i, repo)));
        return json::Value();
      });
      ASSERT_TRUE(got.ok()) << got.error().text();
    }
  }
  // Both repositories draw from one sequence, so the six ids ascend across them while the hashes
  // link within each.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
  EXPECT_EQ(VerifyChain("repo_a"), 3u);
  EXPECT_EQ(VerifyChain("repo_b"), 3u);
}

// All five events go into one transaction, so each one's previous hash is the row hash of the one
// appended just before it. The checks below rely on this order.
TEST_F(EventLogTest, ReferencesAndPayloadsAreStoredAsGivenAndHashedNormalised) {
  testing::SeedJob(ctx(), runner(), "repo_a", "run_a", "job_1");
  int64_t with_refs = 0, null_payload = 0, chain_key = 0, plain = 0, escaped = 0;
  auto got = withTx(ctx(), runner(), "repo_a", [&](db::TxRunner& tx) -> Result<json::Value> {
    const std::string empty;
    // Gives absent references in four forms: a pointer to empty text, an empty optional, a null
    // pointer and empty text. All of them must be stored as null, where an empty string would fail
    // on its foreign key or change the hash.
    with_refs = TRY(appendEvent(ctx(), tx, "repo_a",
                                {.run_id = "run_a",
                                 .job_id = "job_1",
                                 .message_id = &empty,
                                 .artifact_id = std::optional<std::string>(),
                                 .lease_id = nullptr,
                                 .actor_session_id = "",
                                 .type = "job.retried",
                                 .payload = json::Value::EmptyObject()}));
    null_payload = TRY(appendEvent(
        ctx(), tx, "repo_a", {.run_id = "", .type = "run.revived", .payload = json::Value()}));
    chain_key =
        TRY(appendEvent(ctx(), tx, "repo_a",
                        {.run_id = "run_a",
                         .type = "x",
                         .payload = json::Obj({{"k", json::Value(1)},
                                               {"_event_chain", json::Value("old anchor")}})}));
    plain = TRY(appendEvent(
        ctx(), tx, "repo_a",
        {.run_id = "run_a", .type = "x", .payload = json::Obj({{"k", json::Value(1)}})}));
    escaped = TRY(appendEvent(
        ctx(), tx, "repo_a",
        {.run_id = "run_a", .type = "x", .payload = json::Obj({{"note", json::Value("a<b>&")}})}));
    return json::Value();
  });
  ASSERT_TRUE(got.ok()) << got.error().text();

  db::Row refs = EventRow(with_refs);
  EXPECT_EQ(refs.at("job_id").TextForm(), "job_1");
  EXPECT_TRUE(refs.at("actor_session_id").is_null());
  EXPECT_TRUE(refs.at("message_id").is_null());
  EXPECT_TRUE(refs.at("artifact_id").is_null());

  db::Row empty = EventRow(null_payload);
  EXPECT_TRUE(empty.at("run_id").is_null());
  EXPECT_EQ(empty.at("payload_text").as_text(), "{}");

  // The anchor key is stored but not hashed: two events differing only in it and in their place
  // in the chain. Recompute the one with the anchor as if it had none.
  db::Row anchored = EventRow(chain_key);
  EXPECT_NE(anchored.at("payload_text").as_text().find("_event_chain"), std::string::npos);
  EventMaterial m;
  m.repository_id = "repo_a";
  m.event_id = chain_key;
  m.run_id = "run_a";
  m.event_type = "x";
  m.payload = json::Obj({{"k", json::Value(1)}});
  // The time is read back from the row and put through timestampString, which must give the same
  // text as at the append, or a chain could not be verified from its rows.
  m.created_at = json::Value(timestampString(anchored.at("created_at")));
  // The event with the null payload was appended just before this one, so its row hash is the
  // previous hash here.
  EXPECT_EQ(canonicalEventHash(m, OptText(EventRow(null_payload).at("row_hash"))).value(),
            anchored.at("row_hash").TextForm());
  EXPECT_EQ(EventRow(plain).at("previous_hash").TextForm(), anchored.at("row_hash").TextForm());

  // "<" and its kin are escaped in the hash only; jsonb keeps the characters.
  db::Row esc = EventRow(escaped);
  EXPECT_EQ(esc.at("payload_text").as_text(), R"({"note": "a<b>&"})");
  // Repository, run and event type stay as set above, since this event shares them. The material
  // now mainly supplies the time text for the string below.
  m.event_id = escaped;
  m.payload = json::Obj({{"note", json::Value("a<b>&")}});
  m.created_at = json::Value(timestampString(esc.at("created_at")));
  // Spelled out by hand, without the JSON writer, to pin the canonical form itself: keys sorted,
  // no spaces, nulls written out, the id as a number. A change in the writer that altered both
  // storing and verifying alike would still be caught here.
  const std::string canonical =
      "{\"actor_session_id\":null,\"artifact_id\":null,\"created_at\":" +
      Str(m.created_at.as_string()) + ",\"event_id\":" + std::to_string(escaped) +
      ",\"event_type\":\"x\",\"job_id\":null,\"lease_id\":null,\"message_id\":null,"
      "\"payload_json\":{\"note\":\"a\\u003cb\\u003e\\u0026\"},\"previous_hash\":" +
      Str(EventRow(plain).at("row_hash").TextForm()) +
      ",\"repository_id\":\"repo_a\",\"run_id\":\"run_a\"}";
  EXPECT_EQ(esc.at("row_hash").TextForm(), base::Sha256Hex(canonical));
}

// Puts two failed transactions between two good ones: one fails by the callback's own error, the
// other in the database. Neither may leave a row or move the head.
TEST_F(EventLogTest, FailuresRollBackAndTheChainGoesOnFromTheEarlierHead) {
  int64_t kept = 0, lost = 0;
  ASSERT_TRUE(withTx(ctx(), runner(), "repo_a", [&](db::TxRunner& tx) -> Result<json::Value> {
                kept = TRY(Append(tx, "repo_a", "run_a", 1, "w"));
                return json::Value();
              }).ok());
  // Rolled back after a good append: its id is lost.
  auto failed = withTx(ctx(), runner(), "repo_a", [&](db::TxRunner& tx) -> Result<json::Value> {
    lost = TRY(Append(tx, "repo_a", "run_a", 2, "w"));
    // Returning an error makes withTx fail, and the row and the head's move queued by the append
    // are lost with the transaction.
    return rpc::NewError(rpc::codes::kInvalidTransition, "nope");
  });
  ASSERT_FALSE(failed.ok());
  // A reference to a row that does not exist fails the insert.
  auto bad_ref = withTx(ctx(), runner(), "repo_a", [&](db::TxRunner& tx) -> Result<json::Value> {
    // The append itself can succeed, because the row is just queued. The missing job shows when
    // the row travels with the COMMIT, so the error is looked for in the result of withTx.
    TRY(appendEvent(ctx(), tx, "repo_a",
                    {.run_id = "run_a", .job_id = "job_missing", .type = "x"}));
    return json::Value();
  });
  ASSERT_FALSE(bad_ref.ok());
  // The SQLSTATE for a foreign key violation, which shows that the transaction failed for the
  // intended reason.
  EXPECT_EQ(bad_ref.error().sqlstate(), "23503");

  int64_t next = 0;
  ASSERT_TRUE(withTx(ctx(), runner(), "repo_a", [&](db::TxRunner& tx) -> Result<json::Value> {
                next = TRY(Append(tx, "repo_a", "run_a", 3, "w"));
                return json::Value();
              }).ok());
  // The sequence keeps its place over a rollback, so the lost id isn't given out again.
  EXPECT_GT(next, lost);
  EXPECT_EQ(EventRow(next).at("previous_hash").TextForm(),
            EventRow(kept).at("row_hash").TextForm());
  // Just the kept event and the next one are in the chain.
  EXPECT_EQ(VerifyChain("repo_a"), 2u);
}

// Several connections append a fresh repository's first events at the same moment, both through
// withTx (which takes the repository lock up front) and through bare transactions (where
// appendEvent's own lock is all there is). The chain must come out whole: no fork, no gap.
TEST_F(EventLogTest, ConcurrentFirstAppendsKeepOneChain) {
  constexpr int kWriters = 8;
  constexpr int kEach = 6;
  // A few rounds, each on fresh repositories, so the race on the first events is met more than
  // once.
  for (int round = 0; round < 3; ++round) {
    const std::string with_tx = "repo_fresh_tx_" + std::to_string(round);
    const std::string bare_tx = "repo_fresh_bare_" + std::to_string(round);
    for (const std::string& repo : {with_tx, bare_tx}) {
      testing::SeedRepository(ctx(), runner(), repo);
      testing::SeedRun(ctx(), runner(), repo, "run_" + repo);
    }
    // The writers report ready and then spin on go, so that they start close together. Without
    // this the first thread could finish its appends before the last one exists, and the race on
    // the missing head row would not be met.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // w is captured by value because the loop changes it while threads start. The rest is
      // captured by reference and outlives the threads, which are joined before the round ends.
      writers.emplace_back([&, w] {
        // Even writers go through withTx and odd ones through a bare transaction, four of each, on
        // separate repositories. A fault in one kind of locking can't be hidden by the other.
        const bool bare = w % 2 == 1;
        const std::string repo = bare ? bare_tx : with_tx;
        const std::string run = "run_" + repo;
        const std::string writer = "writer" + std::to_string(w);
        Context c;
        ++ready;
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) {
          const json::Value payload =
              json::Obj({{"n", json::Value(i)}, {"writer", json::Value(writer)}});
          if (!bare) {
            auto r = withTx(c, runner(), repo, [&](db::TxRunner& tx) -> Result<json::Value> {
              TRY(appendEvent(c, tx, repo,
                              {.run_id = run, .type = "test.appended", .payload = payload}));
              return json::Value();
            });
            if (!r.ok()) ++failures;
            // Leaves the bare path below to the odd writers.
            continue;
          }
          auto tx = runner().BeginTx(c);
          if (!tx.ok()) {
            ++failures;
            continue;
          }
          auto id = appendEvent(c, *tx.value(), repo,
                                {.run_id = run, .type = "test.appended", .payload = payload});
          // Both steps count: the append queues its row, and the Commit carries it to the server,
          // so an insert that fails is seen only there. Commit isn't tried when the append failed.
          if (!id.ok() || !tx.value()->Commit(c).ok()) ++failures;
        }
      });
    }
    while (ready.load() < kWriters) std::this_thread::yield();
    go = true;
    // The counters and the chains are read only after every writer has finished.
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Four writers with six events each make 24 per repository. A smaller count means a lost
    // event, and a fork would fail the recomputed links.
    EXPECT_EQ(VerifyChain(with_tx), static_cast<size_t>(kWriters / 2 * kEach));
    EXPECT_EQ(VerifyChain(bare_tx), static_cast<size_t>(kWriters / 2 * kEach));
  }
}

}  // namespace
}  // namespace corvaneld::toolkit
