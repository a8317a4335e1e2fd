// The built daemon against a real database, spoken to over its real socket.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

// Checks what the daemon binary shows to the outside: exit codes and printed text, the pidfile and
// socket on disk, and answers to requests. The command-line tests run it without a database; the
// others start it through the fixture and open their own connections. Ordinary routes work only
// after a handshake on the connection, so most exchanges begin with Hello. Fields are compared as
// JSON text, so strings keep their quotes and a missing field reads "<absent>".
std::string Field(const json::Value& v, const char* key) { return Text(v.find(key)); }

// Starts the daemon and nothing more: no administrator token is read and no client connected, so
// each test decides when to shake hands and which token to send.
class DaemonE2E : public DaemonTest {
 protected:
  void StartDaemon(const DaemonOptions& options = {}) {
    ASSERT_TRUE(daemon_->Start(options)) << daemon_->stderr_text();
  }

};

TEST(DescribeLine, PrintsMetadataWithoutDatabaseOrFiles) {
  if (BinaryPath().empty()) GTEST_SKIP();
  CommandResult r = RunBinary({"--migrations-sha-source", "/nonexistent", "--describe"},
                              {{"CORVANEL_DAEMON_DB_URL", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  // core=zelo envelope=1 framing=json supported_schema=10 methods_etag=sha256:<64>
  // daemon_version=1.57.0 git_sha=<40> build_dirty=clean migration_count=10
  const std::string prefix = "core=zelo envelope=1 framing=json supported_schema=10 methods_etag=sha256:";
  // The line is taken apart from the left, because its two hashes can't be written down here:
  // fixed text, 64 digits, fixed text, 40 characters, fixed end.
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  std::string rest = r.out.substr(prefix.size());
  ASSERT_GT(rest.size(), 64u);
  for (int i = 0; i < 64; i++) EXPECT_TRUE(isxdigit(rest[i]) && !isupper(rest[i]));
  rest = rest.substr(64);
  const std::string middle = " daemon_version=1.57.0 git_sha=";
  ASSERT_EQ(rest.rfind(middle, 0), 0u) << rest;
  // The commit hash itself is not looked at, but a length other than 40 would shift the text and
  // fail the comparison of the end.
  rest = rest.substr(middle.size() + 40);
  EXPECT_EQ(rest, " build_dirty=clean migration_count=10\n");
}

TEST(CommandLine, RefusesBadFlagsAndMissingDatabase) {
  if (BinaryPath().empty()) GTEST_SKIP();
  CommandResult bad = RunBinary({"--no-such-flag"});
  // A bad flag exits with 2 and prints the usage; a refused start, as below, exits with 1.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("Unix socket path"), std::string::npos) << bad.err;

  CommandResult help = RunBinary({"-h"});
  EXPECT_EQ(help.status, 0);

  TempDir home;
  // HOME and XDG_RUNTIME_DIR point to a directory of the test's own, so nothing is looked up or
  // left under the user's.
  CommandResult no_url = RunBinary({}, {{"HOME", home.path()}, {"XDG_RUNTIME_DIR", home.path()}});
  EXPECT_EQ(no_url.status, 1);
  EXPECT_NE(no_url.err.find("corvaneld refuses to start without a Postgres URL; pass "
                            "--postgres-url or set CORVANEL_DAEMON_DB_URL"),
            std::string::npos)
      << no_url.err;
}

TEST_F(DaemonE2E, HandshakeThenDescribeIsDeniedWithoutTokens) {
  StartDaemon();
  struct stat st {};
  ASSERT_EQ(stat(daemon_->socket_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds; what remains must be read and write
  // for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(daemon_->pidfile_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(corvaneld::testing::ReadTestFile(daemon_->pidfile_path()),
            std::to_string(daemon_->pid()) + "\n");

  Client c(daemon_->socket_path());
  ASSERT_TRUE(c.connected());
  json::Value hello = c.Hello();
  ASSERT_EQ(Field(hello, "ok"), "true") << Field(hello, "data");
  const json::Value& data = *hello.find("data");
  EXPECT_EQ(Field(data, "daemon_version"), "\"1.57.0\"");
  EXPECT_EQ(Field(data, "envelope"), "1");
  EXPECT_EQ(Field(data, "framing"), "\"json\"");
  EXPECT_EQ(Field(data, "substrate"), "\"postgres\"");
  EXPECT_EQ(Field(data, "substrate_schema"), "10");
  EXPECT_EQ(Field(data, "methods_etag").substr(0, 8), "\"sha256:");
  // Presence is enough here; the value is left open.
  EXPECT_NE(Field(data, "sealed_apply"), "<absent>");
  EXPECT_NE(Field(hello, "audit_id"), "<absent>");

  json::Value described = c.Call("daemon.describe", json::Value::EmptyObject());
  EXPECT_EQ(Field(described, "ok"), "false");
  // The handshake is done, so this refusal concerns the token. None at all gives token_missing,
  // one the daemon does not know gives token_invalid.
  EXPECT_EQ(Field(described, "data"),
            R"({"code":"token_missing","details":null,"message":"daemon RPC authorization failed"})");
  json::Value with_token = c.Call("daemon.describe", json::Value::EmptyObject(), "dtok_x.secret");
  EXPECT_EQ(Field(*with_token.find("data"), "code"), "\"token_invalid\"");
}

TEST_F(DaemonE2E, DecodeFailuresRepeatsAndCheckOrder) {
  StartDaemon();
  Client c(daemon_->socket_path());
  ASSERT_TRUE(c.connected());
  std::string line;

  // A line that is not JSON: an error response byte for byte, no request id, no audit id.
  ASSERT_TRUE(c.Send("{nope\n"));
  ASSERT_TRUE(c.ReadLine(&line));
  EXPECT_EQ(line,
            R"({"schema_version":1,"request_id":"","ok":false,"data":{"code":"schema_invalid","details":null,"message":"daemon RPC body is not valid JSON"}})");

  // Blank lines get no answer; the next request's answer comes first.
  ASSERT_TRUE(c.Send("  \t\r\n\n"));

  // Before any handshake an unknown method fails on the handshake check.
  json::Value early = c.Call("no.such.method", json::Value::EmptyObject(), "", "order-1");
  // Though refused, this request uses up the id order-1, which the repeat at the end of the test
  // relies on.
  EXPECT_EQ(Field(*early.find("data"), "code"), "\"version_incompatible\"");
  EXPECT_EQ(Field(*early.find("data"), "message"),
            "\"daemon.hello must run before ordinary RPC routes\"");

  ASSERT_EQ(Field(c.Hello(), "ok"), "true");
  // The same method as before, but now past the handshake check, so the refusal names the method.
  json::Value unknown = c.Call("no.such.method", json::Value::EmptyObject());
  EXPECT_EQ(Field(*unknown.find("data"), "code"), "\"method_unknown\"");
  EXPECT_EQ(Field(*unknown.find("data"), "message"), "\"unknown daemon RPC method: no.such.method\"");

  // Scope comes before authorization: no repository_id, no token, still repo_not_registered.
  json::Value scoped = c.Call("status", json::Value::EmptyObject());
  EXPECT_EQ(Field(*scoped.find("data"), "code"), "\"repo_not_registered\"");
  EXPECT_EQ(Field(*scoped.find("data"), "message"), "\"daemon RPC route requires repository_id\"");

  // The same request id again, here on a second connection: refused without an audit row.
  Client other(daemon_->socket_path());
  // This connection never shook hands, yet the answer is duplicate_request: ids are shared between
  // connections and checked before the handshake.
  json::Value repeat = other.Call("no.such.method", json::Value::EmptyObject(), "", "order-1");
  EXPECT_EQ(Field(repeat, "data"),
            R"({"code":"duplicate_request","details":null,"message":"daemon RPC request_id was already used"})");
  EXPECT_EQ(Field(repeat, "audit_id"), "<absent>");
  // Other refusals do get an audit row, so its absence above is particular to the repeat.
  EXPECT_NE(Field(unknown, "audit_id"), "<absent>");
}

TEST_F(DaemonE2E, SigtermShutsDownAndRemovesPidfileAndSocket) {
  StartDaemon();
  Client c(daemon_->socket_path());
  ASSERT_EQ(Field(c.Hello(), "ok"), "true");
  // The client is still connected at this point; an open connection must not keep the daemon from
  // exiting with 0.
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
  EXPECT_FALSE(access(daemon_->pidfile_path().c_str(), F_OK) == 0);
  EXPECT_FALSE(access(daemon_->socket_path().c_str(), F_OK) == 0);
}

TEST_F(DaemonE2E, SecondDaemonIsRefusedByALivePidfile) {
  StartDaemon();
  // Same directory and database as the first daemon, hence the same socket and pidfile paths.
  Daemon second(dir_.path(), url());
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.stderr_text().find("write daemon pidfile: daemon pidfile " +
                                      daemon_->pidfile_path() +
                                      " already points to live corvaneld pid " +
                                      std::to_string(daemon_->pid())),
            std::string::npos)
      << second.stderr_text();
  // The first daemon still serves.
  Client c(daemon_->socket_path());
  EXPECT_EQ(Field(c.Hello(), "ok"), "true");
}

TEST_F(DaemonE2E, StoppingAnOlderDaemonLeavesTheNewerOnesPidfile) {
  StartDaemon();
  // The pidfile is lost, so a second daemon can start on the same socket directory.
  ASSERT_EQ(unlink(daemon_->pidfile_path().c_str()), 0);
  Daemon second(dir_.path(), url());
  ASSERT_TRUE(second.Start()) << second.stderr_text();
  // By now the pidfile holds the second daemon's pid, so the first must leave it alone on its way
  // out.
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
  EXPECT_EQ(testing::ReadTestFile(second.pidfile_path()), std::to_string(second.pid()) + "\n");
  // A new connection shows that the socket file, too, outlived the first daemon's shutdown.
  Client c(second.socket_path());
  EXPECT_EQ(Field(c.Hello(), "ok"), "true");
  EXPECT_EQ(second.StopWith(SIGTERM), 0) << second.stderr_text();
  EXPECT_FALSE(access(second.pidfile_path().c_str(), F_OK) == 0);
}

// Six clients write to one audit chain at once. Their calls carry no token and are refused, but
// each still adds a row.
TEST_F(DaemonE2E, AuditChainOfConcurrentRequestsVerifiesIndependently) {
  StartDaemon();
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; t++) {
    clients.emplace_back([this] {
      Client c(daemon_->socket_path());
      c.Hello();
      for (int i = 0; i < 15; i++) {
        // JSON writers differ in how they encode characters such as <, > and &, a line separator,
        // or a number like 1.50 with its trailing zero.
        c.Call(i % 2 ? "daemon.describe" : "status",
               json::Obj({{"repository_id", "repo_<&>\xE2\x80\xA8"}, {"n", json::Value::NumberText("1.50")}}));
      }
    });
  }
  // All answers must be in before the daemon is stopped, or the row count below would vary.
  for (auto& t : clients) t.join();
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();

  // The log lines carry a local date-and-time prefix.
  std::string log = daemon_->stderr_text();
  // Guards the two index reads. A prefix such as "2030/01/02 03:04:05 " is 20 characters long,
  // with a slash at index 4 and a space at index 10.
  ASSERT_GE(log.size(), 20u);
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[10], ' ');
  EXPECT_NE(log.find(" corvaneld-zelo listening on " + daemon_->socket_path() + "\n"),
            std::string::npos)
      << log;

  // Six clients with one handshake and 15 calls each make 6 * 16 = 96 rows.
  ExpectAuditChainVerified(url(), "audit chain verified: 96 rows");
}

}  // namespace
}  // namespace corvaneld::e2e
