#include "db/audit.h"

#include <array>
#include <charconv>
#include <memory>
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
// The row and the head move in one statement: the head row is locked by this transaction, so the
// update always finds it.
constexpr char kAppendSQL[] =
    "WITH ins AS ("
    "INSERT INTO corvaneld.audit_log (ts, schema_version, hash_format_version, daemon_version, "
    "client_id, repository_id, method, decision, denial_reason, transport, request_id, "
    "exit_code, params_sha256, previous_hash, row_hash, segment_id) "
    "VALUES ($1::timestamptz, 1, 2, $2::text, $3::text, $4::text, $5::text, $6::text, $7::text, "
    "'rpc', $8::text, $9::integer, $10::text, $11::text, $12::text, $13::bigint) "
    "RETURNING audit_id) "
    "UPDATE corvaneld.audit_chain_head h SET last_audit_id = ins.audit_id, "
    "last_hash = $12::text, updated_at = now() FROM ins WHERE h.singleton "
    "RETURNING ins.audit_id";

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

AuditRecorder::AuditRecorder(Runner* runner, std::string daemon_version, const base::Clock& clock)
    : runner_(runner), daemon_version_(std::move(daemon_version)), clock_(clock) {}

Result<std::string> AuditRecorder::RecordRPC(Context& ctx, const rpc::Envelope& envelope,
                                             const rpc::AuthContext& auth,
                                             const rpc::Response& response) {
  if (runner_ == nullptr) return std::string();
  std::string params_sha256 = TRY(CanonicalHash(envelope.params));

  std::unique_ptr<Conn> conn = TRY(runner_->Acquire(ctx));
  TRY(conn->Exec(ctx, kBeginSQL));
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
  } rollback{*conn, open};

  // Concurrent recorders queue here, across connections and daemons, until this transaction ends.
  Result<std::vector<StatementResult>> locked =
      conn->Pipeline(ctx, {Statement{kLockHeadSQL, {}}, Statement{kOpenSegmentSQL, {}}});
  if (!locked.ok()) return Errorf("lock audit_chain_head: %w", locked.error());
  if ((*locked)[0].rows.empty()) return Errorf("lock audit_chain_head: %w", Error::NoRows());
  const Value last_hash = (*locked)[0].rows[0].at("last_hash");
  int64_t segment_id = 0;
  if (!(*locked)[1].rows.empty()) {
    segment_id = (*locked)[1].rows[0].at("segment_id").as_int();
  } else {
    segment_id = TRY(OpenNewSegment(ctx, *conn));
  }

  std::string ts = base::RFC3339Seconds(clock_.Now());
  json::Value previous_hash =
      last_hash.is_null() ? json::Value() : json::Value(last_hash.as_text());
  json::Value exit_code = response.ok ? json::Value() : json::Value(10);
  json::Value row = json::Obj({
      {"ts", ts},
      {"schema_version", 1},
      {"hash_format_version", 2},
      {"daemon_version", daemon_version_},
      {"client_id", NullIfEmpty(auth.client_id)},
      {"repository_id", NullIfEmpty(auth.repository_id)},
      {"method", envelope.method},
      {"decision", auth.decision},
      {"denial_reason", NullIfEmpty(auth.denial_reason)},
      {"transport", "rpc"},
      {"request_id", envelope.request_id},
      {"exit_code", exit_code},
      {"params_sha256", params_sha256},
      {"previous_hash", previous_hash},
      {"segment_id", segment_id},
  });
  std::string row_hash = TRY(V2RowHash(row));

  Args args = {
      ts,
      daemon_version_,
      Arg::NullIfEmpty(auth.client_id),
      Arg::NullIfEmpty(auth.repository_id),
      envelope.method,
      auth.decision,
      Arg::NullIfEmpty(auth.denial_reason),
      envelope.request_id,
      response.ok ? Arg::Null() : Arg(10),
      params_sha256,
      last_hash.is_null() ? Arg::Null() : Arg(last_hash.as_text()),
      row_hash,
      segment_id,
  };
  // Insert, move the head and commit in one round trip: the chain lock is held for as short a
  // time as the hash computation allows.
  Result<std::vector<StatementResult>> done =
      conn->Pipeline(ctx, {Statement{kAppendSQL, std::move(args)}, Statement{kCommitSQL, {}}});
  if (!done.ok()) {
    if (done.error().text() == kErrCommitRollback) return std::move(done).error();
    return Errorf("insert audit row: %w", done.error());
  }
  open = false;
  const std::vector<StatementResult>& results = *done;
  if (results.empty() || results[0].rows.size() != 1) {
    return Error::Text("update audit_chain_head: no rows in result set");
  }
  const Value& id = results[0].rows[0].at("audit_id");
  if (id.kind() != Value::Kind::kInt)
    return Error::Text("insert audit row: audit_id is not an integer");
  return std::to_string(id.as_int());
}

}  // namespace corvaneld::db
