#include "toolkit/toolkit.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "base/crypto.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/turns.h"
#include "rpc/codes.h"

namespace corvaneld::toolkit {
namespace {

using base::IntParse;
using base::ParseInt64;
using base::TruncateDouble;

const json::Value* param(const rpc::Envelope& envelope, std::string_view key) {
  return envelope.params.find(key);
}

// Text and bytes decoded as JSON the way jsonb reads back (numbers as doubles); nothing when the
// text is no JSON at all.
std::optional<json::Value> decodeJSONish(std::string_view text) {
  json::ParseOptions options;
  options.exact_numbers = false;
  auto parsed = json::Parse(text, options);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// Objects and records alike become a plain object.
json::Value toObject(const json::Value& v) {
  if (v.is_object()) return v;
  json::Object out;
  for (const auto& [k, val] : v.as_record()) out[k] = val;
  return json::Value(std::move(out));
}

std::optional<base::TimePoint> parseTimeText(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t.ok()) return std::nullopt;
  return t.value();
}

std::atomic<const base::Clock*> g_clock{nullptr};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parameter readers.

Result<std::string> requireRepositoryID(const rpc::Envelope& envelope) {
  const json::Value* v = param(envelope, "repository_id");
  if (v == nullptr || !v->is_string() || v->as_string().empty()) {
    return rpc::NewError(rpc::codes::kRepoNotRegistered, "daemon RPC route requires repository_id");
  }
  return v->as_string();
}

std::string stringParam(const rpc::Envelope& envelope, std::string_view key) {
  const json::Value* v = param(envelope, key);
  if (v == nullptr || !v->is_string()) return "";
  return v->as_string();
}

bool boolParam(const rpc::Envelope& envelope, std::string_view key) {
  const json::Value* v = param(envelope, key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

int64_t intParam(const rpc::Envelope& envelope, std::string_view key, int64_t fallback) {
  const json::Value* v = param(envelope, key);
  if (v == nullptr || !v->is_number()) return fallback;
  const json::Number& n = v->as_number();
  switch (n.kind) {
    case json::NumberKind::kInt:
      return n.i;
    case json::NumberKind::kDouble:
      return TruncateDouble(n.d).value_or(fallback);
    case json::NumberKind::kText: {
      int64_t out = 0;
      return ParseInt64(n.text, &out) == IntParse::kOk ? out : fallback;
    }
  }
  return fallback;
}

std::vector<std::string> stringSliceParam(const rpc::Envelope& envelope,
                                          std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value* v = param(envelope, key);
    if (v == nullptr) continue;
    if (v->is_array()) {
      std::vector<std::string> out;
      out.reserve(v->as_array().size());
      for (const auto& item : v->as_array()) {
        out.push_back(item.is_string() ? item.as_string() : PlainValue(item));
      }
      return out;
    }
    if (v->is_string() && !v->as_string().empty()) return {v->as_string()};
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Transactions.

namespace {
constexpr std::string_view kLockRepositorySQL =
    "SELECT pg_advisory_xact_lock($1::integer, hashtext($2::text))";
// A repository's write transaction commits without waiting for its flush, so that its locks (the
// repository's above all) go as soon as its rows are visible, not a disk flush later.
constexpr std::string_view kCommitWithoutFlushSQL =
    "SELECT set_config('synchronous_commit', 'off', true)";
// Then a transaction of its own that commits with the flush. Its commit record comes after the
// write's in the log, so once it is flushed the write is too; until then nobody is told the write
// is done. Transactions of other writers that saw its rows are flushed after it, or with it.
// PostgreSQL waits for the flush only at the commit of a transaction that has written a log
// record before its commit record: a transaction that merely takes an id commits as lazily as the
// write did. So this one writes a record of its own, a transactional message (empty, under our
// prefix, at any wal_level and for any role), whose commit then waits for the log to reach disk.
constexpr std::string_view kFlushSQL =
    "SELECT pg_logical_emit_message(true, 'corvaneld.flush', ''::text)::text";

// Holders of a repository lock that have passed their turn on before committing, daemon-wide.
std::atomic<int> early_hand_overs{0};

// One holder's share of them, given back when its transaction has ended.
class EarlyHandOver {
 public:
  EarlyHandOver() = default;
  EarlyHandOver(const EarlyHandOver&) = delete;
  EarlyHandOver& operator=(const EarlyHandOver&) = delete;
  ~EarlyHandOver() { Release(); }
  void Release() {
    if (taken_) early_hand_overs.fetch_sub(1);
    taken_ = false;
  }
  bool Take() {
    int n = early_hand_overs.load();
    while (n < kEarlyHandOvers && !early_hand_overs.compare_exchange_weak(n, n + 1)) {
    }
    taken_ = n < kEarlyHandOvers;
    return taken_;
  }

 private:
  bool taken_ = false;
};
}  // namespace

Status lockRepository(Context& ctx, db::Queryer& tx, std::string_view repository_id) {
  return tx.Exec(ctx, kLockRepositorySQL, {kRepoLockClass, repository_id});
}

std::string repositoryTurnName(std::string_view repository_id) {
  return "repository " + std::string(repository_id);
}

Result<json::Value> withTx(Context& ctx, db::Runner& runner, std::string_view repository_id,
                           const TxStep& step) {
  return withTx(ctx, runner, repository_id, {},
                [&step](db::TxRunner& tx, std::vector<db::StatementResult>&) { return step(tx); });
}

Result<json::Value> withTx(Context& ctx, db::Runner& runner, std::string_view repository_id,
                           std::vector<db::Statement> first, const TxStepWith& step) {
  // A writer first waits for its repository's turn in this daemon, holding no connection, and
  // keeps it until it holds the repository's lock (base/turns.h).
  const bool locked = !repository_id.empty();
  std::optional<base::NamedTurn> turn;
  if (locked) {
    turn.emplace(ctx, repositoryTurnName(repository_id), kTurnWaitLimit);
    if (!turn->ok()) return turn->status().error();
  }
  // BEGIN, the repository lock and the step's first statements travel in one round trip; a
  // failure of any has already rolled the transaction back.
  if (locked) {
    first.insert(first.begin(),
                 {db::Statement{std::string(kCommitWithoutFlushSQL), {}},
                  db::Statement{std::string(kLockRepositorySQL), {kRepoLockClass, repository_id}}});
  }
  std::vector<db::StatementResult> results;
  auto begun = first.empty() ? runner.BeginTx(ctx) : runner.BeginTxWith(ctx, first, &results);
  if (!begun.ok()) return std::move(begun).error();
  std::unique_ptr<db::TxRunner> tx = std::move(begun).value();
  if (locked) results.erase(results.begin(), results.begin() + std::min<size_t>(2, results.size()));
  // The lock is held: the next writer may now borrow its connection and queue for the lock in the
  // database, so that it takes over the moment this one commits, its first statements already
  // sent. One writer of the repository waits there at most; the others still wait here, holding
  // no connection, in their order. So that writers waiting in the database never take more than a
  // few of the pool's connections, however many repositories are busy, only kEarlyHandOvers
  // holders pass their turn on early at once; the others keep it until they have committed.
  EarlyHandOver early;
  if (locked && early.Take()) turn.reset();
  // An abnormal exit from the step leaves the rollback to the runner's destructor.
  auto rollback = [&tx] {
    Context fresh;
    (void)tx->Rollback(fresh);
  };
  Result<json::Value> result = step(*tx, results);
  if (!result.ok()) {
    rollback();
    return std::move(result).error();
  }
  if (auto st = tx->Commit(ctx); !st.ok()) {
    rollback();
    return std::move(st).error();
  }
  if (!locked) return result;
  // The connection goes back to the pool, and the turn on (where it was kept), while this one
  // waits for the flush.
  tx.reset();
  turn.reset();
  early.Release();
  // A request whose answer goes out after its audit row leaves the flush to that row's commit,
  // which is synchronous and later in the log, and so covers this one too; the server pays the
  // flush itself when no row was written (OwedFlush).
  if (OwedFlush* owed = ctx.owed_flush()) {
    owed->Owe();
    return result;
  }
  TRY(flushCommitted(runner));
  return result;
}

Status flushCommitted(db::Runner& runner) {
  Context fresh;  // the answer waits for the flush even when the request has ended meanwhile
  if (auto flushed = runner.QueryScalar(fresh, kFlushSQL); !flushed.ok()) {
    return Errorf("the transaction committed but could not be confirmed on disk: %w",
                  flushed.error());
  }
  return OkStatus();
}

Status payOwedFlush(Context& ctx, db::Runner& runner) {
  OwedFlush* owed = ctx.owed_flush();
  if (owed == nullptr || !owed->owed()) return OkStatus();
  const uint64_t debt = owed->Debt();
  TRY(flushCommitted(runner));
  owed->Paid(debt);
  return OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Rows.

Result<db::Row> oneRow(Context& ctx, db::Queryer& runner, std::string_view sql,
                       const db::Args& args) {
  return runner.QueryRow(ctx, sql, args);
}

Result<db::Rows> queryRows(Context& ctx, db::Queryer& runner, std::string_view sql,
                           const db::Args& args) {
  return runner.Query(ctx, sql, args);
}

std::string textArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Result<std::vector<std::string>> parseTextArray(std::string_view text) {
  auto invalid = [&] {
    return Error::Text(Sprintf("not a text array: %q", std::string(text.substr(0, 64))));
  };
  // The server quotes an element that is empty, is NULL in any case, or holds braces, a comma, a
  // quote, a backslash or white space, and escapes quotes and backslashes inside the quotes.
  std::vector<std::string> items;
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return invalid();
  if (text.size() == 2) return items;
  size_t at = 1;
  const size_t end = text.size() - 1;
  while (true) {
    std::string item;
    if (text[at] == '"') {
      for (++at;; ++at) {
        if (at >= end) return invalid();
        if (text[at] == '"') break;
        if (text[at] == '\\' && ++at >= end) return invalid();
        item += text[at];
      }
      ++at;
    } else {
      const size_t stop = std::min(text.find(',', at), end);
      item = text.substr(at, stop - at);
      if (item.empty() || item.find_first_of("{}\"\\") != std::string::npos ||
          strcasecmp(item.c_str(), "NULL") == 0) {
        return invalid();
      }
      at = stop;
    }
    items.push_back(std::move(item));
    if (at == end) return items;
    if (text[at] != ',') return invalid();
    ++at;
  }
}

Result<bool> existsRow(Context& ctx, db::Queryer& runner, std::string_view sql,
                       const db::Args& args) {
  auto row = oneRow(ctx, runner, sql, args);
  if (row.ok()) return true;
  if (errorsIsNoRows(row.error())) return false;
  return std::move(row).error();
}

db::Statement rowByIDStatement(std::string_view repository_id, SqlName table, SqlName column,
                               std::string_view value, bool for_update) {
  std::string sql = "SELECT * FROM corvaneld.";
  sql += table.str();
  sql += " WHERE repository_id = $1::text AND ";
  sql += column.str();
  sql += " = $2::text";
  if (for_update) sql += " FOR UPDATE";
  return {std::move(sql), {repository_id, value}};
}

Result<db::Row> rowByID(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                        SqlName table, SqlName column, std::string_view value, bool for_update) {
  db::Statement stmt = rowByIDStatement(repository_id, table, column, value, for_update);
  return oneRow(ctx, runner, stmt.sql, stmt.args);
}

Result<db::Row> firstRow(db::StatementResult& result) {
  if (result.rows.empty()) return Error::NoRows();
  return std::move(result.rows.front());
}

// ---------------------------------------------------------------------------------------------
// Identifiers and time.

Result<std::string> newID(std::string_view prefix) {
  auto bytes = base::RandomBytes(16);
  if (!bytes.ok()) return std::move(bytes).error();
  std::string id(prefix);
  id += "_";
  id += base::HexEncode(bytes.value());
  return id;
}

void SetClock(const base::Clock* c) { g_clock.store(c); }

const base::Clock& clock() {
  const base::Clock* c = g_clock.load();
  return c != nullptr ? *c : base::DefaultClock();
}

std::string nowString() { return base::RFC3339Seconds(clock().Now()); }

std::string expiresAfter(int64_t seconds) {
  // Saturating: a huge lease or extension means "until further notice", never an overflow; the
  // text is clamped into the years 1 to 9999.
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(clock().Now()).time_since_epoch().count();
  int64_t at = 0;
  if (__builtin_add_overflow(now, seconds, &at)) {
    at = seconds > 0 ? base::kMaxRFC3339Seconds : base::kMinRFC3339Seconds;
  }
  return base::UnixSecondsRFC3339(at);
}

std::optional<int64_t> asUnixSeconds(const db::Value& value) {
  std::string text;
  switch (value.kind()) {
    case db::Value::Kind::kTime:
      text = value.RFC3339();
      break;
    case db::Value::Kind::kText:
    case db::Value::Kind::kBytes:
      text = value.as_text();
      break;
    default:
      return std::nullopt;
  }
  auto secs = base::ParseRFC3339UnixSeconds(text);
  if (!secs.ok()) return std::nullopt;
  return secs.value();
}

std::optional<base::TimePoint> asTime(const db::Value& value) {
  switch (value.kind()) {
    case db::Value::Kind::kTime:
      return parseTimeText(value.RFC3339());
    case db::Value::Kind::kText:
    case db::Value::Kind::kBytes:
      return parseTimeText(value.as_text());
    case db::Value::Kind::kJson:
      return asTime(value.as_json());
    default:
      return std::nullopt;
  }
}

std::optional<base::TimePoint> asTime(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  return parseTimeText(value.as_string());
}

std::string timestampString(const db::Value& value) {
  if (auto t = asTime(value)) return base::RFC3339Seconds(*t);
  return textForm(value);
}

std::string timestampString(const json::Value& value) {
  if (auto t = asTime(value)) return base::RFC3339Seconds(*t);
  return textForm(value);
}

// ---------------------------------------------------------------------------------------------
// Values.

std::string textForm(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  return PlainValue(value);
}

std::string textForm(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end()) return "<nil>";
  return it->second.TextForm();
}

const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Value* v = object.find(key);
  return v != nullptr ? *v : kNull;
}

std::string textMember(const json::Value& object, std::string_view key) {
  const json::Value& v = member(object, key);
  return v.is_string() ? v.as_string() : std::string();
}

bool isText(const json::Value& value, std::string_view text) {
  return value.is_string() && value.as_string() == text;
}

OptText columnText(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? OptText() : OptText(it->second);
}

int64_t intValue(const json::Value& value) {
  if (!value.is_number()) return 0;
  const json::Number& n = value.as_number();
  switch (n.kind) {
    case json::NumberKind::kInt:
      return n.i;
    case json::NumberKind::kDouble:
      return TruncateDouble(n.d).value_or(0);
    case json::NumberKind::kText: {
      int64_t out = 0;
      IntParse p = ParseInt64(n.text, &out);
      return p == IntParse::kInvalid ? 0 : out;
    }
  }
  return 0;
}

int64_t intValue(const db::Value& value) {
  switch (value.kind()) {
    case db::Value::Kind::kInt:
      return value.as_int();
    case db::Value::Kind::kDouble:
      return TruncateDouble(value.as_double()).value_or(0);
    case db::Value::Kind::kNumeric: {
      // numeric columns (sums, averages) keep exact decimal text: truncate it toward zero.
      std::string_view text = value.as_text();
      text = text.substr(0, text.find('.'));
      int64_t out = 0;
      IntParse p = ParseInt64(text, &out);
      return p == IntParse::kInvalid ? 0 : out;
    }
    case db::Value::Kind::kJson:
      return intValue(value.as_json());
    default:
      return 0;
  }
}

json::Value asMap(const json::Value& value) {
  if (value.is_map()) return toObject(value);
  if (value.is_string()) {
    auto decoded = decodeJSONish(value.as_string());
    if (decoded && decoded->is_map()) return toObject(*decoded);
  }
  return json::Value::EmptyObject();
}

json::Value asMap(const db::Value& value) {
  switch (value.kind()) {
    case db::Value::Kind::kJson:
      return asMap(value.as_json());
    case db::Value::Kind::kText:
    case db::Value::Kind::kBytes: {
      auto decoded = decodeJSONish(value.as_text());
      if (decoded && decoded->is_map()) return toObject(*decoded);
      return json::Value::EmptyObject();
    }
    default:
      return json::Value::EmptyObject();
  }
}

json::Value asList(const json::Value& value) {
  if (value.is_array()) return value;
  if (value.is_string()) {
    auto decoded = decodeJSONish(value.as_string());
    if (decoded && decoded->is_array()) return std::move(*decoded);
  }
  return json::Value::EmptyArray();
}

const json::Value& mapView(const json::Value& value, json::Value& scratch) {
  if (value.is_object()) return value;
  scratch = asMap(value);
  return scratch;
}

const json::Value& listView(const json::Value& value, json::Value& scratch) {
  if (value.is_array()) return value;
  scratch = asList(value);
  return scratch;
}

json::Value asList(const db::Value& value) {
  switch (value.kind()) {
    case db::Value::Kind::kJson:
      return asList(value.as_json());
    case db::Value::Kind::kText:
    case db::Value::Kind::kBytes: {
      auto decoded = decodeJSONish(value.as_text());
      if (decoded && decoded->is_array()) return std::move(*decoded);
      return json::Value::EmptyArray();
    }
    default:
      return json::Value::EmptyArray();
  }
}

std::string sha256Hex(std::string_view bytes) { return base::Sha256Hex(bytes); }

OptText::OptText(const db::Value& v) {
  if (v.is_null()) return;
  if (v.kind() == db::Value::Kind::kText || v.kind() == db::Value::Kind::kBytes) {
    set(v.as_text());
    return;
  }
  set(v.TextForm());
}

OptText::OptText(const json::Value& v) {
  if (v.is_null()) return;
  set(textForm(v));
}

json::Value valueOr(const json::Value& value, const json::Value& fallback) {
  if (value.is_null() || (value.is_string() && value.as_string().empty())) return fallback;
  return value;
}

json::Value valueOr(const db::Value& value, const json::Value& fallback) {
  if (value.is_null()) return fallback;
  if (value.kind() == db::Value::Kind::kText && value.as_text().empty()) return fallback;
  return value.ToJson();
}

bool isRepoWrite(const db::Row& job) {
  auto it = job.find("write_scope_json");
  if (it == job.end()) return false;
  json::Value scope = asMap(it->second);
  const json::Value* repo_write = scope.find("repo_write");
  if (repo_write != nullptr && repo_write->is_bool() && repo_write->as_bool()) return true;
  const json::Value* mode = scope.find("mode");
  return mode != nullptr && mode->is_string() && mode->as_string() == "repo_write";
}

}  // namespace corvaneld::toolkit
