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

// Sent together with BEGIN and the segment query in one round trip: the segment query runs after
// the lock is granted and, as a statement of its own, sees what the previous lock holder
// committed.
constexpr char kLockHeadSQL[] =
    "SELECT last_hash FROM corvaneld.audit_chain_head WHERE singleton FOR UPDATE";
#define CORVANELD_OPEN_SEGMENT                                            \
  "SELECT segment_id FROM corvaneld.audit_segments WHERE state = 'open' " \
  "ORDER BY segment_id DESC LIMIT 1"
constexpr char kOpenSegmentSQL[] = CORVANELD_OPEN_SEGMENT;
// The one-trip append's check, run after the lock is granted (so it sees what the previous lock
// holder committed): the head and the open segment are still the ones this recorder last
// committed against. Otherwise it fails with its own text, and the pipeline's remaining
// statements (the rows and the COMMIT) do not run: the text cast to an integer names the cause in
// the error, and since the choice depends on the head row the cast happens at run time only.
#define CORVANELD_HEAD_MOVED "corvaneld audit chain head moved"
constexpr char kHeadMoved[] = CORVANELD_HEAD_MOVED;
constexpr char kCheckHeadSQL[] =
    "SELECT (CASE WHEN h.singleton AND h.last_hash IS NOT DISTINCT FROM $1::text "
    "AND (" CORVANELD_OPEN_SEGMENT
    ") IS NOT DISTINCT FROM $2::bigint THEN '1' "
    "ELSE '" CORVANELD_HEAD_MOVED
    "' END)::integer AS unchanged "
    "FROM (SELECT 1) AS one LEFT JOIN corvaneld.audit_chain_head h ON h.singleton";
#undef CORVANELD_HEAD_MOVED
#undef CORVANELD_OPEN_SEGMENT
constexpr char kNewSegmentSQL[] =
    "INSERT INTO corvaneld.audit_segments (opened_at, state, retention_state) "
    "VALUES (now(), 'open', 'active')";
// Rows appended in one transaction: enough to carry every connection of a busy daemon's pool at
// once, few enough that one statement pipeline stays small.
constexpr size_t kMaxBatchRows = 64;
// Appends that take the locking path after the remembered head was found moved.
constexpr int kLockedAfterMove = 8;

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

  // The chain head as this recorder last committed it, for the one-trip append: the newest row's
  // hash and the segment it went into. Unknown at first and after any failure.
  bool head_known = false;
  std::string head_hash;
  int64_t head_segment = 0;
  // Appends that take the locking path before the next one-trip attempt: after the head was found
  // moved (another daemon appends to the same database), the next few skip an attempt that would
  // likely fail again.
  int locked_appends = 0;
  Paths paths;
};

AuditRecorder::AuditRecorder(Runner* runner, std::string daemon_version, const base::Clock& clock)
    : runner_(runner),
      daemon_version_(std::move(daemon_version)),
      clock_(clock),
      queue_(std::make_unique<Queue>()) {}

AuditRecorder::~AuditRecorder() = default;

AuditRecorder::Paths AuditRecorder::paths() const {
  std::lock_guard lock(queue_->mu);
  return queue_->paths;
}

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
  Queue& q = *queue_;
  // What this recorder remembers of the head is good only for as long as every append succeeds.
  auto remember = [&](bool known, std::string hash, int64_t segment, size_t Paths::*path) {
    std::lock_guard lock(q.mu);
    if (path != nullptr) ++(q.paths.*path);
    q.head_known = known;
    q.head_hash = std::move(hash);
    q.head_segment = segment;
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
  // Every early return once BEGIN was sent rolls back with a context nothing cancels, so a
  // cancelled request or a shutdown still ends the transaction (and frees the chain lock) at once.
  bool open = false;
  struct RollbackOnExit {
    Conn& conn;
    bool& open;
    ~RollbackOnExit() {
      if (!open) return;
      Context fresh;
      if (!conn.Exec(fresh, kRollbackSQL).ok() && conn.healthy()) conn.Discard();
    }
  } rollback{conn, open};

  // The rows' statements, each row linked to the one before; the last one also moves the head.
  // Returns the last row's hash; every row's hash is kept in row_hashes.
  std::vector<std::string> row_hashes;
  auto add_rows = [&](std::optional<std::string> previous, int64_t segment_id,
                      std::vector<Statement>& statements) -> Result<std::string> {
    row_hashes.clear();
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
      std::string row_hash = TRY(V2RowHash(row));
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
                                         row_hash,
                                         segment_id,
                                     }});
      row_hashes.push_back(row_hash);
      previous = std::move(row_hash);
    }
    statements.push_back(Statement{kCommitSQL, {}});
    return std::move(*previous);
  };

  // The rows, the head update and the commit went in one pipeline whose results start at `first`:
  // each row's id, or what became of the batch.
  auto finish = [&](const Result<std::vector<StatementResult>>& done, size_t first) -> bool {
    if (!done.ok()) {
      const Error& e = done.error();
      // The server refused a statement (so the pipeline, the commit with it, was aborted) or
      // answered the commit with a rollback: nothing was committed. A broken connection or a
      // cancelled wait leaves the outcome unknown, and the rows must not be appended twice.
      const std::string& state = e.sqlstate();
      const bool nothing_committed = e.text() == kErrCommitRollback ||
                                     (e.kind() == ErrorKind::kDatabase && !state.empty() &&
                                      state.rfind("08", 0) != 0 && state.rfind("57", 0) != 0);
      fail_all(e.text() == kErrCommitRollback ? e : Errorf("insert audit row: %w", e));
      // A lost connection with the commit under way: the retry looks for these rows first.
      if (!nothing_committed && mark_lost(e)) {
        for (size_t i = 0; i < batch.size(); ++i) batch[i]->maybe_committed = row_hashes[i];
      }
      return nothing_committed;
    }
    open = false;
    const std::vector<StatementResult>& results = *done;
    for (size_t i = 0; i < batch.size(); ++i) {
      const size_t at = first + i;
      if (at >= results.size() || results[at].rows.size() != 1) {
        batch[i]->result =
            Error::Text(i + 1 < batch.size() ? "insert audit row: no rows in result set"
                                             : "update audit_chain_head: no rows in result set");
        continue;
      }
      const Value& id = results[at].rows[0].at("audit_id");
      if (id.kind() != Value::Kind::kInt) {
        batch[i]->result = Error::Text("insert audit row: audit_id is not an integer");
        continue;
      }
      batch[i]->result = std::to_string(id.as_int());
    }
    return false;
  };

  bool known = false;
  std::string remembered_hash;
  int64_t remembered_segment = 0;
  {
    std::lock_guard lock(q.mu);
    // A retry that may find its row committed already looks under the lock: the locking path.
    const bool look_first = batch.size() == 1 && !batch[0]->maybe_committed.empty();
    if (look_first) {
      // known stays false
    } else if (q.head_known && q.locked_appends > 0) {
      --q.locked_appends;
    } else if (q.head_known) {
      known = true;
      remembered_hash = q.head_hash;
      remembered_segment = q.head_segment;
    }
  }
  remember(false, {}, 0, nullptr);

  // The head as remembered: one round trip carries BEGIN, the lock, the check that nobody moved
  // the head since, the rows, the head update and COMMIT.
  bool undo_first = false;
  if (known) {
    std::vector<Statement> statements = {
        Statement{kBeginSQL, {}}, Statement{kLockHeadSQL, {}},
        Statement{kCheckHeadSQL, {remembered_hash, remembered_segment}}};
    Result<std::string> last = add_rows(remembered_hash, remembered_segment, statements);
    if (!last.ok()) return fail_all(last.error());
    open = true;
    Result<std::vector<StatementResult>> done = conn.Pipeline(ctx, statements);
    const bool moved = !done.ok() && done.error().kind() == ErrorKind::kDatabase &&
                       done.error().text().find(kHeadMoved) != std::string::npos;
    if (!moved) {
      const bool nothing_committed = finish(done, statements.size() - batch.size() - 1);
      if (done.ok()) remember(true, std::move(*last), remembered_segment, &Paths::one_trip);
      return nothing_committed;
    }
    // Another daemon appended, or the segment changed: undo and take the locking path, which
    // reads the head afresh.
    std::lock_guard lock(q.mu);
    q.locked_appends = kLockedAfterMove;
    ++q.paths.moved;
    undo_first = true;
  }

  // The locking path: BEGIN, the lock and the segment query in one round trip (after an undone
  // attempt, its ROLLBACK goes first in the same trip); concurrent appenders queue at the lock,
  // across connections and daemons, until this transaction ends.
  std::vector<Statement> locking;
  if (undo_first) locking.push_back(Statement{kRollbackSQL, {}});
  const size_t lock_at = locking.size() + 1;
  locking.push_back(Statement{kBeginSQL, {}});
  locking.push_back(Statement{kLockHeadSQL, {}});
  locking.push_back(Statement{kOpenSegmentSQL, {}});
  open = true;
  Result<std::vector<StatementResult>> locked = conn.Pipeline(ctx, locking);
  if (!locked.ok()) {
    mark_lost(locked.error());
    return fail_all(Errorf("lock audit_chain_head: %w", locked.error()));
  }
  if ((*locked)[lock_at].rows.empty()) {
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
  Value last_hash = (*locked)[lock_at].rows[0].at("last_hash");
  int64_t segment_id = 0;
  if (!(*locked)[lock_at + 1].rows.empty()) {
    segment_id = (*locked)[lock_at + 1].rows[0].at("segment_id").as_int();
  } else {
    Result<int64_t> opened = OpenNewSegment(ctx, conn);
    if (!opened.ok()) return fail_all(opened.error());
    segment_id = *opened;
  }

  std::optional<std::string> previous;
  if (!last_hash.is_null()) previous = last_hash.as_text();
  std::vector<Statement> statements;
  statements.reserve(batch.size() + 1);
  Result<std::string> last = add_rows(std::move(previous), segment_id, statements);
  if (!last.ok()) return fail_all(last.error());
  // Insert, move the head and commit in one round trip: the chain lock is held for as short a
  // time as the hash computations allow.
  Result<std::vector<StatementResult>> done = conn.Pipeline(ctx, statements);
  const bool nothing_committed = finish(done, 0);
  if (done.ok()) remember(true, std::move(*last), segment_id, &Paths::locked);
  return nothing_committed;
}

}  // namespace corvaneld::db
