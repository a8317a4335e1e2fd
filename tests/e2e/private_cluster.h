#pragma once
// A PostgreSQL cluster of one test's own (scripts/pg in a temporary directory), for the tests
// that stop, restart or kill the server: doing that to the shared test cluster would break every
// other test running meanwhile. Include from test files only.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "daemon_harness.h"
#include "db/connection.h"
#include "testing.h"

namespace corvaneld::e2e {

class PrivateCluster {
 public:
  PrivateCluster() {
    const char* src = std::getenv("CORVANELD_SOURCE_DIR");
    script_ = std::string(src ? src : ".") + "/scripts/pg";
    std::random_device rd;
    // The cluster listens on a socket in its own directory only, so any port will do.
    port_ = std::to_string(20000 + rd() % 40000);
  }
  ~PrivateCluster() {
    ClosePool();
    if (started_) Stop();
  }
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // Creates the cluster on the first call; starts it (after a crash, with its recovery).
  bool Start() {
    CommandResult r = RunProgram({"bash", script_, "start", dir_.path(), port_});
    url_ = r.out;
    while (!url_.empty() && url_.back() == '\n') url_.pop_back();
    started_ = r.status == 0 && !url_.empty();
    if (!started_) log_ = r.err;
    return started_;
  }
  // A fast, orderly stop.
  bool Stop() {
    ClosePool();
    CommandResult r = RunProgram({"bash", script_, "stop", dir_.path()});
    if (r.status != 0) log_ = r.err;
    started_ = false;
    return r.status == 0;
  }

  // Sets server settings that a reload applies (ALTER SYSTEM, then a reload); they outlive
  // restarts. Empty on success, else the failure.
  std::string Configure(const std::vector<std::pair<std::string, std::string>>& settings) {
    db::Pool* p = pool();
    if (p == nullptr) return log_;
    Context ctx;
    std::string failed;
    for (const auto& [name, value] : settings) {
      auto st = p->runner().Exec(ctx, "ALTER SYSTEM SET " + name + " = '" + value + "'");
      if (!st.ok()) failed += name + ": " + st.error().text() + "; ";
    }
    if (auto st = p->runner().Exec(ctx, "SELECT pg_reload_conf()"); !st.ok()) {
      failed += "reload: " + st.error().text();
    }
    // A session sees the reloaded settings once the server has read them.
    const bool applied = testing::Eventually([&] {
      for (const auto& [name, value] : settings) {
        if (Scalar("SELECT current_setting('" + name + "')") != value) return false;
      }
      return true;
    });
    if (!applied) failed += "the settings were not applied";
    return failed;
  }

  // The server's process id (its pidfile's first line); -1 when it cannot be read.
  pid_t ServerPid() const {
    const std::string text = testing::ReadTestFile(dir_.path() + "/data/postmaster.pid");
    const size_t end = text.find('\n');
    if (text.empty() || end == 0) return -1;
    return static_cast<pid_t>(std::atol(text.substr(0, end).c_str()));
  }

  // The server's processes: the server itself and its children.
  std::vector<pid_t> Processes() const {
    std::vector<pid_t> out;
    const pid_t server = ServerPid();
    if (server <= 0) return out;
    out.push_back(server);
    for (const std::string& pid : ProcPids()) {
      char state = 0;
      long ppid = 0;
      if (ProcStateAndParent(pid, &state, &ppid) && ppid == server) {
        out.push_back(static_cast<pid_t>(std::stol(pid)));
      }
    }
    return out;
  }

  // Every process of the server killed with SIGKILL at one instant, as a power cut would leave
  // the server (the operating system keeps what was written to it): all are stopped first, so
  // none of them does anything more while the others are being killed. True once all are gone,
  // reaped too: a server whose old process still shows as a zombie counts as running.
  bool KillAll() {
    ClosePool();
    const pid_t server = ServerPid();
    if (server <= 0 || ::kill(server, SIGSTOP) != 0) {
      log_ = "cannot stop the server process";
      return false;
    }
    const std::vector<pid_t> all = Processes();  // the stopped server starts no one new
    for (pid_t pid : all) ::kill(pid, SIGSTOP);
    for (pid_t pid : all) ::kill(pid, SIGKILL);
    started_ = false;
    return testing::Eventually([&] {
      for (pid_t pid : all) {
        char state = 0;
        long ppid = 0;
        if (ProcStateAndParent(std::to_string(pid), &state, &ppid)) return false;
      }
      return true;
    });
  }

  const std::string& url() const { return url_; }
  const std::string& log() const { return log_; }

  // A pool of the test's own on the running server, opened on first use and closed when the
  // server is stopped or killed; null when it cannot connect (the failure in log()).
  db::Pool* pool() {
    if (pool_ != nullptr) return pool_.get();
    Context ctx;
    auto pool = db::Connect(ctx, url_, "test");
    if (!pool.ok()) {
      log_ = pool.error().text();
      return nullptr;
    }
    pool_ = std::make_unique<db::Pool>(std::move(pool).value());
    return pool_.get();
  }

  // The first column of the one row of `sql`, or "<the failure>".
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    db::Pool* p = pool();
    if (p == nullptr) return "<" + log_ + ">";
    Context ctx;
    auto v = p->runner().QueryScalar(ctx, sql, args);
    return v.ok() ? *v : "<" + v.error().text() + ">";
  }

 private:
  void ClosePool() {
    if (pool_ != nullptr) pool_->Close();
    pool_.reset();
  }

  testing::TempDir dir_;
  std::string script_;
  std::string port_;
  std::string url_;
  std::string log_;
  bool started_ = false;
  std::unique_ptr<db::Pool> pool_;
};

}  // namespace corvaneld::e2e
