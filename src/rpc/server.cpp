#include "rpc/server.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/memory.h"
#include "rpc/methods.h"
#include "rpc/request_ids.h"

namespace corvaneld::rpc {

namespace {

constexpr size_t kReadBufferStart = 64 * 1024;
constexpr size_t kWriteBufferSize = 4096;

std::string ErrnoText(int err) { return std::string(strerror(err)); }

Error SysErr(int err, const std::string& what) {
  return Error::System(err, what + ": " + ErrnoText(err));
}

// Reads LF-terminated lines from a socket into a buffer that starts at 64 KiB and grows up to
// kMaxEnvelopeBytes, which must hold a line and its line feed. Growth beyond the first 64 KiB is
// taken from the shared budget and given back when the buffer shrinks again. A line may wait
// for its bytes at most `line_timeout` from its first byte.
class LineReader {
 public:
  enum class Status { kLine, kEnd, kTooLong, kError, kTimeout, kOverBudget };

  LineReader(int fd, MemoryBudget* budget, std::chrono::milliseconds line_timeout)
      : fd_(fd), budget_(budget), line_timeout_(line_timeout), buf_(kReadBufferStart) {}
  ~LineReader() { ReleaseGrowth(); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // On kLine, *line points into the buffer until the next call of Next or Shrink. On kError,
  // error() is set.
  Status Next(std::string_view* line) {
    // The time a line may wait counts from now for bytes already here (the connection was busy
    // with the request before), else from its first byte.
    std::optional<Clock::time_point> deadline;
    if (end_ > start_) deadline = Clock::now() + line_timeout_;
    for (;;) {
      if (scanned_ < end_) {
        const void* lf = memchr(buf_.data() + scanned_, '\n', end_ - scanned_);
        if (lf != nullptr) {
          size_t pos = static_cast<const char*>(lf) - buf_.data();
          size_t len = pos - start_;
          if (len > 0 && buf_[start_ + len - 1] == '\r') --len;
          *line = std::string_view(buf_.data() + start_, len);
          start_ = scanned_ = pos + 1;
          return Status::kLine;
        }
        scanned_ = end_;
      }
      // No line feed among the buffered bytes: a full-size buffer means the line cannot fit.
      if (end_ - start_ >= kMaxEnvelopeBytes) return Status::kTooLong;
      if (eof_) {
        if (end_ == start_) return Status::kEnd;
        size_t len = end_ - start_;
        if (buf_[start_ + len - 1] == '\r') --len;
        *line = std::string_view(buf_.data() + start_, len);
        start_ = scanned_ = end_;
        return Status::kLine;
      }
      if (!MakeRoom()) return Status::kOverBudget;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return Status::kTimeout;
        pollfd pfd = {fd_, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
        if (ready < 0 && errno != EINTR) {
          error_ = SysErr(errno, "read request");
          return Status::kError;
        }
        if (ready <= 0) continue;  // the loop head sees the deadline
      }
      ssize_t n;
      do {
        n = recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error_ = SysErr(errno, "read request");
        return Status::kError;
      }
      if (n == 0) {
        eof_ = true;
      } else {
        if (end_ == start_) deadline = Clock::now() + line_timeout_;  // a line's first bytes
        end_ += static_cast<size_t>(n);
      }
    }
  }

  // Gives the buffer's growth back once the bytes still waiting fit the starting size again.
  // Invalidates the last line.
  void Shrink() {
    if (buf_.size() <= kReadBufferStart || end_ - start_ > kReadBufferStart) return;
    std::vector<char> small(kReadBufferStart);
    memcpy(small.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
    buf_.swap(small);
    small = std::vector<char>();
    ReleaseGrowth();
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  using Clock = std::chrono::steady_clock;

  // False when the buffer would have to grow beyond what the budget grants.
  bool MakeRoom() {
    if (start_ == end_) start_ = scanned_ = end_ = 0;
    if (end_ < buf_.size()) return true;
    if (start_ > 0) {
      memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
      return true;
    }
    size_t grown = std::min(buf_.size() * 2, kMaxEnvelopeBytes);
    size_t more = grown - buf_.size();
    if (budget_ != nullptr) {
      if (!budget_->TryCharge(more)) return false;
      charged_ += more;
    }
    buf_.resize(grown);
    return true;
  }

  void ReleaseGrowth() {
    if (budget_ != nullptr && charged_ > 0) budget_->Release(charged_);
    charged_ = 0;
  }

  int fd_;
  MemoryBudget* budget_;
  std::chrono::milliseconds line_timeout_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0, scanned_ = 0;
  size_t charged_ = 0;
  bool eof_ = false;
  std::optional<Error> error_;
};

// What one parsed request holds of the shared budget; given back when it goes.
class RequestCharge : public json::MemoryCharge {
 public:
  explicit RequestCharge(MemoryBudget* budget) : budget_(budget) {}
  ~RequestCharge() override {
    if (budget_ != nullptr && held_ > 0) budget_->Release(held_);
  }
  RequestCharge(const RequestCharge&) = delete;
  RequestCharge& operator=(const RequestCharge&) = delete;
  bool Charge(size_t bytes) override {
    if (budget_ == nullptr) return true;
    if (!budget_->TryCharge(bytes)) return false;
    held_ += bytes;
    return true;
  }

 private:
  MemoryBudget* budget_;
  size_t held_ = 0;
};

// Sends everything, waiting for room as long as the peer keeps taking bytes: a send that finds no
// room for `stall_timeout` fails, so a client that stops reading its answer cannot hold the
// connection's thread and the answer's memory for ever.
Status SendAll(int fd, const char* p, size_t n, std::chrono::milliseconds stall_timeout) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysErr(errno, "write response");
      pollfd pfd = {fd, POLLOUT, 0};
      int ready;
      do {
        ready =
            poll(&pfd, 1, static_cast<int>(std::min<int64_t>(stall_timeout.count(), INT32_MAX)));
      } while (ready < 0 && errno == EINTR);
      if (ready < 0) return SysErr(errno, "write response");
      if (ready == 0) {
        return Error::Text(Sprintf("write response: the peer read nothing for %d ms",
                                   static_cast<int64_t>(stall_timeout.count())));
      }
      continue;  // room, or an error the next send reports
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return OkStatus();
}

// A 4096-byte output buffer; writes that do not fit go out in buffer-sized steps or directly.
// As a sink of the JSON writer it keeps the first failure.
class BufferedWriter : public json::TextSink {
 public:
  BufferedWriter(int fd, std::chrono::milliseconds stall_timeout)
      : fd_(fd), stall_timeout_(stall_timeout) {
    buf_.reserve(kWriteBufferSize);
  }

  Status Write(std::string_view data) {
    while (data.size() > kWriteBufferSize - buf_.size()) {
      if (buf_.empty()) return SendAll(fd_, data.data(), data.size(), stall_timeout_);
      size_t take = kWriteBufferSize - buf_.size();
      buf_.append(data.substr(0, take));
      data.remove_prefix(take);
      TRY(Flush());
    }
    buf_.append(data);
    return OkStatus();
  }

  Status Flush() {
    if (buf_.empty()) return OkStatus();
    Status s = SendAll(fd_, buf_.data(), buf_.size(), stall_timeout_);
    buf_.clear();
    return s;
  }

  bool Put(std::string_view text) override {
    Status s = Write(text);
    if (!s.ok()) failure_ = std::move(s).error();
    return !failure_.has_value();
  }
  // The failure that made Put refuse, if any.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  int fd_;
  std::chrono::milliseconds stall_timeout_;
  std::string buf_;
  std::optional<Error> failure_;
};

std::string_view TrimLine(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Each NUL as U+FFFD.
std::string ReplaceNul(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\0') {
      out.append("\xEF\xBF\xBD");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

json::Value DefaultSealedApply() {
  return json::Obj({{"public_key", nullptr}, {"supported", false}, {"key_loaded", false}});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener

struct Listener::State {
  std::mutex mu;
  int fd = -1;
  int wake_fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool closed = false;    // Close was asked for
  bool serving = false;   // Serve owns the descriptors
  bool released = false;  // descriptors closed and socket file removed

  // Requires mu. Removes the socket file only while it is still the socket this listener bound,
  // so a successor's socket at the same path is left alone.
  void Release() {
    if (released) return;
    released = true;
    if (fd >= 0) close(fd);
    fd = -1;
    struct stat st;
    if (!path.empty() && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == dev && st.st_ino == ino) {
      unlink(path.c_str());
    }
    if (wake_fd >= 0) close(wake_fd);
    wake_fd = -1;
  }

  // Requires mu.
  void Wake() {
    if (wake_fd < 0) return;
    uint64_t one = 1;
    ssize_t r = write(wake_fd, &one, sizeof one);
    (void)r;  // a full counter is already a pending wake-up
  }
};

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

// A running Serve holds the state too; it releases the socket when it returns.
Listener::~Listener() { Close(); }

void Listener::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->released) return;
  state_->closed = true;
  state_->Wake();
  if (!state_->serving) state_->Release();
}

const std::string& Listener::path() const { return state_->path; }

Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path) {
  if (path.empty()) return Error::Text("socket path is required");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return Error::Text(Sprintf("listen unix %s: socket path too long", path));
  }
  memcpy(addr.sun_path, path.data(), path.size());

  // A stale socket of an earlier run is removed; anything else at the path is not ours to delete.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error::Text(Sprintf("refusing to remove non-socket file at %s", path));
    }
    // Another user's socket is that user's daemon or a trap: neither is ours to replace.
    if (st.st_uid != geteuid()) {
      return Error::Text(Sprintf("refusing to replace socket %s owned by another user (uid %d)",
                                 path, static_cast<int64_t>(st.st_uid)));
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return SysErr(errno, Sprintf("remove stale socket %s", path));
    }
  } else if (errno != ENOENT) {
    return SysErr(errno, Sprintf("inspect socket path %s", path));
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysErr(errno, "create unix socket");

  // The file must never exist with a wider mode, even for an instant: bind under umask 077.
  mode_t old_mask = umask(077);
  int rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int bind_err = errno;
  umask(old_mask);
  if (rc != 0) {
    close(fd);
    return SysErr(bind_err, Sprintf("bind %s", path));
  }
  auto fail = [&](const std::string& what) -> Error {
    int err = errno;
    close(fd);
    unlink(path.c_str());
    return SysErr(err, what);
  };
  if (chmod(path.c_str(), 0600) != 0) return fail(Sprintf("chmod %s", path));
  if (lstat(path.c_str(), &st) != 0) return fail(Sprintf("inspect socket %s", path));
  if (listen(fd, SOMAXCONN) != 0) return fail(Sprintf("listen on %s", path));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("create listener wake-up descriptor");

  auto state = std::make_shared<Listener::State>();
  state->fd = fd;
  state->wake_fd = wake;
  state->path = path;
  state->dev = st.st_dev;
  state->ino = st.st_ino;
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

std::string PeerAddressText(const void* sockaddr_un_ptr, size_t len) {
  const auto* addr = static_cast<const sockaddr_un*>(sockaddr_un_ptr);
  size_t off = offsetof(sockaddr_un, sun_path);
  if (addr == nullptr || len <= off) return "@";
  size_t n = std::min(len - off, sizeof(addr->sun_path));
  const char* p = addr->sun_path;
  if (p[0] == '\0') {
    // Abstract name (or nothing at all): shown with a leading "@", up to the next NUL.
    std::string out = "@";
    for (size_t i = 1; i < n && p[i] != '\0'; ++i) out.push_back(p[i]);
    return out;
  }
  return std::string(p, strnlen(p, n));
}

// ---------------------------------------------------------------------------------------------
// Server state

namespace {

// Sockets of the connection threads, so shutdown can wake them. Shared with the threads, which
// may outlive the server.
struct ConnRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, int> fds;
  uint64_t next_id = 1;
  size_t running = 0;
};

// How often a refused connection may be logged.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

}  // namespace

struct Server::State {
  std::string daemon_version = "unknown";
  int64_t substrate_schema = 0;
  json::Value sealed_apply = DefaultSealedApply();
  SealedApplyFunc sealed_apply_func;
  std::shared_ptr<Authorizer> authorizer = std::make_shared<AllowAllAuthorizer>();
  std::shared_ptr<AuditRecorder> recorder;
  std::function<Status()> flush;
  MethodRegistry* registry = &DefaultMethodRegistry();
  std::map<std::string, Handler, std::less<>> handlers;

  // Guards the two sets. The request-id set keeps the first 16 bytes of each id's SHA-256: ids
  // are client-chosen and may be megabytes long, and the set is never pruned. Two of the at most
  // 2^32 ids it can hold share those 128 bits with a chance below 2^-64, and finding two ids that
  // do takes about 2^64 hashes, which would only refuse the finder's own second request.
  mutable std::shared_mutex mu;
  DigestSet seen_requests;
  std::unordered_set<std::string> handshake_seen;

  std::shared_ptr<ConnRegistry> conns = std::make_shared<ConnRegistry>();
  ServerLimits limits;
  std::unique_ptr<MemoryBudget> budget = std::make_unique<MemoryBudget>(limits.memory_budget);
  std::function<void(const std::string&)> log;
  // The parent of every connection of Serve: it ends only when ShutdownConnections gives up
  // waiting, never merely because the daemon is stopping.
  Context serving;
  // Set once shutdown began: no connection takes another request.
  std::atomic<bool> draining{false};

  std::mutex refusal_mu;
  std::chrono::steady_clock::time_point last_refusal_log{};
  uint64_t refusals_unlogged = 0;

  void NoteRefusal(size_t open) {
    std::string line;
    {
      std::lock_guard lock(refusal_mu);
      ++refusals_unlogged;
      auto now = std::chrono::steady_clock::now();
      if (last_refusal_log != std::chrono::steady_clock::time_point{} &&
          now - last_refusal_log < kRefusalLogInterval) {
        return;
      }
      line = Sprintf("refused %d connection(s): %d open connections reach the limit of %d",
                     static_cast<int64_t>(refusals_unlogged), static_cast<int64_t>(open),
                     static_cast<int64_t>(limits.max_connections));
      last_refusal_log = now;
      refusals_unlogged = 0;
    }
    if (log) log(line);
  }

  bool MarkRequest(const std::string& id) {
    if (id.empty()) return false;  // never recorded
    std::string digest = base::Sha256(id);
    std::unique_lock lock(mu);
    return !seen_requests.Insert(std::string_view(digest).substr(0, DigestSet::kDigestSize));
  }
  void MarkHandshake(const std::string& conn_id) {
    std::unique_lock lock(mu);
    handshake_seen.insert(conn_id);
  }
  bool HasHandshake(const std::string& conn_id) const {
    std::shared_lock lock(mu);
    return handshake_seen.count(conn_id) != 0;
  }

  Result<json::Value> BuildWelcome(const json::Value& params) const;
  Result<json::Value> Route(Context& ctx, const Envelope& env) const;
  Response Handle(Context& ctx, const Envelope& env, const std::string& conn_id,
                  bool handshake_required);
  Status ServeConnLoop(Context& ctx, int fd, const std::string& conn_id);
  Status ServeLines(Context& ctx, int fd, const std::string& conn_id);
};

AuthContext AllowAllAuthorizer::Authorize(const std::optional<std::string>& required_capability,
                                          const std::string& repository_id,
                                          const std::string& /*token*/) {
  AuthContext a;
  a.repository_id = repository_id;
  a.capability = required_capability.value_or("");
  a.decision = std::string(kDecisionAllowed);
  return a;
}

Result<json::Value> Server::State::BuildWelcome(const json::Value& params) const {
  const json::Value* client = params.find("client");
  if (client == nullptr || !client->is_map()) {
    return NewError(codes::kSchemaInvalid, "daemon.hello requires a client object");
  }
  bool envelope_ok = false;
  const json::Value* envelopes = client->find("supported_envelope");
  if (envelopes != nullptr && envelopes->is_array()) {
    for (const json::Value& v : envelopes->as_array()) {
      std::optional<int64_t> n = intValue(v);
      if (n && *n == kSupportedEnvelopeVersion) envelope_ok = true;
    }
  }
  if (!envelope_ok) {
    return NewError(
        codes::kVersionIncompatible, "client and daemon have no shared envelope version",
        json::Obj({{"daemon_supported_envelope", json::Arr({kSupportedEnvelopeVersion})}}));
  }
  bool framing_ok = false;
  const json::Value* framings = client->find("supported_framings");
  if (framings != nullptr && framings->is_array()) {
    for (const json::Value& v : framings->as_array()) {
      if (v.is_string() && v.as_string() == "json") framing_ok = true;
    }
  }
  if (!framing_ok) {
    return NewError(codes::kVersionIncompatible, "client and daemon have no shared framing",
                    json::Obj({{"daemon_supported_framings", json::Arr({"json"})}}));
  }
  json::Value sealed;
  if (sealed_apply_func) sealed = sealed_apply_func();
  if (!sealed.is_map()) sealed = sealed_apply;
  return json::Obj({{"daemon_version", daemon_version},
                    {"envelope", kSupportedEnvelopeVersion},
                    {"framing", "json"},
                    {"substrate", "postgres"},
                    {"substrate_schema", substrate_schema},
                    {"methods_etag", MethodsETag()},
                    {"sealed_apply", std::move(sealed)}});
}

Result<json::Value> Server::State::Route(Context& ctx, const Envelope& env) const {
  if (env.method == "daemon.describe") return DescribeMethods();
  auto it = handlers.find(env.method);
  if (it == handlers.end() || !it->second) {
    return NewError(codes::kMethodUnknown, Sprintf("method has no handler: %s", env.method));
  }
  // A handler that throws must not take the daemon (and every other connection) down with it.
  try {
    return it->second(ctx, env);
  } catch (const std::exception& e) {
    return Error::Text(e.what());
  } catch (...) {
    return Error::Text("handler failed with an unknown exception");
  }
}

Response Server::State::Handle(Context& ctx, const Envelope& env, const std::string& conn_id,
                               bool handshake_required) {
  const std::string repo = repositoryID(env.params);
  AuthContext audit;
  audit.repository_id = repo;
  audit.decision = std::string(kDecisionAllowed);

  if (MarkRequest(env.request_id)) {
    return ErrorResponse(env.request_id, NewError(codes::kDuplicateRequest,
                                                  "daemon RPC request_id was already used"));
  }

  std::optional<Error> failure;
  json::Value result;
  std::shared_ptr<const EncodedData> described;  // the describe answer, encoded once
  auto deny = [&](Error e) {
    audit.decision = std::string(kDecisionDenied);
    audit.denial_reason = e.code();
    failure = std::move(e);
  };
  std::optional<MethodEntry> entry;
  if (repo.find('\0') != std::string::npos) {
    // The audit row could not hold the id as given, and nothing that can't be audited may run:
    // the request is refused and recorded with each NUL shown as U+FFFD.
    audit.repository_id = ReplaceNul(repo);
    deny(NewError(codes::kSchemaInvalid, "daemon RPC repository_id must not contain NUL"));
  } else if (handshake_required && env.method != "daemon.hello" && !HasHandshake(conn_id)) {
    deny(NewError(codes::kVersionIncompatible, "daemon.hello must run before ordinary RPC routes"));
  } else if (!(entry = registry->Lookup(env.method))) {
    deny(NewError(codes::kMethodUnknown, Sprintf("unknown daemon RPC method: %s", env.method)));
  } else if (entry->repository_scope && repo.empty()) {
    deny(NewError(codes::kRepoNotRegistered, "daemon RPC route requires repository_id"));
  } else if (env.method == "daemon.hello") {
    Result<json::Value> welcome = BuildWelcome(env.params);
    if (welcome.ok()) {
      MarkHandshake(conn_id);
      result = std::move(welcome).value();
    } else {
      failure = std::move(welcome).error();
    }
  } else {
    std::string auth_repo = entry->repository_scope_mode == kScopeSingleRepo ? repo : std::string();
    audit = authorizer->Authorize(entry->required_capability, auth_repo, env.capability_token);
    if (audit.repository_id.empty()) audit.repository_id = repo;
    if (audit.decision != kDecisionAllowed) {
      failure = NewError(DenialCode(audit.denial_reason), "daemon RPC authorization failed");
    } else if (env.method == "daemon.describe") {
      described = DescribeMethodsEncoded();
    } else {
      Result<json::Value> routed = Route(ctx, env);
      if (routed.ok()) {
        result = std::move(routed).value();
      } else {
        failure = std::move(routed).error();
      }
    }
    if (failure) {
      if (const Error* rpc = failure->AsRpc()) {
        audit.decision = std::string(kDecisionDenied);
        audit.denial_reason = rpc->code();
      }
    }
  }

  Response response = failure ? ErrorResponse(env.request_id, *failure)
                              : OKResponse(env.request_id, std::move(result));
  response.encoded_data = std::move(described);
  if (recorder) {
    // A recorder failure is not the client's concern: the answer simply carries no audit_id.
    Result<std::string> id = recorder->RecordRPC(ctx, env, audit, response);
    if (id.ok() && !id->empty()) response.audit_id = std::move(id).value();
    // The operator learns of a request that left no row; its params and token stay out of it.
    if (!id.ok() && log) {
      log(Sprintf("audit row for request %q (method %q) was not written: %v", env.request_id,
                  env.method, id.error()));
    }
  }
  // A write left its flush to the audit row; without one, the answer waits for a flush of its own.
  if (const OwedFlush* owed = ctx.owed_flush();
      owed != nullptr && owed->owed() && response.audit_id.empty() && flush) {
    if (Status paid = flush(); !paid.ok()) {
      response = ErrorResponse(env.request_id, std::move(paid).error());
    }
  }
  return response;
}

Status Server::State::ServeConnLoop(Context& ctx, int fd, const std::string& conn_id) {
  // Whatever goes wrong on one connection ends that connection alone.
  try {
    return ServeLines(ctx, fd, conn_id);
  } catch (const std::exception& e) {
    return Error::Text(std::string("connection failed: ") + e.what());
  } catch (...) {
    return Error::Text("connection failed");
  }
}

Status Server::State::ServeLines(Context& ctx, int fd, const std::string& conn_id) {
  // The connection's requests run under a context of its own, so the contexts above it see one
  // callback per connection rather than one per request or statement.
  Context conn_ctx(ctx);
  LineReader reader(fd, budget.get(), limits.line_timeout);
  BufferedWriter out(fd, limits.line_timeout);
  for (;;) {
    if (draining.load()) return OkStatus();
    std::string_view raw;
    switch (reader.Next(&raw)) {
      case LineReader::Status::kEnd:
        return OkStatus();
      case LineReader::Status::kTooLong:
        return Error::Text("request line exceeds the envelope size limit");
      case LineReader::Status::kOverBudget:
        return Error::Text("request line exceeds the daemon's memory budget");
      case LineReader::Status::kTimeout:
        return Error::Text("request line incomplete for too long");
      case LineReader::Status::kError:
        return *reader.error();
      case LineReader::Status::kLine:
        break;
    }
    std::string_view line = TrimLine(raw);
    if (line.empty()) continue;
    // A stop that came while this line was read: the request never starts.
    if (draining.load()) return OkStatus();
    // Once the request is answered and everything it held is gone: the memory a large request
    // freed goes back to the system (only a request whose work marked this thread pays for it).
    struct ReturnMemoryAfter {
      ~ReturnMemoryAfter() { (void)base::ReturnMemoryIfOwed(); }
    } return_memory;
    // What the answer holds (a handler charges it through its context) stays charged until the
    // answer has been written and is gone.
    RequestCharge answer_charge(budget.get());
    Response response;
    {
      // The parsed request holds its share of the budget until it is gone, before its answer is
      // written.
      RequestCharge charge(budget.get());
      // A request that cannot fit now is refused before any parsing is spent on it.
      Result<Envelope> env =
          budget->used() + json::MinimumParsedBytes(line) > budget->limit()
              ? Result<Envelope>(NewError(codes::kRequestBudgetExhausted, kErrRequestBudget))
              : DecodeEnvelope(line, &charge);
      reader.Shrink();  // the line is parsed; its bytes are no longer needed
      if (!env.ok()) {
        response = ErrorResponse("", env.error());
      } else {
        Context request_ctx(conn_ctx);
        request_ctx.set_memory_charge(&answer_charge);
        OwedFlush owed;
        if (flush) request_ctx.set_owed_flush(&owed);
        response = Handle(request_ctx, *env, conn_id, true);
      }
    }
    // Written straight to the socket in pieces: the answer's text is never held whole.
    Status written = WriteResponse(response, out);
    if (!written.ok()) return out.failure() ? *out.failure() : std::move(written).error();
    TRY(out.Write("\n"));
    TRY(out.Flush());
  }
}

namespace {

// One error line to a connection refused over the connection limit, sent without waiting: the
// socket of a fresh connection has room for it, and the accept loop must never block on a
// client. The write side is shut down after it, so the client reads the line and then the end.
void SendLimitRefusal(int fd, size_t limit) {
  Result<std::string> text = EncodeResponse(ErrorResponse(
      "", NewError(codes::kInternalError,
                   Sprintf("daemon connection limit reached (%d connections); try again later",
                           static_cast<int64_t>(limit)))));
  if (!text.ok()) return;
  text->push_back('\n');
  (void)send(fd, text->data(), text->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)shutdown(fd, SHUT_WR);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

Server::Server() : state_(std::make_shared<State>()) {}

Server::~Server() {
  // Wake the connection threads; they hold their own reference to the state.
  state_->draining = true;
  std::lock_guard lock(state_->conns->mu);
  for (const auto& [id, fd] : state_->conns->fds) shutdown(fd, SHUT_RDWR);
}

void Server::set_daemon_version(std::string v) { state_->daemon_version = std::move(v); }
void Server::set_substrate_schema(int64_t v) { state_->substrate_schema = v; }
void Server::set_sealed_apply(json::Value v) { state_->sealed_apply = std::move(v); }
void Server::set_sealed_apply_func(SealedApplyFunc f) { state_->sealed_apply_func = std::move(f); }
void Server::set_authorizer(std::shared_ptr<Authorizer> a) {
  state_->authorizer = a ? std::move(a) : std::make_shared<AllowAllAuthorizer>();
}
void Server::set_audit_recorder(std::shared_ptr<AuditRecorder> r) {
  state_->recorder = std::move(r);
}
void Server::set_method_registry(MethodRegistry* registry) {
  state_->registry = registry ? registry : &DefaultMethodRegistry();
}
void Server::set_limits(const ServerLimits& limits) {
  state_->limits = limits;
  state_->budget = std::make_unique<MemoryBudget>(limits.memory_budget);
}
void Server::set_flush(std::function<Status()> flush) { state_->flush = std::move(flush); }

void Server::set_log(std::function<void(const std::string&)> log) { state_->log = std::move(log); }
size_t Server::MemoryInUse() const { return state_->budget->used(); }

bool MemoryBudget::TryCharge(size_t bytes) {
  size_t used = used_.load();
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

void MemoryBudget::Release(size_t bytes) { used_.fetch_sub(bytes); }
const std::string& Server::daemon_version() const { return state_->daemon_version; }
int64_t Server::substrate_schema() const { return state_->substrate_schema; }

void Server::Register(const std::string& method, Handler handler) {
  state_->handlers.insert_or_assign(method, std::move(handler));
}

bool Server::HasHandler(std::string_view method) const {
  auto it = state_->handlers.find(method);
  return it != state_->handlers.end() && it->second;
}

Response Server::handle(Context& ctx, const Envelope& envelope, const std::string& conn_id,
                        bool handshake_required) {
  return state_->Handle(ctx, envelope, conn_id, handshake_required);
}

Result<json::Value> Server::route(Context& ctx, const Envelope& envelope) {
  return state_->Route(ctx, envelope);
}

Result<json::Value> Server::buildWelcome(const json::Value& params) const {
  return state_->BuildWelcome(params);
}

bool Server::markRequest(const std::string& request_id) { return state_->MarkRequest(request_id); }
void Server::markHandshake(const std::string& conn_id) { state_->MarkHandshake(conn_id); }
bool Server::hasHandshake(const std::string& conn_id) const {
  return state_->HasHandshake(conn_id);
}

std::string Server::repositoryID(const json::Value& params) {
  const json::Value* v = params.find("repository_id");
  if (v == nullptr) return "";
  switch (v->type()) {
    case json::Type::kNull:
      return "";
    case json::Type::kString:
      return v->as_string();
    case json::Type::kBool:
      return v->as_bool() ? "true" : "false";
    case json::Type::kNumber: {
      const json::Number& n = v->as_number();
      if (n.kind == json::NumberKind::kText) return n.text;
      if (n.kind == json::NumberKind::kInt) return std::to_string(n.i);
      return json::FormatDouble(n.d);
    }
    case json::Type::kArray:
    case json::Type::kObject:
    case json::Type::kRecord: {
      // No repository has such an id; its compact JSON is stable and never empty.
      Result<std::string> text = json::Write(*v);
      return text.ok() ? text.value() : std::string("<unencodable>");
    }
  }
  return "";
}

Status Server::ServeConn(Context& ctx, int fd, const std::string& conn_id) {
  Status s = state_->ServeConnLoop(ctx, fd, conn_id);
  close(fd);
  return s;
}

bool Server::ShutdownConnections(std::chrono::milliseconds drain,
                                 std::chrono::milliseconds cancel_wait) {
  ConnRegistry& reg = *state_->conns;
  state_->draining = true;
  {
    // Reading ends (a connection waiting for its next line sees end of input); a request under
    // way is answered and audited first.
    std::unique_lock lock(reg.mu);
    for (const auto& [id, fd] : reg.fds) shutdown(fd, SHUT_RD);
    if (reg.cv.wait_for(lock, drain, [&] { return reg.running == 0; })) return true;
  }
  // What is still running is told to stop: its statements and children are cancelled, and a
  // write to a client that does not read fails.
  state_->serving.Cancel();
  std::unique_lock lock(reg.mu);
  for (const auto& [id, fd] : reg.fds) shutdown(fd, SHUT_RDWR);
  return reg.cv.wait_for(lock, cancel_wait, [&] { return reg.running == 0; });
}

bool Server::stopping() const { return state_->draining.load(); }

size_t Server::OpenConnections() const {
  std::lock_guard lock(state_->conns->mu);
  return state_->conns->running;
}

namespace {

bool TransientAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

Status Server::Serve(Context& ctx, Listener& listener) {
  std::shared_ptr<Listener::State> ls = listener.state_;
  int fd;
  int wake_fd;
  {
    std::lock_guard lock(ls->mu);
    if (ls->closed || ls->released || ls->serving) {
      if (ctx.Cancelled()) return ctx.Err();
      return Error::Text(Sprintf("accept on %s: listener closed", ls->path));
    }
    ls->serving = true;
    fd = ls->fd;
    wake_fd = ls->wake_fd;
  }
  // The state outlives this call in the callback, so a cancel racing with our return is safe.
  ScopedOnCancel wake(ctx, [ls] {
    std::lock_guard lock(ls->mu);
    ls->closed = true;
    ls->Wake();
  });

  std::optional<Error> failure;
  int backoff_ms = 0;
  for (;;) {
    {
      std::lock_guard lock(ls->mu);
      if (ls->closed) break;
    }
    pollfd pfds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = SysErr(errno, "poll listener");
      break;
    }
    if (pfds[1].revents != 0 || pfds[0].revents == 0) continue;  // the loop head sees a close

    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    int cfd = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (cfd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) continue;
      if (TransientAcceptError(err)) {
        // A shortage passes: back off from 5 ms up to 1 s, waking early on close.
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        pollfd w = {wake_fd, POLLIN, 0};
        poll(&w, 1, backoff_ms);
        continue;
      }
      failure = SysErr(err, Sprintf("accept on %s", ls->path));
      break;
    }
    backoff_ms = 0;
    std::string conn_id = PeerAddressText(&peer, len);

    std::shared_ptr<State> st = state_;
    std::shared_ptr<ConnRegistry> reg = st->conns;
    uint64_t id = 0;
    size_t open = 0;
    {
      std::lock_guard lock(reg->mu);
      open = reg->running;
      if (open < st->limits.max_connections) {
        id = reg->next_id++;
        reg->fds.emplace(id, cfd);
        ++reg->running;
      }
    }
    if (open >= st->limits.max_connections) {
      // Over the limit: closed before a thread or a buffer is spent on it, but told why first,
      // so that the client can tell a full daemon from a crashed one.
      SendLimitRefusal(cfd, st->limits.max_connections);
      close(cfd);
      st->NoteRefusal(open);
      continue;
    }
    try {
      std::thread([st, reg, cfd, id, conn_id = std::move(conn_id)] {
        Status s = st->ServeConnLoop(st->serving, cfd, conn_id);
        (void)s;  // a connection's end concerns that connection alone
        // Shutdown waits for `running` to reach zero, not for this thread to end: what the
        // thread's requests made the crypto library keep is freed before it is counted out.
        base::ReleaseThreadCryptoState();
        std::lock_guard lock(reg->mu);
        reg->fds.erase(id);
        close(cfd);
        --reg->running;
        reg->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: drop this connection and treat it like any other shortage.
      std::lock_guard lock(reg->mu);
      reg->fds.erase(id);
      close(cfd);
      --reg->running;
      reg->cv.notify_all();
      backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
      pollfd w = {wake_fd, POLLIN, 0};
      poll(&w, 1, backoff_ms);
    }
  }

  {
    std::lock_guard lock(ls->mu);
    ls->serving = false;
    ls->Release();
  }
  if (ctx.Cancelled()) return ctx.Err();
  if (failure) return *failure;
  return Error::Text(Sprintf("accept on %s: listener closed", ls->path));
}

}  // namespace corvaneld::rpc
