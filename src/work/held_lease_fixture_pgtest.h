#pragma once
// The fixture of the work protocol's database tests: a started run of five jobs whose claims are
// written directly as rows (a session, an active lease, the job and its work message claimed),
// the daemon's clock standing still, and a snapshot of every row the work methods may change,
// so a refused request can be shown to have changed nothing. Include from *_pgtest.cpp files.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "runs/run_fixture_pgtest.h"
#include "work/register.h"

namespace corvaneld::runtest {

inline const bool kHeldLeaseTable = addFixtureTable(work::Bindings());

// one -> two; side, odd and rw are roots. rw writes the repository.
inline constexpr char kHeldLeaseWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_held", "workflow_version": 1,
  "name": "Work", "branch": {"mode": "auto", "suggested_name": "feature/work"}, "coordinator": {},
  "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
  "jobs": [
    {"id": "one", "role_id": "writer", "lane_id": "main"},
    {"id": "two", "role_id": "writer"},
    {"id": "side", "role_id": "writer"},
    {"id": "odd", "role_id": "writer"},
    {"id": "rw", "role_id": "writer", "write_scope": {"mode": "repo_write"}}],
  "edges": [{"from": "one", "to": "two", "on": "completed"}],
  "cycles": []}
)";

class HeldLeaseTest : public RunEngineTest {
 protected:
  void SetUp() override {
    RunEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    toolkit::SetClock(&clock_);
    WriteWorkflow("held.json", kHeldLeaseWorkflow);
    run_ = Prepare("held.json");
    ASSERT_FALSE(run_.empty());
    Ok("run.start", json::Obj({{"run_id", run_}}));
  }

  void TearDown() override {
    toolkit::SetClock(nullptr);
    RunEngineTest::TearDown();
  }

  static base::TimePoint At(int hour, int minute = 0, int second = 0,
                            std::chrono::milliseconds ms = std::chrono::milliseconds(0)) {
    using namespace std::chrono;
    return sys_days(year(2026) / May / 1) + hours(hour) + minutes(minute) + seconds(second) + ms;
  }

  std::string Job(const std::string& workflow_job_id) { return JobID(run_, workflow_job_id); }
  std::string MessageOf(const std::string& workflow_job_id) {
    return JobColumn(Job(workflow_job_id), "current_message_id");
  }

  // What a claim leaves behind: the session (registered once), an active lease expiring at
  // `expires_at`, the job and its current work message claimed under it.
  void Claim(const std::string& workflow_job_id, const std::string& session_id,
             const std::string& lease_id, const std::string& expires_at = "2026-05-01T11:00:00Z") {
    if (Scalar("SELECT count(*) AS n FROM corvaneld.sessions WHERE session_id = $1::text",
               {session_id}) == "0") {
      SeedSession(run_, session_id);
    }
    const std::string job_id = Job(workflow_job_id);
    SeedLease(run_, lease_id, job_id, session_id, expires_at);
    Exec(
        "UPDATE corvaneld.queue_messages SET state = 'claimed', claimed_at = now(), "
        "current_lease_id = $3::text, claim_count = claim_count + 1 WHERE repository_id = "
        "$1::text AND message_id = (SELECT current_message_id FROM corvaneld.jobs WHERE "
        "repository_id = $1::text AND job_id = $2::text)",
        {kRepo, job_id, lease_id});
    Exec(
        "UPDATE corvaneld.jobs SET state = 'claimed', current_lease_id = $3::text, "
        "started_at = now() WHERE repository_id = $1::text AND job_id = $2::text",
        {kRepo, job_id, lease_id});
  }

  // Every row the work methods may change (jobs, messages, leases, sessions, blockers and the
  // event count), as text.
  std::string Snapshot() {
    std::string out;
    for (const char* sql : {
             "SELECT string_agg(t::text, '\n' ORDER BY job_id) AS v FROM corvaneld.jobs t",
             "SELECT string_agg(t::text, '\n' ORDER BY message_id) AS v "
             "FROM corvaneld.queue_messages t",
             "SELECT string_agg(t::text, '\n' ORDER BY lease_id) AS v FROM corvaneld.leases t",
             "SELECT string_agg(t::text, '\n' ORDER BY session_id) AS v FROM corvaneld.sessions t",
             "SELECT string_agg(t::text, '\n' ORDER BY blocker_id) AS v FROM corvaneld.blockers t",
             "SELECT count(*)::text AS v FROM corvaneld.events",
         }) {
      out += Scalar(sql) + "\n--\n";
    }
    return out;
  }

  base::FakeClock clock_{At(10)};
  std::string run_;
};

}  // namespace corvaneld::runtest
