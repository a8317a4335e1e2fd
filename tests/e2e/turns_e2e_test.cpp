// Writers queued on one busy repository wait inside the daemon, holding no database connection,
// so a burst on one repository leaves every other repository's requests their connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"

namespace corvaneld::e2e {
namespace {

// The first key of the daemon's repository locks.
constexpr int64_t kRepoLockClass = 0x63766576;

class TurnsE2E : public DaemonTest {
 protected:
  // The daemon's connections waiting for an advisory lock now.
  int AdvisoryWaiters() {
    return std::stoi(Scalar(
        "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() AND "
        "pid <> pg_backend_pid() AND wait_event_type = 'Lock' AND wait_event = 'advisory'"));
  }
};

TEST_F(TurnsE2E, WritersQueuedOnOneRepositoryLeaveOthersTheirConnections) {
  ASSERT_NO_FATAL_FAILURE(StartWithAdminToken());
  TempDir busy, calm;
  ASSERT_NO_FATAL_FAILURE(AddRepository("repo_busy", busy.path(), "busy", "Busy"));
  ASSERT_NO_FATAL_FAILURE(AddRepository("repo_calm", calm.path(), "calm", "Calm"));
  ASSERT_NO_FATAL_FAILURE(Connect());

  // Another holder of the busy repository's lock (another daemon on the same database, say)
  // keeps it for the whole burst: its first writer waits on the lock inside its transaction.
  auto holder = runner().Acquire(ctx());
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  auto locked = (*holder)->Exec(ctx(), "SELECT pg_advisory_lock($1::integer, hashtext($2::text))",
                                {kRepoLockClass, std::string("repo_busy")});
  ASSERT_TRUE(locked.ok()) << locked.error().text();

  constexpr int kWriters = 64;
  std::vector<std::unique_ptr<Client>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<Client>(daemon_->socket_path()));
    ASSERT_TRUE(writers.back()->connected());
    ASSERT_TRUE(IsOk(writers.back()->Hello()));
  }
  std::atomic<int> answered{0};
  std::atomic<int> refused_busy{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      const json::Value r = writers[i]->Call(
          "work.heartbeat",
          json::Obj({{"repository_id", "repo_busy"},
                     {"session_id", "sess_" + std::to_string(i)},
                     {"lease_id", "lease_missing"}}),
          token_);
      // Each is answered (the lease does not exist) once the repository is free; none gives up.
      if (!At(r, {"ok"}).is_bool()) return;
      answered++;
      if (Str(r, {"data", "message"}).find("busy") != std::string::npos) refused_busy++;
    });
  }

  // Whatever happens below, the lock goes and the writers are waited for.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    (void)(*holder)->Exec(ctx(), "SELECT pg_advisory_unlock_all()");
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }};

  // One writer waits on the lock in the database; the others wait in the daemon.
  ASSERT_TRUE(Eventually([&] { return AdvisoryWaiters() == 1; }, std::chrono::seconds(10)))
      << AdvisoryWaiters() << " waiting, " << answered.load() << " answered";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(AdvisoryWaiters(), 1) << "only the writer whose turn it is holds a connection";

  // A read of the other repository gets a connection at once (before, the queued writers held
  // all sixteen and it waited for the lock holder).
  Client reader(daemon_->socket_path());
  ASSERT_TRUE(IsOk(reader.Hello()));
  const auto started = std::chrono::steady_clock::now();
  const json::Value listed =
      reader.Call("list.runs", json::Obj({{"repository_id", "repo_calm"}}), token_);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(IsOk(listed)) << CanonicalText(listed);
  EXPECT_LT(took, std::chrono::seconds(5)) << "the calm repository's read waited for the burst";
  EXPECT_EQ(answered.load(), 0) << "no writer got past the lock";

  // The lock goes; every writer is served in turn.
  cleanup.fn();
  cleanup.fn = [] {};
  EXPECT_EQ(answered.load(), kWriters);
  EXPECT_EQ(refused_busy.load(), 0);
  EXPECT_EQ(AdvisoryWaiters(), 0);
}

}  // namespace
}  // namespace corvaneld::e2e
