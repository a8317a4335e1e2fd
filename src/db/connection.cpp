#include "db/connection.h"

#include <errno.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "db/config.h"
#include "db/pg_internal.h"

// Statements on one connection: sending, waiting under a context (cancel requests included),
// errors, prepared statements, pipelines, and the runners built on them. The pool is in
// pool.cpp, argument and row values and the decoding of result columns in rows.cpp.

namespace corvaneld::db {
namespace {

using internal::ConnError;
using internal::DecodeRows;
using internal::DecodeValue;
using internal::DoExec;
using internal::DoQueryScalar;
using internal::kByteaOid;
using internal::kDefaultStatementTimeout;
using internal::SteadyClock;
using internal::WatchNotices;

// How long a statement cancelled because its context ended may take to come back after the
// cancel request before the connection is given up.
constexpr auto kCancelGrace = std::chrono::seconds(10);
constexpr auto kCancelRepeat = std::chrono::seconds(1);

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
    if (r != nullptr) c_->carried += PQresultMemorySize(r.get());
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
  c->carried += query.size();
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
// What a pipeline queues in libpq before it waits for libpq to have sent it all.
constexpr size_t kFlushBytes = size_t{1} << 20;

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
  size_t unflushed = 0;  // bytes queued in libpq since it last sent all it held
  for (size_t i = 0; i < stmts.size() && !send_failed; ++i) {
    const Plan& plan = plans[i];
    const Params& p = params[i];
    const int n = static_cast<int>(p.values.size());
    // libpq moves what it could not send yet to the front of its buffer after each write the
    // socket takes part of, so a buffer of many megabytes is copied over and over while it
    // drains: what is queued is sent before it grows past kFlushBytes.
    if (unflushed >= kFlushBytes) {
      TRY(ex.Flush());
      unflushed = 0;
    }
    size_t bytes = plan.prepare || plan.name.empty() ? stmts[i].sql.size() : 0;
    for (int length : p.lengths) bytes += static_cast<size_t>(length);
    c->carried += bytes;
    unflushed += bytes;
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

// Statements a transaction sends ahead of its next one (TxRunner::Defer); null or empty: none.
using Ahead = const std::vector<Statement>*;

void AppendSent(std::vector<Sent>& sent, Ahead ahead) {
  if (ahead == nullptr) return;
  for (const Statement& st : *ahead) sent.push_back(Sent{st.sql, &st.args});
}

// Runs one statement, with arguments (even none) through the extended protocol as the session's
// prepared statement, without (args null) through the simple protocol, and hands back its last
// result. The `ahead` statements run first, in the same round trip when the statement goes by the
// extended protocol and in one of their own before it otherwise; the first of them to fail is the
// failure, and nothing after it runs.
Result<ResultPtr> RunOne(Context& ctx, PgConn* c, std::string_view sql, const Args* args,
                         Ahead ahead = nullptr) {
  const bool with_ahead = ahead != nullptr && !ahead->empty();
  if (args == nullptr) {
    if (with_ahead) {
      std::vector<Sent> sent;
      AppendSent(sent, ahead);
      PipelineRun run = TRY(RunPipeline(ctx, c, sent));
      if (run.failure) return *run.failure;
    }
    return RunSimple(ctx, c, sql);
  }
  std::vector<Sent> sent;
  AppendSent(sent, ahead);
  sent.push_back(Sent{sql, args});
  PipelineRun run = TRY(RunPipeline(ctx, c, sent));
  if (run.failure) return *run.failure;
  if (run.results.back() == nullptr) return Error::Database("", "statement returned no result");
  return std::move(run.results.back());
}

Result<Rows> DoQuery(Context& ctx, PgConn* c, std::string_view sql, const Args& args,
                     Ahead ahead = nullptr) {
  ResultPtr r = TRY(RunOne(ctx, c, sql, &args, ahead));
  return DecodeRows(r.get());
}

Result<Row> DoQueryRow(Context& ctx, PgConn* c, std::string_view sql, const Args& args,
                       Ahead ahead = nullptr) {
  ResultPtr r = TRY(RunOne(ctx, c, sql, &args, ahead));
  if (PQntuples(r.get()) == 0) return Error::NoRows();
  Row row;
  for (int j = 0; j < PQnfields(r.get()); ++j) {
    row.insert_or_assign(PQfname(r.get(), j), TRY(DecodeValue(r.get(), 0, j)));
  }
  return row;
}

// The statements in one round trip, the `ahead` ones first (their results are not returned).
Result<std::vector<StatementResult>> DoPipeline(Context& ctx, PgConn* c,
                                                const std::vector<Statement>& stmts,
                                                Ahead ahead = nullptr) {
  if (c->broken) return Error::Database("", "conn closed");
  TRY(ctx.Err());
  const size_t skip = ahead != nullptr ? ahead->size() : 0;
  if (stmts.empty() && skip == 0) return std::vector<StatementResult>{};
  std::vector<Sent> sent;
  sent.reserve(skip + stmts.size());
  AppendSent(sent, ahead);
  for (const Statement& st : stmts) sent.push_back(Sent{st.sql, &st.args});
  PipelineRun run = TRY(RunPipeline(ctx, c, sent));
  if (run.failure) return *run.failure;
  std::vector<StatementResult> out(stmts.size());
  for (size_t i = 0; i < stmts.size(); ++i) {
    const PGresult* r = run.results[skip + i].get();
    if (r == nullptr) continue;
    out[i].command_tag = PQcmdStatus(const_cast<PGresult*>(r));
    if (PQresultStatus(r) == PGRES_TUPLES_OK) out[i].rows = TRY(DecodeRows(r));
  }
  return out;
}

// Whether a failed statement found its connection closed by the server (libpq saw the connection
// end), rather than refused by it, cancelled or given up on.
bool ClosedByServer(Context& ctx, const PgConn& c) {
  return !ctx.Cancelled() && PQstatus(c.pg) == CONNECTION_BAD;
}

}  // namespace

namespace {

// SetNoticeLog's function.
std::atomic<void (*)(const std::string&)> notice_log{nullptr};

}  // namespace

void SetNoticeLog(void (*log)(const std::string& line)) {
  notice_log.store(log, std::memory_order_release);
}

namespace internal {

// Notices are dropped, with two exceptions: a FATAL or PANIC message that arrives outside a
// statement is the server telling why it is about to close the session (termination, shutdown),
// and marks the connection broken so the pool does not hand it out again; and a notice of the
// daemon's own statements (kDaemonNoticePrefix) goes to the log set by SetNoticeLog.
void WatchNotices(void* arg, const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) {
    static_cast<PgConn*>(arg)->broken = true;
    return;
  }
  const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  auto* log = notice_log.load(std::memory_order_acquire);
  if (log == nullptr || message == nullptr) return;
  const std::string_view text(message);
  if (text.substr(0, kDaemonNoticePrefix.size()) == kDaemonNoticePrefix) {
    log(OneLine(std::string(text.substr(kDaemonNoticePrefix.size()))));
  }
}

Error ConnError(const PgConn* c, std::string_view fallback) {
  const char* msg = c->pg != nullptr ? PQerrorMessage(c->pg) : nullptr;
  std::string text = OneLine(WithoutDetail(msg != nullptr && *msg != '\0' ? msg : fallback));
  if (text.empty()) text = std::string(fallback);
  return Error::Database("", ScrubSecret(std::move(text), c->password));
}

Status DoExec(Context& ctx, PgConn* c, std::string_view sql, const Args& args, Ahead ahead) {
  TRY(RunOne(ctx, c, sql, args.empty() ? nullptr : &args, ahead));
  return OkStatus();
}

Result<std::string> DoQueryScalar(Context& ctx, PgConn* c, std::string_view sql, const Args& args,
                                  Ahead ahead) {
  ResultPtr r = TRY(RunOne(ctx, c, sql, &args, ahead));
  if (PQnfields(r.get()) != 1) {
    return Error::Text(Sprintf("scalar query returned %d columns, want 1", PQnfields(r.get())));
  }
  if (PQntuples(r.get()) == 0) return std::string();
  if (PQgetisnull(r.get(), 0, 0)) return Error::Text("cannot scan NULL into text");
  return std::string(PQgetvalue(r.get(), 0, 0), static_cast<size_t>(PQgetlength(r.get(), 0, 0)));
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Runners.

Result<std::unique_ptr<Conn>> Runner::Acquire(Context&) {
  return Error::Text("runner cannot hold a connection");
}

Result<std::unique_ptr<TxRunner>> Runner::BeginTxWith(Context& ctx,
                                                      const std::vector<Statement>& first,
                                                      std::vector<StatementResult>* results) {
  std::unique_ptr<TxRunner> tx = TRY(BeginTx(ctx));
  auto ran = first.empty() ? Result<std::vector<StatementResult>>(std::vector<StatementResult>())
                           : tx->Pipeline(ctx, first);
  if (!ran.ok()) {
    Context fresh;  // the rollback must run even when `ctx` has ended
    (void)tx->Rollback(fresh);
    return std::move(ran).error();
  }
  if (results != nullptr) *results = std::move(ran).value();
  return tx;
}

Result<std::unique_ptr<TxRunner>> PoolTxRunner::BeginWith(std::unique_ptr<Conn> conn, Context& ctx,
                                                          const std::vector<Statement>& first,
                                                          std::vector<StatementResult>* results,
                                                          bool* closed) {
  std::unique_ptr<PoolTxRunner> tx(new PoolTxRunner(std::move(conn)));
  std::vector<Statement> stmts;
  stmts.reserve(first.size() + 1);
  stmts.push_back(Statement{"BEGIN ISOLATION LEVEL READ COMMITTED", {}});
  stmts.insert(stmts.end(), first.begin(), first.end());
  auto ran = tx->Pipeline(ctx, stmts);
  if (!ran.ok()) {
    if (closed != nullptr) *closed = ClosedByServer(ctx, *tx->conn_->pg_);
    Context fresh;  // the rollback must run even when `ctx` has ended
    (void)tx->Rollback(fresh);
    return std::move(ran).error();
  }
  if (results != nullptr) {
    results->assign(std::make_move_iterator(ran->begin() + 1), std::make_move_iterator(ran->end()));
  }
  return std::unique_ptr<TxRunner>(std::move(tx));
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
Result<std::unique_ptr<TxRunner>> Conn::BeginTxWith(Context& ctx,
                                                    const std::vector<Statement>& first,
                                                    std::vector<StatementResult>* results) {
  return PoolTxRunner::BeginWith(std::unique_ptr<Conn>(new Conn(pool_, pg_, false)), ctx, first,
                                 results);
}

Result<std::unique_ptr<Conn>> PoolRunner::Acquire(Context& ctx) {
  PgConn* c = TRY(pool_->Get(ctx));
  return std::unique_ptr<Conn>(new Conn(pool_, c, true));
}

// A pooled connection that the server closed while it sat idle (its backend terminated, the
// server restarted) and whose end had not reached the pool yet is found out only when BEGIN is
// sent on it. Nothing of a transaction can have taken effect in a session that is gone, so the
// transaction is begun once more, on another connection. Any other failure is returned as it is.
Result<std::unique_ptr<TxRunner>> PoolRunner::BeginTx(Context& ctx) {
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = TRY(Acquire(ctx));
    Status begun = conn->Exec(ctx, "BEGIN ISOLATION LEVEL READ COMMITTED");
    if (begun.ok()) return std::unique_ptr<TxRunner>(new PoolTxRunner(std::move(conn)));
    if (attempt > 0 || !ClosedByServer(ctx, *conn->pg_)) return std::move(begun).error();
  }
}
Result<std::unique_ptr<TxRunner>> PoolRunner::BeginTxWith(Context& ctx,
                                                          const std::vector<Statement>& first,
                                                          std::vector<StatementResult>* results) {
  for (int attempt = 0;; ++attempt) {
    bool closed = false;
    auto tx = PoolTxRunner::BeginWith(TRY(Acquire(ctx)), ctx, first, results, &closed);
    if (tx.ok() || attempt > 0 || !closed) return tx;
  }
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
  // A COMMIT carries the deferred statements in its round trip, sent like them by the extended
  // protocol; a ROLLBACK drops them.
  static const Args kNoArgs;
  const std::vector<Statement> ahead = std::exchange(deferred_, {});
  const bool carry = !ahead.empty() && std::strcmp(sql, "COMMIT") == 0;
  auto r =
      carry ? RunOne(ctx, conn->pg_, sql, &kNoArgs, &ahead) : RunOne(ctx, conn->pg_, sql, nullptr);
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

void PoolTxRunner::Defer(Statement stmt) {
  if (conn_ == nullptr) return;  // the next operation fails with kErrTxClosed
  deferred_.push_back(std::move(stmt));
}
Status PoolTxRunner::Flush(Context& ctx) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  if (deferred_.empty()) return OkStatus();
  const std::vector<Statement> ahead = std::exchange(deferred_, {});
  TRY(DoPipeline(ctx, conn_->pg_, {}, &ahead));
  return OkStatus();
}

// Every operation sends the deferred statements ahead of its own; a failure leaves none behind,
// since the transaction is then failed or its outcome unknown either way.
Status PoolTxRunner::Exec(Context& ctx, std::string_view sql, const Args& args) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  const std::vector<Statement> ahead = std::exchange(deferred_, {});
  return DoExec(ctx, conn_->pg_, sql, args, &ahead);
}
Result<Row> PoolTxRunner::QueryRow(Context& ctx, std::string_view sql, const Args& args) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  const std::vector<Statement> ahead = std::exchange(deferred_, {});
  return DoQueryRow(ctx, conn_->pg_, sql, args, &ahead);
}
Result<std::string> PoolTxRunner::QueryScalar(Context& ctx, std::string_view sql,
                                              const Args& args) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  const std::vector<Statement> ahead = std::exchange(deferred_, {});
  return DoQueryScalar(ctx, conn_->pg_, sql, args, &ahead);
}
Result<Rows> PoolTxRunner::Query(Context& ctx, std::string_view sql, const Args& args) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  const std::vector<Statement> ahead = std::exchange(deferred_, {});
  return DoQuery(ctx, conn_->pg_, sql, args, &ahead);
}
Status PoolTxRunner::ExecScript(Context& ctx, std::string_view script) {
  TRY(Flush(ctx));
  return conn_->ExecScript(ctx, script);
}
Result<std::vector<StatementResult>> PoolTxRunner::Pipeline(Context& ctx,
                                                            const std::vector<Statement>& stmts) {
  if (conn_ == nullptr) return Error::Text(kErrTxClosed);
  const std::vector<Statement> ahead = std::exchange(deferred_, {});
  return DoPipeline(ctx, conn_->pg_, stmts, &ahead);
}

}  // namespace corvaneld::db
