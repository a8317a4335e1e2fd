#pragma once
// The daemon's only door to PostgreSQL: a small pool of libpq connections, the runners every
// handler receives (`Runner` over the pool, `TxRunner` over one open transaction), held
// connections for session-level work (advisory locks) and pipelines (several statements in one
// round trip), and typed row values.
//
// Threads: a Pool and a PoolRunner may be used from any number of threads at once; every
// operation borrows a pooled connection for one statement (or, in BeginTx, for one transaction).
// A TxRunner and a Conn belong to the one thread that obtained them.
//
// Statements: every statement with arguments goes through the extended protocol with text-format
// parameters (bytes go as binary bytea), so SQL text never holds input; callers write explicit
// casts ($1::bigint, $2::jsonb). Each pooled session prepares such a statement on its first use
// (in the same round trip) and reuses it after; one that the server no longer accepts as prepared
// (its result type changed with the schema, or the session dropped it) is prepared again, and run
// again at once when nothing of the first run can have taken effect (outside a transaction). A new
// session after a reconnect starts with none. Argument-free Exec and ExecScript use the simple
// protocol, so a script may hold several statements (the migrations rely on this). A text
// argument holding a NUL byte is refused, since libpq would silently cut it.
//
// Cancellation: every operation takes a Context; a context that has ended fails the operation at
// once with Error::Cancelled(), and one that ends while a statement runs cancels that statement on
// the server and fails it with Error::Cancelled(). A server that stops answering does not hold a
// statement for ever either (StallGrace below).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvaneld::db {

// Messages of callers that find a runner lacking an operation. With the typed interfaces below
// they cannot arise for the two runners of this module; fakes and adapters use them.
inline constexpr const char kErrNoRowQueries[] = "runner does not support row queries";
inline constexpr const char kErrNoExec[] = "runner does not support exec";
inline constexpr const char kErrNoQueryRow[] = "runner does not support query row";
inline constexpr const char kErrSweepNoQueries[] = "recovery sweep runner does not support queries";
// Connect with an empty URL.
inline constexpr const char kErrNotConfigured[] = "daemon PostgreSQL URL is not configured";
// A COMMIT that the server answered with ROLLBACK (the transaction had failed).
inline constexpr const char kErrCommitRollback[] = "commit unexpectedly resulted in rollback";
// An operation on a transaction that already ended.
inline constexpr const char kErrTxClosed[] = "tx is closed";
// An operation on a pool after Close.
inline constexpr const char kErrPoolClosed[] = "closed pool";

// ---------------------------------------------------------------------------------------------
// Statement arguments.

class Arg {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kText, kBytes };

  Arg() = default;                                    // SQL NULL
  Arg(std::nullptr_t) {}                              // NOLINT
  Arg(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0) {}  // NOLINT
  Arg(int i) : kind_(Kind::kInt), i_(i) {}            // NOLINT
  Arg(long i) : kind_(Kind::kInt), i_(i) {}           // NOLINT
  Arg(long long i) : kind_(Kind::kInt), i_(i) {}      // NOLINT
  Arg(unsigned u) : kind_(Kind::kInt), i_(u) {}       // NOLINT
  Arg(unsigned long u);                           // NOLINT (beyond int64 it goes as decimal text)
  Arg(unsigned long long u);                      // NOLINT
  Arg(double d) : kind_(Kind::kDouble), d_(d) {}  // NOLINT
  Arg(const char* s);                             // NOLINT (a null pointer is SQL NULL)
  Arg(std::string s) : kind_(Kind::kText), s_(std::move(s)) {}  // NOLINT
  Arg(std::string_view s) : kind_(Kind::kText), s_(s) {}        // NOLINT
  Arg(const std::optional<std::string>& s);                     // NOLINT (nullopt is SQL NULL)

  static Arg Null() { return Arg(); }
  static Arg Text(std::string s) { return Arg(std::move(s)); }
  // Raw bytes for a bytea placeholder.
  static Arg Bytes(std::string bytes);
  // Empty text becomes SQL NULL (optional columns).
  static Arg NullIfEmpty(std::string s);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool as_bool() const { return i_ != 0; }
  int64_t as_int() const { return i_; }
  double as_double() const { return d_; }
  const std::string& as_text() const { return s_; }  // kText and kBytes

  // The text the server receives (bytes excepted, which go in binary form): "true"/"false",
  // decimal integers, the shortest round-trip form of a double ("NaN", "Infinity"), text as is.
  std::string Wire() const;

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

using Args = std::vector<Arg>;

// ---------------------------------------------------------------------------------------------
// Row values.

// One column value of a result row, typed by the column's type:
//   kNull     SQL NULL
//   kBool     boolean
//   kInt      smallint, integer, bigint, oid
//   kDouble   real, double precision
//   kNumeric  numeric, kept as its exact decimal text
//   kText     text, varchar, char, name, uuid, date, time, interval, arrays and every other type
//             (the server's text form)
//   kBytes    bytea, decoded to raw bytes
//   kTime     timestamp and timestamptz, kept as the server's ISO text (DateStyle ISO), e.g.
//             "2026-01-02 03:04:05.25+00"; RFC3339() converts it
//   kJson     json and jsonb, decoded with numbers as doubles (numbers no double holds stay as
//             exact text)
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kNumeric, kText, kBytes, kTime, kJson };

  Value() = default;
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Double(double d);
  static Value Numeric(std::string text);
  static Value Text(std::string s);
  static Value Bytes(std::string b);
  // `with_zone`: timestamptz (the text ends in an offset) rather than timestamp.
  static Value Time(std::string iso_text, bool with_zone);
  static Value Json(json::Value v);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool as_bool() const { return i_ != 0; }
  int64_t as_int() const { return i_; }
  double as_double() const { return d_; }
  // Text of kText, kNumeric, kBytes and kTime (the server's text for the latter).
  const std::string& as_text() const { return s_; }
  const json::Value& as_json() const { return json_; }
  // kJson's value, moved out (the Value holds null afterwards): for a large document that is
  // read once, without a copy.
  json::Value take_json() { return std::exchange(json_, json::Value()); }
  bool has_zone() const { return with_zone_; }

  // kTime as RFC 3339: "2026-01-02T03:04:05.25Z" for a zero offset, "...+05:30" otherwise; a
  // timestamp without zone is taken as UTC. Values the form cannot carry ("infinity", years
  // before 1 or after 9999) are returned as the server wrote them.
  std::string RFC3339() const;
  // kTime as a point in time (fails for values RFC3339() cannot convert).
  Result<base::TimePoint> AsTimePoint() const;

  // The text form handlers compare row values by: text as it is, integers in decimal, booleans as
  // true/false, null as "<nil>", doubles in their shortest form, numeric as its text, times as
  // RFC 3339, bytes as they are, JSON as its compact text.
  std::string TextForm() const;

  // The JSON form used in responses: null, bool, integer, double, numeric as exact number text,
  // text, bytes as standard base64 text, time as RFC 3339 text, JSON as decoded.
  json::Value ToJson() const;

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  double d_ = 0;
  bool with_zone_ = false;
  std::string s_;
  json::Value json_;
};

// A row: column name (as the query names it, aliases included) to value. When a query names two
// columns alike, the later one wins.
using Row = std::map<std::string, Value, std::less<>>;
using Rows = std::vector<Row>;

// A row as a JSON object of the columns' JSON forms.
json::Value RowToJson(const Row& row);
// Rows as a JSON list (an empty list, never null, when there are none).
json::Value RowsToJson(const Rows& rows);

// ---------------------------------------------------------------------------------------------
// Runners.

// One statement of a pipeline.
struct Statement {
  std::string sql;
  Args args;
};

// What one statement of a pipeline returned.
struct StatementResult {
  std::string command_tag;  // "INSERT 0 1", "SELECT 2", "COMMIT", "ROLLBACK"...
  Rows rows;
};

// The operations both runners answer.
class Queryer {
 public:
  virtual ~Queryer() = default;

  // Runs a statement; only the failure is returned. Without arguments it goes by the simple
  // protocol and may hold several statements.
  virtual Status Exec(Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // The first row; Error::NoRows() ("no rows in result set") when there is none.
  virtual Result<Row> QueryRow(Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // The single column of the first row in the server's text form. No row gives "" and no
  // failure; NULL is a failure, and so is a result with other than one column.
  virtual Result<std::string> QueryScalar(Context& ctx, std::string_view sql,
                                          const Args& args = {}) = 0;
  // Every row, in the order the server sends them.
  virtual Result<Rows> Query(Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // An argument-free script of one or more statements (simple protocol), as one execute.
  virtual Status ExecScript(Context& ctx, std::string_view script) = 0;
  // Sends the statements in one round trip where the runner can (one connection, libpq pipeline
  // mode) and returns each statement's result. The first failing statement's error is returned
  // and the statements after it do not run (a COMMIT among them included). Statements without
  // BEGIN/COMMIT of their own run as one implicit transaction. A transaction that a pipeline
  // began and that failed stays open and failed: the caller rolls it back. A COMMIT answered with
  // ROLLBACK fails with kErrCommitRollback.
  virtual Result<std::vector<StatementResult>> Pipeline(Context& ctx,
                                                        const std::vector<Statement>& stmts) = 0;
};

class Conn;
class TxRunner;

// The runner handed to every handler.
class Runner : public Queryer {
 public:
  // A READ COMMITTED transaction on one connection.
  virtual Result<std::unique_ptr<TxRunner>> BeginTx(Context& ctx) = 0;
  // The same transaction with the statements of `first` already run in it, in order, BEGIN and
  // all of them in one round trip where the runner can; `results`, when given, receives each
  // statement's result (BEGIN's not among them). When any of them fails, the transaction is
  // rolled back and the failure returned. The default begins, then runs them as one pipeline.
  virtual Result<std::unique_ptr<TxRunner>> BeginTxWith(Context& ctx,
                                                        const std::vector<Statement>& first,
                                                        std::vector<StatementResult>* results);
  // The same with one statement whose result nobody needs.
  Result<std::unique_ptr<TxRunner>> BeginTxWith(Context& ctx, const Statement& first) {
    return BeginTxWith(ctx, std::vector<Statement>{first}, nullptr);
  }
  // Holds one pooled connection for several statements (session-level advisory locks). The
  // default refuses; PoolRunner hands out a pooled connection, a Conn itself a borrowed handle.
  virtual Result<std::unique_ptr<Conn>> Acquire(Context& ctx);
};

// One open transaction. Its destructor rolls back unless Commit or Rollback ended it.
class TxRunner : public Queryer {
 public:
  // COMMIT; a COMMIT answered with ROLLBACK fails with kErrCommitRollback. A COMMIT that never
  // reached the server (a cancelled context) leaves the transaction open for Rollback; otherwise
  // it has ended afterwards either way.
  virtual Status Commit(Context& ctx) = 0;
  // ROLLBACK; kErrTxClosed when the transaction already ended.
  virtual Status Rollback(Context& ctx) = 0;
  // Queues a write whose answer nobody waits for. It is sent ahead of this transaction's next
  // statement, in that statement's round trip, or with its COMMIT; its failure is that
  // operation's failure (a COMMIT behind it then does not run). The order of statements is kept,
  // so everything after it sees its effect. A ROLLBACK drops what is queued. Code that returns to
  // a savepoint when something inside it failed must Flush before it decides, or a deferred
  // failure would surface only after the savepoint was released.
  virtual void Defer(Statement stmt) = 0;
  // Sends what Defer queued now, in one round trip; nothing queued: no round trip.
  virtual Status Flush(Context& ctx) = 0;
};

class ConnPool;
struct PgConn;

// A held pooled connection. Destroying it returns the connection to the pool (rolled back first
// when a transaction was left open; closed instead when it is broken or Discard was called).
// Session state (advisory locks, settings) lives as long as the pooled connection does:
// release session locks before letting go of it.
class Conn final : public Runner {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Status Exec(Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Row> QueryRow(Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<std::string> QueryScalar(Context& ctx, std::string_view sql,
                                  const Args& args = {}) override;
  Result<Rows> Query(Context& ctx, std::string_view sql, const Args& args = {}) override;
  Status ExecScript(Context& ctx, std::string_view script) override;
  Result<std::vector<StatementResult>> Pipeline(Context& ctx,
                                                const std::vector<Statement>& stmts) override;
  // A transaction on this same connection; the Conn must outlive it.
  Result<std::unique_ptr<TxRunner>> BeginTx(Context& ctx) override;
  using Runner::BeginTxWith;
  Result<std::unique_ptr<TxRunner>> BeginTxWith(Context& ctx, const std::vector<Statement>& first,
                                                std::vector<StatementResult>* results) override;
  // A borrowed handle on this same connection (it does not return it to the pool); the Conn
  // must outlive it.
  Result<std::unique_ptr<Conn>> Acquire(Context& ctx) override;

  // Closes the connection instead of returning it to the pool (session state is then gone).
  void Discard();
  // False once the connection broke or was discarded.
  bool healthy() const;

 private:
  friend class ConnPool;
  friend class PoolRunner;
  friend class PoolTxRunner;
  Conn(std::shared_ptr<ConnPool> pool, PgConn* pg, bool owned);
  std::shared_ptr<ConnPool> pool_;
  PgConn* pg_;
  bool owned_;
};

// The Runner over the pool: each operation borrows a connection for one statement, so nothing
// that lives in a session can be relied on across two calls. A transaction whose BEGIN finds its
// connection closed by the server is begun once more on another one. Cheap to copy.
class PoolRunner final : public Runner {
 public:
  explicit PoolRunner(std::shared_ptr<ConnPool> pool) : pool_(std::move(pool)) {}

  Result<std::unique_ptr<TxRunner>> BeginTx(Context& ctx) override;
  using Runner::BeginTxWith;
  Result<std::unique_ptr<TxRunner>> BeginTxWith(Context& ctx, const std::vector<Statement>& first,
                                                std::vector<StatementResult>* results) override;
  Status Exec(Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Row> QueryRow(Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<std::string> QueryScalar(Context& ctx, std::string_view sql,
                                  const Args& args = {}) override;
  Result<Rows> Query(Context& ctx, std::string_view sql, const Args& args = {}) override;
  Status ExecScript(Context& ctx, std::string_view script) override;
  // All statements on one pooled connection, in one round trip.
  Result<std::vector<StatementResult>> Pipeline(Context& ctx,
                                                const std::vector<Statement>& stmts) override;
  Result<std::unique_ptr<Conn>> Acquire(Context& ctx) override;

  const std::shared_ptr<ConnPool>& pool() const { return pool_; }

 private:
  std::shared_ptr<ConnPool> pool_;
};

// The TxRunner of PoolRunner::BeginTx and Conn::BeginTx. Belongs to the thread that began it.
class PoolTxRunner final : public TxRunner {
 public:
  ~PoolTxRunner() override;
  PoolTxRunner(const PoolTxRunner&) = delete;
  PoolTxRunner& operator=(const PoolTxRunner&) = delete;

  Status Commit(Context& ctx) override;
  Status Rollback(Context& ctx) override;
  void Defer(Statement stmt) override;
  Status Flush(Context& ctx) override;
  Status Exec(Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Row> QueryRow(Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<std::string> QueryScalar(Context& ctx, std::string_view sql,
                                  const Args& args = {}) override;
  Result<Rows> Query(Context& ctx, std::string_view sql, const Args& args = {}) override;
  Status ExecScript(Context& ctx, std::string_view script) override;
  // The statements in one round trip inside this transaction; a failing one leaves the
  // transaction failed (only Rollback remains useful).
  Result<std::vector<StatementResult>> Pipeline(Context& ctx,
                                                const std::vector<Statement>& stmts) override;

 private:
  friend class PoolRunner;
  friend class Conn;
  PoolTxRunner(std::unique_ptr<Conn> conn);
  // BEGIN and `first` in one pipeline on `conn`; rolled back when any fails. `results`, when
  // given, receives the results of `first`; `closed`, when given, tells whether the failure found
  // the connection closed by the server.
  static Result<std::unique_ptr<TxRunner>> BeginWith(std::unique_ptr<Conn> conn, Context& ctx,
                                                     const std::vector<Statement>& first,
                                                     std::vector<StatementResult>* results,
                                                     bool* closed = nullptr);
  Status Finish(Context& ctx, const char* sql);
  std::unique_ptr<Conn> conn_;  // null once the transaction ended
  std::vector<Statement> deferred_;
};

// ---------------------------------------------------------------------------------------------
// Connecting.

// Pool settings read from the URL (client-side parameters, never sent to the server).
struct PoolOptions {
  int max_conns = 16;
};

// The connected database. Copies share one pool.
class Pool {
 public:
  Pool() = default;
  // The URL it was opened with (holds the password: never print it, use RedactURL).
  const std::string& url() const { return url_; }
  // The Runner over the pool.
  PoolRunner& runner() { return *runner_; }
  const std::shared_ptr<ConnPool>& raw_pool() const { return raw_; }
  // Closes idle connections now and the others as they come back; later operations fail with
  // kErrPoolClosed. Safe to call more than once.
  void Close();

 private:
  friend Result<Pool> Connect(Context& ctx, const std::string& url, const std::string& version);
  std::string url_;
  std::shared_ptr<PoolRunner> runner_;
  std::shared_ptr<ConnPool> raw_;
};

// Opens the pool: an empty URL fails with kErrNotConfigured, a URL that does not parse with
// "parse postgres url: %w"; every connection carries application_name "corvaneld-zelo/<version>",
// statement_timeout 60000 unless the URL sets one, synchronous_commit on (whatever the URL or the
// server say; a repository's write transaction turns it off for itself alone and is followed by a
// flush of its own before anyone is answered, see toolkit::withTx), DateStyle ISO and
// client_encoding UTF8. One connection is opened and pinged before
// returning; its failure is returned (password scrubbed).
Result<Pool> Connect(Context& ctx, const std::string& url, const std::string& version);

// A connection's buffers grow to the largest statement or result it carried and never shrink.
// A connection that carried more than kLargestPooledTraffic since the pool handed it out
// (statements sent, results received, in bytes) is grown, and the thread that used it is marked to
// give freed memory back (base::OweMemoryReturn). The pool keeps one grown connection, whose lend
// carried at most kLargestKeptTraffic, so that a large request that comes again (a claim of a
// large packet) pays neither a new connection nor buffers grown anew; it closes any other when it
// comes back, and opens a fresh connection when it needs one. Its buffers are then the only
// memory large work leaves behind: at most about twice kLargestKeptTraffic.
inline constexpr size_t kLargestPooledTraffic = size_t{4} << 20;
inline constexpr size_t kLargestKeptTraffic = size_t{8} << 20;

// Counters of a pool (tests and diagnostics).
struct PoolStats {
  int open = 0;  // connections open, idle or in use
  int idle = 0;
  int max = 0;
  int waiting = 0;  // callers waiting for a connection
};
PoolStats Stats(const ConnPool& pool);

// How long a statement may go unanswered before the pool gives up on the server. A statement
// whose server has said nothing for its statement_timeout plus `before_cancel` (the server
// should have ended it itself by then) is cancelled and fails; when the cancel too goes
// unanswered for `after_cancel`, the connection is closed and leaves the pool, and the statement
// fails. With statement_timeout 0 (no limit) statements are never given up this way.
struct StallGrace {
  std::chrono::milliseconds before_cancel{5000};
  std::chrono::milliseconds after_cancel{5000};
};
// Sets the pool's grace (tests shorten it); connections handed out afterwards use it.
void SetStallGrace(ConnPool& pool, StallGrace grace);

// Notices the daemon's own statements send to be logged: a message that starts with
// kDaemonNoticePrefix goes to the function set here (without the prefix), from the thread that
// runs the statement; every other notice is dropped. Set it once at start-up, before any
// connection is opened; none is set by default.
inline constexpr std::string_view kDaemonNoticePrefix = "corvaneld: ";
void SetNoticeLog(void (*log)(const std::string& line));

}  // namespace corvaneld::db
