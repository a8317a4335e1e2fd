#pragma once
// The small functions every handler package is built from (the domain rooms, admin, crossrepo
// and the subsystems to come): request parameter readers, the transaction wrapper, row reads as
// column maps, identifiers and time stamps, and normalisers of JSON-ish and optional values. They
// keep no state (the clock aside, which tests may replace before they run) and may be called from
// any thread at once.
//
// Transactions and the repository lock. A transaction that will append events for a repository
// takes that repository's advisory transaction lock first (withTx does it when it is given the
// repository id), before any row lock. That keeps a repository's event chain from forking when
// its first two events are appended at once (there is no head row to lock yet), and it keeps
// handlers that lock the run, the job and the chain head in different orders from deadlocking
// each other: writers of one repository simply proceed one after the other. Inside this daemon
// they take turns before they borrow a connection (base/turns.h), so of the writers waiting for
// a busy repository only the next in line holds a connection (waiting for the lock in the
// database, ready to take over); the advisory lock still orders them against other daemons.
//
// RULE: while a write transaction of a repository is open, never open a second write transaction
// for the same repository (withTx with the same repository id, or anything that appends events
// for it) on another pooled connection from the same thread. The second one waits for the first
// one's lock, which is only released when the first one ends: it waits on itself until the
// statement time-out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::toolkit {

// ---------------------------------------------------------------------------------------------
// SQL names.

// A table or column name for the row functions. It can only be made from a string literal and is
// checked when the program is compiled (lower-case letters, digits and "_", not starting with a
// digit), so no request text can ever become part of a statement through it.
class SqlName {
 public:
  template <size_t N>
  consteval SqlName(const char (&name)[N]) : name_(name, N - 1) {  // NOLINT
    if (N < 2) throw "empty SQL name";
    for (size_t i = 0; i + 1 < N; ++i) {
      const char c = name[i];
      const bool ok = (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
      if (!ok) throw "SQL names are lower-case letters, digits and underscores";
    }
  }
  std::string_view str() const { return name_; }

 private:
  std::string_view name_;
};

// ---------------------------------------------------------------------------------------------
// Parameter readers. Each reads the envelope's params; none trims or changes case, and only
// requireRepositoryID fails.

// `repository_id` when it is non-empty text; otherwise repo_not_registered "daemon RPC route
// requires repository_id". Every mutation handler calls it before reading anything else.
Result<std::string> requireRepositoryID(const rpc::Envelope& envelope);
// The value when it is text, else "".
std::string stringParam(const rpc::Envelope& envelope, std::string_view key);
// The value when it is a JSON boolean, else false (the text "true" gives false).
bool boolParam(const rpc::Envelope& envelope, std::string_view key);
// A whole number: exact number text that is a base-10 int64, a native integer, a double
// truncated toward zero. Everything else (fractions, exponents, values beyond int64, strings,
// absent keys) gives `fallback`.
int64_t intParam(const rpc::Envelope& envelope, std::string_view key, int64_t fallback);
// Texts from the first key that yields some: a list gives each element's text form (an empty
// list ends the search with an empty result); non-empty text gives a one-element list; anything
// else passes on to the next key. No key yields: an empty list.
std::vector<std::string> stringSliceParam(const rpc::Envelope& envelope,
                                          std::initializer_list<std::string_view> keys);
inline std::vector<std::string> stringSliceParam(const rpc::Envelope& envelope,
                                                 std::string_view key) {
  return stringSliceParam(envelope, {key});
}

// ---------------------------------------------------------------------------------------------
// Transactions.

using TxStep = std::function<Result<json::Value>(db::TxRunner&)>;

// Runs `step` in one READ COMMITTED transaction: commits when it succeeds and returns its result;
// when the step or the commit fails, rolls back (under a fresh context, so it happens even when
// `ctx` has ended; its own failure is ignored) and returns that failure. A failure to begin is
// returned and the step is not called.
//
// `repository_id` non-empty: the writer first waits for the repository's turn in this daemon
// (a base::NamedTurn named repositoryTurnName; a wait that ends without it, at the context's end
// or after kTurnWaitLimit, is returned), then the repository's advisory
// transaction lock is taken right after BEGIN, before the step runs (see the rule at the top of
// this file); the turn passes on once the lock is held, so that the next writer can wait for the
// lock in the database while this one works, and at most one writer of the repository does so
// (while kEarlyHandOvers holders daemon-wide have done that, a holder keeps its turn until it has
// committed, so that writers waiting in the database hold at most that many connections).
// Read-only steps and steps that touch no repository pass "".
Result<json::Value> withTx(Context& ctx, db::Runner& runner, std::string_view repository_id,
                           const TxStep& step);
// Waits until everything this daemon committed so far is on disk: commits a transaction that
// writes a log record of its own, synchronously. A repository's writes commit without waiting
// for the disk; withTx calls this after them, or, for a request whose context carries an
// OwedFlush, leaves the debt to the request's audit row or to the server.
Status flushCommitted(db::Runner& runner);
// Pays now the flush the request's earlier writes left owed (withTx through the context's
// OwedFlush), so that what they recorded is on disk. For a handler that then acts outside the
// database on that record (launches a process, signals it, writes to its pipe): a crash must
// never leave an act behind whose record is lost. Nothing when nothing is owed or the context
// carries no OwedFlush (withTx has then flushed already).
Status payOwedFlush(Context& ctx, db::Runner& runner);
// The name of a repository's turn among this daemon's writers.
std::string repositoryTurnName(std::string_view repository_id);
// How long a writer waits for its repository's turn: as long as the database would have let it
// wait for the advisory lock under the default statement time-out.
inline constexpr std::chrono::milliseconds kTurnWaitLimit{60000};
// Holders of repository locks that pass their turn on before committing, at most, daemon-wide: a
// quarter of the pool's default 16 connections.
inline constexpr int kEarlyHandOvers = 4;

// The same, with the step's first statements sent together with BEGIN and the repository lock, in
// that one round trip: the step receives their results, one per statement of `first`, in order.
// A failing statement of `first` rolls the transaction back and is returned; the step is not
// called then. A step that needs its reads only after the lock passes them here and saves the
// round trip the lock would otherwise be held for.
using TxStepWith =
    std::function<Result<json::Value>(db::TxRunner&, std::vector<db::StatementResult>&)>;
Result<json::Value> withTx(Context& ctx, db::Runner& runner, std::string_view repository_id,
                           std::vector<db::Statement> first, const TxStepWith& step);

// Takes the repository's advisory transaction lock inside the open transaction `tx` (held until
// it ends; taking it again in the same transaction is harmless). The lock is
// pg_advisory_xact_lock(kRepoLockClass, hashtext(repository id)): the server hashes the id, so
// every daemon on the database agrees on the key; two ids that share a hash merely take turns.
Status lockRepository(Context& ctx, db::Queryer& tx, std::string_view repository_id);
// The first key of the two-key advisory lock: it keeps these locks apart from every other
// advisory lock of the database ("cvev" in ASCII).
inline constexpr int32_t kRepoLockClass = 0x63766576;

// ---------------------------------------------------------------------------------------------
// Rows. Arguments are always passed as values; only SqlNames are formatted into statements.

// The first row of the query; Error::NoRows() ("no rows in result set") when there is none.
// Queries that can match several rows carry LIMIT 1 or an ORDER BY that puts the wanted one first.
Result<db::Row> oneRow(Context& ctx, db::Queryer& runner, std::string_view sql,
                       const db::Args& args = {});
// Every row in the order the database returns them (an empty list when there is none).
Result<db::Rows> queryRows(Context& ctx, db::Queryer& runner, std::string_view sql,
                           const db::Args& args = {});
// A PostgreSQL array literal of texts for one `$n::text[]` parameter: every element quoted, with
// its quotes and backslashes escaped, so the texts never become part of the statement.
std::string textArrayLiteral(const std::vector<std::string>& items);
// The texts of a one-dimensional text array in the server's text form (a `text[]` column as it
// arrives): "{a,\"b c\",\"\"}" is a, "b c" and "". A null element, more than one dimension or
// anything else that is not such an array is an error.
Result<std::vector<std::string>> parseTextArray(std::string_view text);
// True when the query returns a row; no row is (false, no error); other failures are returned.
Result<bool> existsRow(Context& ctx, db::Queryer& runner, std::string_view sql,
                       const db::Args& args = {});
// SELECT * FROM corvaneld.<table> WHERE repository_id = $1 AND <column> = $2 [FOR UPDATE].
// A missing row is Error::NoRows(); callers map it to their own not_found or invalid_transition.
Result<db::Row> rowByID(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                        SqlName table, SqlName column, std::string_view value, bool for_update);
// The same, with the lock flag before the column (both argument orders are in use).
inline Result<db::Row> rowByID(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                               SqlName table, bool for_update, SqlName column,
                               std::string_view value) {
  return rowByID(ctx, runner, repository_id, table, column, value, for_update);
}
// The statement of rowByID, to send in a pipeline with others (tx.Pipeline), and the row of its
// result there (Error::NoRows() when there is none).
db::Statement rowByIDStatement(std::string_view repository_id, SqlName table, SqlName column,
                               std::string_view value, bool for_update);
Result<db::Row> firstRow(db::StatementResult& result);
// Whether a failure is (or wraps) the no-rows error.
inline bool errorsIsNoRows(const Error& error) { return error.Is(ErrorKind::kNoRows); }

// ---------------------------------------------------------------------------------------------
// Identifiers and time.

// The author the daemon records for what it does on its own (the scheduler's sweeps).
inline constexpr std::string_view kDaemonAuthor = "corvaneld-zelo";

// The prefix, "_" and 32 lowercase hex digits of 16 cryptographically random bytes.
Result<std::string> newID(std::string_view prefix);

// The clock behind nowString and expiresAfter: the system clock unless a test installs another
// (null restores the system clock). Install before handlers run; the clock must outlive its use.
void SetClock(const base::Clock* clock);
const base::Clock& clock();

// The clock's time in UTC, truncated to whole seconds: 2026-05-01T08:30:00Z.
std::string nowString();
// nowString plus `seconds` (zero and negative allowed); saturates instead of overflowing and is
// clamped into 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
std::string expiresAfter(int64_t seconds);
// The whole second of a time value or of RFC 3339 text or bytes, for any year the database
// stores (asTime stops at the clock's range); nothing for anything else.
std::optional<int64_t> asUnixSeconds(const db::Value& value);

// A time from a time value or from RFC 3339 text or bytes (fractions and offsets accepted);
// nothing for anything else, null included.
std::optional<base::TimePoint> asTime(const db::Value& value);
std::optional<base::TimePoint> asTime(const json::Value& value);
// The time of asTime in UTC, whole seconds, ending in "Z"; without one, the value's text form
// (so unparsable text comes back unchanged and null becomes "<nil>").
std::string timestampString(const db::Value& value);
std::string timestampString(const json::Value& value);

// ---------------------------------------------------------------------------------------------
// Values.

// The text form row values are compared and copied by: text as it is, integers in decimal,
// booleans as true/false, null as "<nil>" (which never equals an identifier or a state).
inline std::string textForm(const db::Value& value) { return value.TextForm(); }
std::string textForm(const json::Value& value);
// The text form of a row's column ("<nil>" when the column is absent).
std::string textForm(const db::Row& row, std::string_view column);

// The member `key` of an object or record; a null value when it is absent or `object` has no
// members. The reference stays valid as long as `object` does.
const json::Value& member(const json::Value& object, std::string_view key);
// The member's text; "" when it is absent or not text.
std::string textMember(const json::Value& object, std::string_view key);
// True when the value is text equal to `text` byte for byte (no other value ever is).
bool isText(const json::Value& value, std::string_view text);

// An integer out of a row or JSON value: integers as they are, doubles truncated toward zero,
// number text parsed as base-10 int64 (0 when it does not parse, the nearest int64 limit beyond
// the range); 0 for null, strings, booleans and everything else.
int64_t intValue(const db::Value& value);
int64_t intValue(const json::Value& value);

// Always an object: an object as it is; text or bytes holding a JSON object decoded (numbers as
// doubles, as jsonb reads back); a new empty object for everything else.
json::Value asMap(const json::Value& value);
json::Value asMap(const db::Value& value);
// Always a list: a list as it is; text or bytes holding a JSON list decoded; else an empty list.
json::Value asList(const json::Value& value);
json::Value asList(const db::Value& value);
// The same readings without copying a value that is already an object (a list): the value itself
// is returned, and only anything else is converted, into `scratch`, which is returned then.
const json::Value& mapView(const json::Value& value, json::Value& scratch);
const json::Value& listView(const json::Value& value, json::Value& scratch);

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256Hex(std::string_view bytes);

// An optional text as it is stored and hashed: null or non-empty text. Made from text, a
// pointer to text (null pointer: null), an optional text, a row value or a JSON value (null
// stays null, text stays text, other values take their text form), or nullptr. Empty text
// always becomes null.
class OptText {
 public:
  OptText() = default;
  OptText(std::nullptr_t) {}                                                         // NOLINT
  OptText(std::string_view s) { set(s); }                                            // NOLINT
  OptText(const std::string& s) { set(s); }                                          // NOLINT
  OptText(const char* s) : OptText(s ? std::string_view(s) : std::string_view()) {}  // NOLINT
  OptText(const std::string* s)
      : OptText(s ? std::string_view(*s) : std::string_view()) {}  // NOLINT
  OptText(const std::optional<std::string>& s)                     // NOLINT
      : OptText(s ? std::string_view(*s) : std::string_view()) {}
  OptText(const db::Value& v);    // NOLINT
  OptText(const json::Value& v);  // NOLINT

  bool is_null() const { return !text_.has_value(); }
  const std::optional<std::string>& get() const { return text_; }
  // SQL NULL or the text.
  db::Arg ToArg() const { return db::Arg(text_); }
  // JSON null or the text.
  json::Value ToJson() const { return text_ ? json::Value(*text_) : json::Value(); }

 private:
  void set(std::string_view s) {
    if (!s.empty()) text_ = std::string(s);
  }
  std::optional<std::string> text_;
};

// A row's column as an optional text (its value through OptText); null when the row lacks it.
OptText columnText(const db::Row& row, std::string_view column);

// nullable: the form of an optional value for a SQL parameter or the event hash. Text and its
// kin become null when empty (whitespace-only text stays); a JSON value that is empty text
// becomes null, every other JSON value passes unchanged.
inline OptText nullable(const OptText& value) { return value; }
template <typename T, typename = std::enable_if_t<std::is_same_v<T, json::Value>>>
json::Value nullable(const T& value) {
  if (value.is_string() && value.as_string().empty()) return json::Value();
  return value;
}

// The value unless it is null or empty text, else the fallback.
json::Value valueOr(const json::Value& value, const json::Value& fallback);
json::Value valueOr(const db::Value& value, const json::Value& fallback);

// True when the job row's write_scope_json (read with asMap) has repo_write true or mode
// "repo_write".
bool isRepoWrite(const db::Row& job);

}  // namespace corvaneld::toolkit
