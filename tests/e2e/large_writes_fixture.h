#pragma once
// What the tests of large writes share: a one-job run, and a stopped daemon whose database
// sessions have reported what they read.
#include <signal.h>

#include <string>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"

namespace corvaneld::e2e {

class LargeWritesTest : public DaemonTest {
 protected:
  // A server process reports what it read once it is idle or gone: stops the daemon and waits
  // for its connections to end, so that the counts can be read.
  void StopAndAwaitCounts() {
    client_.reset();
    ASSERT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
    ASSERT_TRUE(Eventually([&] {
      return Scalar(
                 "SELECT count(*)::text FROM pg_stat_activity WHERE datname = "
                 "current_database() AND pid <> pg_backend_pid() AND backend_type = 'client "
                 "backend'") == "0";
    }));
  }

  // Runs a one-job run of the repository's small.json (a writer job on lane "main") from
  // prepare to its completion.
  void SmallRun() {
    const std::string run_id = StartRun("small.json");
    const std::string session = RegisterSession(run_id, "writer", "main");
    const Claimed c = Claim(session);
    Ack(session, c);
    Ok("work.complete", json::Obj({{"session_id", session},
                                   {"job_id", c.job_id},
                                   {"lease_id", c.lease_id},
                                   {"summary", "done"}}));
  }
};

}  // namespace corvaneld::e2e
