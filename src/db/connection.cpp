#include "db/connection.h"

#include <errno.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/format.h"
#include "db/config.h"

namespace corvaneld::db {

// ---------------------------------------------------------------------------------------------
// Internal types.

// An eventfd that a context's cancel callback writes to, so the thread waiting on the server
// wakes up. The callback holds a reference: it may still run after the statement ended, so the
// descriptor must outlive it; a stale wake-up is recognised by the waiting context not being
// cancelled.
struct Waker {
  int fd = -1;
  Waker() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd >= 0) ::close(fd);
  }
  void Wake() const {
    uint64_t one = 1;
    if (fd >= 0) {
      ssize_t n = ::write(fd, &one, sizeof one);
      (void)n;
    }
  }
  void Drain() const {
    uint64_t v;
    if (fd >= 0) {
      ssize_t n = ::read(fd, &v, sizeof v);
      (void)n;
    }
  }
};

struct PgConn {
  PGconn* pg = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::string password;  // scrubbed from messages
  bool broken = false;
  // Statements prepared on this session: the statement key (see StatementKey) to its name on the
  // server. The session's own state, so a reconnect starts with none.
  std::unordered_map<std::string, std::string> prepared;
  uint64_t statements_named = 0;
  // Prepared statements forgotten after a failure, deallocated once the session is idle again.
  std::vector<std::string> stale;
  // The session's statement_timeout (zero: none), read from the server when the connection
  // opened, and the pool's grace beyond it (set whenever the pool hands the connection out).
  std::chrono::milliseconds statement_timeout{0};
  StallGrace grace;
  ~PgConn() {
    if (pg != nullptr) PQfinish(pg);
  }
};

class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  explicit ConnPool(ConnParams params) : params_(std::move(params)) {}
  ~ConnPool() = default;

  Result<PgConn*> Get(Context& ctx);
  void Put(PgConn* c);
  void Close();
  Result<std::unique_ptr<PgConn>> Open(Context& ctx);
  PoolStats Stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return PoolStats{open_, static_cast<int>(idle_.size()), params_.max_conns,
                     static_cast<int>(waiters_.size())};
  }
  void SetGrace(StallGrace grace) {
    std::lock_guard<std::mutex> lock(mu_);
    grace_ = grace;
  }

 private:
  // A caller of Get waiting for a connection. Put hands a returned connection straight to the
  // longest waiting caller (or, when it closed the connection, the right to open one), so callers
  // are served in the order they came and a newcomer never takes a connection from under one
  // that has waited.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<PgConn> conn;
    bool may_open = false;
  };

  // An idle or handed-over connection the server may have closed meanwhile: false when it did.
  static bool StillOpen(PgConn& c);
  // Called with mu_ held: the longest waiter gets `c`, or the pool keeps it.
  void HandOver(std::unique_ptr<PgConn> c);
  // Called with mu_ held when a counted connection is gone: the longest waiter may open one in
  // its place.
  void ReleaseSlot();

  ConnParams params_;
  mutable std::mutex mu_;
  StallGrace grace_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  std::deque<Waiter*> waiters_;
  int open_ = 0;
  bool closed_ = false;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a statement cancelled because its context ended may take to come back after the
// cancel request before the connection is given up.
constexpr auto kCancelGrace = std::chrono::seconds(10);
constexpr auto kCancelRepeat = std::chrono::seconds(1);
// The statement_timeout assumed while a new connection asks the server for its own.
constexpr auto kDefaultStatementTimeout = std::chrono::milliseconds(60000);

int TimeoutMs(SteadyClock::time_point until, SteadyClock::time_point now) {
  return static_cast<int>(
             std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) +
         1;
}

// The cancel requests of one exchange. libpq's PQcancel blocks until the server has taken the
// request and closed the request's connection, which a frozen server never does, so each request
// is sent from a thread of its own; it wakes the exchange when it is done.
struct CancelState {
  std::atomic<bool> in_flight{false};
  std::atomic<bool> failed{false};  // a request could not be delivered
};

// Notices are dropped, with one exception: a FATAL or PANIC message that arrives outside a
// statement is the server telling why it is about to close the session (termination, shutdown),
// and marks the connection broken so the pool does not hand it out again.
void WatchNotices(void* arg, const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) {
    static_cast<PgConn*>(arg)->broken = true;
  }
}

// libpq messages end in a line feed and may span lines; errors carry one line.
std::string OneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A libpq message without the server's DETAIL, HINT and CONTEXT lines (they can quote values).
std::string WithoutDetail(std::string_view msg) {
  std::string out;
  size_t i = 0;
  while (i < msg.size()) {
    size_t nl = msg.find('\n', i);
    if (nl == std::string_view::npos) nl = msg.size();
    std::string_view line = msg.substr(i, nl - i);
    i = nl + 1;
    if (line.rfind("DETAIL:", 0) == 0 || line.rfind("HINT:", 0) == 0 ||
        line.rfind("CONTEXT:", 0) == 0) {
      continue;
    }
    out.append(line);
    out += '\n';
  }
  return out;
}

Error ConnError(const PgConn* c, std::string_view fallback) {
  const char* msg = c->pg != nullptr ? PQerrorMessage(c->pg) : nullptr;
  std::string text = OneLine(WithoutDetail(msg != nullptr && *msg != '\0' ? msg : fallback));
  if (text.empty()) text = std::string(fallback);
  return Error::Database("", ScrubSecret(std::move(text), c->password));
}

// The server's error: severity, primary message and SQLSTATE. DETAIL and the other fields stay
// out: they can quote row values.
Error ResultError(const PGresult* r, const PgConn* c) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev == nullptr) sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string text;
  if (primary != nullptr) {
    if (sev != nullptr) text = std::string(sev) + ": ";
    text += OneLine(primary);
    if (code != nullptr) text += std::string(" (SQLSTATE ") + code + ")";
  } else {
    // Errors libpq made itself (connection lost...) have no fields, only a message.
    const char* msg = PQresultErrorMessage(r);
    text = OneLine(WithoutDetail(msg != nullptr && *msg != '\0' ? msg : PQerrorMessage(c->pg)));
    if (text.empty()) text = "database connection failed";
  }
  return Error::Database(code != nullptr ? code : "", ScrubSecret(std::move(text), c->password));
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// One exchange with the server on a connection under a context: sends, flushes and waits,
// turning a cancelled context into a cancel request for the running statement.
class Exchange {
 public:
  Exchange(Context& ctx, PgConn* c) : ctx_(ctx), c_(c), guard_(ctx, [w = c->waker] { w->Wake(); }) {
    Heard();
  }
  // Only the cancel callback and cancel requests wake, so an exchange that neither was cancelled
  // nor sent a cancel leaves nothing to drain (a read here cost one system call per statement). A
  // callback that fires after this check leaves a stale wake-up, which the next Wait recognises
  // and drops.
  ~Exchange() {
    if (cancel_ != nullptr) SettleCancel();
    if (ctx_.Cancelled() || cancel_ != nullptr) c_->waker->Drain();
  }

  // Sends whatever libpq has queued.
  Status Flush() {
    for (;;) {
      int r = PQflush(c_->pg);
      if (r == 0) return OkStatus();
      if (r < 0) return Broken("could not send data to server");
      TRY(Wait(POLLOUT | POLLIN));
      if (PQconsumeInput(c_->pg) == 0) return Broken("could not receive data from server");
    }
  }

  // The next result (nullptr when the current command has no more).
  Result<ResultPtr> Next() {
    while (PQisBusy(c_->pg)) {
      TRY(Wait(POLLIN));
      if (PQconsumeInput(c_->pg) == 0) return Broken("could not receive data from server");
    }
    ResultPtr r(PQgetResult(c_->pg));
    if (PQstatus(c_->pg) == CONNECTION_BAD) c_->broken = true;
    return r;
  }

  bool cancelled() const { return ctx_.Cancelled(); }
  // The failure to report for a statement that failed: Cancelled when the context ended, and
  // the reason when the statement was cancelled because the server stopped answering.
  Error Failure(Error e) const {
    if (ctx_.Cancelled()) return Error::Cancelled();
    if (stalled_) {
      return Error::Database(e.sqlstate(),
                             std::string(kStalled) + "; statement cancelled: " + e.text());
    }
    return e;
  }

 private:
  static constexpr const char kStalled[] =
      "database gave no answer within the statement timeout and its grace";

  Error Broken(std::string_view what) {
    c_->broken = true;
    if (ctx_.Cancelled()) return Error::Cancelled();
    return ConnError(c_, what);
  }

  // The server was heard from (or the statement just sent): its silence is timed from here.
  void Heard() {
    if (c_->statement_timeout.count() > 0 && !cancel_sent_) {
      stall_deadline_ = SteadyClock::now() + c_->statement_timeout + c_->grace.before_cancel;
    }
  }

  // The cancel went unanswered: the connection is closed rather than returned to the pool.
  Error GiveUp() {
    c_->broken = true;
    if (ctx_.Cancelled()) return Error::Cancelled();
    return Error::Database(
        "", std::string(kStalled) + "; the cancel went unanswered too, connection closed");
  }

  void StartCancel(std::chrono::milliseconds grace) {
    cancel_sent_ = true;
    cancel_deadline_ = SteadyClock::now() + grace;
    SendCancel();
  }

  // Waits for the socket, a cancellation or the server's silence. A cancellation sends the server
  // a cancel request and keeps waiting for its answer for a while, repeating the request now and
  // then (the server ignores one that arrives before the statement started); the connection is
  // given up after that. A server silent for the statement timeout plus the grace (it should
  // have ended the statement itself) is sent a cancel request the same way.
  Status Wait(short events) {
    for (;;) {
      auto now = SteadyClock::now();
      int timeout_ms = -1;
      if (cancel_sent_) {
        if (now >= cancel_deadline_) return GiveUp();
        if (now >= next_cancel_) SendCancel();
        timeout_ms = TimeoutMs(std::min(cancel_deadline_, next_cancel_), now);
      } else if (stall_deadline_) {
        if (now >= *stall_deadline_) {
          stalled_ = true;
          StartCancel(c_->grace.after_cancel);
          continue;
        }
        timeout_ms = TimeoutMs(*stall_deadline_, now);
      }
      pollfd fds[2] = {{PQsocket(c_->pg), events, 0}, {c_->waker->fd, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        c_->broken = true;
        return Error::System(errno, std::string("poll: ") + std::strerror(errno));
      }
      if ((fds[1].revents & POLLIN) != 0) {
        c_->waker->Drain();
        // Without a delivered cancel request there is nothing to wait for.
        if (cancel_ != nullptr && cancel_->failed) cancel_deadline_ = SteadyClock::now();
        if (ctx_.Cancelled() && !cancel_sent_) StartCancel(kCancelGrace);
      }
      if (fds[0].revents != 0) {
        Heard();
        return OkStatus();
      }
    }
  }

  void SendCancel() {
    next_cancel_ = SteadyClock::now() + kCancelRepeat;
    if (cancel_ == nullptr) cancel_ = std::make_shared<CancelState>();
    if (cancel_->in_flight) return;  // the last request is still on its way
    PGcancel* cancel = PQgetCancel(c_->pg);
    if (cancel == nullptr) {
      cancel_deadline_ = SteadyClock::now();
      return;
    }
    cancel_->in_flight = true;
    try {
      std::thread([cancel, state = cancel_, waker = c_->waker] {
        char errbuf[256];
        if (PQcancel(cancel, errbuf, sizeof errbuf) != 1) state->failed = true;
        PQfreeCancel(cancel);
        state->in_flight = false;
        waker->Wake();
      }).detach();
    } catch (const std::system_error&) {
      PQfreeCancel(cancel);
      cancel_->in_flight = false;
      cancel_deadline_ = SteadyClock::now();
    }
  }

  // A cancel request still on its way could end a later statement on this connection: wait for
  // it while the grace lasts, and give the connection up when it has not arrived by then.
  void SettleCancel() {
    while (cancel_->in_flight) {
      auto now = SteadyClock::now();
      if (now >= cancel_deadline_) {
        c_->broken = true;
        return;
      }
      pollfd fd = {c_->waker->fd, POLLIN, 0};
      if (::poll(&fd, 1, TimeoutMs(cancel_deadline_, now)) > 0) c_->waker->Drain();
    }
  }

  Context& ctx_;
  PgConn* c_;
  ScopedOnCancel guard_;
  bool cancel_sent_ = false;
  bool stalled_ = false;  // the cancel was sent because the server fell silent
  std::optional<SteadyClock::time_point> stall_deadline_;
  SteadyClock::time_point cancel_deadline_;
  SteadyClock::time_point next_cancel_;
  std::shared_ptr<CancelState> cancel_;  // once a cancel request was sent
};

// Parameter arrays for PQsendQueryParams; text arguments holding NUL are refused.
struct Params {
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
};

constexpr Oid kByteaOid = 17;

Result<Params> BuildParams(const Args& args) {
  Params p;
  p.storage.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    if (a.kind() == Arg::Kind::kText && a.as_text().find('\0') != std::string::npos) {
      return Error::Text(Sprintf("argument $%d: text holds a NUL byte", static_cast<int>(i + 1)));
    }
    if (a.is_null()) {
      p.storage.emplace_back();
    } else if (a.kind() == Arg::Kind::kBytes) {
      p.storage.push_back(a.as_text());
    } else {
      p.storage.push_back(a.Wire());
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    bool bytes = args[i].kind() == Arg::Kind::kBytes;
    p.values.push_back(args[i].is_null() ? nullptr : p.storage[i].c_str());
    p.lengths.push_back(static_cast<int>(p.storage[i].size()));
    p.formats.push_back(bytes ? 1 : 0);
    p.types.push_back(bytes ? kByteaOid : 0);
  }
  return p;
}

// ---- decoding rows ----

constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
              kJsonOid = 114, kFloat4Oid = 700, kFloat8Oid = 701, kTimestampOid = 1114,
              kTimestamptzOid = 1184, kNumericOid = 1700, kJsonbOid = 3802;

Result<Value> DecodeValue(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return Value();
  const char* raw = PQgetvalue(r, row, col);
  int len = PQgetlength(r, row, col);
  std::string_view text(raw, static_cast<size_t>(len));
  switch (PQftype(r, col)) {
    case kBoolOid:
      return Value::Bool(text == "t");
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || p != text.data() + text.size()) {
        return Error::Text(Sprintf("decode integer column %q", PQfname(r, col)));
      }
      return Value::Int(v);
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      double d = 0;
      if (text == "NaN") {
        d = std::nan("");
      } else if (text == "Infinity") {
        d = HUGE_VAL;
      } else if (text == "-Infinity") {
        d = -HUGE_VAL;
      } else {
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (ec != std::errc() || p != text.data() + text.size()) {
          return Error::Text(Sprintf("decode float column %q", PQfname(r, col)));
        }
      }
      return Value::Double(d);
    }
    case kNumericOid:
      return Value::Numeric(std::string(text));
    case kByteaOid: {
      size_t n = 0;
      unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(raw), &n);
      if (b == nullptr) return Error::Text(Sprintf("decode bytea column %q", PQfname(r, col)));
      std::string bytes(reinterpret_cast<const char*>(b), n);
      PQfreemem(b);
      return Value::Bytes(std::move(bytes));
    }
    case kTimestampOid:
      return Value::Time(std::string(text), false);
    case kTimestamptzOid:
      return Value::Time(std::string(text), true);
    case kJsonOid:
    case kJsonbOid: {
      json::ParseOptions opts;
      opts.exact_numbers = false;
      auto v = json::Parse(text, opts);
      if (!v.ok()) return Errorf("decode json column %q: %w", PQfname(r, col), v.error());
      return Value::Json(std::move(v).value());
    }
    default:
      return Value::Text(std::string(text));
  }
}

Result<Rows> DecodeRows(const PGresult* r) {
  Rows rows;
  int nrows = PQntuples(r);
  int ncols = PQnfields(r);
  rows.reserve(static_cast<size_t>(nrows));
  for (int i = 0; i < nrows; ++i) {
    Row row;
    for (int j = 0; j < ncols; ++j) {
      row.insert_or_assign(PQfname(r, j), TRY(DecodeValue(r, i, j)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool ResultOk(const PGresult* r) {
  ExecStatusType s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY ||
         s == PGRES_SINGLE_TUPLE;
}

bool IsCommit(std::string_view sql) {
  std::string_view s = sql;
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) || s.front() == ';'))
    s.remove_prefix(1);
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';'))
    s.remove_suffix(1);
  auto ieq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) == y;
           });
  };
  return ieq(s, "COMMIT") || ieq(s, "END") || ieq(s, "COMMIT TRANSACTION") || ieq(s, "COMMIT WORK");
}

// Runs a script without arguments through the simple protocol (one or several statements) and
// hands back its last result. The first failing result's error is returned.
Result<ResultPtr> RunSimple(Context& ctx, PgConn* c, std::string_view sql) {
  if (c->broken) return Error::Database("", "conn closed");
  TRY(ctx.Err());
  std::string query(sql);
  Exchange ex(ctx, c);
  if (PQsendQuery(c->pg, query.c_str()) == 0) {
    if (PQstatus(c->pg) == CONNECTION_BAD) c->broken = true;
    return ConnError(c, "could not send query");
  }
  TRY(ex.Flush());
  ResultPtr last;
  std::optional<Error> failure;
  for (;;) {
    ResultPtr r = TRY(ex.Next());
    if (r == nullptr) break;
    ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // COPY is not spoken here; the connection cannot be used further.
      c->broken = true;
      return Error::Text("COPY is not supported");
    }
    if (!ResultOk(r.get())) {
      if (!failure) failure = ResultError(r.get(), c);
      continue;
    }
    last = std::move(r);
  }
  if (failure) return ex.Failure(*failure);
  if (last == nullptr) return Error::Database("", "statement returned no result");
  return last;
}

// ---- statements prepared per connection ----

// Statements each pooled session keeps prepared at most; statements beyond it run unnamed, as
// every statement did before (nothing in the daemon comes near: its SQL texts are constants).
constexpr size_t kMaxPrepared = 512;

// SQLSTATEs of a cached statement that no longer fits the session: the plan's result type changed
// with the schema (feature_not_supported, with its own message), or the statement is gone.
bool StaleStatement(const Error& e) {
  if (e.kind() != ErrorKind::kDatabase) return false;
  if (e.sqlstate() == "26000") return true;
  return e.sqlstate() == "0A000" &&
         e.text().find("cached plan must not change result type") != std::string::npos;
}

// The cache key: the text and, since a prepared statement fixes its parameter types, which
// arguments go as bytea.
std::string StatementKey(std::string_view sql, const Args& args) {
  std::string key(sql);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].kind() != Arg::Kind::kBytes) continue;
    key += '\0';
    key += std::to_string(i);
  }
  return key;
}

// Deallocates statements forgotten after a failure, once the session is idle again; a failure
// here (the server already dropped them) changes nothing.
void DropStale(Context& ctx, PgConn* c) {
  if (c->stale.empty() || PQtransactionStatus(c->pg) != PQTRANS_IDLE) return;
  std::vector<std::string> names;
  names.swap(c->stale);
  for (const std::string& name : names) {
    (void)RunSimple(ctx, c, "DEALLOCATE " + name);
  }
}

// One statement as the pipeline core sees it.
struct Sent {
  std::string_view sql;
  const Args* args;
};

// What a pipeline gave back: each statement's last result (null for one that did not run) and the
// first failure, with the statement it belongs to.
struct PipelineRun {
  std::vector<ResultPtr> results;
  std::optional<Error> failure;
  size_t failed_at = 0;
  // The failing statement ran as a prepared statement that no longer fits the session.
  bool stale = false;
  std::string stale_key;
};

// Sends the statements in pipeline mode, each as the session's prepared statement for its text
// (prepared in the same round trip when first used), and reads every result and the
// synchronisation point. A Result error means the exchange itself failed (broken connection,
// cancellation); statement failures are reported in the PipelineRun.
Result<PipelineRun> SendPipeline(Context& ctx, PgConn* c, const std::vector<Sent>& stmts) {
  std::vector<Params> params;
  params.reserve(stmts.size());
  for (const Sent& st : stmts) params.push_back(TRY(BuildParams(*st.args)));

  // How each statement goes: under a name prepared before, prepared now, or unnamed.
  struct Plan {
    std::string key;
    std::string name;      // empty: unnamed
    bool prepare = false;  // prepared in this pipeline, cached once the server accepted it
  };
  std::vector<Plan> plans(stmts.size());
  std::map<std::string_view, size_t> preparing;  // key -> the statement that prepares it here
  for (size_t i = 0; i < stmts.size(); ++i) {
    Plan& plan = plans[i];
    plan.key = StatementKey(stmts[i].sql, *stmts[i].args);
    if (auto it = c->prepared.find(plan.key); it != c->prepared.end()) {
      plan.name = it->second;
    } else if (auto p = preparing.find(plan.key); p != preparing.end()) {
      plan.name = plans[p->second].name;
    } else if (c->prepared.size() + preparing.size() < kMaxPrepared) {
      plan.name = "cv" + std::to_string(++c->statements_named);
      plan.prepare = true;
      preparing.emplace(plan.key, i);
    }
  }

  Exchange ex(ctx, c);
  if (PQenterPipelineMode(c->pg) != 1) return ConnError(c, "could not enter pipeline mode");
  bool send_failed = false;
  for (size_t i = 0; i < stmts.size() && !send_failed; ++i) {
    const Plan& plan = plans[i];
    const Params& p = params[i];
    const int n = static_cast<int>(p.values.size());
    if (plan.prepare) {
      std::string sql(stmts[i].sql);
      send_failed = PQsendPrepare(c->pg, plan.name.c_str(), sql.c_str(), n, p.types.data()) == 0;
    }
    if (send_failed) break;
    if (plan.name.empty()) {
      std::string sql(stmts[i].sql);
      send_failed = PQsendQueryParams(c->pg, sql.c_str(), n, p.types.data(), p.values.data(),
                                      p.lengths.data(), p.formats.data(), 0) == 0;
    } else {
      send_failed = PQsendQueryPrepared(c->pg, plan.name.c_str(), n, p.values.data(),
                                        p.lengths.data(), p.formats.data(), 0) == 0;
    }
  }
  if (send_failed || PQpipelineSync(c->pg) == 0) {
    // A half-sent pipeline leaves the protocol state unknown.
    c->broken = true;
    return ConnError(c, "could not send pipeline");
  }
  TRY(ex.Flush());

  PipelineRun run;
  run.results.resize(stmts.size());
  auto fail = [&](Error e, size_t i, bool stale) {
    if (run.failure) return;
    run.failure = std::move(e);
    run.failed_at = i;
    run.stale = stale;
    if (stale) run.stale_key = plans[i].key;
  };
  for (size_t i = 0; i < stmts.size(); ++i) {
    const Plan& plan = plans[i];
    if (plan.prepare) {
      for (;;) {
        ResultPtr r = TRY(ex.Next());
        if (r == nullptr) break;
        ExecStatusType st = PQresultStatus(r.get());
        if (st == PGRES_COMMAND_OK) {
          c->prepared.emplace(plan.key, plan.name);
        } else if (st != PGRES_PIPELINE_ABORTED) {
          fail(ResultError(r.get(), c), i, false);
        }
      }
    }
    for (;;) {
      ResultPtr r = TRY(ex.Next());
      if (r == nullptr) break;
      ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_PIPELINE_ABORTED) continue;
      if (!ResultOk(r.get())) {
        Error e = ResultError(r.get(), c);
        const bool stale = !plan.prepare && !plan.name.empty() && StaleStatement(e);
        fail(std::move(e), i, stale);
        continue;
      }
      if (std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0 && IsCommit(stmts[i].sql)) {
        fail(Error::Text(kErrCommitRollback), i, false);
      }
      run.results[i] = std::move(r);
    }
  }
  // The synchronisation point closes the pipeline.
  for (int nulls = 0;;) {
    ResultPtr r = TRY(ex.Next());
    if (r == nullptr) {
      if (++nulls > 1) {
        c->broken = true;
        return ConnError(c, "pipeline ended without its synchronisation point");
      }
      continue;
    }
    nulls = 0;
    if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
  }
  if (PQexitPipelineMode(c->pg) != 1) c->broken = true;
  // Cancelled when the context ended; the stall's reason when the server fell silent.
  if (run.failure) run.failure = ex.Failure(std::move(*run.failure));
  return run;
}

// SendPipeline, once more after a prepared statement turned out stale (the schema changed under
// it, or the session lost it): the statement is forgotten, so the second run prepares it afresh.
// The second run happens only where the first left no trace: the pipeline began outside a
// transaction and nothing before the failing statement committed.
Result<PipelineRun> RunPipeline(Context& ctx, PgConn* c, const std::vector<Sent>& stmts) {
  if (c->broken) return Error::Database("", "conn closed");
  TRY(ctx.Err());
  DropStale(ctx, c);
  const bool idle_before = PQtransactionStatus(c->pg) == PQTRANS_IDLE;
  PipelineRun run = TRY(SendPipeline(ctx, c, stmts));
  if (!run.stale) return run;
  if (run.failure->sqlstate() == "26000") {
    c->prepared.clear();  // the session dropped its statements (DEALLOCATE ALL, DISCARD ALL)
  } else if (auto it = c->prepared.find(run.stale_key); it != c->prepared.end()) {
    c->stale.push_back(it->second);
    c->prepared.erase(it);
  }
  if (!idle_before || c->broken || ctx.Cancelled()) return run;
  for (size_t i = 0; i < run.failed_at; ++i) {
    if (IsCommit(stmts[i].sql)) return run;
  }
  const PGTransactionStatusType st = PQtransactionStatus(c->pg);
  if (st == PQTRANS_INERROR) {
    // The pipeline's own BEGIN left a failed transaction: end it before the second run.
    if (!RunSimple(ctx, c, "ROLLBACK").ok()) return run;
  } else if (st != PQTRANS_IDLE) {
    return run;
  }
  DropStale(ctx, c);
  return SendPipeline(ctx, c, stmts);
}

// Runs one statement, with arguments (even none) through the extended protocol as the session's
// prepared statement, without (args null) through the simple protocol, and hands back its last
// result.
Result<ResultPtr> RunOne(Context& ctx, PgConn* c, std::string_view sql, const Args* args) {
  if (args == nullptr) return RunSimple(ctx, c, sql);
  PipelineRun run = TRY(RunPipeline(ctx, c, {Sent{sql, args}}));
  if (run.failure) return *run.failure;
  if (run.results[0] == nullptr) return Error::Database("", "statement returned no result");
  return std::move(run.results[0]);
}

Status DoExec(Context& ctx, PgConn* c, std::string_view sql, const Args& args) {
  TRY(RunOne(ctx, c, sql, args.empty() ? nullptr : &args));
  return OkStatus();
}

Result<Rows> DoQuery(Context& ctx, PgConn* c, std::string_view sql, const Args& args) {
  ResultPtr r = TRY(RunOne(ctx, c, sql, &args));
  return DecodeRows(r.get());
}

Result<Row> DoQueryRow(Context& ctx, PgConn* c, std::string_view sql, const Args& args) {
  ResultPtr r = TRY(RunOne(ctx, c, sql, &args));
  if (PQntuples(r.get()) == 0) return Error::NoRows();
  Row row;
  for (int j = 0; j < PQnfields(r.get()); ++j) {
    row.insert_or_assign(PQfname(r.get(), j), TRY(DecodeValue(r.get(), 0, j)));
  }
  return row;
}

Result<std::string> DoQueryScalar(Context& ctx, PgConn* c, std::string_view sql, const Args& args) {
  ResultPtr r = TRY(RunOne(ctx, c, sql, &args));
  if (PQnfields(r.get()) != 1) {
    return Error::Text(Sprintf("scalar query returned %d columns, want 1", PQnfields(r.get())));
  }
  if (PQntuples(r.get()) == 0) return std::string();
  if (PQgetisnull(r.get(), 0, 0)) return Error::Text("cannot scan NULL into text");
  return std::string(PQgetvalue(r.get(), 0, 0), static_cast<size_t>(PQgetlength(r.get(), 0, 0)));
}

Result<std::vector<StatementResult>> DoPipeline(Context& ctx, PgConn* c,
                                                const std::vector<Statement>& stmts) {
  if (c->broken) return Error::Database("", "conn closed");
  TRY(ctx.Err());
  if (stmts.empty()) return std::vector<StatementResult>{};
  std::vector<Sent> sent;
  sent.reserve(stmts.size());
  for (const Statement& st : stmts) sent.push_back(Sent{st.sql, &st.args});
  PipelineRun run = TRY(RunPipeline(ctx, c, sent));
  if (run.failure) return *run.failure;
  std::vector<StatementResult> out(stmts.size());
  for (size_t i = 0; i < stmts.size(); ++i) {
    const PGresult* r = run.results[i].get();
    if (r == nullptr) continue;
    out[i].command_tag = PQcmdStatus(const_cast<PGresult*>(r));
    if (PQresultStatus(r) == PGRES_TUPLES_OK) out[i].rows = TRY(DecodeRows(r));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pool.

Result<std::unique_ptr<PgConn>> ConnPool::Open(Context& ctx) {
  TRY(ctx.Err());
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params_.keywords) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  auto c = std::make_unique<PgConn>();
  c->password = params_.password;
  if (c->waker->fd < 0) return Error::System(errno, "eventfd failed");
  c->pg = PQconnectStartParams(keys.data(), values.data(), 0);
  if (c->pg == nullptr) return Error::Database("", "out of memory");
  if (PQstatus(c->pg) == CONNECTION_BAD) return ConnError(c.get(), "connection failed");

  // libpq's connect_timeout applies to its blocking connect only; honour it here.
  std::optional<SteadyClock::time_point> deadline;
  for (const auto& [k, v] : params_.keywords) {
    if (k != "connect_timeout") continue;
    int secs = std::atoi(v.c_str());
    if (secs > 0) deadline = SteadyClock::now() + std::chrono::seconds(std::max(secs, 2));
  }
  ScopedOnCancel guard(ctx, [w = c->waker] { w->Wake(); });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return ConnError(c.get(), "connection failed");
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    int timeout_ms = -1;
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() <= 0) return Error::Database("", "connect: timeout expired");
      timeout_ms = static_cast<int>(left.count()) + 1;
    }
    pollfd fds[2] = {{PQsocket(c->pg), events, 0}, {c->waker->fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno != EINTR) return Error::System(errno, "poll failed");
    if (ctx.Cancelled()) return Error::Cancelled();
    if (n > 0 && fds[1].revents != 0) c->waker->Drain();
    if (n > 0 && fds[0].revents != 0) st = PQconnectPoll(c->pg);
  }
  c->waker->Drain();
  PQsetNoticeReceiver(c->pg, WatchNotices, c.get());
  if (PQsetnonblocking(c->pg, 1) != 0) return ConnError(c.get(), "could not set non-blocking mode");
  // The statement timeout the server applies to this session (the URL's, the daemon's default or
  // the server's own), in milliseconds: a statement silent for longer is given up.
  {
    std::lock_guard<std::mutex> lock(mu_);
    c->grace = grace_;
  }
  c->statement_timeout = kDefaultStatementTimeout;
  std::string timeout = TRY(DoQueryScalar(
      ctx, c.get(), "SELECT setting FROM pg_catalog.pg_settings WHERE name = 'statement_timeout'",
      {}));
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), ms);
  if (ec != std::errc() || end != timeout.data() + timeout.size() || ms < 0) {
    return Error::Database("", "unexpected statement_timeout setting: " + timeout);
  }
  c->statement_timeout = std::chrono::milliseconds(ms);
  return c;
}

bool ConnPool::StillOpen(PgConn& c) {
  // An idle connection the server has closed (restart, termination) is readable: a last error
  // message, then end-of-file. Reading until nothing is left finds that out.
  for (int i = 0; i < 8 && !c.broken && PQstatus(c.pg) == CONNECTION_OK; ++i) {
    pollfd fd = {PQsocket(c.pg), POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
    if (PQconsumeInput(c.pg) == 0) c.broken = true;
    PQisBusy(c.pg);  // parses what arrived, so a FATAL notice is seen
  }
  return !c.broken && PQstatus(c.pg) == CONNECTION_OK;
}

void ConnPool::HandOver(std::unique_ptr<PgConn> c) {
  if (waiters_.empty()) {
    idle_.push_back(std::move(c));
    return;
  }
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->conn = std::move(c);
  w->cv.notify_one();
}

void ConnPool::ReleaseSlot() {
  --open_;
  if (closed_ || waiters_.empty()) return;
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  ++open_;
  next->may_open = true;
  next->cv.notify_one();
}

Result<PgConn*> ConnPool::Get(Context& ctx) {
  TRY(ctx.Err());
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return Error::Text(kErrPoolClosed);
  // Either a connection to hand out, or none and a counted slot to open one in.
  std::unique_ptr<PgConn> c;
  if (!idle_.empty() && waiters_.empty()) {
    c = std::move(idle_.back());
    idle_.pop_back();
  } else if (open_ < params_.max_conns) {
    ++open_;
  } else {
    Waiter w;
    waiters_.push_back(&w);
    {
      // OnCancel runs the callback at once for a context that has just ended, and the callback
      // takes mu_.
      lock.unlock();
      ScopedOnCancel guard(ctx, [this, &w] {
        std::lock_guard<std::mutex> l(mu_);
        w.cv.notify_one();
      });
      lock.lock();
      w.cv.wait(lock, [&] { return w.conn || w.may_open || closed_ || ctx.Cancelled(); });
      if (!w.conn && !w.may_open) {
        // Closed or cancelled while still waiting: leave the queue.
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
      }
      // Removing the guard waits for a callback already running, which takes mu_.
      lock.unlock();
    }
    lock.lock();
    if (w.conn) {
      c = std::move(w.conn);
    } else if (!w.may_open) {
      return closed_ ? Error::Text(kErrPoolClosed) : Error::Cancelled();
    }
  }
  if (c) c->grace = grace_;
  lock.unlock();
  if (c && StillOpen(*c)) return c.release();
  // A connection the server closed is dropped, and a new one opened in its place.
  c.reset();
  auto opened = Open(ctx);
  if (opened.ok()) return opened.value().release();
  lock.lock();
  ReleaseSlot();
  return opened.error();
}

void ConnPool::Put(PgConn* raw) {
  std::unique_ptr<PgConn> c(raw);
  bool keep = !c->broken && PQstatus(c->pg) == CONNECTION_OK &&
              PQtransactionStatus(c->pg) == PQTRANS_IDLE &&
              PQpipelineStatus(c->pg) == PQ_PIPELINE_OFF;
  std::unique_lock<std::mutex> lock(mu_);
  if (keep && !closed_) {
    HandOver(std::move(c));
    return;
  }
  ReleaseSlot();
  lock.unlock();
  c.reset();  // closes the connection outside the lock
}

void ConnPool::Close() {
  std::vector<std::unique_ptr<PgConn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    for (Waiter* w : waiters_) w->cv.notify_one();
  }
  idle.clear();
}

PoolStats Stats(const ConnPool& pool) { return pool.Stats(); }

void SetStallGrace(ConnPool& pool, StallGrace grace) { pool.SetGrace(grace); }

void Pool::Close() {
  if (raw_) raw_->Close();
}

Result<Pool> Connect(Context& ctx, const std::string& url, const std::string& version) {
  if (url.empty()) return Error::Text(kErrNotConfigured);
  auto params = ParseConnString(url, version);
  if (!params.ok()) return params.error();
  auto raw = std::make_shared<ConnPool>(std::move(params).value());
  // The ping: one connection opened and one round trip on it.
  {
    PgConn* c = TRY(raw->Get(ctx));
    Status ping = DoExec(ctx, c, "-- ping\n;", {});
    raw->Put(c);
    if (!ping.ok()) {
      raw->Close();
      return ping.error();
    }
  }
  Pool p;
  p.url_ = url;
  p.raw_ = raw;
  p.runner_ = std::make_shared<PoolRunner>(raw);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Arg.

Arg::Arg(unsigned long u) {
  if (u <= static_cast<unsigned long>(INT64_MAX)) {
    kind_ = Kind::kInt;
    i_ = static_cast<int64_t>(u);
  } else {
    kind_ = Kind::kText;
    s_ = std::to_string(u);
  }
}

Arg::Arg(unsigned long long u) : Arg(static_cast<unsigned long>(u)) {}

Arg::Arg(const char* s) {
  if (s != nullptr) {
    kind_ = Kind::kText;
    s_ = s;
  }
}

Arg::Arg(const std::optional<std::string>& s) {
  if (s.has_value()) {
    kind_ = Kind::kText;
    s_ = *s;
  }
}

Arg Arg::Bytes(std::string bytes) {
  Arg a;
  a.kind_ = Kind::kBytes;
  a.s_ = std::move(bytes);
  return a;
}

Arg Arg::NullIfEmpty(std::string s) {
  if (s.empty()) return Arg();
  return Arg(std::move(s));
}

namespace {
std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  return std::string(buf, p);
}
}  // namespace

std::string Arg::Wire() const {
  switch (kind_) {
    case Kind::kNull:
      return "";
    case Kind::kBool:
      return i_ != 0 ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kDouble:
      return DoubleText(d_);
    case Kind::kText:
    case Kind::kBytes:
      return s_;
  }
  return s_;
}

// ---------------------------------------------------------------------------------------------
// Value.

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.i_ = b ? 1 : 0;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}
Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::kDouble;
  v.d_ = d;
  return v;
}
Value Value::Numeric(std::string text) {
  Value v;
  v.kind_ = Kind::kNumeric;
  v.s_ = std::move(text);
  return v;
}
Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::kText;
  v.s_ = std::move(s);
  return v;
}
Value Value::Bytes(std::string b) {
  Value v;
  v.kind_ = Kind::kBytes;
  v.s_ = std::move(b);
  return v;
}
Value Value::Time(std::string iso_text, bool with_zone) {
  Value v;
  v.kind_ = Kind::kTime;
  v.s_ = std::move(iso_text);
  v.with_zone_ = with_zone;
  return v;
}
Value Value::Json(json::Value j) {
  Value v;
  v.kind_ = Kind::kJson;
  v.json_ = std::move(j);
  return v;
}

namespace {
bool Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
}  // namespace

std::string Value::RFC3339() const {
  // ISO text: "YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM]]".
  const std::string& s = s_;
  if (kind_ != Kind::kTime) return TextForm();
  if (!(Digits(s, 0, 4) && s.size() >= 19 && s[4] == '-' && Digits(s, 5, 2) && s[7] == '-' &&
        Digits(s, 8, 2) && s[10] == ' ' && Digits(s, 11, 2) && s[13] == ':' && Digits(s, 14, 2) &&
        s[16] == ':' && Digits(s, 17, 2))) {
    return s;
  }
  std::string out = s.substr(0, 10) + "T" + s.substr(11, 8);
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    std::string frac = s.substr(i + 1, j - i - 1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    i = j;
  }
  if (i == s.size()) return out + "Z";  // timestamp without zone: UTC
  if (s[i] != '+' && s[i] != '-') return s;
  std::string_view off = std::string_view(s).substr(i);
  std::string hh, mm = "00";
  if (off.size() == 3 && Digits(off, 1, 2)) {
    hh = std::string(off.substr(1, 2));
  } else if (off.size() == 6 && Digits(off, 1, 2) && off[3] == ':' && Digits(off, 4, 2)) {
    hh = std::string(off.substr(1, 2));
    mm = std::string(off.substr(4, 2));
  } else {
    return s;  // seconds in the offset, BC dates: no RFC 3339 form
  }
  if (hh == "00" && mm == "00") return out + "Z";
  return out + off[0] + hh + ":" + mm;
}

Result<base::TimePoint> Value::AsTimePoint() const {
  if (kind_ != Kind::kTime) return Error::Text("value is not a time stamp");
  return base::ParseRFC3339(RFC3339());
}

std::string Value::TextForm() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return i_ != 0 ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kDouble:
      return std::isfinite(d_) ? json::FormatDouble(d_) : DoubleText(d_);
    case Kind::kNumeric:
    case Kind::kText:
    case Kind::kBytes:
      return s_;
    case Kind::kTime:
      return RFC3339();
    case Kind::kJson: {
      auto w = json::Write(json_);
      return w.ok() ? w.value() : std::string();
    }
  }
  return s_;
}

json::Value Value::ToJson() const {
  switch (kind_) {
    case Kind::kNull:
      return json::Value();
    case Kind::kBool:
      return json::Value(i_ != 0);
    case Kind::kInt:
      return json::Value(static_cast<long long>(i_));
    case Kind::kDouble:
      return json::Value(d_);
    case Kind::kNumeric:
      // NaN and the infinities are no JSON numbers.
      if (!s_.empty() && (std::isdigit(static_cast<unsigned char>(s_[0])) || s_[0] == '-') &&
          s_.find_first_not_of("0123456789.-e+E") == std::string::npos) {
        return json::Value::NumberText(s_);
      }
      return json::Value(s_);
    case Kind::kText:
      return json::Value(s_);
    case Kind::kBytes:
      return json::Value(base::Base64Encode(s_));
    case Kind::kTime:
      return json::Value(RFC3339());
    case Kind::kJson:
      return json_;
  }
  return json::Value();
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
    case Value::Kind::kInt:
      return a.i_ == b.i_;
    case Value::Kind::kDouble:
      return a.d_ == b.d_;
    case Value::Kind::kTime:
      return a.s_ == b.s_ && a.with_zone_ == b.with_zone_;
    case Value::Kind::kJson:
      return a.json_ == b.json_;
    default:
      return a.s_ == b.s_;
  }
}

json::Value RowToJson(const Row& row) {
  json::Object obj;
  for (const auto& [k, v] : row) obj.emplace(k, v.ToJson());
  return json::Value(std::move(obj));
}

json::Value RowsToJson(const Rows& rows) {
  json::Array arr;
  arr.reserve(rows.size());
  for (const auto& r : rows) arr.push_back(RowToJson(r));
  return json::Value(std::move(arr));
}

// ---------------------------------------------------------------------------------------------
// Runners.

Result<std::unique_ptr<Conn>> Runner::Acquire(Context&) {
  return Error::Text("runner cannot hold a connection");
}

Conn::Conn(std::shared_ptr<ConnPool> pool, PgConn* pg, bool owned)
    : pool_(std::move(pool)), pg_(pg), owned_(owned) {}

Conn::~Conn() {
  if (!owned_ || pg_ == nullptr) return;
  if (!pg_->broken && PQstatus(pg_->pg) == CONNECTION_OK &&
      PQtransactionStatus(pg_->pg) != PQTRANS_IDLE) {
    // A transaction left open would pin its locks on an idle pooled connection.
    Context fresh;
    if (!DoExec(fresh, pg_, "ROLLBACK", {}).ok()) pg_->broken = true;
  }
  pool_->Put(pg_);
}

void Conn::Discard() { pg_->broken = true; }
bool Conn::healthy() const { return !pg_->broken && PQstatus(pg_->pg) == CONNECTION_OK; }

Status Conn::Exec(Context& ctx, std::string_view sql, const Args& args) {
  return DoExec(ctx, pg_, sql, args);
}
Result<Row> Conn::QueryRow(Context& ctx, std::string_view sql, const Args& args) {
  return DoQueryRow(ctx, pg_, sql, args);
}
Result<std::string> Conn::QueryScalar(Context& ctx, std::string_view sql, const Args& args) {
  return DoQueryScalar(ctx, pg_, sql, args);
}
Result<Rows> Conn::Query(Context& ctx, std::string_view sql, const Args& args) {
  return DoQuery(ctx, pg_, sql, args);
}
Status Conn::ExecScript(Context& ctx, std::string_view script) {
  TRY(RunOne(ctx, pg_, script, nullptr));
  return OkStatus();
}
Result<std::vector<StatementResult>> Conn::Pipeline(Context& ctx,
                                                    const std::vector<Statement>& stmts) {
  return DoPipeline(ctx, pg_, stmts);
}
Result<std::unique_ptr<Conn>> Conn::Acquire(Context&) {
  return std::unique_ptr<Conn>(new Conn(pool_, pg_, false));
}
Result<std::unique_ptr<TxRunner>> Conn::BeginTx(Context& ctx) {
  std::unique_ptr<Conn> borrowed(new Conn(pool_, pg_, false));
  TRY(DoExec(ctx, pg_, "BEGIN ISOLATION LEVEL READ COMMITTED", {}));
  return std::unique_ptr<TxRunner>(new PoolTxRunner(std::move(borrowed)));
}

Result<std::unique_ptr<Conn>> PoolRunner::Acquire(Context& ctx) {
  PgConn* c = TRY(pool_->Get(ctx));
  return std::unique_ptr<Conn>(new Conn(pool_, c, true));
}

Result<std::unique_ptr<TxRunner>> PoolRunner::BeginTx(Context& ctx) {
  std::unique_ptr<Conn> conn = TRY(Acquire(ctx));
  TRY(conn->Exec(ctx, "BEGIN ISOLATION LEVEL READ COMMITTED"));
  return std::unique_ptr<TxRunner>(new PoolTxRunner(std::move(conn)));
}

Status PoolRunner::Exec(Context& ctx, std::string_view sql, const Args& args) {
  std::unique_ptr<Conn> conn = TRY(Acquire(ctx));
  return conn->Exec(ctx, sql, args);
}
Result<Row> PoolRunner::QueryRow(Context& ctx, std::string_view sql, const Args& args) {
  std::unique_ptr<Conn> conn = TRY(Acquire(ctx));
  return conn->QueryRow(ctx, sql, args);
}
Result<std::string> PoolRunner::QueryScalar(Context& ctx, std::string_view sql, const Args& args) {
  std::unique_ptr<Conn> conn = TRY(Acquire(ctx));
  return conn->QueryScalar(ctx, sql, args);
}
Result<Rows> PoolRunner::Query(Context& ctx, std::string_view sql, const Args& args) {
  std::unique_ptr<Conn> conn = TRY(Acquire(ctx));
  return conn->Query(ctx, sql, args);
}
Status PoolRunner::ExecScript(Context& ctx, std::string_view script) {
  std::unique_ptr<Conn> conn = TRY(Acquire(ctx));
  return conn->ExecScript(ctx, script);
}
Result<std::vector<StatementResult>> PoolRunner::Pipeline(Context& ctx,
                                                          const std::vector<Statement>& stmts) {
  std::unique_ptr<Conn> conn = TRY(Acquire(ctx));
  return conn->Pipeline(ctx, stmts);
}

PoolTxRunner::PoolTxRunner(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

PoolTxRunner::~PoolTxRunner() {
  if (conn_ == nullptr) return;
  // Rolled back under a context of its own, so a cancelled request still ends its transaction.
  Context fresh;
  if (!Finish(fresh, "ROLLBACK").ok() && conn_ != nullptr) conn_->Discard();
}

Status PoolTxRunner::Finish(Context& ctx, const char* sql) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  std::unique_ptr<Conn> conn = std::move(conn_);
  auto r = RunOne(ctx, conn->pg_, sql, nullptr);
  if (!r.ok()) {
    PGTransactionStatusType st = PQtransactionStatus(conn->pg_->pg);
    if (conn->healthy() && (st == PQTRANS_INTRANS || st == PQTRANS_INERROR)) {
      // Still open (the statement never reached the server, or was cancelled): keep it, so the
      // caller's Rollback or the destructor ends it on this connection.
      conn_ = std::move(conn);
    } else if (st != PQTRANS_IDLE) {
      conn->Discard();  // state unknown: never hand this session to anyone else
    }
    return r.error();
  }
  if (std::strcmp(sql, "COMMIT") == 0 &&
      std::strcmp(PQcmdStatus(r.value().get()), "ROLLBACK") == 0) {
    return Error::Text(kErrCommitRollback);
  }
  return OkStatus();
}

Status PoolTxRunner::Commit(Context& ctx) { return Finish(ctx, "COMMIT"); }
Status PoolTxRunner::Rollback(Context& ctx) { return Finish(ctx, "ROLLBACK"); }

Status PoolTxRunner::Exec(Context& ctx, std::string_view sql, const Args& args) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  return conn_->Exec(ctx, sql, args);
}
Result<Row> PoolTxRunner::QueryRow(Context& ctx, std::string_view sql, const Args& args) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  return conn_->QueryRow(ctx, sql, args);
}
Result<std::string> PoolTxRunner::QueryScalar(Context& ctx, std::string_view sql,
                                              const Args& args) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  return conn_->QueryScalar(ctx, sql, args);
}
Result<Rows> PoolTxRunner::Query(Context& ctx, std::string_view sql, const Args& args) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  return conn_->Query(ctx, sql, args);
}
Status PoolTxRunner::ExecScript(Context& ctx, std::string_view script) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  return conn_->ExecScript(ctx, script);
}
Result<std::vector<StatementResult>> PoolTxRunner::Pipeline(Context& ctx,
                                                            const std::vector<Statement>& stmts) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  return conn_->Pipeline(ctx, stmts);
}

}  // namespace corvaneld::db
