/*
 * Extends a repository's hash chain of events in PostgreSQL. A caller gets a ChainPosition, the
 * newest row hash plus drawn ids, either from appendEvent or from chainHeadStatements and
 * chainPositionFrom; appendEventAt and appendEventsAt then go on from it in memory, without asking
 * the server. The append functions build their rows through eventRow, so the hash and the stored
 * columns come from the same values, and queue the insert with TxRunner::Defer. The head must be
 * locked before an id is drawn, or ids could run against the order of the chain.
 */
#include "toolkit/events.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "db/jsonb.h"

namespace corvaneld::toolkit {
namespace {

// The two-key form of the lock: a class number and a hash of the repository id. Two ids with the
// same hash merely wait for each other. It is needed beside FOR UPDATE because a repository
// without events has no head row to lock. PostgreSQL frees it when the transaction ends.
constexpr std::string_view kLockSQL =
    "SELECT pg_advisory_xact_lock($1::integer, hashtext($2::text))";
constexpr std::string_view kHeadSQL =
    "SELECT last_hash FROM corvaneld.repo_event_chain_heads WHERE repository_id = $1::text "
    "FOR UPDATE";
// The id is drawn ahead of the insert because it is one of the hashed fields, so it can't be left
// to the column's default. A sequence doesn't roll back: a failed transaction leaves a gap in the
// ids, not in the chain.
constexpr std::string_view kNextIDSQL =
    "SELECT nextval(pg_get_serial_sequence('corvaneld.events', 'event_id'))::bigint AS event_id";
// Ties this statement to the expression callers use to draw spare ids: if one is changed alone,
// the build fails instead of the ids coming from two sources.
static_assert(kNextIDSQL.find(kNextEventIDExpression) != std::string_view::npos);
// The event and the head's move in one statement; the head's reference to the event is checked
// at commit.
constexpr std::string_view kInsertSQL =
    "WITH ev AS ("
    "INSERT INTO corvaneld.events (repository_id, event_id, run_id, event_type, "
    "actor_session_id, job_id, message_id, artifact_id, lease_id, payload_json, created_at, "
    "previous_hash, row_hash) VALUES ($1::text, $2::bigint, $3::text, $4::text, $5::text, "
    "$6::text, $7::text, $8::text, $9::text, $10::jsonb, $11::timestamptz, $12::text, $13::text) "
    "RETURNING repository_id, event_id, row_hash) "
    "INSERT INTO corvaneld.repo_event_chain_heads (repository_id, last_event_id, last_hash, "
    "updated_at) SELECT repository_id, event_id, row_hash, now() FROM ev "
    "ON CONFLICT (repository_id) DO UPDATE SET last_event_id = EXCLUDED.last_event_id, "
    "last_hash = EXCLUDED.last_hash, updated_at = now()";

// Many events and the head's move to the last of them in one statement: their rows come as one
// JSON list of records (nulls as SQL NULL), in chain order. The payload is read as json and cast:
// read as a record column of type jsonb, it took longer than all the other columns together.
constexpr std::string_view kInsertManySQL =
    "WITH ev AS ("
    "INSERT INTO corvaneld.events (repository_id, event_id, run_id, event_type, "
    "actor_session_id, job_id, message_id, artifact_id, lease_id, payload_json, created_at, "
    "previous_hash, row_hash) SELECT $1::text, e.event_id, e.run_id, e.event_type, "
    "e.actor_session_id, e.job_id, e.message_id, e.artifact_id, e.lease_id, "
    "e.payload_json::jsonb, e.created_at::timestamptz, e.previous_hash, e.row_hash FROM "
    "json_to_recordset($2::json) "
    "AS e(event_id bigint, run_id text, event_type text, actor_session_id text, job_id text, "
    "message_id text, artifact_id text, lease_id text, payload_json json, created_at text, "
    "previous_hash text, row_hash text) "
    "RETURNING repository_id, event_id, row_hash) "
    "INSERT INTO corvaneld.repo_event_chain_heads (repository_id, last_event_id, last_hash, "
    "updated_at) SELECT repository_id, event_id, row_hash, now() FROM ev ORDER BY event_id DESC "
    "LIMIT 1 ON CONFLICT (repository_id) DO UPDATE SET last_event_id = EXCLUDED.last_event_id, "
    "last_hash = EXCLUDED.last_hash, updated_at = now()";

// Holds nothing when there is no head row, which is how a repository's first event gets a null
// previous_hash.
OptText headHash(const db::Rows& rows) {
  if (rows.empty()) return OptText();
  auto it = rows.front().find("last_hash");
  if (it == rows.front().end()) return OptText();
  return OptText(it->second);
}

}  // namespace

// The head comes first so that its row lock is held when the id is drawn. chainPositionFrom takes
// the two results in this same order.
std::vector<db::Statement> chainHeadStatements(std::string_view repository_id) {
  return {{std::string(kHeadSQL), {repository_id}}, {std::string(kNextIDSQL), {}}};
}

// A missing head row is a normal start of a chain, while a missing id is an error, since no event
// could be appended with it.
Result<ChainPosition> chainPositionFrom(const db::StatementResult& head,
                                        const db::StatementResult& drawn) {
  if (drawn.rows.empty()) return Error::Text("event id sequence returned no value");
  ChainPosition position;
  // Empty text stands for no previous event: appendEventAt wraps it in an OptText, which counts
  // empty text as null, so the first event is hashed and stored with a null previous_hash.
  position.last_hash = headHash(head.rows).get().value_or("");
  position.spare_ids.push_back(intValue(drawn.rows.front().at("event_id")));
  return position;
}

// The lock on the head outlives this call, so an id drawn afterwards with nextEventID in the same
// transaction is in chain order.
Result<std::optional<std::string>> previousChainHead(Context& ctx, db::Queryer& tx,
                                                     std::string_view repository_id) {
  auto rows = tx.Query(ctx, kHeadSQL, {repository_id});
  if (!rows.ok()) return std::move(rows).error();
  return headHash(rows.value()).get();
}

Result<int64_t> nextEventID(Context& ctx, db::Queryer& tx) {
  auto row = tx.QueryRow(ctx, kNextIDSQL);
  if (!row.ok()) return std::move(row).error();
  return intValue(row.value()["event_id"]);
}

// Works on its own map, so the "_event_chain" key is missing from the hash but stays in the stored
// payload. Nested keys of that name are kept and hashed.
json::Value eventPayload(const json::Value& value) {
  json::Value payload = asMap(value);
  payload.as_object().erase("_event_chain");
  return payload;
}

// Absent references are hashed as explicit nulls, not left out, so the set of keys is the same for
// each event. Changing a key, or how a value is written, makes the hashes of rows already stored
// impossible to recompute.
Result<std::string> canonicalEventHash(const EventMaterial& m, const OptText& previous_hash) {
  json::Object hashed;
  hashed["actor_session_id"] = m.actor_session_id.ToJson();
  hashed["artifact_id"] = m.artifact_id.ToJson();
  hashed["created_at"] = json::Value(timestampString(m.created_at));
  hashed["event_id"] = json::Value(static_cast<long long>(m.event_id));
  hashed["event_type"] = json::Value(m.event_type);
  hashed["job_id"] = m.job_id.ToJson();
  hashed["lease_id"] = m.lease_id.ToJson();
  hashed["message_id"] = m.message_id.ToJson();
  hashed["payload_json"] = eventPayload(m.payload);
  hashed["previous_hash"] = previous_hash.ToJson();
  hashed["repository_id"] = json::Value(m.repository_id);
  hashed["run_id"] = m.run_id.ToJson();
  return json::CanonicalHash(json::Value(std::move(hashed)));
}

namespace {

// The event at `event_id` after `previous_hash`, as its row holds it, and the row's hash.
struct EventRow {
  EventMaterial material;
  json::Value stored_payload;
  std::string row_hash;
};

Result<EventRow> eventRow(std::string_view repository_id, const Event& event,
                          const OptText& previous_hash, int64_t event_id) {
  EventRow row;
  // Set before hashing, so that a null payload is {} both in the row and in the hash.
  row.stored_payload = event.payload.is_null() ? json::Value::EmptyObject() : event.payload;
  EventMaterial& material = row.material;
  material.repository_id = std::string(repository_id);
  material.event_id = event_id;
  material.run_id = event.run_id;
  material.event_type = std::string(event.type);
  material.actor_session_id = event.actor_session_id;
  material.job_id = event.job_id;
  material.message_id = event.message_id;
  material.artifact_id = event.artifact_id;
  material.lease_id = event.lease_id;
  material.payload = row.stored_payload;
  // The time is taken here and not from the database, because it has to be known for the hash. The
  // same text is later bound to the row's created_at.
  material.created_at = json::Value(nowString());
  auto row_hash = canonicalEventHash(material, previous_hash);
  if (!row_hash.ok()) return std::move(row_hash).error();
  row.row_hash = std::move(row_hash).value();
  return row;
}

// Hashes the event at `event_id` after `previous_hash` and queues its row with the head's move;
// returns the row hash.
Result<std::string> deferEventRow(db::TxRunner& tx, std::string_view repository_id,
                                  const Event& event, const OptText& previous_hash,
                                  int64_t event_id) {
  auto made = eventRow(repository_id, event, previous_hash, event_id);
  if (!made.ok()) return std::move(made).error();
  EventRow& row = made.value();
  // Converted ahead of Defer, so a payload that can't be written ends the append with this event's
  // row not queued.
  auto payload_arg = db::JSONBArg(row.stored_payload);
  if (!payload_arg.ok()) return std::move(payload_arg).error();

  // The order follows $1 to $13 of kInsertSQL: the payload is $10, the time $11, the previous hash
  // $12 and the row's own hash $13.
  db::Args args = {repository_id,
                   event_id,
                   event.run_id.ToArg(),
                   event.type,
                   event.actor_session_id.ToArg(),
                   event.job_id.ToArg(),
                   event.message_id.ToArg(),
                   event.artifact_id.ToArg(),
                   event.lease_id.ToArg(),
                   std::move(payload_arg).value(),
                   row.material.created_at.as_string(),
                   previous_hash.ToArg(),
                   row.row_hash};
  // Nothing waits for the insert's answer: it travels with the transaction's next statement or
  // its COMMIT, one round trip fewer under the repository lock.
  tx.Defer(db::Statement{std::string(kInsertSQL), std::move(args)});
  return std::move(row.row_hash);
}

}  // namespace

Result<int64_t> appendEventAt(db::TxRunner& tx, std::string_view repository_id, const Event& event,
                              ChainPosition& position, std::vector<db::Statement> before) {
  if (position.spare_ids.empty()) return Error::Text("no event id drawn for the event");
  const int64_t event_id = position.spare_ids.front();
  position.spare_ids.erase(position.spare_ids.begin());
  // Queued ahead of the event row, so rows the event refers to can be written by these statements
  // and exist when its foreign keys are checked.
  for (db::Statement& stmt : before) tx.Defer(std::move(stmt));
  auto row_hash = deferEventRow(tx, repository_id, event, OptText(position.last_hash), event_id);
  if (!row_hash.ok()) return std::move(row_hash).error();
  // The next event appended at this position takes this hash as its previous_hash.
  position.last_hash = std::move(row_hash).value();
  return event_id;
}

// Closes the record before, if there is one: the text is longer than its opening "[" once a record
// has begun. Two records with an Int field k of 1 and 2 grow as [{"k":1 then [{"k":1},{"k":2 and
// Finish adds }].
void RecordListWriter::Begin() {
  if (text_.size() > 1) text_ += "},";
  text_ += '{';
  first_field_ = true;
}

void RecordListWriter::Key(std::string_view key) {
  if (!first_field_) text_ += ',';
  first_field_ = false;
  json::AppendString(text_, key);
  text_ += ':';
}

void RecordListWriter::Text(std::string_view key, std::string_view value) {
  Key(key);
  json::AppendString(text_, value);
}

void RecordListWriter::OptionalText(std::string_view key, const OptText& value) {
  if (value.is_null()) {
    Key(key);
    text_ += "null";
    return;
  }
  Text(key, *value.get());
}

void RecordListWriter::Int(std::string_view key, long long value) {
  Key(key);
  text_ += std::to_string(value);
}

// The key is already in the text when writing the value fails, so the list can't be used after an
// error; appendEventsAt returns then without sending it.
Status RecordListWriter::Json(std::string_view key, const json::Value& value) {
  Key(key);
  std::string written = TRY(json::Write(value));
  text_ += written;
  return OkStatus();
}

// With no record begun the text is just "[", and the result is an empty list.
std::string RecordListWriter::Finish() {
  text_ += text_.size() > 1 ? "}]" : "]";
  return std::move(text_);
}

Status appendEventsAt(db::TxRunner& tx, std::string_view repository_id,
                      const std::vector<Event>& events, ChainPosition& position) {
  if (events.empty()) return OkStatus();
  // Checked for the whole list up front, so too few ids are refused before a row is hashed or
  // queued.
  if (position.spare_ids.size() < events.size()) {
    return Error::Text("no event id drawn for the event");
  }
  // The rows go in statements of about kEventStatementBytes of text each, in chain order, each
  // moving the head to its last event.
  std::optional<RecordListWriter> rows;
  // Sends the rows gathered so far as one statement and drops the writer, so that the next event
  // starts a new list.
  auto defer = [&]() -> Status {
    auto rows_arg = db::JSONBArg(rows->Finish());
    if (!rows_arg.ok()) return std::move(rows_arg).error();
    tx.Defer(
        db::Statement{std::string(kInsertManySQL), {repository_id, std::move(rows_arg).value()}});
    rows.reset();
    return OkStatus();
  };
  for (size_t i = 0; i < events.size(); ++i) {
    // The hint is capped at what one statement holds: 1048576 / 256 + 1 = 4097 records, about 1
    // MiB reserved, however long the event list is.
    if (!rows) rows.emplace(std::min(events.size() - i, kEventStatementBytes / 256 + 1));
    const Event& event = events[i];
    const OptText previous_hash(position.last_hash);
    // The ids have to ascend, because each statement moves the head to the highest event_id among
    // its rows, which must be the last one chained.
    auto made = eventRow(repository_id, event, previous_hash, position.spare_ids[i]);
    if (!made.ok()) return std::move(made).error();
    EventRow& row = made.value();
    rows->Begin();
    rows->Int("event_id", static_cast<long long>(row.material.event_id));
    rows->OptionalText("run_id", event.run_id);
    rows->Text("event_type", event.type);
    rows->OptionalText("actor_session_id", event.actor_session_id);
    rows->OptionalText("job_id", event.job_id);
    rows->OptionalText("message_id", event.message_id);
    rows->OptionalText("artifact_id", event.artifact_id);
    rows->OptionalText("lease_id", event.lease_id);
    TRY(rows->Json("payload_json", row.stored_payload));
    rows->Text("created_at", row.material.created_at.as_string());
    rows->OptionalText("previous_hash", previous_hash);
    rows->Text("row_hash", row.row_hash);
    // Comes after both hashes are written to the record: it empties row_hash, and the next turn
    // reads last_hash as its previous hash.
    position.last_hash = std::move(row.row_hash);
    // Measured after a whole record, so a statement may pass the limit by one row, and an event
    // larger than the limit still goes out.
    if (rows->size() >= kEventStatementBytes) TRY(defer());
  }
  if (rows) TRY(defer());
  position.spare_ids.erase(position.spare_ids.begin(),
                           position.spare_ids.begin() + static_cast<std::ptrdiff_t>(events.size()));
  return OkStatus();
}

Result<int64_t> appendEvent(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                            const Event& event, std::vector<db::Statement> before,
                            std::vector<db::Statement> after,
                            std::vector<db::StatementResult>* after_results,
                            ChainPosition* position) {
  // The repository lock (a no-op when withTx took it already), then the head row locked before
  // the sequence is read, so event ids grow along the chain. One round trip.
  // The caller's writes go first in the same round trip.
  const size_t first = before.size();
  // The results keep this order. With two statements in before and one in after, the lock is at
  // index 2, the head at 3, the id at 4 and the caller's answer at 5, six in all.
  std::vector<db::Statement> head_stmts = std::move(before);
  head_stmts.push_back({std::string(kLockSQL), {kRepoLockClass, repository_id}});
  head_stmts.push_back({std::string(kHeadSQL), {repository_id}});
  head_stmts.push_back({std::string(kNextIDSQL), {}});
  const size_t later = after.size();
  std::move(after.begin(), after.end(), std::back_inserter(head_stmts));
  auto head = tx.Pipeline(ctx, head_stmts);
  if (!head.ok()) return std::move(head).error();
  if (head->size() != first + 3 + later || head->at(first + 2).rows.empty()) {
    return Error::Text("event id sequence returned no value");
  }
  if (after_results != nullptr) {
    // Moves out just the results past the id, so the head and id results read below are untouched.
    after_results->assign(std::make_move_iterator(head->begin() + first + 3),
                          std::make_move_iterator(head->end()));
  }
  const OptText previous_hash = headHash(head->at(first + 1).rows);
  const int64_t event_id = intValue(head->at(first + 2).rows.front()["event_id"]);
  auto row_hash = deferEventRow(tx, repository_id, event, previous_hash, event_id);
  if (!row_hash.ok()) return std::move(row_hash).error();
  if (position != nullptr) {
    position->last_hash = std::move(row_hash).value();
    // Ids left from an earlier position may be lower than this event's id. The caller adds its
    // fresh ones after this call, usually from after_results.
    position->spare_ids.clear();
  }
  return event_id;
}

}  // namespace corvaneld::toolkit
