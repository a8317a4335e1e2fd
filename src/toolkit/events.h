#pragma once
// The per-repository event log: every state change appends one event inside the transaction that
// makes the change, so an event exists exactly when its change is committed. Each event stores
// the hash of its repository's previous event and its own hash over the canonical JSON of its
// fields; the repository's row in repo_event_chain_heads names the newest event.
//
// Appends of one repository are serialised by the repository's advisory transaction lock (taken
// by withTx up front and again here, which is harmless) and by the FOR UPDATE lock on the head
// row, so the chain neither forks nor interleaves, also on a repository's very first events.
// Functions may be called from any thread, each with its own transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "toolkit/toolkit.h"

namespace corvaneld::toolkit {

// One event to append: its references and payload. Fill it with designated initializers, naming
// only what the event sets, e.g.
//   appendEvent(ctx, tx, repository_id,
//               {.run_id = run_id, .job_id = job_id, .type = "job.completed", .payload = ...});
// A reference left out, or given as empty text, is stored and hashed as null; a payload left out
// (null) is stored and hashed as {}.
struct Event {
  OptText run_id{};
  OptText job_id{};
  OptText message_id{};
  OptText artifact_id{};
  OptText lease_id{};
  OptText actor_session_id{};
  std::string_view type{};
  json::Value payload{};
};

// Appends one event inside `tx` (never commits) and returns its event id. The payload is stored
// as given, and hashed without a top-level "_event_chain" key. The row itself is written with the
// transaction's next statement or its COMMIT (TxRunner::Defer), so a reference that names no row
// fails that statement or the COMMIT on its foreign key.
//
// `before`: the caller's own writes that precede the event, sent in the same round trip as the
// chain head's lock and run ahead of it in their order; the first of them to fail ends the append
// with its failure, and nothing after it runs.
//
// `after`: statements the caller needs answered anyway, sent in the same round trip after the
// chain head's reads (they run before the event row is written, which travels later); their
// results go to `after_results`, one per statement, in order.
//
// `position`, when given, receives where the chain stands after this event (its row hash), so
// that events appended after it in the same transaction can follow it without a round trip
// (appendEventAt).
struct ChainPosition;
Result<int64_t> appendEvent(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                            const Event& event, std::vector<db::Statement> before = {},
                            std::vector<db::Statement> after = {},
                            std::vector<db::StatementResult>* after_results = nullptr,
                            ChainPosition* position = nullptr);

// Where a transaction's chain stands after one of its appends: the row hash of its last event
// (the transaction holds the head row locked until it ends, so nobody else moves it) and event ids
// drawn from the sequence after that event's id and not used yet (nextEventIDsSQL), ascending.
struct ChainPosition {
  std::string last_hash;
  std::vector<int64_t> spare_ids;
};
// The expression that draws one event id; a statement drawing several for a caller's spare ids
// selects it once per row.
inline constexpr std::string_view kNextEventIDExpression =
    "nextval(pg_get_serial_sequence('corvaneld.events', 'event_id'))::bigint";

// Appends an event right after the transaction's last one, at `position`, which must hold a spare
// id: the event takes the first, and `position` moves on to it. No round trip: `before` and the
// event row are queued (TxRunner::Defer) and travel with the transaction's next statement or its
// COMMIT, whose failure is theirs.
Result<int64_t> appendEventAt(db::TxRunner& tx, std::string_view repository_id, const Event& event,
                              ChainPosition& position, std::vector<db::Statement> before = {});

// A JSON list of flat records written straight as text, for a statement that reads it with
// json_to_recordset: a list of many rows costs a map per record when built as json::Value first.
// Text fields are written with the writers' escapes; an OptText that holds nothing is null.
class RecordListWriter {
 public:
  explicit RecordListWriter(size_t records_hint = 0) { text_.reserve(records_hint * 256 + 2); }
  void Begin();  // a new record
  void Text(std::string_view key, std::string_view value);
  void OptionalText(std::string_view key, const OptText& value);
  void Int(std::string_view key, long long value);
  Status Json(std::string_view key, const json::Value& value);
  // The list's text (the writer is spent).
  std::string Finish();
  // The length of the text so far.
  size_t size() const { return text_.size(); }

 private:
  void Key(std::string_view key);
  std::string text_ = "[";
  bool first_field_ = true;
};

// The text of events' rows one statement of appendEventsAt carries, about: a statement's rows stay
// within the server's memory for sorts and sets (no temporary files), and its message within what
// the connection sends in a few writes.
inline constexpr size_t kEventStatementBytes = size_t{1} << 20;

// The same for several events in order, without a statement each: they are hashed and chained
// in memory, and their rows and the head's moves are queued, in statements of about
// kEventStatementBytes of rows each, in chain order. `position` must hold a spare id for each.
Status appendEventsAt(db::TxRunner& tx, std::string_view repository_id,
                      const std::vector<Event>& events, ChainPosition& position);

// The chain head's row locked and read, and one event id drawn: two statements to send with a
// transaction's first reads under the repository lock, so that its event needs no round trip of
// its own (chainPositionFrom, then appendEventAt). The position holds only while nothing else is
// appended in the transaction before that event (appendEvent reads the head afresh); a drawn id
// left unused is merely skipped.
std::vector<db::Statement> chainHeadStatements(std::string_view repository_id);
// Where the chain stands, from the results of chainHeadStatements, in order.
Result<ChainPosition> chainPositionFrom(const db::StatementResult& head,
                                        const db::StatementResult& drawn);

// last_hash of the repository's head row, locked FOR UPDATE until the transaction ends; nothing
// when the repository has no event yet.
Result<std::optional<std::string>> previousChainHead(Context& ctx, db::Queryer& tx,
                                                     std::string_view repository_id);
// The next value of the events table's identity sequence.
Result<int64_t> nextEventID(Context& ctx, db::Queryer& tx);

// What an event row holds before it is hashed.
struct EventMaterial {
  std::string repository_id;
  int64_t event_id = 0;
  OptText run_id;
  std::string event_type;
  OptText actor_session_id;
  OptText job_id;
  OptText message_id;
  OptText artifact_id;
  OptText lease_id;
  json::Value payload;     // the caller's payload (null counts as {})
  json::Value created_at;  // the time text (timestampString is applied)
};

// SHA-256 of the canonical JSON of the twelve hashed keys (actor_session_id, artifact_id,
// created_at, event_id, event_type, job_id, lease_id, message_id, payload_json, previous_hash,
// repository_id, run_id). Fails only for payload values JSON cannot hold.
Result<std::string> canonicalEventHash(const EventMaterial& material, const OptText& previous_hash);

// The payload that is hashed: the value read with asMap, without a top-level "_event_chain".
json::Value eventPayload(const json::Value& value);

}  // namespace corvaneld::toolkit
