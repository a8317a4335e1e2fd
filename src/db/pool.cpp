#include <errno.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/memory.h"
#include "db/config.h"
#include "db/connection.h"
#include "db/pg_internal.h"

// The connection pool: connections opened under a context, handed out in the order callers came,
// and the Pool the daemon connects with.

namespace corvaneld::db {

using internal::ConnError;
using internal::DoExec;
using internal::DoQueryScalar;
using internal::kDefaultStatementTimeout;
using internal::SteadyClock;
using internal::WatchNotices;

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
    c->known_open_at = server_closed_;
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

Status ConnPool::Ping(Context& ctx, PgConn* c) { return DoExec(ctx, c, "-- ping\n;", {}); }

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
  if (c) c->carried = 0;
  // The server ends sessions in numbers (a restart, an operator terminating them), and the end of
  // an idle one may not have reached its socket yet: once the pool has found a connection closed
  // by the server, a connection idle since before then is asked before it is handed out.
  const uint64_t closed_so_far = server_closed_;
  if (c && StillOpen(*c) && (c->known_open_at == closed_so_far || Ping(ctx, c.get()).ok())) {
    c->known_open_at = closed_so_far;
    return c.release();
  }
  // A connection the server closed is dropped, and a new one opened in its place.
  if (c && !ctx.Cancelled()) ++server_closed_;
  c.reset();
  auto opened = Open(ctx);
  if (opened.ok()) return opened.value().release();
  lock.lock();
  ReleaseSlot();
  return opened.error();
}

void ConnPool::Put(PgConn* raw) {
  std::unique_ptr<PgConn> c(raw);
  if (PQstatus(c->pg) == CONNECTION_BAD) ++server_closed_;
  bool keep = !c->broken && PQstatus(c->pg) == CONNECTION_OK &&
              PQtransactionStatus(c->pg) == PQTRANS_IDLE &&
              PQpipelineStatus(c->pg) == PQ_PIPELINE_OFF;
  std::unique_lock<std::mutex> lock(mu_);
  // A connection that carried a large statement or result keeps buffers of that size. One such
  // connection is kept, so that large requests that come again (a claim of a large packet) find
  // its buffers and the server's caches warm instead of opening a connection each; any other is
  // closed, as is one that carried so much that its buffers would outweigh a new connection. The
  // memory the large work freed goes back to the system once the thread's request is done.
  if (c->carried > kLargestPooledTraffic) {
    base::OweMemoryReturn();
    const bool may_keep_grown =
        c->carried <= kLargestKeptTraffic && (c->grown != nullptr || grown_.expired());
    if (keep && may_keep_grown && !closed_) {
      if (c->grown == nullptr) {
        c->grown = std::make_shared<const bool>(true);
        grown_ = c->grown;
      }
    } else {
      keep = false;
    }
  }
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
    Status ping = ConnPool::Ping(ctx, c);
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

}  // namespace corvaneld::db
