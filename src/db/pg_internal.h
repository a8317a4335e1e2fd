#pragma once
// What the connection, pool and row-decoding files of the database layer share: libpq handles,
// the pool's internals and the helpers the three use. Include from src/db/*.cpp only; nothing
// outside the database layer sees libpq.
#include <libpq-fe.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/config.h"
#include "db/connection.h"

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
  // The pool's count of connections the server closed, as it stood when this one was last known
  // to be open (opened, or returned healthy).
  uint64_t known_open_at = 0;
  // Bytes sent (statement texts and arguments) and received (results) since the pool handed the
  // connection out; see kLargestPooledTraffic.
  size_t carried = 0;
  // Set while this is the pool's one grown connection (see kLargestKeptTraffic): the pool holds a
  // weak reference, so the place is free again as soon as this connection is gone, however it
  // went.
  std::shared_ptr<const bool> grown;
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
  // One round trip on the connection: the server's own answer on whether it is still open.
  static Status Ping(Context& ctx, PgConn* c);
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
  // Connections found closed by the server so far. The server ends sessions in numbers (a
  // restart, an operator terminating them): an idle connection whose count is behind may be gone
  // before its socket says so, and is asked once before it is handed out.
  std::atomic<uint64_t> server_closed_{0};
  // The one connection kept with buffers grown by a large lend, while it is open.
  std::weak_ptr<const bool> grown_;
};

namespace internal {

using SteadyClock = std::chrono::steady_clock;

// Installed as each connection's notice receiver (`arg` is its PgConn).
void WatchNotices(void* arg, const PGresult* r);
// The connection's failure as a database error: libpq's message on one line, the password
// scrubbed; `fallback` when libpq has none.
Error ConnError(const PgConn* c, std::string_view fallback);
// One column of one row of a result, decoded by its type; every row of a result.
Result<Value> DecodeValue(const PGresult* r, int row, int col);
Result<Rows> DecodeRows(const PGresult* r);
// One statement on the connection under the context (see Conn::Exec and Conn::QueryScalar).
// `ahead`: statements sent before it in the same round trip (see RunOne in connection.cpp).
Status DoExec(Context& ctx, PgConn* c, std::string_view sql, const Args& args,
              const std::vector<Statement>* ahead = nullptr);
Result<std::string> DoQueryScalar(Context& ctx, PgConn* c, std::string_view sql, const Args& args,
                                  const std::vector<Statement>* ahead = nullptr);
// The statement_timeout assumed while a new connection asks the server for its own.
constexpr auto kDefaultStatementTimeout = std::chrono::milliseconds(60000);

// The type oid of bytea, for arguments sent in binary and for decoding.
constexpr Oid kByteaOid = 17;

}  // namespace internal
}  // namespace corvaneld::db
