/*
 * Drives the RPC server in-process with real bytes over Unix sockets and checks what comes back.
 * One fixture hands ServeConn one end of a socket pair under a connection id the test picks; the
 * other goes through ListenUnix and Serve. A request line built by Req travels through
 * Client::Call, and the parsed reply is compared with what the fake authorizer, the fake audit
 * recorder and the handler counter saw on the server's side. Request ids and handshakes belong to
 * the server, not to a connection, so ids must differ within a test, and ordinary methods need a
 * daemon.hello first. Limits, handlers and the flush function are set before the first connection
 * of a test.
 */
#include "rpc/server.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/memory.h"
#include "rpc/methods.h"
#include "testing.h"

namespace corvaneld::rpc {
namespace {

// ---- clients -------------------------------------------------------------------------------

class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  // The client owns its descriptor. Closing it is how a test hangs up: the server's thread reads
  // end of input and returns from ServeConn, so c.reset() followed by a join waits for a finished
  // connection.
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice, and the second close could hit a number another
  // thread has been given meanwhile.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Best effort: the server may close while a long line is still being written.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE result; without it SIGPIPE would
      // end the whole test process. send may take only part of a long line, so the loop drops the
      // bytes that went out and offers the rest.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The next response line without its line feed; nullopt at end of input.
  std::optional<std::string> ReadLine() {
    for (;;) {
      // The buffer is searched before the socket is read, because one recv can bring several
      // replies. If "A\nB\n" arrives at once, this call returns "A" and keeps "B\n", and the next
      // call returns "B" without touching the socket. Reading first would block there.
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      char tmp[4096];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      // Bytes without a line feed at the end of input are not returned as a line, so a reply cut
      // off halfway counts as no reply. A receive error, such as a reset by the peer, ends in
      // nullopt as well.
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  json::Value Call(const std::string& line) {
    // Call sends one line and waits for one reply, so a request sent this way has been answered,
    // and its handler is done, when the test goes on. The checks are EXPECTs because ASSERT needs
    // a function returning void; after a failed one the caller gets a null value.
    EXPECT_TRUE(Send(line + "\n"));
    std::optional<std::string> resp = ReadLine();
    EXPECT_TRUE(resp.has_value()) << "no response to " << line;
    if (!resp) return json::Value();
    Result<json::Value> v = json::Parse(*resp);
    EXPECT_TRUE(v.ok()) << *resp;
    return v.ok() ? *v : json::Value();
  }
  // Ends the client's writing side while its reading side stays open: the server sees end of input
  // but can still send the replies it owes.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_;
};

// The client socket is not bound to a path, so the server names its peer "@". Clients dialled this
// way therefore share one connection id, and one hello on the same server counts for them all.
std::unique_ptr<Client> Dial(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  // The zeroed structure supplies the NUL after the copied path, which ends the name although the
  // full structure size is passed as the address length.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  return std::make_unique<Client>(fd);
}

std::string Req(const std::string& id, const std::string& method, const std::string& params = "{}",
                const std::string& extra = "") {
  // The pieces are joined without escaping: id and method must be plain text, and params a
  // complete JSON value. `extra` goes into the envelope object after params and so starts with its
  // own comma, as in ,"capability_token":"deny:token_revoked".
  return R"({"schema_version":1,"request_id":")" + id + R"(","method":")" + method +
         R"(","params":)" + params + extra + "}";
}

// The smallest offer a hello succeeds with needs both lists: envelope version 1 and the framing
// "json". WelcomeCases shows the refusal when either is absent.
const char* kHelloParams =
    R"({"client":{"name":"t","supported_envelope":[1],"supported_framings":["json"]}})";

std::string Str(const json::Value& v, std::string_view key) {
  // An absent field and one that is not a string both give "<missing>", so a lookup that finds
  // nothing shows up in the failure text and does not pass for an empty value.
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : std::string("<missing>");
}
// Meant for replies that carry a data member. Error replies hold code, details and message there;
// a successful reply whose data has no code yields "<missing>", so comparing it with an error code
// fails as it should.
std::string Code(const json::Value& resp) { return Str(*resp.find("data"), "code"); }
std::string Message(const json::Value& resp) { return Str(*resp.find("data"), "message"); }
bool Ok(const json::Value& resp) {
  return resp.find("ok") != nullptr && resp.find("ok")->as_bool();
}

std::string Compact(const json::Value& v) {
  // Object keys are written in sorted order, which is why the expected texts in the tests list
  // them alphabetically (code, details, message). An expected text in another order would fail
  // even with equal values.
  Result<std::string> s = json::Write(v);
  return s.ok() ? *s : std::string("<unencodable>");
}

// ---- fakes ---------------------------------------------------------------------------------

struct AuthCall {
  std::optional<std::string> capability;
  std::string repository_id;
  std::string token;
};

// Allows every token except "deny:<reason>", which is denied with that reason.
class FakeAuthorizer : public Authorizer {
 public:
  AuthContext Authorize(const std::optional<std::string>& capability, const std::string& repo,
                        const std::string& token) override {
    // Authorize runs on connection threads while the tests read `calls`, so both sides take this
    // mutex. The call is recorded before the decision, so denied requests are counted too.
    std::lock_guard lock(mu);
    calls.push_back({capability, repo, token});
    AuthContext a;
    a.repository_id = repo;
    a.client_id = "client-1";
    // The five characters of "deny:" are cut off and the rest becomes the reason:
    // "deny:token_revoked" denies with token_revoked. A bare "deny:" denies with an empty reason,
    // which lets a test see what code the server puts in its place. The capability is filled in
    // for allowed tokens alone.
    if (token.rfind("deny:", 0) == 0) {
      a.decision = "denied";
      a.denial_reason = token.substr(5);
    } else {
      a.decision = "allowed";
      a.capability = capability.value_or("");
    }
    return a;
  }
  std::mutex mu;
  std::vector<AuthCall> calls;
};

// What the recorder was handed for one request, copied so that it can be inspected after the
// request is gone. `code` is the error code in the response's data, and is empty when the response
// was ok.
struct AuditRow {
  std::string request_id;
  std::string method;
  AuthContext auth;
  bool ok;
  std::string code;
};

class FakeRecorder : public AuditRecorder {
 public:
  Result<std::string> RecordRPC(Context&, const Envelope& env, const AuthContext& auth,
                                const Response& resp) override {
    std::lock_guard lock(mu);
    std::string code = resp.ok ? "" : Str(resp.data, "code");
    // The row is stored before `fail` is looked at, so the list holds attempts, including those
    // answered with an error. A test that sets `fail` must not take the number of rows for the
    // number of ids handed out.
    rows.push_back({env.request_id, env.method, auth, resp.ok, code});
    if (fail) return Error::Text("audit chain unavailable");
    // The id is the row's position counted from 1. On a fresh recorder the hello gets "1" and the
    // request after it "2", the values several tests expect as audit_id.
    return std::to_string(rows.size());
  }
  std::vector<AuditRow> Rows() {
    // A copy is returned so the caller can index it without the lock while connection threads go
    // on adding rows.
    std::lock_guard lock(mu);
    return rows;
  }
  std::mutex mu;
  std::vector<AuditRow> rows;
  std::atomic<bool> fail{false};
};

// ---- fixture -------------------------------------------------------------------------------

class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : auth_(std::make_shared<FakeAuthorizer>()), recorder_(std::make_shared<FakeRecorder>()) {
    server_.set_daemon_version("9.9.9");
    server_.set_substrate_schema(10);
    server_.set_authorizer(auth_);
    server_.set_audit_recorder(recorder_);
    // The server works on the fixture's own registry, so a method added by one test does not show
    // up in another through the shared registry.
    server_.set_method_registry(&registry_);
    server_.Register("status", [this](Context&, const Envelope& env) -> Result<json::Value> {
      // Echoes the request back and counts the call. Tests that expect a refusal check this
      // counter to prove that nothing ran, which the reply's code alone would not show.
      ++handler_calls_;
      return json::Obj({{"method", env.method}, {"params", env.params}});
    });
    server_.Register("run.cancel", [](Context&, const Envelope&) -> Result<json::Value> {
      // An error with a code, wrapped in plain text. The reply must carry the inner code and the
      // inner message "run is completed", without the "cancel run: " in front, so the server has
      // to look through the wrapping.
      return Errorf("cancel run: %w", NewError(codes::kInvalidTransition, "run is completed"));
    });
    server_.Register("run.pause", [](Context&, const Envelope&) -> Result<json::Value> {
      // An error without a code, which the server has to answer as internal_error with this text
      // as its message.
      return Error::Text("boom");
    });
    server_.Register("repo.list", [](Context&, const Envelope&) -> Result<json::Value> {
      // A null result, which must reach the client as an empty object.
      return json::Value();
    });
  }

  ~ServerTest() override {
    // Joining here, before the members go away, keeps the server, the context and the registry
    // alive for as long as a connection thread uses them. The join ends because the clients are
    // locals of the test body: they are destroyed first, and their closed sockets end ServeConn. A
    // client kept in a fixture member would leave this waiting on an idle connection.
    for (auto& t : conn_threads_) {
      if (t.joinable()) t.join();
    }
  }

  // A connection served by ServeConn over a socket pair with the given connection id.
  std::unique_ptr<Client> Connect(const std::string& conn_id) {
    // A socket pair has no listener and no peer address, so the test itself supplies the
    // connection id. Two calls with the same id give two sockets that the server treats as the
    // same peer for the handshake.
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int server_fd = sv[1];
    // The descriptor and the id are captured by value because the thread outlives this call.
    // ServeConn owns sv[1] and closes it on return; sv[0] belongs to the returned client. The
    // status is dropped, as the tests judge a connection by what its client reads.
    conn_threads_.emplace_back([this, server_fd, conn_id] {
      Status s = server_.ServeConn(ctx_, server_fd, conn_id);
      (void)s;
    });
    return std::make_unique<Client>(sv[0]);
  }

  std::unique_ptr<Client> ConnectWithHello(const std::string& conn_id) {
    auto c = Connect(conn_id);
    // The counter keeps hello ids apart within a test: "hello-conn-a0", then "hello-conn-b1". A
    // repeated id would be refused as a duplicate even from another connection. Each hello also
    // adds one audit row, which the row counts in the tests include.
    json::Value r =
        c->Call(Req("hello-" + conn_id + std::to_string(hellos_++), "daemon.hello", kHelloParams));
    EXPECT_TRUE(Ok(r)) << Compact(r);
    return c;
  }

  Context ctx_;
  // Declared before server_ and so destroyed after it: the server keeps a plain pointer to this
  // registry, which must outlive it.
  MethodRegistry registry_;
  Server server_;
  std::shared_ptr<FakeAuthorizer> auth_;
  std::shared_ptr<FakeRecorder> recorder_;
  std::atomic<int> handler_calls_{0};
  std::vector<std::thread> conn_threads_;
  int hellos_ = 0;
};

TEST_F(ServerTest, HandshakeRequiredBeforeOrdinaryMethods) {
  auto c = Connect("conn-a");
  // The refusal comes before the handler but not before the audit: the reply has audit_id "1" and
  // the handler counter stays at 0.
  json::Value r = c->Call(Req("r1", "status", R"({"repository_id":"R"})"));
  EXPECT_FALSE(Ok(r));
  EXPECT_EQ(Code(r), "version_incompatible");
  EXPECT_EQ(Message(r), "daemon.hello must run before ordinary RPC routes");
  EXPECT_EQ(Str(r, "audit_id"), "1");
  EXPECT_EQ(handler_calls_, 0);

  r = c->Call(Req("r2", "daemon.hello", kHelloParams));
  ASSERT_TRUE(Ok(r)) << Compact(r);
  EXPECT_EQ(Str(r, "request_id"), "r2");

  r = c->Call(Req("r3", "status", R"({"repository_id":"R"})"));
  EXPECT_TRUE(Ok(r)) << Compact(r);
  EXPECT_EQ(handler_calls_, 1);

  // The handshake is bound to the connection id, not the socket.
  auto other = Connect("conn-b");
  r = other->Call(Req("r4", "status", R"({"repository_id":"R"})"));
  EXPECT_EQ(Code(r), "version_incompatible");
  auto same_id = Connect("conn-a");
  r = same_id->Call(Req("r5", "status", R"({"repository_id":"R"})"));
  EXPECT_TRUE(Ok(r));

  std::vector<AuditRow> rows = recorder_->Rows();
  // Five requests make five rows, the two refused ones included. The requests run one at a time,
  // and a reply carries its row's id, so the index follows the order of the calls: rows[2] is r3,
  // the first one that reached the authorizer.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].auth.decision, "denied");
  EXPECT_EQ(rows[0].auth.denial_reason, "version_incompatible");
  EXPECT_EQ(rows[0].auth.repository_id, "R");
  EXPECT_EQ(rows[1].method, "daemon.hello");
  EXPECT_EQ(rows[1].auth.decision, "allowed");
  EXPECT_EQ(rows[2].auth.decision, "allowed");
  EXPECT_EQ(rows[2].auth.client_id, "client-1");
}

TEST_F(ServerTest, HelloIsNotAuthorizedAndFailedHelloLeavesNoHandshake) {
  auto c = Connect("conn-h");
  // The hello offers envelope version 2 alone and carries a token the fake authorizer would deny.
  // Getting version_incompatible and not token_invalid, with no call recorded below, shows that a
  // hello's token is not put to the authorizer.
  json::Value r = c->Call(Req("h1", "daemon.hello", R"({"client":{"supported_envelope":[2]}})",
                              R"(,"capability_token":"deny:token_invalid")"));
  EXPECT_EQ(Code(r), "version_incompatible");
  EXPECT_EQ(Message(r), "client and daemon have no shared envelope version");
  EXPECT_FALSE(server_.hasHandshake("conn-h"));
  // A failed hello must leave the connection where it was. The same code comes back here, so it is
  // the message that tells a missing handshake from the version mismatch above.
  r = c->Call(Req("h2", "status", R"({"repository_id":"R"})"));
  EXPECT_EQ(Code(r), "version_incompatible");
  EXPECT_EQ(Message(r), "daemon.hello must run before ordinary RPC routes");

  std::vector<AuditRow> rows = recorder_->Rows();
  ASSERT_EQ(rows.size(), 2u);
  // The same error code is audited in two ways. A hello that finds no shared version is recorded
  // as "allowed" with the failure in the response, while an ordinary method called without a
  // handshake is recorded as "denied" for that reason.
  EXPECT_EQ(rows[0].auth.decision, "allowed");
  EXPECT_EQ(rows[0].auth.denial_reason, "");
  EXPECT_EQ(rows[0].code, "version_incompatible");
  std::lock_guard lock(auth_->mu);
  EXPECT_TRUE(auth_->calls.empty());
}

// buildWelcome is called directly, so there is no connection, no handshake mark and no audit row;
// what is tested is how the hello's params are judged and in which order. An empty client object
// fails on both lists but reports the envelope, so the envelope is checked before the framing.
TEST_F(ServerTest, WelcomeCases) {
  struct Case {
    std::string params;
    std::string code;  // empty: success
    std::string message;
    std::string details;
  };
  const std::string env_details = R"({"daemon_supported_envelope":[1]})";
  const std::string framing_details = R"({"daemon_supported_framings":["json"]})";
  // The offered version has to be the integer 1 inside a list: a bare 1, the string "1" and the
  // number 1.0 do not match. Framing names are case-sensitive, so "JSON" is no match for "json".
  // In the last case [3,1] and ["cbor","json"] succeed, so a match may stand anywhere in its list,
  // and the unknown member x is ignored.
  const Case cases[] = {
      {"{}", "schema_invalid", "daemon.hello requires a client object", "null"},
      {R"({"client":"x"})", "schema_invalid", "daemon.hello requires a client object", "null"},
      {R"({"client":null})", "schema_invalid", "daemon.hello requires a client object", "null"},
      {R"({"client":{}})", "version_incompatible",
       "client and daemon have no shared envelope version", env_details},
      {R"({"client":{"supported_envelope":1,"supported_framings":["json"]}})",
       "version_incompatible", "client and daemon have no shared envelope version", env_details},
      {R"({"client":{"supported_envelope":["1"],"supported_framings":["json"]}})",
       "version_incompatible", "client and daemon have no shared envelope version", env_details},
      {R"({"client":{"supported_envelope":[1.0],"supported_framings":["json"]}})",
       "version_incompatible", "client and daemon have no shared envelope version", env_details},
      {R"({"client":{"supported_envelope":[1]}})", "version_incompatible",
       "client and daemon have no shared framing", framing_details},
      {R"({"client":{"supported_envelope":[1],"supported_framings":["JSON","xml"]}})",
       "version_incompatible", "client and daemon have no shared framing", framing_details},
      {R"({"client":{"supported_envelope":[3,1],"supported_framings":["cbor","json"],"x":1}})", "",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Result<json::Value> params = json::Parse(c.params);
    ASSERT_TRUE(params.ok());
    Result<json::Value> w = server_.buildWelcome(*params);
    if (c.code.empty()) {
      ASSERT_TRUE(w.ok()) << w.error().text();
      // The whole object is compared, so a field added to the welcome has to be added here at its
      // sorted place. The etag is taken from MethodsETag(), which lets the method table change
      // without touching this test.
      EXPECT_EQ(Compact(*w),
                R"({"daemon_version":"9.9.9","envelope":1,"framing":"json","methods_etag":")" +
                    MethodsETag() +
                    R"(","sealed_apply":{"key_loaded":false,"public_key":null,"supported":false},)"
                    R"("substrate":"postgres","substrate_schema":10})");
      continue;
    }
    ASSERT_FALSE(w.ok());
    // AsRpc gives null for an error that carries no code, so the pointer is checked before the
    // code, text and details are read.
    const Error* rpc = w.error().AsRpc();
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code(), c.code);
    EXPECT_EQ(rpc->text(), c.message);
    EXPECT_EQ(Compact(rpc->details()), c.details);
  }
}

TEST_F(ServerTest, WelcomeSealedApplyFromStatusFunction) {
  Result<json::Value> params = json::Parse(kHelloParams);
  ASSERT_TRUE(params.ok());
  json::Value status = json::Obj({{"supported", true}, {"key_loaded", true}});
  // The lambda holds `status` by reference, so the assignment further down changes what the next
  // buildWelcome gets. That works because the function is asked again for each welcome and its
  // answer is not kept.
  server_.set_sealed_apply_func([&status] { return status; });
  Result<json::Value> w = server_.buildWelcome(*params);
  ASSERT_TRUE(w.ok());
  // The function's object replaces the server's own one as a whole: public_key, present in the
  // default, is absent here, so the two are not merged.
  EXPECT_EQ(Compact(*w->find("sealed_apply")), R"({"key_loaded":true,"supported":true})");
  // A function that yields nothing falls back to the server's own object.
  status = json::Value();
  w = server_.buildWelcome(*params);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(Compact(*w->find("sealed_apply")),
            R"({"key_loaded":false,"public_key":null,"supported":false})");
}

TEST_F(ServerTest, DuplicateRequestIDs) {
  auto a = ConnectWithHello("conn-a");
  auto b = ConnectWithHello("conn-b");
  size_t base_rows = recorder_->Rows().size();

  json::Value r = a->Call(Req("dup", "status", R"({"repository_id":"R"})"));
  EXPECT_TRUE(Ok(r));
  EXPECT_EQ(handler_calls_, 1);

  // The used id comes back with the same method, with a hello and with an unknown method, from the
  // connection that used it and from another one. All six get duplicate_request, so the id is
  // checked before the method is looked at, and the set of ids is shared between connections.
  const std::string again[] = {
      Req("dup", "status", R"({"repository_id":"R"})"),
      Req("dup", "daemon.hello", kHelloParams),
      Req("dup", "no.such.method"),
  };
  for (const std::string& line : again) {
    for (Client* c : {a.get(), b.get()}) {
      r = c->Call(line);
      EXPECT_EQ(Code(r), "duplicate_request");
      EXPECT_EQ(Message(r), "daemon RPC request_id was already used");
      EXPECT_EQ(Str(r, "request_id"), "dup");
      EXPECT_EQ(r.find("audit_id"), nullptr);
    }
  }
  EXPECT_EQ(handler_calls_, 1);

  // A failed request uses up its id too.
  r = a->Call(Req("failed-once", "no.such.method"));
  EXPECT_EQ(Code(r), "method_unknown");
  r = b->Call(Req("failed-once", "status", R"({"repository_id":"R"})"));
  EXPECT_EQ(Code(r), "duplicate_request");
  // Two rows beyond the hellos: the first "dup" and the failed "failed-once". The seven duplicates
  // added none, which matches their replies having no audit_id.
  EXPECT_EQ(recorder_->Rows().size(), base_rows + 2);

  // A line that fails decoding does not use up its id.
  r = a->Call(R"({"schema_version":1,"request_id":"fresh","method":"status","params":null})");
  EXPECT_EQ(Code(r), "schema_invalid");
  EXPECT_EQ(Str(r, "request_id"), "");
  EXPECT_EQ(r.find("audit_id"), nullptr);
  r = a->Call(Req("fresh", "status", R"({"repository_id":"R"})"));
  EXPECT_TRUE(Ok(r)) << Compact(r);
  EXPECT_EQ(recorder_->Rows().size(), base_rows + 3);
}

TEST_F(ServerTest, MarkRequestIsAtomicAcrossThreads) {
  // Eight threads mark the same new id and exactly one may be told it was unseen. If looking up
  // and inserting were two separate steps, two threads could both pass and a request could run
  // twice. Twenty rounds, each with its own id, give such a race more chances to show.
  for (int round = 0; round < 20; ++round) {
    std::string id = "race-" + std::to_string(round);
    std::atomic<int> fresh{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (!server_.markRequest(id)) ++fresh;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fresh, 1);
  }
  EXPECT_FALSE(server_.markRequest(""));
  EXPECT_FALSE(server_.markRequest(""));  // an empty id is never recorded
}

TEST_F(ServerTest, FramingBlankLinesCRLFAndFinalLineWithoutLineFeed) {
  auto c = ConnectWithHello("conn-f");
  // Three blank lines made of spaces, tabs and carriage returns. Had the server answered one of
  // them, the first reply read below would not be the one for "crlf".
  ASSERT_TRUE(c->Send("\n \t \r\n\r\n   \n"));
  ASSERT_TRUE(c->Send("  " + Req("crlf", "status", R"({"repository_id":"R"})") + " \t\r\n"));
  std::optional<std::string> line = c->ReadLine();
  ASSERT_TRUE(line.has_value());
  Result<json::Value> r = json::Parse(*line);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Str(*r, "request_id"), "crlf");
  EXPECT_TRUE(Ok(*r));
  EXPECT_EQ(line->find('\r'), std::string::npos);

  // Several requests in one write are answered in order; the last needs no line feed.
  ASSERT_TRUE(c->Send(Req("p1", "daemon.describe") + "\n" + Req("p2", "repo.list") + "\n" +
                      Req("p3", "status", R"({"repository_id":"R"})")));
  // The third request has no line feed; closing the writing side is what completes it. The server
  // must serve the bytes left in its buffer at end of input, and can still answer because the
  // client keeps reading.
  c->ShutdownWrite();
  for (const char* want : {"p1", "p2", "p3"}) {
    line = c->ReadLine();
    ASSERT_TRUE(line.has_value()) << want;
    r = json::Parse(*line);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Str(*r, "request_id"), want);
  }
  EXPECT_FALSE(c->ReadLine().has_value());
  // Blank lines wrote no audit rows: hello + crlf + p1..p3.
  EXPECT_EQ(recorder_->Rows().size(), 5u);
}

// A hello line padded to exactly `size` bytes before its line feed.
std::string PaddedHello(const std::string& id, size_t size) {
  // The filler goes into an extra member of params, which a hello ignores, so the line stays a
  // valid request at the chosen length. `size` has to be at least the length of head and tail
  // together, since the subtraction below is unsigned.
  std::string head = R"({"schema_version":1,"request_id":")" + id +
                     R"(","method":"daemon.hello","params":{"client":{"supported_envelope":[1],)"
                     R"("supported_framings":["json"]},"pad":")";
  std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ServerTest, LongestLineIsServedAndALongerOneClosesTheConnection) {
  auto c = Connect("conn-long");
  // The longest accepted line is one byte short of kMaxEnvelopeBytes: 8388607 bytes, or 8388608
  // with its line feed. The next test line is one byte longer and crosses the limit.
  std::string longest = PaddedHello("longest", kMaxEnvelopeBytes - 1);
  ASSERT_EQ(longest.size(), 8388607u);
  json::Value r = c->Call(longest);
  EXPECT_TRUE(Ok(r)) << Message(r);

  ASSERT_TRUE(c->Send(Req("before", "daemon.describe") + "\n"));
  std::string too_long = PaddedHello("too-long", kMaxEnvelopeBytes);
  // The result of Send is ignored because the server may close before it has taken all 8 MiB. The
  // request sent earlier must still get its answer, while the one behind the long line must not
  // run.
  c->Send(too_long + "\n" + Req("after", "daemon.describe") + "\n");
  std::optional<std::string> line = c->ReadLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"("request_id":"before")"), std::string::npos);
  EXPECT_FALSE(c->ReadLine().has_value());
  // markRequest returning false means the id had not been seen, which proves that the server did
  // not decode that request. The call also records the id, so this probe works once per id.
  EXPECT_FALSE(server_.markRequest("after"));  // never reached
  EXPECT_FALSE(server_.markRequest("too-long"));
}

// Each request runs under a context of its own below the connection's: whatever a handler
// registers on its context never lands on the context the server was given.
TEST_F(ServerTest, RequestsRunUnderChildContexts) {
  std::atomic<size_t> during{0};
  server_.Register("repo.resolve", [&](Context& ctx, const Envelope&) -> Result<json::Value> {
    EXPECT_NE(&ctx, &ctx_);
    // Fifty callbacks are left on the request's context. Were it the connection's or the fixture's
    // context, they would pile up over a long connection; the count on ctx_, read while the
    // handler runs, has to stay at 1.
    for (int i = 0; i < 50; ++i) ctx.OnCancel([] {});  // left registered on purpose
    during = ctx_.CallbackCount();
    return json::Value();
  });
  auto c = ConnectWithHello("conn-ctx");
  for (int i = 0; i < 4; ++i) {
    json::Value r =
        c->Call(Req("ctx-" + std::to_string(i), "repo.resolve", R"({"repository_id":"R"})"));
    ASSERT_TRUE(Ok(r)) << Compact(r);
  }
  // Only the connection's own context is registered on the given one, however many requests and
  // statements ran.
  EXPECT_EQ(during.load(), 1u);
  EXPECT_EQ(ctx_.CallbackCount(), 1u);
  // Closing the client ends ServeConn, and the join waits until the thread has taken its context
  // off ctx_. Reading the count before the join could still find 1.
  c.reset();
  for (auto& t : conn_threads_) t.join();
  conn_threads_.clear();
  EXPECT_EQ(ctx_.CallbackCount(), 0u);
}

// A request whose work marked its thread (a large database exchange) gives the freed memory back
// once it is answered, so the next request on the connection finds nothing owed; an unmarked
// request leaves nothing to pay.
TEST_F(ServerTest, AMarkedRequestGivesMemoryBackOnceAnswered) {
  server_.Register("repo.resolve", [](Context&, const Envelope& env) -> Result<json::Value> {
    // What this thread owed when the request began, then the request's own mark.
    const bool owed = base::ReturnMemoryIfOwed();
    if (env.params.find("mark") != nullptr) base::OweMemoryReturn();
    return json::Obj({{"owed", owed}});
  });
  auto c = ConnectWithHello("conn-memory");
  struct Step {
    const char* id;
    const char* params;
    bool owed_before;
  };
  // The debt belongs to the thread, and a connection keeps one thread, so the three steps share
  // it. "marks" leaves a debt after its own check; if the server did not pay it once the answer
  // was out, "after-mark" would report owed as true.
  const Step steps[] = {
      {"plain", R"({"repository_id":"R"})", false},
      {"marks", R"({"repository_id":"R","mark":true})", false},
      {"after-mark", R"({"repository_id":"R"})", false},
  };
  for (const Step& step : steps) {
    json::Value r = c->Call(Req(step.id, "repo.resolve", step.params));
    ASSERT_TRUE(Ok(r)) << Compact(r);
    EXPECT_EQ(r.find("data")->find("owed")->as_bool(), step.owed_before) << step.id;
  }
}

// Parsed requests are charged to the shared budget: one whose values would not fit is refused
// with an answer, nothing of it runs, and the connection and the budget go on as before.
TEST_F(ServerTest, RequestBeyondTheMemoryBudgetIsRefusedAndTheConnectionGoesOn) {
  ServerLimits limits;
  limits.memory_budget = 4 << 20;
  server_.set_limits(limits);
  auto c = ConnectWithHello("conn-budget");
  // 300,000 small numbers: well under the line limit, far over 4 MiB once parsed.
  std::string values = "[1";
  // The line is 600,001 bytes: "[1", then 299,999 times ",1", then "]". That is far below the line
  // limit and fits the budget as text, but 4 MiB leaves less than 14 bytes for each of the 300,000
  // parsed values, so it is the parsed form that is refused.
  for (int i = 1; i < 300000; ++i) values += ",1";
  values += "]";
  json::Value r = c->Call(Req("big", "status", R"({"repository_id":"R","v":)" + values + "}"));
  EXPECT_EQ(Code(r), "request_budget_exhausted");
  EXPECT_EQ(Message(r), kErrRequestBudget);
  EXPECT_EQ(Str(r, "request_id"), "");
  EXPECT_EQ(handler_calls_.load(), 0);
  EXPECT_FALSE(server_.markRequest("big"));  // never decoded, so never used
  // A request that fits is served on the same connection, and nothing stays charged.
  r = c->Call(Req("small", "status", R"({"repository_id":"R","v":[1,2,3]})"));
  EXPECT_TRUE(Ok(r)) << Compact(r);
  EXPECT_EQ(server_.MemoryInUse(), 0u);
}

// A line that would take the buffer beyond the budget closes its connection; the budget is given
// back and other connections are served.
TEST_F(ServerTest, LongLineBeyondTheMemoryBudgetClosesItsConnection) {
  ServerLimits limits;
  limits.memory_budget = 1 << 20;
  server_.set_limits(limits);
  auto greedy = Connect("conn-greedy");
  // 3 MiB is below the 8 MiB line limit, so the length alone would not end this connection; the 1
  // MiB budget does. Send may stop halfway when the server closes, hence its result is not
  // checked.
  greedy->Send(PaddedHello("greedy", 3 << 20) + "\n");
  EXPECT_FALSE(greedy->ReadLine().has_value());
  greedy.reset();
  // The join makes the check below exact: the connection's share is back once its thread has
  // ended.
  for (auto& t : conn_threads_) t.join();
  conn_threads_.clear();
  EXPECT_EQ(server_.MemoryInUse(), 0u);
  // A quarter MiB fits the budget; the buffer's growth is given back once the line is parsed.
  auto modest = Connect("conn-modest");
  // 256 KiB is 262,144 bytes. The first 64 KiB of a line buffer are free of charge, so the line
  // needs at least 196,608 bytes of the budget, well within 1 MiB.
  json::Value r = modest->Call(PaddedHello("modest", 256 << 10));
  EXPECT_TRUE(Ok(r)) << Message(r);
  EXPECT_EQ(server_.MemoryInUse(), 0u);
}

// A line left incomplete closes its connection once its time is up; a connection that merely
// waits between requests stays open.
TEST_F(ServerTest, IncompleteLineClosesItsConnectionAfterTheLineTimeout) {
  ServerLimits limits;
  limits.line_timeout = std::chrono::milliseconds(200);
  server_.set_limits(limits);
  auto idle = ConnectWithHello("conn-idle");
  auto half = Connect("conn-half");
  // Half a request without a line feed: its first byte starts the clock. The read that follows has
  // nothing to return until the server closes the connection after about 200 ms.
  ASSERT_TRUE(half->Send(R"({"schema_version":1,"request_id":"half","method":)"));
  EXPECT_FALSE(half->ReadLine().has_value());  // closed by the daemon, not by this test
  EXPECT_FALSE(server_.markRequest("half"));
  // The idle connection was waiting before the half line was even sent, so by now it has been
  // silent for longer than the time-out. It is served because no line of its own was under way.
  json::Value r = idle->Call(Req("idle-later", "daemon.describe"));
  EXPECT_TRUE(Ok(r)) << Compact(r);
}

// A handler that answers `bytes` bytes of text, charged to the request before it is made.
Handler SizedAnswer() {
  return [](Context& ctx, const Envelope& env) -> Result<json::Value> {
    int64_t bytes = 0;
    if (const json::Value* b = env.params.find("bytes")) b->AsInt64(&bytes);
    // The charge comes before the string is built, so a refused answer costs no memory: TRY
    // returns the budget error and the next line does not run. A request without "bytes" asks for
    // 0.
    TRY(ChargeAnswer(ctx, static_cast<size_t>(bytes)));
    return json::Obj({{"text", std::string(static_cast<size_t>(bytes), 'a')}});
  };
}

std::string SizedReq(const std::string& id, size_t bytes) {
  // The method is fixed to repo.resolve, so a test using this must have registered SizedAnswer
  // under that name.
  return Req(id, "repo.resolve", R"({"repository_id":"R","bytes":)" + std::to_string(bytes) + "}");
}

template <typename Pred>
bool Within(std::chrono::seconds limit, Pred pred) {
  // Polls every 10 ms and returns as soon as the condition holds, so a generous limit costs time
  // only when the test is failing. The condition is tried before the clock is read, so it gets at
  // least one chance. The steady clock keeps a change of the system time from shortening the wait.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What an answer holds is charged to the shared budget until it has been written: an answer that
// does not fit, whether alone or beside one still waiting for its reader, is refused with its own
// code, the connection goes on, and the budget is whole again afterwards.
TEST_F(ServerTest, AnswersAreChargedToTheMemoryBudgetUntilWritten) {
  ServerLimits limits;
  limits.memory_budget = 8 << 20;
  server_.set_limits(limits);
  server_.Register("repo.resolve", SizedAnswer());
  auto c = ConnectWithHello("conn-answers");
  json::Value r = c->Call(SizedReq("fits", 1 << 20));
  ASSERT_TRUE(Ok(r)) << Message(r);
  EXPECT_EQ(Str(*r.find("data"), "text").size(), size_t{1} << 20);
  EXPECT_EQ(server_.MemoryInUse(), 0u);

  // 9 MiB is 9437184 bytes against a budget of 8388608, so this answer could not fit even with the
  // budget empty. The size it asked for is given both in the message and as answer_bytes in the
  // details.
  r = c->Call(SizedReq("too-big", 9 << 20));
  EXPECT_EQ(Code(r), "request_budget_exhausted");
  EXPECT_EQ(Message(r),
            "daemon RPC answer refused: its 9437184 bytes do not fit the daemon's request memory "
            "budget now");
  EXPECT_EQ(Compact(*r.find("data")->find("details")), R"({"answer_bytes":9437184})");
  EXPECT_EQ(server_.MemoryInUse(), 0u);

  // A 6 MiB answer nobody reads holds its share; 3 MiB more does not fit beside it, 1 MiB does.
  auto stalled = ConnectWithHello("conn-stalled");
  ASSERT_TRUE(stalled->Send(SizedReq("held", 6 << 20) + "\n"));
  // Send returns before the handler has charged anything. Waiting until 6 MiB are in use makes the
  // next two results certain: 6 + 3 = 9 MiB goes over the 8 MiB budget, while 6 + 1 = 7 MiB stays
  // under it.
  ASSERT_TRUE(
      Within(std::chrono::seconds(30), [&] { return server_.MemoryInUse() >= (6u << 20); }));
  EXPECT_EQ(Code(c->Call(SizedReq("beside", 3 << 20))), "request_budget_exhausted");
  EXPECT_TRUE(Ok(c->Call(SizedReq("small", 1 << 20))));
  // Read at last, the held answer arrives whole and its share comes back.
  std::optional<std::string> line = stalled->ReadLine();
  ASSERT_TRUE(line.has_value());
  Result<json::Value> held = json::Parse(*line);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(Str(*held->find("data"), "text"), std::string(6 << 20, 'a'));
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return server_.MemoryInUse() == 0; }));
}

// A peer that stops reading its answer is cut off once no byte has gone out for the line
// time-out: its connection ends, the answer's share of the budget comes back, and other
// connections are served all along.
TEST_F(ServerTest, AnswerLeftUnreadClosesItsConnectionAfterTheLineTimeout) {
  ServerLimits limits;
  limits.line_timeout = std::chrono::milliseconds(300);
  server_.set_limits(limits);
  server_.Register("repo.resolve", SizedAnswer());
  auto other = ConnectWithHello("conn-other");
  auto stalled = ConnectWithHello("conn-unread");
  // The default budget takes this 8 MiB answer easily, so it is the time-out and not the budget
  // that ends the connection. Nobody reads, the socket fills up, and the writing thread then waits
  // with its share still charged.
  ASSERT_TRUE(stalled->Send(SizedReq("unread", 8 << 20) + "\n"));
  ASSERT_TRUE(Within(std::chrono::seconds(30), [&] { return server_.MemoryInUse() > 0; }));
  // Answered while the other connection's writer may be stuck: each connection has its own thread,
  // so a peer that does not read holds up itself alone.
  EXPECT_TRUE(Ok(other->Call(Req("meanwhile", "daemon.describe"))));
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] { return server_.MemoryInUse() == 0; }));
  // What was sent before the cut ends without its line feed: the connection was closed.
  EXPECT_FALSE(stalled->ReadLine().has_value());
  EXPECT_TRUE(Ok(other->Call(Req("after", "daemon.describe"))));
}

// Shutdown lets a request under way finish, its audit row included, and takes no new one;
// only a request still running after the drain time has its context ended.
TEST_F(ServerTest, ShutdownDrainsRequestsUnderWayBeforeCancelling) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, saw_cancel = false;
  server_.Register("repo.resolve", [&](Context& ctx, const Envelope& env) -> Result<json::Value> {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    if (Str(env.params, "mode") == "wait-for-cancel") {
      lock.unlock();
      ctx.Wait();
      lock.lock();
      saw_cancel = true;
      return Error::Cancelled();
    }
    // The handler stays here until the test lets go, which keeps the request under way while the
    // daemon's context ends and the shutdown starts. Reading Cancelled afterwards shows whether
    // either of them reached the request's context.
    cv.wait(lock, [&] { return release; });
    saw_cancel = ctx.Cancelled();
    return json::Obj({{"finished", true}});
  });
  // Served through Serve, as the daemon serves them.
  testing::TempDir dir;
  std::string path = dir.Join("d.sock");
  Result<std::unique_ptr<Listener>> l = ListenUnix(path);
  ASSERT_TRUE(l.ok());
  Context root;
  std::thread serving([&] { (void)server_.Serve(root, **l); });
  auto c = Dial(path);
  ASSERT_TRUE(Ok(c->Call(Req("h-drain", "daemon.hello", kHelloParams))));
  // Both lines go out in one send, so "next" is already waiting at the server when the shutdown
  // begins. Leaving it unanswered is then the server's decision and not a matter of timing.
  ASSERT_TRUE(c->Send(Req("slow", "repo.resolve", R"({"repository_id":"R"})") + "\n" +
                      Req("next", "daemon.describe") + "\n"));
  {
    std::unique_lock lock(mu);
    // Cancelling before the handler has started would test something else: the request might not
    // have been taken at all.
    cv.wait(lock, [&] { return started; });
  }
  root.Cancel();  // the daemon is stopping: the listener closes
  serving.join();
  // ShutdownConnections blocks until the connection threads are gone, and the handler waits for
  // this test to release it. Called on this thread it would sit out the drain time, so it gets a
  // thread of its own.
  std::thread stopper([&] {
    EXPECT_TRUE(server_.ShutdownConnections(std::chrono::minutes(2), std::chrono::seconds(30)));
  });
  while (!server_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    // The release waits until stopping() is true. A handler let go earlier could finish before the
    // shutdown began, and "next" would then rightly be served.
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  std::optional<std::string> line = c->ReadLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"("finished":true)"), std::string::npos) << *line;
  EXPECT_NE(line->find(R"("audit_id")"), std::string::npos) << *line;
  EXPECT_FALSE(c->ReadLine().has_value());  // "next" was never taken
  // Can be read without the lock: the stopper has been joined, and its success means that the
  // connection threads, the other users of this flag, have ended.
  EXPECT_FALSE(saw_cancel);
  EXPECT_EQ(recorder_->Rows().back().request_id, "slow");
  EXPECT_EQ(server_.OpenConnections(), 0u);
}

TEST_F(ServerTest, ShutdownCancelsWhatOutlastsTheDrain) {
  std::atomic<bool> started{false}, saw_cancel{false};
  server_.Register("repo.resolve", [&](Context& ctx, const Envelope&) -> Result<json::Value> {
    started = true;
    // The handler returns when its context ends and for no other reason, so without the server's
    // cancellation the shutdown below could not succeed.
    ctx.Wait();
    saw_cancel = true;
    return Error::Cancelled();
  });
  testing::TempDir dir;
  std::string path = dir.Join("d.sock");
  Result<std::unique_ptr<Listener>> l = ListenUnix(path);
  ASSERT_TRUE(l.ok());
  Context root;
  std::thread serving([&] { (void)server_.Serve(root, **l); });
  auto c = Dial(path);
  ASSERT_TRUE(Ok(c->Call(Req("h-cancel", "daemon.hello", kHelloParams))));
  ASSERT_TRUE(c->Send(Req("stuck", "repo.resolve", R"({"repository_id":"R"})") + "\n"));
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  root.Cancel();
  serving.join();
  EXPECT_FALSE(saw_cancel);  // the daemon's end alone does not cut a request short
  // A drain time of zero goes straight to the second stage: the request's context is ended, and up
  // to 30 seconds are given for the handler to notice and return.
  EXPECT_TRUE(server_.ShutdownConnections(std::chrono::milliseconds(0), std::chrono::seconds(30)));
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(server_.OpenConnections(), 0u);
}

TEST_F(ServerTest, UnknownMethodBeforeAndAfterHandshake) {
  auto c = Connect("conn-u");
  // An unknown method called before the hello gets the handshake error, so the handshake is
  // checked before the method's name. The same name after the hello gives method_unknown.
  json::Value r = c->Call(Req("u1", "no.such.method"));
  EXPECT_EQ(Code(r), "version_incompatible");
  c->Call(Req("u2", "daemon.hello", kHelloParams));
  r = c->Call(Req("u3", "no.such.method"));
  EXPECT_EQ(Code(r), "method_unknown");
  EXPECT_EQ(Message(r), "unknown daemon RPC method: no.such.method");
  std::vector<AuditRow> rows = recorder_->Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].auth.decision, "denied");
  EXPECT_EQ(rows[2].auth.denial_reason, "method_unknown");
}

TEST_F(ServerTest, RepositoryScopeAndAuthorizerRepository) {
  auto c = ConnectWithHello("conn-s");
  struct Case {
    // An authorized_repo of "-" means that the authorizer must not be called at all; anything else
    // is the repository it must be given. audited_repo is what the audit row must show, and the
    // two differ for methods without a single repository: repo.list with "R" is authorized without
    // a repository but audited under "R".
    std::string method, params, code, authorized_repo, audited_repo;
  };
  const Case cases[] = {
      {"status", R"({"repository_id":5})", "", "5", "5"},
      {"status", R"({"repository_id":"repo-a"})", "", "repo-a", "repo-a"},
      {"status", R"({"repository_id":true})", "", "true", "true"},
      {"status", "{}", "repo_not_registered", "-", ""},
      {"status", R"({"repository_id":null})", "repo_not_registered", "-", ""},
      {"status", R"({"repository_id":""})", "repo_not_registered", "-", ""},
      // Daemon-global and cross-repository methods: grants for all repositories only, but the
      // audit row still names the repository the request gave.
      {"repo.list", R"({"repository_id":"R"})", "", "", "R"},
      {"cross_repo.list", R"({"repository_id":7})", "method_unknown", "", "7"},
  };
  int n = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.method + " " + cs.params);
    size_t calls_before;
    {
      std::lock_guard lock(auth_->mu);
      // Counted under the lock just before the request, so the comparison below sees this
      // request's call alone. The hello adds nothing to the count.
      calls_before = auth_->calls.size();
    }
    json::Value r = c->Call(Req("scope-" + std::to_string(n++), cs.method, cs.params));
    if (cs.code.empty()) {
      EXPECT_TRUE(Ok(r)) << Compact(r);
    } else {
      EXPECT_EQ(Code(r), cs.code);
    }
    if (cs.code == "repo_not_registered") {
      EXPECT_EQ(Message(r), "daemon RPC route requires repository_id");
    }
    {
      std::lock_guard lock(auth_->mu);
      if (cs.authorized_repo == "-") {
        EXPECT_EQ(auth_->calls.size(), calls_before);
      } else {
        // This also holds for cross_repo.list, for which no handler is registered: the authorizer
        // is asked first, and the missing handler is found afterwards.
        ASSERT_EQ(auth_->calls.size(), calls_before + 1);
        EXPECT_EQ(auth_->calls.back().repository_id, cs.authorized_repo);
      }
    }
    AuditRow row = recorder_->Rows().back();
    EXPECT_EQ(row.auth.repository_id, cs.audited_repo);
    if (cs.code == "repo_not_registered") {
      EXPECT_EQ(row.auth.decision, "denied");
      EXPECT_EQ(row.auth.denial_reason, "repo_not_registered");
    }
  }
  std::lock_guard lock(auth_->mu);
  // The first recorded call belongs to the first case, because the hello did not go through the
  // authorizer. Its capability "read" comes from the method's entry and not from the request.
  EXPECT_EQ(auth_->calls.front().capability.value_or("<none>"), "read");
}

TEST_F(ServerTest, AuthorizationDenial) {
  auto c = ConnectWithHello("conn-d");
  json::Value r = c->Call(Req("d1", "status", R"({"repository_id":"R"})",
                              R"(,"capability_token":"deny:token_revoked")"));
  // The authorizer's reason becomes the reply's code, while the message is the same for any
  // denial.
  EXPECT_EQ(
      Compact(*r.find("data")),
      R"({"code":"token_revoked","details":null,"message":"daemon RPC authorization failed"})");
  r = c->Call(Req("d2", "status", R"({"repository_id":"R"})", R"(,"capability_token":"deny:")"));
  // The authorizer denied without giving a reason; the server fills in capability_missing, in the
  // reply and in the audit row, so a denial does not go out without a code.
  EXPECT_EQ(Code(r), "capability_missing");
  EXPECT_EQ(handler_calls_, 0);
  std::vector<AuditRow> rows = recorder_->Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].auth.decision, "denied");
  EXPECT_EQ(rows[1].auth.denial_reason, "token_revoked");
  EXPECT_EQ(rows[1].auth.client_id, "client-1");
  EXPECT_EQ(rows[2].auth.denial_reason, "capability_missing");
  std::lock_guard lock(auth_->mu);
  EXPECT_EQ(auth_->calls.back().token, "deny:");
}

TEST_F(ServerTest, RouteOutcomesAndTheirAuditDecisions) {
  auto c = ConnectWithHello("conn-r");
  struct Case {
    std::string method;
    std::string code;  // empty: ok
    std::string message;
    std::string decision;
    std::string reason;
  };
  // The audit decision follows the kind of failure. Errors with a code, such as invalid_transition
  // or method_unknown, are recorded as denied with that code as the reason. The plain "boom" of
  // run.pause is recorded as allowed, with the failure in the response: the request was permitted
  // and ran.
  const Case cases[] = {
      {"daemon.describe", "", "", "allowed", ""},
      {"repo.list", "", "", "allowed", ""},
      {"run.cancel", "invalid_transition", "run is completed", "denied", "invalid_transition"},
      {"run.pause", "internal_error", "boom", "allowed", ""},
      {"run.start", "method_unknown", "method has no handler: run.start", "denied",
       "method_unknown"},
  };
  int n = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.method);
    json::Value r =
        c->Call(Req("route-" + std::to_string(n++), cs.method, R"({"repository_id":"R"})"));
    if (cs.code.empty()) {
      ASSERT_TRUE(Ok(r)) << Compact(r);
    } else {
      EXPECT_EQ(Code(r), cs.code);
      EXPECT_EQ(Message(r), cs.message);
    }
    AuditRow row = recorder_->Rows().back();
    EXPECT_EQ(row.auth.decision, cs.decision);
    EXPECT_EQ(row.auth.denial_reason, cs.reason);
    EXPECT_EQ(Str(r, "audit_id"), std::to_string(recorder_->Rows().size()));
  }
}

// Nothing that can't be audited runs: a NUL in the text form of repository_id refuses the
// request before the handshake, authorization and handler, and the audit row shows U+FFFD.
TEST_F(ServerTest, NulInRepositoryIDIsRefusedAndAudited) {
  auto c = ConnectWithHello("conn-nul");
  size_t auth_calls = auth_->calls.size();
  json::Value r = c->Call(Req("nul-1", "status", R"({"repository_id":"R\u0000x"})"));
  EXPECT_EQ(Code(r), "schema_invalid");
  EXPECT_EQ(Message(r), "daemon RPC repository_id must not contain NUL");
  EXPECT_EQ(handler_calls_.load(), 0);
  EXPECT_EQ(auth_->calls.size(), auth_calls);
  AuditRow row = recorder_->Rows().back();
  EXPECT_EQ(row.request_id, "nul-1");
  // EF BF BD is U+FFFD in UTF-8. The last x is a letter of the id and not part of the escape,
  // since it is no hexadecimal digit.
  EXPECT_EQ(row.auth.repository_id, "R\xEF\xBF\xBDx");
  EXPECT_EQ(row.auth.decision, "denied");
  EXPECT_EQ(row.auth.denial_reason, "schema_invalid");
  EXPECT_EQ(Str(r, "audit_id"), std::to_string(recorder_->Rows().size()));
  // Also before the handshake, and for a method that needs no repository.
  auto fresh = Connect("conn-nul-2");
  // This connection has sent no hello, yet the reply is schema_invalid and not
  // version_incompatible, so the check for NUL comes before the handshake check.
  r = fresh->Call(Req("nul-2", "daemon.describe", R"({"repository_id":"\u0000"})"));
  EXPECT_EQ(Code(r), "schema_invalid");
  EXPECT_EQ(recorder_->Rows().back().auth.repository_id, "\xEF\xBF\xBD");
}

TEST_F(ServerTest, DescribeAnsweredWithoutHandlerAndNullResultIsEmptyObject) {
  auto c = ConnectWithHello("conn-x");
  EXPECT_FALSE(server_.HasHandler("daemon.describe"));
  // The wire bytes: method entries keep their declared field order inside the sorted object.
  ASSERT_TRUE(c->Send(Req("x1", "daemon.describe") + "\n"));
  std::optional<std::string> line = c->ReadLine();
  ASSERT_TRUE(line.has_value());
  std::string want = R"({"schema_version":1,"request_id":"x1","ok":true,"data":)" +
                     Compact(DescribeMethods()) + R"(,"audit_id":"2"})";
  // Compared through EXPECT_TRUE so that a mismatch prints the short message and not both long
  // texts.
  EXPECT_TRUE(*line == want) << "describe response differs from its expected bytes";
  EXPECT_NE(line->find(R"({"method":"ack","required_capability":"claim",)"), std::string::npos);
  json::Value r = c->Call(Req("x2", "repo.list"));
  EXPECT_EQ(Compact(*r.find("data")), "{}");
}

TEST_F(ServerTest, AddedMethodIsRoutedWithoutRepository) {
  // The entry alone decides how the request is checked. The daemon-global scope lets it pass
  // without a repository_id and gives the authorizer no repository; the capability "read" is the
  // one named here. The handler still has to be registered separately.
  registry_.AddMethod(NewMethodEntry("doctor.blob_block", "read", kScopeDaemonGlobal));
  server_.Register("doctor.blob_block", [](Context&, const Envelope&) -> Result<json::Value> {
    return json::Obj({{"configured", false}});
  });
  auto c = ConnectWithHello("conn-blob");
  json::Value r = c->Call(Req("b1", "doctor.blob_block"));
  EXPECT_TRUE(Ok(r)) << Compact(r);
  std::lock_guard lock(auth_->mu);
  EXPECT_EQ(auth_->calls.back().capability.value_or(""), "read");
  EXPECT_EQ(auth_->calls.back().repository_id, "");
}

TEST_F(ServerTest, RecorderFailureLeavesAuditIDOut) {
  auto c = ConnectWithHello("conn-rec");
  json::Value r = c->Call(Req("a1", "status", R"({"repository_id":"R"})"));
  EXPECT_EQ(Str(r, "audit_id"), "2");
  // From here on the recorder answers with an error. That must not change the outcome of a
  // request: the success stays a success and invalid_transition stays what it was, and just the
  // audit_id is left out.
  recorder_->fail = true;
  r = c->Call(Req("a2", "status", R"({"repository_id":"R"})"));
  EXPECT_TRUE(Ok(r));
  EXPECT_EQ(r.find("audit_id"), nullptr);
  r = c->Call(Req("a3", "run.cancel", R"({"repository_id":"R"})"));
  EXPECT_EQ(Code(r), "invalid_transition");
  EXPECT_EQ(r.find("audit_id"), nullptr);
}

// A handler's write that left its flush owed: the audit row's commit pays it, and only an answer
// without a row waits for the server's own flush, whose failure becomes the answer.
TEST_F(ServerTest, OwedFlushIsPaidBeforeAnAnswerWithoutAuditRow) {
  std::atomic<int> flushes{0};
  std::atomic<bool> flush_fails{false};
  server_.set_flush([&]() -> Status {
    // Counted before the failure is decided, so a flush that fails counts as one too. The last
    // case relies on this: one flush and an error reply.
    ++flushes;
    if (flush_fails) return Error::Text("the transaction committed but could not be confirmed");
    return OkStatus();
  });
  server_.Register("work.complete", [](Context& ctx, const Envelope&) -> Result<json::Value> {
    OwedFlush* owed = ctx.owed_flush();
    if (owed == nullptr) return Error::Text("no owed flush on the request's context");
    // Notes on the request's context that its write is not yet flushed. Without this the third
    // case would look like the first to the server, and the answer would go out with no flush.
    owed->Owe();
    return json::Obj({{"state", "completed"}});
  });
  auto c = ConnectWithHello("conn-flush");
  struct Case {
    const char* method;
    bool recorder_fails;
    bool flush_fails;
    int want_flushes;
    const char* want_code;  // empty: ok
  };
  const Case cases[] = {
      {"status", true, false, 0, ""},                    // nothing owed
      {"work.complete", false, false, 0, ""},            // the audit row paid it
      {"work.complete", true, false, 1, ""},             // no row: the server's flush
      {"work.complete", true, true, 1, "internal_error"},  // that flush failed
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " recorder_fails=" + std::to_string(k.recorder_fails) +
                 " flush_fails=" + std::to_string(k.flush_fails));
    recorder_->fail = k.recorder_fails;
    flush_fails = k.flush_fails;
    flushes = 0;
    // In the last case the handler has already returned "completed", but the flush behind it
    // failed, so the client gets internal_error: an answer must not promise a write that may not
    // be on disk.
    json::Value r = c->Call(Req("f" + std::to_string(n++), k.method, R"({"repository_id":"R"})"));
    EXPECT_EQ(flushes.load(), k.want_flushes);
    if (std::string(k.want_code).empty()) {
      EXPECT_TRUE(Ok(r)) << Compact(r);
    } else {
      EXPECT_EQ(Code(r), k.want_code) << Compact(r);
    }
  }
}

TEST(RepositoryIDTest, TextForms) {
  // A number keeps the digits it was written with, so 5.50 stays "5.50" and is a different id from
  // "5.5". Objects are written with sorted keys, so the same object in another key order gives the
  // same text. Null and absent both give an empty text, whereas an empty object gives "{}".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"repository_id":"abc"})", "abc"},
      {R"({"repository_id":5})", "5"},
      {R"({"repository_id":5.50})", "5.50"},
      {R"({"repository_id":-12})", "-12"},
      {R"({"repository_id":true})", "true"},
      {R"({"repository_id":false})", "false"},
      {R"({"repository_id":null})", ""},
      {R"({"other":"x"})", ""},
      {R"({"repository_id":[1,"a"]})", R"([1,"a"])"},
      {R"({"repository_id":{"b":1,"a":2}})", R"({"a":2,"b":1})"},
      {R"({"repository_id":{}})", "{}"},
  };
  for (const auto& [params, want] : cases) {
    SCOPED_TRACE(params);
    Result<json::Value> p = json::Parse(params);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(Server::repositoryID(*p), want);
  }
  // A number built in code has no source text to keep, unlike the parsed ones above; it must still
  // come out as its decimal text.
  EXPECT_EQ(Server::repositoryID(json::Obj({{"repository_id", 7}})), "7");
}

TEST(AllowAllAuthorizerTest, AllowsWithCapability) {
  AllowAllAuthorizer a;
  // Allowed with an empty token: this authorizer takes no account of the token and hands back the
  // capability and the repository it was asked about. With no capability required, the field stays
  // empty.
  AuthContext c = a.Authorize(std::string("admin"), "R", "");
  EXPECT_EQ(c.decision, "allowed");
  EXPECT_EQ(c.capability, "admin");
  EXPECT_EQ(c.repository_id, "R");
  c = a.Authorize(std::nullopt, "", "tok");
  EXPECT_EQ(c.decision, "allowed");
  EXPECT_EQ(c.capability, "");
}

TEST(PeerAddressTextTest, Forms) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The length counts as much as the bytes. Here it covers the family field alone, as the kernel
  // reports for a socket that was not bound; the next check passes the full size with a zeroed
  // path and must give the same text.
  EXPECT_EQ(PeerAddressText(&a, sizeof(sa_family_t)), "@");
  EXPECT_EQ(PeerAddressText(&a, sizeof a), "@");
  memcpy(a.sun_path, "/run/x.sock", 11);
  // The path has 11 characters and the length counts 12, with the closing NUL, which must not end
  // up in the text.
  EXPECT_EQ(PeerAddressText(&a, offsetof(sockaddr_un, sun_path) + 12), "/run/x.sock");
  sockaddr_un b{};
  b.sun_family = AF_UNIX;
  // A leading NUL marks an abstract address. Its name is delimited by the length and not by a
  // terminator: 4 bytes here, the NUL shown as "@" and then "abs".
  memcpy(b.sun_path, "\0abs", 4);
  EXPECT_EQ(PeerAddressText(&b, offsetof(sockaddr_un, sun_path) + 4), "@abs");
}

// ---- the listening socket ------------------------------------------------------------------

class ListenTest : public ::testing::Test {
 protected:
  void StartServing(Listener& l) {
    serve_thread_ = std::thread([this, &l] {
      Status s = server_.Serve(ctx_, l);
      serve_ok_ = s.ok();
      // Tells the two ways Serve can end apart: an ended context gives the cancellation error, a
      // closed listener another failure. serve_done_ is set last, so a thread that sees it true
      // also sees the final values of the other two.
      serve_cancelled_ = !s.ok() && s.error().Is(ErrorKind::kCancelled);
      serve_done_ = true;
    });
  }
  void TearDown() override {
    // The order matters: ending the context makes Serve return, and once its thread is joined no
    // new connection can start while the open ones are shut down. A test may have joined the
    // thread or shut the connections down already, so both steps must work a second time.
    ctx_.Cancel();
    if (serve_thread_.joinable()) serve_thread_.join();
    EXPECT_TRUE(server_.ShutdownConnections(std::chrono::seconds(30)));
  }

  testing::TempDir dir_;
  Context ctx_;
  Server server_;
  std::thread serve_thread_;
  std::atomic<bool> serve_ok_{false}, serve_cancelled_{false}, serve_done_{false};
};

bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
  // gone.
  return lstat(path.c_str(), &st) == 0;
}

TEST_F(ListenTest, SocketModeStaleSocketAndRefusals) {
  EXPECT_EQ(ListenUnix("").error().text(), "socket path is required");

  std::string path = dir_.Join("d.sock");
  {
    // Leave a stale socket behind, as a crashed daemon would.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing a bound Unix socket leaves its file in place. Nothing listens there any more, but a
    // plain bind to the path would fail with EADDRINUSE, so ListenUnix has to remove the file
    // first.
    close(fd);
  }
  mode_t old = umask(0);  // even a permissive umask must not widen the socket
  Result<std::unique_ptr<Listener>> l = ListenUnix(path);
  // Put back before the first ASSERT: the umask belongs to the whole process, and a failed ASSERT
  // leaves the test at once.
  umask(old);
  ASSERT_TRUE(l.ok()) << l.error().text();
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 covers the set-id and sticky bits besides the permissions, so the mode has to
  // be 0600 with nothing added.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  (*l)->Close();
  EXPECT_FALSE(Exists(path));

  // A regular file at the path is not removed.
  std::string file = dir_.Join("not-a-socket");
  testing::WriteTestFile(file, "precious");
  Result<std::unique_ptr<Listener>> refused = ListenUnix(file);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "refusing to remove non-socket file at " + file);
  EXPECT_EQ(testing::ReadTestFile(file), "precious");

  std::string sub = dir_.Join("subdir");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // A directory is refused like a regular file; the removal is meant for sockets alone.
  EXPECT_FALSE(ListenUnix(sub).ok());
  EXPECT_TRUE(Exists(sub));
}

TEST_F(ListenTest, AnotherUsersSocketIsNotReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  std::string path = dir_.Join("d.sock");
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  ASSERT_EQ(lchown(path.c_str(), 4242, 4242), 0);
  Result<std::unique_ptr<Listener>> refused = ListenUnix(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "refusing to replace socket " + path + " owned by another user (uid 4242)");
  struct stat st;
  // The refusal must leave the file as it was: still there, still a socket and still with its
  // other owner.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 4242u);

  // Once it is this user's again, it is an ordinary stale socket.
  ASSERT_EQ(lchown(path.c_str(), geteuid(), getegid()), 0);
  Result<std::unique_ptr<Listener>> l = ListenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().text();
  (*l)->Close();
}

TEST_F(ListenTest, ServeEndsWhenContextEndsAndRemovesSocket) {
  std::string path = dir_.Join("d.sock");
  Result<std::unique_ptr<Listener>> l = ListenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().text();
  StartServing(**l);
  auto c = Dial(path);
  json::Value r = c->Call(Req("h", "daemon.hello", kHelloParams));
  EXPECT_TRUE(Ok(r));
  ctx_.Cancel();
  serve_thread_.join();
  EXPECT_TRUE(serve_cancelled_);
  EXPECT_FALSE(Exists(path));
  // The open connection is still served until shut down.
  r = c->Call(Req("after-cancel", "daemon.describe"));
  EXPECT_TRUE(Ok(r));
  EXPECT_EQ(server_.OpenConnections(), 1u);
  EXPECT_TRUE(server_.ShutdownConnections(std::chrono::seconds(30)));
  EXPECT_FALSE(c->ReadLine().has_value());
  EXPECT_EQ(server_.OpenConnections(), 0u);
}

TEST_F(ListenTest, CloseWithoutCancelEndsServeWithAFailure) {
  std::string path = dir_.Join("d.sock");
  Result<std::unique_ptr<Listener>> l = ListenUnix(path);
  ASSERT_TRUE(l.ok());
  StartServing(**l);
  auto c = Dial(path);
  EXPECT_TRUE(Ok(c->Call(Req("h", "daemon.hello", kHelloParams))));
  (*l)->Close();
  serve_thread_.join();
  // Serve reports an error here although closing was intended: it says that serving ended without
  // its context having ended, and a caller can tell this from a normal stop by the missing
  // cancellation.
  EXPECT_FALSE(serve_ok_);
  EXPECT_FALSE(serve_cancelled_);
  EXPECT_FALSE(Exists(path));
  // A listener closed before serving makes Serve return at once.
  Result<std::unique_ptr<Listener>> l2 = ListenUnix(path);
  // The same path can be used again because the first listener removed its file when it closed.
  ASSERT_TRUE(l2.ok());
  (*l2)->Close();
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(server_.Serve(ctx_, **l2).ok());
}

TEST_F(ListenTest, UnboundClientsShareOneHandshake) {
  std::string path = dir_.Join("d.sock");
  Result<std::unique_ptr<Listener>> l = ListenUnix(path);
  ASSERT_TRUE(l.ok());
  StartServing(**l);
  auto first = Dial(path);
  auto second = Dial(path);
  EXPECT_TRUE(Ok(first->Call(Req("h", "daemon.hello", kHelloParams))));
  // The second client has sent no hello of its own. It is served because neither client bound its
  // socket, so both have the connection id "@" and the first one's handshake counts for both.
  EXPECT_TRUE(Ok(second->Call(Req("d1", "daemon.describe"))));
  // The connection that made the handshake goes away, and a later one still profits from it: the
  // mark stays with the id and is not dropped when its connection ends.
  first.reset();
  auto later = Dial(path);
  EXPECT_TRUE(Ok(later->Call(Req("d2", "daemon.describe"))));
  EXPECT_TRUE(server_.hasHandshake("@"));
}

// Connections beyond the limit are closed at once and logged (not once per refusal); once one
// of the served ones ends, a new one is served again.
TEST_F(ListenTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ServerLimits limits;
  limits.max_connections = 2;
  server_.set_limits(limits);
  std::mutex log_mu;
  std::vector<std::string> logged;
  server_.set_log([&](const std::string& line) {
    std::lock_guard lock(log_mu);
    logged.push_back(line);
  });
  std::string path = dir_.Join("d.sock");
  Result<std::unique_ptr<Listener>> l = ListenUnix(path);
  ASSERT_TRUE(l.ok());
  StartServing(**l);
  auto first = Dial(path);
  auto second = Dial(path);
  // Two answered calls prove that both connections were accepted and are being served, so the
  // limit of 2 is reached before the loop starts.
  EXPECT_TRUE(Ok(first->Call(Req("h1", "daemon.hello", kHelloParams))));
  EXPECT_TRUE(Ok(second->Call(Req("d1", "daemon.describe"))));
  // Each refused connection reads why, then the end.
  for (int i = 0; i < 5; ++i) {
    auto refused = Dial(path);
    // The refusal does not depend on this request: its reply carries no request id, as the server
    // answers before decoding a line. The write may fail when the server has closed already, so
    // its result is ignored.
    refused->Send(Req("r" + std::to_string(i), "daemon.describe") + "\n");
    auto line = refused->ReadLine();
    ASSERT_TRUE(line.has_value());
    auto answer = json::Parse(*line);
    ASSERT_TRUE(answer.ok()) << *line;
    EXPECT_EQ(answer->find("ok")->as_bool(), false) << *line;
    EXPECT_EQ(answer->find("request_id")->as_string(), "") << *line;
    const json::Value* data = answer->find("data");
    ASSERT_NE(data, nullptr) << *line;
    EXPECT_EQ(data->find("code")->as_string(), "internal_error");
    EXPECT_EQ(data->find("message")->as_string(),
              "daemon connection limit reached (2 connections); try again later");
    EXPECT_FALSE(refused->ReadLine().has_value());
  }
  EXPECT_EQ(server_.OpenConnections(), 2u);
  {
    std::lock_guard lock(log_mu);
    // Five refusals and one log line. The first is logged at once, which is why it says "refused 1
    // connection(s)"; the following ones fall into the pause between log lines.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "refused 1 connection(s): 2 open connections reach the limit of 2");
  }
  first.reset();
  while (server_.OpenConnections() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto third = Dial(path);
  EXPECT_TRUE(Ok(third->Call(Req("d2", "daemon.describe"))));
}

TEST_F(ListenTest, DescriptorExhaustionDoesNotEndServing) {
  std::string path = dir_.Join("d.sock");
  Result<std::unique_ptr<Listener>> l = ListenUnix(path);
  ASSERT_TRUE(l.ok());
  StartServing(**l);

  // Opened before the descriptors run out: the client needs one for itself, and could not get it
  // afterwards.
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  // Use up every descriptor below a lowered limit, so accept fails with EMFILE.
  std::vector<int> fillers;
  rlimit low = old_limit;
  // The limit caps the descriptor number and not how many are open. New ones may go up to client +
  // 63, so the loop below has at most a few dozen numbers to fill, whatever the system's usual
  // limit is.
  low.rlim_cur = static_cast<rlim_t>(client + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    int fd = dup(client);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  // Connecting takes no new descriptor here, and the kernel completes it while the connection
  // still waits in the listener's queue. It is accept, on the server's side, that needs a
  // descriptor and cannot have one.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Give the accept loop time to hit the shortage (the outcome does not depend on it).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(serve_done_);
  // With descriptors free again, the next retry of the accept loop can take the waiting
  // connection. Had Serve treated the shortage as final, the hello below would get no answer.
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);

  // From here on the client owns the descriptor and closes it, so the test must not close `client`
  // itself.
  Client c(client);
  EXPECT_TRUE(Ok(c.Call(Req("h", "daemon.hello", kHelloParams))));
  EXPECT_FALSE(serve_done_);
}

}  // namespace
}  // namespace corvaneld::rpc
