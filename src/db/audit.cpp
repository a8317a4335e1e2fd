#include "db/audit.h"

#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "db/connection.h"

namespace corvaneld::db {
namespace {

constexpr std::array<const char*, 15> kHashedKeys = {"ts",
                                                     "schema_version",
                                                     "hash_format_version",
                                                     "daemon_version",
                                                     "client_id",
                                                     "repository_id",
                                                     "method",
                                                     "decision",
                                                     "denial_reason",
                                                     "transport",
                                                     "request_id",
                                                     "exit_code",
                                                     "params_sha256",
                                                     "previous_hash",
                                                     "segment_id"};

constexpr char kBeginSQL[] = "BEGIN ISOLATION LEVEL READ COMMITTED";
constexpr char kRollbackSQL[] = "ROLLBACK";
constexpr char kCommitSQL[] = "COMMIT";

// Sent together with the segment query in one round trip: the segment query runs after the lock
// is granted and, as a statement of its own, sees what the previous lock holder committed.
constexpr char kLockHeadSQL[] =
    "SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton FOR UPDATE";
constexpr char kOpenSegmentSQL[] =
    "SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open' "
    "ORDER BY segment_id DESC LIMIT 1";
constexpr char kNewSegmentSQL[] =
    "INSERT INTO corvaneld.audit_segments (opened_at, state, retention_state) "
    "VALUES (now(), 'open', 'active')";
// Rows appended in one transaction: enough to carry every connection of a busy daemon's pool at
// once, few enough that one statement pipeline stays small.
constexpr size_t kMaxBatchRows = 64;

#define CORVANELD_AUDIT_INSERT                                                                 \
  "INSERT INTO corvaneld.audit_log (ts, schema_version, hash_format_version, daemon_version, " \
  "client_id, repository_id, method, decision, denial_reason, transport, request_id, "         \
  "exit_code, params_sha256, previous_hash, row_hash, segment_id) "                            \
  "VALUES ($1::timestamptz, 1, 2, $2::text, $3::text, $4::text, $5::text, $6::text, "          \
  "$7::text, 'rpc', $8::text, $9::integer, $10::text, $11::text, $12::text, $13::bigint) "     \
  "RETURNING audit_id"
// A row of a batch before its last.
constexpr char kInsertSQL[] = CORVANELD_AUDIT_INSERT;
// The last row and the head move in one statement: the head row is locked by this transaction,
// so the update always finds it.
constexpr char kAppendSQL[] =
    "WITH ins AS (" CORVANELD_AUDIT_INSERT
    ") "
    "UPDATE corvaneld.audit_chain_head h SET last_audit_id = ins.audit_id, "
    "last_hash = $12::text, updated_at = now() FROM ins WHERE h.singleton "
    "RETURNING ins.audit_id";
#undef CORVANELD_AUDIT_INSERT

// The row an earlier attempt may have committed.
constexpr char kFindRowSQL[] =
    "SELECT audit_id::text FROM corvaneld.audit_log WHERE row_hash = $1::text";

// A failure that means the connection to the server is gone (refused, closed, terminated by an
// administrator or a server shutdown), rather than a statement the server refused.
bool ConnectionLost(const Error& e) {
  if (e.kind() != ErrorKind::kDatabase) return false;
  const std::string& state = e.sqlstate();
  return state.empty() || state.rfind("08", 0) == 0 || state.rfind("57P0", 0) == 0;
}

json::Value NullIfEmpty(const std::string& s) { return s.empty() ? json::Value() : json::Value(s); }

Result<int64_t> ParseSegmentID(const std::string& text) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("parse segment id %q: %w", text, Error::Text("value out of range"));
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("parse segment id %q: %w", text, Error::Text("invalid syntax"));
  }
  return id;
}

// No segment is open (an operator closed it): open one and read it back.
Result<int64_t> OpenNewSegment(Context& ctx, Runner& conn) {
  TRY(conn.Exec(ctx, kNewSegmentSQL));
  std::string text = TRY(conn.QueryScalar(ctx, kOpenSegmentSQL));
  if (text.empty()) return Error::Text("daemon audit segment could not be created");
  return ParseSegmentID(text);
}

}  // namespace

Result<std::string> V2RowHash(const json::Value& row) {
  json::Object hashed;
  for (const char* key : kHashedKeys) {
    const json::Value* v = row.find(key);
    hashed.emplace(key, v != nullptr ? *v : json::Value());
  }
  return CanonicalHash(json::Value(std::move(hashed)));
}

// One request's row, waiting to be appended, and what became of it.
struct AuditRecorder::Pending {
  enum class State { kQueued, kDone, kAlone };

  // The row's values that are known before the chain lock is held.
  std::string method;
  std::string request_id;
  std::string client_id;
  std::string repository_id;
  std::string decision;
  std::string denial_reason;
  std::string params_sha256;
  bool ok = true;

  // Set by whoever appended the row; read by the row's own thread once state is not kQueued.
  State state = State::kQueued;
  Result<std::string> result = std::string();
  // The connection was lost during the last attempt (not a refusal by the server, not a
  // cancelled context): worth one more try on a fresh connection.
  bool lost = false;
  // The row hash of an attempt whose commit may or may not have happened before the connection
  // was lost; the next attempt looks for it before appending anything.
  std::string maybe_committed;
};

struct AuditRecorder::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Pending*> waiting;
  bool appending = false;
};

AuditRecorder::AuditRecorder(Runner* runner, std::string daemon_version, const base::Clock& clock)
    : runner_(runner),
      daemon_version_(std::move(daemon_version)),
      clock_(clock),
      queue_(std::make_unique<Queue>()) {}

AuditRecorder::~AuditRecorder() = default;

size_t AuditRecorder::queued() const {
  std::lock_guard lock(queue_->mu);
  return queue_->waiting.size();
}

Result<std::string> AuditRecorder::Record(Context& ctx, const AuditEntry& entry) {
  if (runner_ == nullptr) return std::string();
  Pending row;
  row.params_sha256 = TRY(CanonicalHash(entry.params != nullptr ? *entry.params : json::Value()));
  row.method = std::string(entry.method);
  row.request_id = std::string(entry.request_id);
  row.client_id = std::string(entry.client_id);
  row.repository_id = std::string(entry.repository_id);
  row.decision = std::string(entry.decision);
  row.denial_reason = std::string(entry.denial_reason);
  row.ok = entry.ok;

  Queue& q = *queue_;
  std::unique_lock lock(q.mu);
  q.waiting.push_back(&row);
  while (row.state == Pending::State::kQueued) {
    if (q.appending) {
      q.cv.wait(lock);
      continue;
    }
    // No append under way: this thread appends everything queued so far, its own row included
    // (unless an earlier batch already holds the maximum before it).
    q.appending = true;
    std::vector<Pending*> batch;
    while (!q.waiting.empty() && batch.size() < kMaxBatchRows) {
      batch.push_back(q.waiting.front());
      q.waiting.pop_front();
    }
    lock.unlock();
    bool nothing_committed = false;
    try {
      nothing_committed = AppendBatch(ctx, batch);
    } catch (const std::exception& e) {
      for (Pending* p : batch) p->result = Errorf("append audit rows: %s", e.what());
    }
    lock.lock();
    const bool alone = nothing_committed && batch.size() > 1;
    for (Pending* p : batch) p->state = alone ? Pending::State::kAlone : Pending::State::kDone;
    q.appending = false;
    q.cv.notify_all();
  }
  lock.unlock();
  // The shared transaction failed without committing: this row goes again on its own, with this
  // request's own context, and meets whatever failure is truly its own.
  if (row.state == Pending::State::kAlone) AppendBatch(ctx, {&row});
  // A lost connection (a terminated backend, a restarted server) is retried once on a fresh
  // connection, so a request's committed work does not stay without its row for a blip.
  if (!row.result.ok() && row.lost) AppendBatch(ctx, {&row});
  return std::move(row.result);
}

bool AuditRecorder::AppendBatch(Context& ctx, const std::vector<Pending*>& batch) {
  for (Pending* p : batch) p->lost = false;
  auto fail_all = [&](const Error& e) {
    for (Pending* p : batch) p->result = e;
    return true;
  };

  Result<std::unique_ptr<Conn>> acquired = runner_->Acquire(ctx);
  if (!acquired.ok()) {
    if (!ctx.Cancelled() && ConnectionLost(acquired.error())) {
      for (Pending* p : batch) p->lost = true;
    }
    return fail_all(acquired.error());
  }
  Conn& conn = **acquired;
  auto mark_lost = [&](const Error& e) {
    if (ctx.Cancelled() || (conn.healthy() && !ConnectionLost(e))) return false;
    for (Pending* p : batch) p->lost = true;
    return true;
  };
  if (Status begun = conn.Exec(ctx, kBeginSQL); !begun.ok()) {
    mark_lost(begun.error());
    return fail_all(begun.error());
  }
  // Every early return from here rolls back with a context nothing cancels, so a cancelled
  // request or a shutdown still ends the transaction (and frees the chain lock) at once.
  bool open = true;
  struct RollbackOnExit {
    Conn& conn;
    bool& open;
    ~RollbackOnExit() {
      if (!open) return;
      Context fresh;
      if (!conn.Exec(fresh, kRollbackSQL).ok() && conn.healthy()) conn.Discard();
    }
  } rollback{conn, open};

  // Concurrent appenders queue here, across connections and daemons, until this transaction ends.
  Result<std::vector<StatementResult>> locked =
      conn.Pipeline(ctx, {Statement{kLockHeadSQL, {}}, Statement{kOpenSegmentSQL, {}}});
  if (!locked.ok()) {
    mark_lost(locked.error());
    return fail_all(Errorf("lock audit_chain_head: %w", locked.error()));
  }
  if ((*locked)[0].rows.empty()) {
    return fail_all(Errorf("lock audit_chain_head: %w", Error::NoRows()));
  }
  // An earlier attempt lost its connection with its commit under way: the row may be there
  // already, and must not be appended twice. Under the chain lock the answer is final.
  if (batch.size() == 1 && !batch[0]->maybe_committed.empty()) {
    Result<std::string> found = conn.QueryScalar(ctx, kFindRowSQL, {batch[0]->maybe_committed});
    if (!found.ok()) {
      mark_lost(found.error());
      return fail_all(found.error());
    }
    batch[0]->maybe_committed.clear();
    if (!found->empty()) {
      batch[0]->result = std::move(found).value();
      return false;
    }
  }
  Value last_hash = (*locked)[0].rows[0].at("last_hash");
  int64_t segment_id = 0;
  if (!(*locked)[1].rows.empty()) {
    segment_id = (*locked)[1].rows[0].at("segment_id").as_int();
  } else {
    Result<int64_t> opened = OpenNewSegment(ctx, conn);
    if (!opened.ok()) return fail_all(opened.error());
    segment_id = *opened;
  }

  // Each row links to the one before it; the last one also moves the head.
  std::optional<std::string> previous;
  if (!last_hash.is_null()) previous = last_hash.as_text();
  std::vector<Statement> statements;
  statements.reserve(batch.size() + 1);
  std::vector<std::string> row_hashes;
  row_hashes.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const Pending& p = *batch[i];
    std::string ts = base::RFC3339Seconds(clock_.Now());
    json::Value row = json::Obj({
        {"ts", ts},
        {"schema_version", 1},
        {"hash_format_version", 2},
        {"daemon_version", daemon_version_},
        {"client_id", NullIfEmpty(p.client_id)},
        {"repository_id", NullIfEmpty(p.repository_id)},
        {"method", p.method},
        {"decision", p.decision},
        {"denial_reason", NullIfEmpty(p.denial_reason)},
        {"transport", "rpc"},
        {"request_id", p.request_id},
        {"exit_code", p.ok ? json::Value() : json::Value(10)},
        {"params_sha256", p.params_sha256},
        {"previous_hash", previous ? json::Value(*previous) : json::Value()},
        {"segment_id", segment_id},
    });
    Result<std::string> row_hash = V2RowHash(row);
    if (!row_hash.ok()) return fail_all(row_hash.error());
    statements.push_back(Statement{i + 1 < batch.size() ? kInsertSQL : kAppendSQL,
                                   Args{
                                       ts,
                                       daemon_version_,
                                       Arg::NullIfEmpty(p.client_id),
                                       Arg::NullIfEmpty(p.repository_id),
                                       p.method,
                                       p.decision,
                                       Arg::NullIfEmpty(p.denial_reason),
                                       p.request_id,
                                       p.ok ? Arg::Null() : Arg(10),
                                       p.params_sha256,
                                       previous ? Arg(*previous) : Arg::Null(),
                                       *row_hash,
                                       segment_id,
                                   }});
    row_hashes.push_back(*row_hash);
    previous = std::move(*row_hash);
  }
  statements.push_back(Statement{kCommitSQL, {}});

  // Insert, move the head and commit in one round trip: the chain lock is held for as short a
  // time as the hash computations allow.
  Result<std::vector<StatementResult>> done = conn.Pipeline(ctx, statements);
  if (!done.ok()) {
    const Error& e = done.error();
    // The server refused a statement (so the pipeline, the commit with it, was aborted) or
    // answered the commit with a rollback: nothing was committed. A broken connection or a
    // cancelled wait leaves the outcome unknown, and the rows must not be appended twice.
    const std::string& state = e.sqlstate();
    const bool nothing_committed =
        e.text() == kErrCommitRollback || (e.kind() == ErrorKind::kDatabase && !state.empty() &&
                                           state.rfind("08", 0) != 0 && state.rfind("57", 0) != 0);
    fail_all(e.text() == kErrCommitRollback ? e : Errorf("insert audit row: %w", e));
    if (!nothing_committed && mark_lost(e)) {
      for (size_t i = 0; i < batch.size(); ++i) batch[i]->maybe_committed = row_hashes[i];
    }
    return nothing_committed;
  }
  open = false;
  const std::vector<StatementResult>& results = *done;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i >= results.size() || results[i].rows.size() != 1) {
      batch[i]->result =
          Error::Text(i + 1 < batch.size() ? "insert audit row: no rows in result set"
                                           : "update audit_chain_head: no rows in result set");
      continue;
    }
    const Value& id = results[i].rows[0].at("audit_id");
    if (id.kind() != Value::Kind::kInt) {
      batch[i]->result = Error::Text("insert audit row: audit_id is not an integer");
      continue;
    }
    batch[i]->result = std::to_string(id.as_int());
  }
  return false;
}

}  // namespace corvaneld::db
