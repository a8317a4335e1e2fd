#pragma once
// A test with a database of its own and a daemon built for it (not yet started), and the
// requests, rows and checks the end-to-end tests share. Skips when no daemon binary was built.
// Include from test files only.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "chain_check.h"
#include "daemon_harness.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::e2e {

using corvaneld::testing::CanonicalText;
using corvaneld::testing::Eventually;
using corvaneld::testing::ReadTestFile;
using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;

// The independent audit chain check passes and prints `want` (its summary, or the beginning
// of it).
inline void ExpectAuditChainVerified(const std::string& database_url,
                                     const std::string& want = "audit chain verified") {
  CommandResult r = RunAuditChainCheck(database_url);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
}

// A new git repository in `dir` on branch main with one empty commit.
inline void InitGitRepository(const std::string& dir) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q", "-b", "main"},
        std::vector<std::string>{"commit", "-q", "--allow-empty", "-m", "init"}}) {
    CommandResult r = RunGit(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
}

class DaemonTest : public corvaneld::testing::TestDatabase {
 protected:
  void SetUp() override {
    if (BinaryPath().empty()) GTEST_SKIP() << "CORVANELD_BINARY not set";
    TestDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    daemon_ = std::make_unique<Daemon>(dir_.path(), url());
  }

  // Starts the daemon and reads the administrator token its first start writes.
  void StartWithAdminToken(const DaemonOptions& options = {}) {
    ASSERT_TRUE(daemon_->Start(options)) << daemon_->stderr_text();
    token_ = daemon_->AdminToken();
    ASSERT_EQ(token_.size(), 65u) << "the first start writes the administrator token";
  }

  // Connects client_ to the running daemon and shakes hands.
  void Connect() {
    client_ = std::make_unique<Client>(daemon_->socket_path());
    ASSERT_TRUE(client_->connected());
    const json::Value hello = client_->Hello();
    ASSERT_TRUE(IsOk(hello)) << CanonicalText(hello);
  }

  // Starts the daemon, registers the repository that requests then name, and connects.
  void StartForRepository(const std::string& repository_id, const std::string& root,
                          const std::string& identity, const std::string& display_name,
                          const DaemonOptions& options = {}) {
    ASSERT_NO_FATAL_FAILURE(StartWithAdminToken(options));
    repo_id_ = repository_id;
    ASSERT_NO_FATAL_FAILURE(AddRepository(repository_id, root, identity, display_name));
    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  // Ends a test whose daemon started processes: its chain must hold, and once the daemon has
  // stopped, `leftovers` (what is still running that should not be) must come to nothing.
  void StopAndExpectNothingLeft(const std::function<std::string()>& leftovers) {
    testing::VerifyEventChain(ctx(), runner(), repo_id_);
    client_.reset();
    EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
    EXPECT_TRUE(testing::Eventually([&] { return leftovers().empty(); }))
        << "left behind: " << leftovers();
  }

  // Registers a repository with a row of its own (the daemon has migrated its database once
  // it listens).
  void AddRepository(const std::string& repository_id, const std::string& root,
                     const std::string& identity, const std::string& display_name) {
    auto st = runner().Exec(
        ctx(),
        "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
        "state_db_path, display_name, registered_at, last_schema_version, state) "
        "VALUES ($1::text, $2::text, $3::text, '', $4::text, now(), 10, 'active')",
        {repository_id, identity, root, display_name});
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  static bool IsOk(const json::Value& response) {
    const json::Value& ok = At(response, {"ok"});
    return ok.is_bool() && ok.as_bool();
  }

  // The whole answer to one request with the administrator token; the request names repo_id_
  // as its repository when that is set.
  json::Value Raw(Client& client, const std::string& method, json::Value params,
                  const std::string& request_id = "") {
    if (!repo_id_.empty()) params["repository_id"] = repo_id_;
    json::Value r = client.Call(method, params, token_, request_id);
    CheckAnswer(r);
    return r;
  }
  json::Value Raw(const std::string& method, json::Value params,
                  const std::string& request_id = "") {
    return Raw(*client_, method, std::move(params), request_id);
  }

  // The data of an answer that must succeed.
  json::Value Ok(Client& client, const std::string& method, json::Value params) {
    json::Value r = Raw(client, method, std::move(params));
    EXPECT_TRUE(IsOk(r)) << method << " " << CanonicalText(r);
    return At(r, {"data"});
  }
  json::Value Ok(const std::string& method, json::Value params) {
    return Ok(*client_, method, std::move(params));
  }

  // "code: message" of an answer that must fail.
  std::string Refusal(const std::string& method, json::Value params) {
    json::Value r = Raw(method, std::move(params));
    if (IsOk(r)) return "<succeeded> " + CanonicalText(r);
    return Str(r, {"data", "code"}) + ": " + Str(r, {"data", "message"});
  }

  // The data of an answer whose `ok` must be `want_ok` and which names its audit row.
  json::Value Checked(const std::string& method, json::Value params, bool want_ok) {
    json::Value r = Raw(method, std::move(params));
    const json::Value& ok = At(r, {"ok"});
    EXPECT_TRUE(ok.is_bool() && ok.as_bool() == want_ok) << method << " " << CanonicalText(r);
    EXPECT_NE(r.find("audit_id"), nullptr) << method;
    return At(r, {"data"});
  }

  // Looks at every answer Raw receives (say, for text that must never reach a client).
  virtual void CheckAnswer(const json::Value& /*response*/) {}

  // Prepares and starts a run of the workflow file, on `branch` confirmed first when given.
  std::string StartRun(const std::string& workflow, const std::string& branch = "") {
    const std::string run_id =
        Str(Ok("run.prepare", json::Obj({{"workflow", workflow}})), {"run_id"});
    if (!branch.empty()) {
      Ok("branch.confirm", json::Obj({{"run_id", run_id}, {"branch", branch}}));
    }
    EXPECT_EQ(Str(Ok("run.start", json::Obj({{"run_id", run_id}})), {"state"}), "running");
    return run_id;
  }

  std::string RegisterSession(const std::string& run_id, const std::string& role,
                              const std::string& lane) {
    return Str(
        Ok("session.register", json::Obj({{"run_id", run_id}, {"role", role}, {"lane", lane}})),
        {"session_id"});
  }

  // A claim that must hand the session a job.
  struct Claimed {
    std::string job_id, message_id, lease_id, packet_id;
    std::string byline;  // the author line the packet asks for
    json::Value data;    // the whole answer's data
  };
  Claimed Claim(const std::string& session_id) {
    json::Value c = Ok("work.claim_next", json::Obj({{"session_id", session_id}}));
    EXPECT_EQ(Str(c, {"status"}), "claimed") << CanonicalText(c);
    Claimed out;
    out.job_id = Str(c, {"packet", "job", "job_id"});
    out.message_id = Str(c, {"packet", "lease", "message_id"});
    out.lease_id = Str(c, {"packet", "lease", "lease_id"});
    out.packet_id =
        Str(c, {"packet_id"}).empty() ? Str(c, {"packet", "packet_id"}) : Str(c, {"packet_id"});
    out.byline = Str(c, {"packet", "job", "author", "line"});
    out.data = std::move(c);
    return out;
  }

  // The session_id, job_id and lease_id that the steps after a claim name.
  static json::Value Held(const std::string& session_id, const Claimed& c) {
    return json::Obj({{"session_id", session_id}, {"job_id", c.job_id}, {"lease_id", c.lease_id}});
  }

  // Acknowledges a claimed job.
  json::Value Ack(const std::string& session_id, const Claimed& c) {
    return Ok("work.ack", json::Obj({{"session_id", session_id},
                                     {"message_id", c.message_id},
                                     {"lease_id", c.lease_id}}));
  }

  // The stored packet of repo_id_, as canonical text.
  std::string StoredPacket(const std::string& packet_id) {
    auto v = runner().QueryScalar(ctx(),
                                  "SELECT packet_json::text FROM corvaneld.work_packets WHERE "
                                  "repository_id = $1::text AND packet_id = $2::text",
                                  {repo_id_, packet_id});
    EXPECT_TRUE(v.ok());
    return v.ok() ? CanonicalText(json::Parse(*v).value()) : "";
  }

  // Runs a statement that must succeed.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto st = runner().Exec(ctx(), sql, args);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().text();
  }

  // The first column of the one row of `sql` as text, or "<the failure>".
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    auto row = runner().QueryRow(ctx(), sql, args);
    if (!row.ok()) return "<" + row.error().text() + ">";
    return row->begin()->second.TextForm();
  }

  // The repository's event types in the order of its chain.
  std::vector<std::string> RepoEvents(const std::string& repository_id) {
    std::vector<std::string> out;
    auto rows = runner().Query(ctx(),
                               "SELECT event_type FROM corvaneld.events WHERE repository_id = "
                               "$1::text ORDER BY event_id",
                               {repository_id});
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& row : *rows) out.push_back(row.at("event_type").as_text());
    }
    return out;
  }

  // The repository's event chain, recomputed from its rows, covers every one of its events.
  // The daemon's scheduler may append events meanwhile: the chain read covers at least the
  // events counted before it and at most those counted after it.
  void ExpectChainHolds(const std::string& repository_id) {
    auto count = [&] {
      return std::stoul(Scalar(
          "SELECT count(*)::text AS n FROM corvaneld.events WHERE repository_id = $1::text",
          {repository_id}));
    };
    const size_t before = count();
    const size_t verified = testing::VerifyEventChain(ctx(), runner(), repository_id);
    const size_t after = count();
    EXPECT_GE(verified, before);
    EXPECT_LE(verified, after);
  }

  corvaneld::testing::TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string token_;
  std::unique_ptr<Client> client_;
  std::string repo_id_;  // "" leaves the requests' repository_id as the test gives it
};

}  // namespace corvaneld::e2e
