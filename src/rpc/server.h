#pragma once
// The RPC server on a Unix stream socket: one thread per connection, one request per line,
// requests of a connection handled one after another. Configure the server (setters, Register)
// on one thread before serving; while serving, Serve, ServeConn, handle and ShutdownConnections
// may be called from any thread. The request-id and handshake sets are shared by all connections.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "rpc/envelope.h"

namespace corvaneld {
class Context;
}  // namespace corvaneld

namespace corvaneld::rpc {

class MethodRegistry;

// The authorizer's answer; also what the audit row records.
struct AuthContext {
  std::string client_id;
  std::string token_id;
  std::string repository_id;
  // The required capability; set only when allowed.
  std::string capability;
  // "allowed" or "denied".
  std::string decision;
  // An error code when denied, else empty.
  std::string denial_reason;
};

inline constexpr std::string_view kDecisionAllowed = "allowed";
inline constexpr std::string_view kDecisionDenied = "denied";

// Decides whether a token may use a capability for a repository. Never fails: every problem is a
// denial. Called concurrently from connection threads.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // `required_capability` absent: no capability needed. `repository_id` empty: only grants for
  // all repositories count.
  virtual AuthContext Authorize(const std::optional<std::string>& required_capability,
                                const std::string& repository_id, const std::string& token) = 0;
};

// Allows everything; the server's default until start-up installs the real one.
class AllowAllAuthorizer : public Authorizer {
 public:
  AuthContext Authorize(const std::optional<std::string>& required_capability,
                        const std::string& repository_id, const std::string& token) override;
};

// Writes one audit row per recorded request and returns its id as decimal text (empty when
// nothing was written). Called concurrently from connection threads.
class AuditRecorder {
 public:
  virtual ~AuditRecorder() = default;
  virtual Result<std::string> RecordRPC(Context& ctx, const Envelope& envelope,
                                        const AuthContext& auth, const Response& response) = 0;
};

// A method handler; the context is the daemon's root context. A null result counts as an empty
// object.
using Handler = std::function<Result<json::Value>(Context&, const Envelope&)>;

// The signing-key status asked for on every successful handshake; a null (or non-object) value
// means "nothing", and the server's own SealedApply object is reported instead.
using SealedApplyFunc = std::function<json::Value()>;

// Bounds on what connections may take together.
struct ServerLimits {
  // Connections served at once; one accepted beyond it is closed at once (and the refusal
  // logged, at most every few seconds).
  size_t max_connections = 1024;
  // A line still incomplete this long after its first byte arrived closes its connection, and
  // so does an answer the peer takes no byte of for this long.
  std::chrono::milliseconds line_timeout = std::chrono::seconds(60);
  // Bytes shared by every line buffer beyond its first 64 KiB, by every parsed request and by
  // what answers hold while they are built and written (charged by handlers through
  // rpc::ChargeAnswer). A line that would need more closes its connection; a request whose values
  // or answer would need more is refused with request_budget_exhausted, and the connection goes
  // on. The default holds the answer of the largest artifact (256 MiB, 342 MiB in base64) beside
  // the requests of many other connections.
  size_t memory_budget = size_t{512} << 20;
};

// A count of bytes that many threads take from and give back to. Thread-safe.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  // Takes `bytes` when they fit under the limit; false (and nothing taken) otherwise.
  bool TryCharge(size_t bytes);
  void Release(size_t bytes);
  size_t used() const { return used_.load(); }
  size_t limit() const { return limit_; }

 private:
  std::atomic<size_t> used_{0};
  const size_t limit_;
};

// A listening Unix socket made by ListenUnix. Closing it (Close, or Serve returning, or
// destruction) closes the socket and removes its file.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Thread-safe and idempotent: wakes a running Serve, which then returns; when nothing is
  // serving, closes at once.
  void Close();
  const std::string& path() const;

  struct State;

 private:
  friend class Server;
  friend Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path);
  explicit Listener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Listens on `path` with file mode 600 from the first instant. A stale socket of this user at
// the path is removed; another user's socket, or any other kind of file there, is refused and
// left alone.
Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path);

// Text form of an accepted peer's Unix address: the bound path; "@" followed by the name for an
// abstract address; "@" alone for a client that never bound its socket, so all such clients
// share one connection id.
std::string PeerAddressText(const void* sockaddr_un_ptr, size_t len);

class Server {
 public:
  // Version "unknown", schema 0, SealedApply {public_key null, supported false, key_loaded
  // false}, no status function, AllowAllAuthorizer, no audit recorder, the shared method
  // registry.
  Server();
  // Shuts every open connection down without waiting: connection threads keep the server's
  // state alive until they end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void set_daemon_version(std::string v);
  void set_substrate_schema(int64_t v);
  void set_sealed_apply(json::Value v);
  void set_sealed_apply_func(SealedApplyFunc f);
  // Null restores AllowAllAuthorizer.
  void set_authorizer(std::shared_ptr<Authorizer> a);
  // Null: nothing is audited.
  void set_audit_recorder(std::shared_ptr<AuditRecorder> r);
  // Waits until every write committed so far is on disk. When set, a request's writes may leave
  // their flush to its audit row's commit (through the request context's OwedFlush); the server
  // calls this before answering a request that owes one and got no audit row, and answers its
  // failure as the request's.
  void set_flush(std::function<Status()> flush);
  // Tests may give a registry of their own; it must outlive the server.
  void set_method_registry(MethodRegistry* registry);
  // Before serving (connections hold on to the budget it replaces).
  void set_limits(const ServerLimits& limits);
  // Where the server's own lines go (refused connections); none by default.
  void set_log(std::function<void(const std::string&)> log);
  // Bytes of the shared memory budget in use now.
  size_t MemoryInUse() const;

  const std::string& daemon_version() const;
  int64_t substrate_schema() const;

  // Stores the handler under `method`, replacing an earlier one. Before serving only.
  void Register(const std::string& method, Handler handler);
  bool HasHandler(std::string_view method) const;

  // The accept loop: one detached thread per connection, running ServeConn, up to the
  // connection limit. Returns when the listener is closed or `ctx` ends (then with the
  // cancellation error), or when accepting fails for good. Transient accept failures (descriptor
  // or memory exhaustion, aborted connections) are retried after a short pause. The listener is
  // closed when Serve returns. The end of `ctx` does not cut short a request being handled: the
  // connection threads run under the server's own serving context, which ShutdownConnections
  // ends.
  Status Serve(Context& ctx, Listener& listener);

  // Serves one connection until end of input, a read or write failure, an over-long line, a line
  // left incomplete too long, an answer left unread too long or a line beyond the memory budget;
  // takes ownership of `fd` and closes it on return. Each request runs under a child context of
  // `ctx`.
  Status ServeConn(Context& ctx, int fd, const std::string& conn_id);

  // Ends serving in order: no connection of Serve's takes another request, and each ends once the
  // request it is handling (its audit row included) is answered; up to `drain` is given for
  // that. Requests still running then have their contexts ended and their sockets shut down, and
  // up to `cancel_wait` more is given. True when every connection thread has ended; only then may
  // what the handlers use (runner, authorizer, recorder) go away.
  bool ShutdownConnections(std::chrono::milliseconds drain,
                           std::chrono::milliseconds cancel_wait = std::chrono::seconds(5));
  // Connection threads of Serve still running.
  size_t OpenConnections() const;
  // True once ShutdownConnections began.
  bool stopping() const;

  // One decoded request, with every check, the route and the audit step.
  Response handle(Context& ctx, const Envelope& envelope, const std::string& conn_id,
                  bool handshake_required);
  // "daemon.describe" or the registered handler.
  Result<json::Value> route(Context& ctx, const Envelope& envelope);
  // The handshake result for "daemon.hello" params.
  Result<json::Value> buildWelcome(const json::Value& params) const;

  // True when the id was seen before; otherwise records it (non-empty ids only).
  bool markRequest(const std::string& request_id);
  void markHandshake(const std::string& conn_id);
  bool hasHandshake(const std::string& conn_id) const;

  // Text form of params.repository_id: text as is, a number as its decimal text, a boolean as
  // true/false, a list or object as its compact JSON; empty when absent or null.
  static std::string repositoryID(const json::Value& params);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvaneld::rpc
