// The built daemon on its worst day: killed with SIGKILL in the middle of a burst of audited
// writes and started again, its database sessions terminated under load, PostgreSQL itself
// restarted under load. After each fault every answer that carried an audit_id has its audit
// row, every write answered as done is in the database, the audit chain and each repository's
// event chain verify from their rows alone, and the daemon serves again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "chain_check.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "db/connection.h"
#include "pgtesting.h"
#include "private_cluster.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

using corvaneld::testing::VerifyEventChain;

constexpr int kClients = 4;
constexpr int kRepos = 2;

constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-crash", "workflow_version": "1",
  "name": "Crash", "branch": {"mode": "manual", "suggested_name": "feat/crash"},
  "coordinator": {}, "lanes": {"main": {}}, "roles": {"writer": {}, "reviewer": {}},
  "context_docs": [], "parallelism": {},
  "jobs": [
    {"id": "draft", "type": "draft", "role_id": "writer", "lane_id": "main"},
    {"id": "review", "type": "review", "role_id": "reviewer"}],
  "edges": [{"from": "draft", "to": "review", "on": "completed"}],
  "cycles": []}
)";

std::string Text(const json::Value* v) {
  if (v == nullptr || v->is_null()) return "";
  return v->is_string() ? v->as_string() : CanonicalText(*v);
}

// One answer a client received.
struct Answer {
  std::string request_id;
  std::string method;
  bool ok = false;
  std::string audit_id;  // empty when the answer carried none
  std::string made;      // the run_id or token_id an answered write reports
};

// Several clients sending audited writes (run.prepare, which appends to a repository's event
// chain, and daemon.token.create) as fast as the daemon answers, each on a connection of its own;
// a client whose connection ends connects again, so a burst outlives a daemon restart.
class Burst {
 public:
  Burst(std::string socket, std::string token, std::vector<std::string> repos)
      : socket_(std::move(socket)), token_(std::move(token)), repos_(std::move(repos)) {}
  ~Burst() { Stop(); }

  void Start() {
    static std::atomic<int> bursts{0};
    const int burst = ++bursts;
    for (int i = 0; i < kClients; ++i) {
      threads_.emplace_back([this, i, burst] { RunClient(i, burst); });
    }
  }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  size_t answered() const { return answered_; }
  size_t answered_ok() const { return answered_ok_; }
  // Waits until `n` more answers (successful ones when `ok_only`) have arrived.
  bool WaitForMore(size_t n, bool ok_only = false) {
    size_t from = ok_only ? answered_ok() : answered();
    return Eventually([&] { return (ok_only ? answered_ok() : answered()) >= from + n; });
  }

  std::vector<Answer> answers() {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
  }

 private:
  void RunClient(int index, int burst) {
    const std::string& repo = repos_[static_cast<size_t>(index) % repos_.size()];
    std::unique_ptr<Client> client;
    for (int n = 0; !stop_; ++n) {
      if (client == nullptr) {
        client = std::make_unique<Client>(socket_);
        if (!client->connected() || client->Hello().is_null()) {
          client.reset();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
      }
      Answer a;
      a.request_id = "crash-" + std::to_string(::getpid()) + "-" + std::to_string(burst) + "-" +
                     std::to_string(index) + "-" + std::to_string(n);
      json::Value params;
      if (n % 3 == 2) {
        a.method = "daemon.token.create";
        params = json::Obj({{"capability", "read"}, {"display_name", "burst"}});
      } else {
        a.method = "run.prepare";
        params = json::Obj({{"repository_id", repo}, {"workflow", "workflow.json"}});
      }
      json::Value r = client->Call(a.method, params, token_, a.request_id);
      if (r.is_null()) {
        client.reset();  // the connection ended (daemon killed): connect again
        continue;
      }
      const json::Value* ok = r.find("ok");
      a.ok = ok != nullptr && ok->is_bool() && ok->as_bool();
      a.audit_id = Text(r.find("audit_id"));
      if (a.ok) {
        const json::Value* data = r.find("data");
        if (data != nullptr) {
          a.made = Text(data->find(a.method == "run.prepare" ? "run_id" : "token_id"));
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      answers_.push_back(std::move(a));
      ++answered_;
      if (answers_.back().ok) ++answered_ok_;
    }
  }

  std::string socket_;
  std::string token_;
  std::vector<std::string> repos_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::atomic<size_t> answered_ok_{0};
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<std::thread> threads_;
};

std::vector<std::string> RepoIDs() {
  std::vector<std::string> out;
  for (int i = 0; i < kRepos; ++i) out.push_back("repo_crash_" + std::to_string(i));
  return out;
}

// Registers a repository at `path` (the daemon has migrated the database by now).
void RegisterRepo(Context& ctx, db::Runner& runner, const std::string& repo,
                  const std::string& path) {
  auto st = runner.Exec(
      ctx,
      "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
      "state_db_path, display_name, registered_at, last_schema_version, state) "
      "VALUES ($1::text, 'identity:' || $1::text, $2::text, '', $1::text, now(), 10, 'active')",
      {repo, path});
  ASSERT_TRUE(st.ok()) << st.error().text();
}

// Registers the repositories with a workflow file each.
void RegisterRepos(Context& ctx, db::Runner& runner, const TempDir& root) {
  for (const std::string& repo : RepoIDs()) {
    std::string path = root.Join(repo);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    WriteTestFile(path + "/workflow.json", kWorkflow);
    ASSERT_NO_FATAL_FAILURE(RegisterRepo(ctx, runner, repo, path));
  }
}

// Each answer's audit_id names an audit row of that request; returns how many answers carried
// one.
size_t VerifyAudit(Context& ctx, db::Runner& runner, const std::vector<Answer>& answers) {
  auto rows = runner.Query(ctx,
                           "SELECT audit_id::text AS id, request_id, method FROM "
                           "corvaneld.audit_log");
  EXPECT_TRUE(rows.ok()) << rows.error().text();
  if (!rows.ok()) return 0;
  std::map<std::string, std::pair<std::string, std::string>> audit;
  for (const db::Row& row : *rows) {
    audit[row.at("id").as_text()] = {row.at("request_id").TextForm(), row.at("method").TextForm()};
  }
  size_t with_audit = 0;
  for (const Answer& a : answers) {
    if (a.audit_id.empty()) continue;
    ++with_audit;
    auto it = audit.find(a.audit_id);
    if (it == audit.end()) {
      ADD_FAILURE() << a.request_id << " answered with audit_id " << a.audit_id
                    << " that has no row";
    } else {
      EXPECT_EQ(it->second.first, a.request_id) << "audit row " << a.audit_id;
      EXPECT_EQ(it->second.second, a.method) << "audit row " << a.audit_id;
    }
  }
  return with_audit;
}

// The audit chain and each repository's event chain verify from their rows alone.
void VerifyChains(Context& ctx, db::Runner& runner, const std::string& url,
                  const std::vector<std::string>& repos) {
  ExpectAuditChainVerified(url);
  for (const std::string& repo : repos) {
    EXPECT_GT(VerifyEventChain(ctx, runner, repo), 0u) << repo;
  }
}

// What must hold after any fault: each answer's audit row, each write answered as done in the
// database, and both kinds of chain.
void VerifyAfterFault(Context& ctx, db::Runner& runner, const std::string& url,
                      const std::vector<Answer>& answers) {
  size_t with_audit = VerifyAudit(ctx, runner, answers);
  size_t made = 0;
  for (const Answer& a : answers) {
    if (!a.ok) continue;
    ASSERT_FALSE(a.made.empty()) << a.request_id;
    const char* sql = a.method == "run.prepare"
                          ? "SELECT count(*) FROM corvaneld.runs WHERE run_id = $1::text"
                          : "SELECT count(*) FROM corvaneld.clients WHERE token_id = $1::text";
    EXPECT_EQ(runner.QueryScalar(ctx, sql, {a.made}).value(), "1")
        << a.method << " answered " << a.made << " but it is not in the database";
    ++made;
  }
  // The burst did reach the daemon: the checks above did not pass on nothing.
  EXPECT_GE(with_audit, 20u);
  EXPECT_GE(made, 10u);
  VerifyChains(ctx, runner, url, RepoIDs());
}

// After the fault: a new client's requests all succeed, each with its audit row.
void ExpectServes(const std::string& socket, const std::string& token) {
  Client c(socket);
  ASSERT_TRUE(c.connected());
  c.Hello();
  for (int i = 0; i < 5; ++i) {
    json::Value r =
        c.Call("run.prepare",
               json::Obj({{"repository_id", RepoIDs()[0]}, {"workflow", "workflow.json"}}), token);
    EXPECT_EQ(Text(r.find("ok")), "true") << CanonicalText(r);
    EXPECT_FALSE(Text(r.find("audit_id")).empty()) << CanonicalText(r);
  }
}

class CrashE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // One sweep at start-up, none while the faults happen.
    options_.extra_args = {"--sweep-interval-seconds", "3600"};
    StartWithAdminToken(options_);
    if (HasFatalFailure()) return;
    RegisterRepos(ctx(), runner(), repos_);
  }

  DaemonOptions options_;
  TempDir repos_;
};

TEST_F(CrashE2E, KilledMidBurstAndRestartedLosesNoAnsweredWrite) {
  Burst burst(daemon_->socket_path(), token_, RepoIDs());
  burst.Start();
  for (int kill = 0; kill < 2; ++kill) {
    ASSERT_TRUE(burst.WaitForMore(15, /*ok_only=*/true));
    ASSERT_EQ(daemon_->StopWith(SIGKILL), 128 + SIGKILL);
    // Started again on the same socket and database, while the clients keep trying; the
    // killed process left its pidfile and socket file behind.
    ASSERT_TRUE(daemon_->Start(options_)) << daemon_->stderr_text();
  }
  ASSERT_TRUE(burst.WaitForMore(15, /*ok_only=*/true));
  burst.Stop();
  ExpectServes(daemon_->socket_path(), token_);
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
  VerifyAfterFault(ctx(), runner(), url(), burst.answers());
}

TEST_F(CrashE2E, TerminatedSessionsMidBurstServeAgainWithoutRestart) {
  Burst burst(daemon_->socket_path(), token_, RepoIDs());
  burst.Start();
  ASSERT_TRUE(burst.WaitForMore(20, /*ok_only=*/true));
  // The daemon's sessions (not this test's own, whose application name ends in "/test").
  const char* kTerminate =
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
      "current_database() AND application_name LIKE 'corvaneld-zelo/%' AND application_name <> "
      "'corvaneld-zelo/test'";
  for (int round = 0; round < 10; ++round) {
    auto st = runner().Exec(ctx(), kTerminate);
    ASSERT_TRUE(st.ok()) << st.error().text();
    // Let a few requests through (or fail) before the next round.
    ASSERT_TRUE(burst.WaitForMore(3));
  }
  // Once the terminations stop, the burst succeeds again on the same daemon.
  ASSERT_TRUE(burst.WaitForMore(20, /*ok_only=*/true));
  burst.Stop();
  ExpectServes(daemon_->socket_path(), token_);
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
  VerifyAfterFault(ctx(), runner(), url(), burst.answers());
}

// The daemon's idle database sessions are terminated, several rounds over, just before requests
// arrive. Each backend is stopped before it is terminated and let go, one after another, only
// once the requests are in, so the daemon finds its connections closed only as it uses them, and
// a connection found closed leaves others whose end has not arrived yet. Nothing is in flight
// when the sessions are terminated, so no transaction is cut short: every request succeeds, each
// with its audit row.
TEST_F(CrashE2E, IdleSessionsTerminatedCostNoRequest) {
  constexpr int kRounds = 6;
  constexpr int kCallers = 6;
  const char* kIdleBackends =
      "SELECT pid::text AS pid FROM pg_stat_activity WHERE datname = current_database() AND "
      "application_name LIKE 'corvaneld-zelo/%' AND application_name <> 'corvaneld-zelo/test' "
      "AND state = 'idle'";
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kCallers; ++i) {
    clients.push_back(std::make_unique<Client>(daemon_->socket_path()));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->Hello();
  }
  std::vector<Answer> answers;
  std::vector<std::string> refused;
  // `n` requests at once, one per client; `meanwhile` runs while they are under way.
  auto send = [&](int n, const std::function<void()>& meanwhile) {
    std::vector<Answer> got(static_cast<size_t>(n));
    std::vector<std::string> answered(static_cast<size_t>(n));
    std::vector<std::thread> requests;
    for (size_t i = 0; i < got.size(); ++i) {
      requests.emplace_back([&, i] {
        Answer& a = got[i];
        a.request_id = "idle-" + std::to_string(answers.size() + i);
        a.method = i % 3 == 0 ? "daemon.token.create" : "run.prepare";
        const json::Value params =
            i % 3 == 0 ? json::Obj({{"capability", "read"}, {"display_name", "idle"}})
                       : json::Obj({{"repository_id", RepoIDs()[i % kRepos]},
                                    {"workflow", "workflow.json"}});
        json::Value r = clients[i]->Call(a.method, params, token_, a.request_id);
        a.ok = Text(r.find("ok")) == "true";
        a.audit_id = Text(r.find("audit_id"));
        a.made = Str(r, {"data", i % 3 == 0 ? "token_id" : "run_id"});
        answered[i] = CanonicalText(r);
      });
    }
    meanwhile();
    for (std::thread& t : requests) t.join();
    for (size_t i = 0; i < got.size(); ++i) {
      if (!got[i].ok) refused.push_back(answered[i]);
      answers.push_back(std::move(got[i]));
    }
  };
  int terminated = 0;
  for (int round = 0; round < kRounds; ++round) {
    // As many requests at once leave the pool holding about as many idle connections.
    send(kCallers, [] {});
    auto idle = runner().Query(ctx(), kIdleBackends);
    ASSERT_TRUE(idle.ok()) << idle.error().text();
    std::vector<pid_t> stopped;
    for (const db::Row& row : *idle) {
      const pid_t pid = std::stoi(row.at("pid").as_text());
      if (::kill(pid, SIGSTOP) != 0) {
        for (pid_t p : stopped) ::kill(p, SIGCONT);
        GTEST_SKIP() << "cannot stop the server's processes (not root?)";
      }
      stopped.push_back(pid);
      ASSERT_TRUE(runner().Exec(ctx(), "SELECT pg_terminate_backend($1::int)", {pid}).ok());
      ++terminated;
    }
    send(2, [&] {
      for (pid_t pid : stopped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ::kill(pid, SIGCONT);
      }
    });
  }
  EXPECT_GE(terminated, 2 * kRounds) << "too few idle sessions were terminated";
  EXPECT_EQ(refused, std::vector<std::string>{});
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
  EXPECT_EQ(VerifyAudit(ctx(), runner(), answers), answers.size());
  VerifyChains(ctx(), runner(), url(), RepoIDs());
}

// Eight agents working one run while the daemon is killed and started again twice. Afterwards
// every job is completed exactly once, no lease is still active past its expiry, and the chains
// verify.
constexpr int kAgents = 8;
constexpr int kJobs = 40;
// Short, so that a lease whose claim answer was lost in a kill (the agent never learnt of it)
// expires and its job is claimed again within the test.
constexpr int kLeaseSeconds = 5;

std::string AgentWorkflow() {
  std::string jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs += std::string(i == 0 ? "" : ",") + R"({"id": "job)" + std::to_string(i) +
            R"(", "type": "draft", "role_id": "writer", "lane_id": "main"})";
  }
  return R"({"schema_version": "corvanel.workflow.v1", "workflow_id": "wf-agents",
    "workflow_version": "1", "name": "Agents",
    "branch": {"mode": "manual", "suggested_name": "feat/agents"},
    "coordinator": {}, "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [],
    "parallelism": {}, "jobs": [)" +
         jobs + R"(], "edges": [], "cycles": []})";
}

// One agent: claims, acknowledges, renews and completes jobs until told to stop. A request whose
// answer was lost (the daemon was killed) is sent again on a new connection; a repeated step
// that already happened is refused by the daemon, which is fine. A lost claim answer leaves a
// lease the agent never learns of: it expires, and the job is claimed again.
class Agent {
 public:
  Agent(std::string socket, std::string token, std::string repo, std::string session)
      : socket_(std::move(socket)),
        token_(std::move(token)),
        repo_(std::move(repo)),
        session_(std::move(session)) {}

  void Run(const std::atomic<bool>& stop) {
    while (!stop) {
      json::Value claim =
          Step(stop, "work.claim_next",
               json::Obj({{"session_id", session_}, {"lease_seconds", kLeaseSeconds}}));
      const json::Value* data = claim.find("data");
      if (data == nullptr || Text(data->find("status")) != "claimed") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      const json::Value* packet = data->find("packet");
      const json::Value* lease = packet != nullptr ? packet->find("lease") : nullptr;
      const json::Value* job = packet != nullptr ? packet->find("job") : nullptr;
      if (lease == nullptr || job == nullptr) {
        ADD_FAILURE() << "claim without lease or job: " << CanonicalText(claim);
        return;
      }
      const std::string lease_id = Text(lease->find("lease_id"));
      const std::string message_id = Text(lease->find("message_id"));
      const std::string job_id = Text(job->find("job_id"));
      if (!Ok(Step(stop, "work.ack",
                   json::Obj({{"session_id", session_},
                              {"message_id", message_id},
                              {"lease_id", lease_id}})))) {
        continue;
      }
      if (!Ok(Step(
              stop, "work.heartbeat",
              json::Obj(
                  {{"session_id", session_}, {"lease_id", lease_id}, {"extend_seconds", 60}})))) {
        continue;
      }
      Step(stop, "work.complete",
           json::Obj({{"session_id", session_},
                      {"job_id", job_id},
                      {"lease_id", lease_id},
                      {"summary", "done"}}));
    }
  }

  std::vector<Answer> answers() const { return answers_; }

 private:
  static bool Ok(const json::Value& r) { return Text(r.find("ok")) == "true"; }

  // Sends the request until an answer arrives (or the test stops); null when it stopped.
  json::Value Step(const std::atomic<bool>& stop, const std::string& method, json::Value params) {
    params["repository_id"] = repo_;
    while (!stop) {
      if (client_ == nullptr) {
        client_ = std::make_unique<Client>(socket_);
        if (!client_->connected() || client_->Hello().is_null()) {
          client_.reset();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
      }
      Answer a;
      a.method = method;
      a.request_id = "agent-" + session_ + "-" + std::to_string(++requests_);
      json::Value r = client_->Call(method, params, token_, a.request_id);
      if (r.is_null()) {
        client_.reset();
        continue;
      }
      a.ok = Ok(r);
      a.audit_id = Text(r.find("audit_id"));
      answers_.push_back(std::move(a));
      return r;
    }
    return json::Value();
  }

  std::string socket_, token_, repo_, session_;
  std::unique_ptr<Client> client_;
  int requests_ = 0;
  std::vector<Answer> answers_;
};

TEST_F(CrashE2E, AgentsWorkARunThroughTwoKillsAndEachJobCompletesOnce) {
  const std::string repo = RepoIDs()[0];
  const std::string root = repos_.Join(repo);
  WriteTestFile(root + "/workflow.json", AgentWorkflow());
  ASSERT_NO_FATAL_FAILURE(InitGitRepository(root));
  repo_id_ = repo;
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::string run_id =
      Text(Ok("run.prepare", json::Obj({{"workflow", "workflow.json"}})).find("run_id"));
  ASSERT_FALSE(run_id.empty());
  Ok("branch.confirm",
     json::Obj({{"run_id", run_id}, {"branch", "feat/agents"}, {"create", true}}));
  Ok("run.start", json::Obj({{"run_id", run_id}}));
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < kAgents; ++i) {
    const std::string session =
        Text(Ok("session.register",
                json::Obj({{"run_id", run_id}, {"role", "writer"}, {"lane", "main"}}))
                 .find("session_id"));
    ASSERT_FALSE(session.empty());
    agents.push_back(std::make_unique<Agent>(daemon_->socket_path(), token_, repo, session));
  }
  ASSERT_FALSE(HasFailure());

  auto scalar = [&](const char* sql) {
    auto v = runner().QueryScalar(ctx(), sql, {repo, run_id});
    return v.ok() ? *v : "<" + v.error().text() + ">";
  };
  auto completed = [&] {
    return std::stoi(
        scalar("SELECT count(*) FROM corvaneld.jobs WHERE repository_id = $1::text AND run_id = "
               "$2::text AND state = 'completed'"));
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& a : agents) threads.emplace_back([&stop, agent = a.get()] { agent->Run(stop); });
  for (int kill = 1; kill <= 2; ++kill) {
    EXPECT_TRUE(Eventually([&] { return completed() >= kill * kJobs / 4; }));
    ASSERT_EQ(daemon_->StopWith(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(daemon_->Start(options_)) << daemon_->stderr_text();
  }
  bool finished = Eventually([&] {
    return scalar(
               "SELECT state FROM corvaneld.runs WHERE repository_id = $1::text AND run_id = "
               "$2::text") == "completed";
  });
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(finished) << completed() << " of " << kJobs << " jobs completed";
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();

  // Each job completed exactly once: one completion event and one lease released as completed.
  EXPECT_EQ(completed(), kJobs);
  EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT job_id FROM corvaneld.events WHERE "
                   "repository_id = $1::text AND run_id = $2::text AND event_type = "
                   "'job.completed' GROUP BY job_id HAVING count(*) = 1) once"),
            std::to_string(kJobs));
  EXPECT_EQ(scalar("SELECT count(*) FROM corvaneld.events WHERE repository_id = $1::text AND "
                   "run_id = $2::text AND event_type = 'job.completed'"),
            std::to_string(kJobs));
  EXPECT_EQ(scalar("SELECT count(DISTINCT resource_id) || '/' || count(*) FROM corvaneld.leases "
                   "WHERE repository_id = $1::text AND run_id = $2::text AND state = 'released' "
                   "AND release_reason = 'completed'"),
            std::to_string(kJobs) + "/" + std::to_string(kJobs));
  // No lease is left active past its expiry.
  EXPECT_EQ(scalar("SELECT count(*) FROM corvaneld.leases WHERE repository_id = $1::text AND "
                   "run_id = $2::text AND state = 'active' AND expires_at < now()"),
            "0");
  std::vector<Answer> answers;
  for (const auto& a : agents) {
    auto mine = a->answers();
    answers.insert(answers.end(), mine.begin(), mine.end());
  }
  VerifyAudit(ctx(), runner(), answers);
  VerifyChains(ctx(), runner(), url(), {repo});
}

TEST(CrashClusterE2E, PostgresRestartUnderLoadServesAgain) {
  if (BinaryPath().empty() || corvaneld::testing::TestClusterURL().empty()) {
    GTEST_SKIP() << "needs the built daemon and PostgreSQL";
  }
  PrivateCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.log();
  TempDir dir, repos;
  Daemon daemon(dir.path(), cluster.url());
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};
  ASSERT_TRUE(daemon.Start(options)) << daemon.stderr_text();
  const std::string token = daemon.AdminToken();
  ASSERT_EQ(token.size(), 65u);
  Context ctx;
  auto pool = db::Connect(ctx, cluster.url(), "test");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  RegisterRepos(ctx, pool->runner(), repos);
  if (HasFatalFailure()) return;

  Burst burst(daemon.socket_path(), token, RepoIDs());
  burst.Start();
  ASSERT_TRUE(burst.WaitForMore(20, /*ok_only=*/true));
  ASSERT_TRUE(cluster.Stop()) << cluster.log();
  // Requests fail while the database is away (answered, not hung).
  ASSERT_TRUE(burst.WaitForMore(10));
  ASSERT_TRUE(cluster.Start()) << cluster.log();
  ASSERT_TRUE(burst.WaitForMore(20, /*ok_only=*/true));
  burst.Stop();
  ExpectServes(daemon.socket_path(), token);
  EXPECT_EQ(daemon.StopWith(SIGTERM), 0) << daemon.stderr_text();
  VerifyAfterFault(ctx, pool->runner(), cluster.url(), burst.answers());
  pool->Close();
}

// A write is answered as done only once it is on disk, also when nothing that follows it in the
// answer's path flushes the log: the audit append, which would, fails here (the test holds the
// audit chain's head row and the daemon's lock waits are short), the server's WAL writer is held
// still, and every server process is killed with SIGKILL right after the answer. A write whose
// commit record was still only in the server's memory would be lost; the operating system keeps
// what was written to it.
class DurableAnswerE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(cluster_.Start()) << cluster_.log();
    // No autovacuum, whose commits would flush the log at moments of their own. The cluster runs
    // without fsync, as every test cluster: what a killed server loses is what it had not yet
    // written to the operating system, whatever fsync would later have done with it.
    ASSERT_EQ(cluster_.Configure({{"autovacuum", "off"}}), "");
    daemon_ = std::make_unique<Daemon>(dir_.path(), cluster_.url() + "&lock_timeout=300");
    DaemonOptions options;
    options.extra_args = {"--sweep-interval-seconds", "3600"};
    ASSERT_NO_FATAL_FAILURE(StartWithAdminToken(options));
  }

  PrivateCluster cluster_;
  TempDir repos_;
};

TEST_F(DurableAnswerE2E, ACompleteAnsweredWithoutItsAuditRowSurvivesTheServerKilled) {
  const std::string root = repos_.Join("repo_durable");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  WriteTestFile(root + "/workflow.json", kWorkflow);
  ASSERT_NO_FATAL_FAILURE(InitGitRepository(root));
  ASSERT_NO_FATAL_FAILURE(RegisterRepo(ctx(), cluster_.pool()->runner(), "repo_durable", root));
  repo_id_ = "repo_durable";
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::string run_id = Str(Ok("run.prepare", json::Obj({{"workflow", "workflow.json"}})),
                                 {"run_id"});
  Ok("branch.confirm",
     json::Obj({{"run_id", run_id}, {"branch", "feat/crash"}, {"create", true}}));
  Ok("run.start", json::Obj({{"run_id", run_id}}));
  const std::string session = RegisterSession(run_id, "writer", "main");
  const Claimed claimed = Claim(session);
  Ack(session, claimed);
  ASSERT_FALSE(HasFailure());
  const std::string job_state_sql =
      "SELECT state FROM corvaneld.jobs WHERE repository_id = 'repo_durable' AND job_id = $1::text";
  ASSERT_EQ(cluster_.Scalar(job_state_sql, {claimed.job_id}), "running");

  // The audit chain's head row held, so the append after the answer's write fails.
  auto holder = cluster_.pool()->runner().BeginTx(ctx());
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  auto held = (*holder)->Exec(ctx(), "SELECT 1 FROM corvaneld.audit_chain_head FOR UPDATE");
  ASSERT_TRUE(held.ok()) << held.error().text();
  // The WAL writer held still: from here on, only a commit that waits for its flush writes the
  // log out of the server's memory.
  const std::string writer =
      cluster_.Scalar("SELECT pid FROM pg_stat_activity WHERE backend_type = 'walwriter'");
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(writer)), SIGSTOP), 0) << writer;

  json::Value params = Held(session, claimed);
  params["summary"] = "done";
  const json::Value answer = Raw("work.complete", params);
  ASSERT_TRUE(IsOk(answer)) << CanonicalText(answer);
  EXPECT_EQ(answer.find("audit_id"), nullptr) << "the audit append was expected to fail";
  ASSERT_TRUE(cluster_.KillAll()) << cluster_.log();

  holder->reset();
  ASSERT_TRUE(cluster_.Start()) << cluster_.log();
  EXPECT_EQ(cluster_.Scalar(job_state_sql, {claimed.job_id}), "completed");
  EXPECT_EQ(cluster_.Scalar("SELECT count(*) FROM corvaneld.events WHERE repository_id = "
                          "'repo_durable' AND job_id = $1::text AND event_type = 'job.completed'",
                          {claimed.job_id}),
            "1");
  client_.reset();
  daemon_->StopWith(SIGTERM);
}

}  // namespace
}  // namespace corvaneld::e2e
