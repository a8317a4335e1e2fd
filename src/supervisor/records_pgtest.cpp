// The state writes of the three supervisor records over real rows.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "supervisor/fixture_pgtest.h"
#include "supervisor/records.h"
#include "toolkit/toolkit.h"

namespace corvaneld::supervisor {
namespace {

using testfix::kRepo;
using testfix::kRun;

// Starts each test from one session, sess_a, and one supervisor, sup_a, whose pid 4242, start
// token 777 and 10:30 heartbeat let an assertion tell a kept value from a rewritten one.
class RecordsTest : public testfix::SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the seeding below would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    Session("sess_a");
    Supervisor({.supervisor_id = "sup_a", .session_id = "sess_a", .pid = "4242",
                .pid_start_time = "777", .heartbeat_at = "2026-05-01T10:30:00Z"});
  }

  // Runs the step in one withTx transaction; the step yields a Status while withTx wants a JSON
  // result, hence the empty value. The ASSERT returns from this helper alone, so the test body
  // goes on after a failed step.
  void InTx(const std::function<Status(db::TxRunner&)>& step) {
    auto done = toolkit::withTx(ctx(), runner(), kRepo, [&](db::TxRunner& tx) -> Result<json::Value> {
      TRY(step(tx));
      return json::Value();
    });
    ASSERT_TRUE(done.ok()) << done.error().text();
  }
};

// The stop passes no pid, start token or heartbeat, so 4242, 777 and 10:30 must survive it; the
// attach passes no end, so ended_at and stop_reason must be cleared.
TEST_F(RecordsTest, StopKeepsProcessFactsAndAttachClearsTheEnd) {
  InTx([&](db::TxRunner& tx) {
    return updateSupervisorState(ctx(), tx, kRepo, "sup_a", "dsup_sup_a",
                                 {.state = "stopped", .updated_at = "2026-05-01T12:00:00Z",
                                  .ended_at = "2026-05-01T12:00:00Z", .stop_reason = "operator"});
  });
  // Reads state, ended_at, stop_reason, heartbeat_at, pid and start token; the supervisor and
  // daemon rows share this form, while the pointer's middle part has updated_at and the metadata
  // instead.
  const std::string stopped_ps =
      "stopped|2026-05-01 12:00:00+00|operator|2026-05-01 10:30:00+00|4242|777";
  EXPECT_EQ(Rows("sup_a"), stopped_ps + " / stopped|2026-05-01 12:00:00+00|4242|777|" +
                               "{\"transport\": \"pipe\", \"helper_pid\": 12} / " + stopped_ps);

  InTx([&](db::TxRunner& tx) {
    return updateSupervisorState(ctx(), tx, kRepo, "sup_a", "dsup_sup_a",
                                 {.state = "attached", .updated_at = "2026-05-01T12:01:00Z",
                                  .pid = 5151, .pid_start_time = "888",
                                  .heartbeat_at = "2026-05-01T12:01:00Z"});
  });
  // Four fields are left of the six, because the two cleared ones drop out of the joined text; the
  // time here is the new heartbeat.
  const std::string attached_ps = "attached|2026-05-01 12:01:00+00|5151|888";
  EXPECT_EQ(Rows("sup_a"), attached_ps + " / attached|2026-05-01 12:01:00+00|5151|888|" +
                               "{\"transport\": \"pipe\", \"helper_pid\": 12} / " + attached_ps);
}

TEST_F(RecordsTest, LossMarkAndMetadata) {
  InTx([&](db::TxRunner& tx) -> Status {
    // helper_pid goes from the stored 12 to 99 and the new key is added, while transport, absent
    // from the overlay, stays.
    TRY(mergePointerMetadata(ctx(), tx, kRepo, "sup_a",
                             json::Obj({{"helper_pid", json::Value(99)},
                                        {"stdin_delivery_consumed", json::Value(true)}})));
    json::Value merged = TRY(pointerMetadata(ctx(), tx, kRepo, "sup_a"));
    EXPECT_EQ(json::Write(merged).value(),
              R"({"helper_pid":99,"stdin_delivery_consumed":true,"transport":"pipe"})");
    // With pid 0 the row keeps 4242, yet the event payload below shows a null pid; phase comes
    // from extra_payload.
    return markSupervisorLostInTx(ctx(), tx, kRepo,
                                  {.supervisor_id = "sup_a", .run_id = kRun,
                                   .session_id = "sess_a", .reason = "pid is gone before send",
                                   .pid = 0,
                                   .extra_payload = json::Obj({{"phase", "supervise.send"}})});
  });
  EXPECT_EQ(Scalar("SELECT concat_ws('|', state, pid, stop_reason) FROM "
                   "corvaneld.process_supervisors WHERE supervisor_id = 'sup_a'"),
            "lost|4242|pid is gone before send");
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.daemon_supervisors"), "lost");
  // PostgreSQL's jsonb text orders keys by length first, so this order says nothing about the
  // order in which they were added.
  EXPECT_EQ(Scalar("SELECT payload_json::text FROM corvaneld.events"),
            R"({"pid": null, "phase": "supervise.send", "reason": "pid is gone before send", )"
            R"("supervisor_id": "sup_a", "daemon_supervisor_id": "dsup_sup_a"})");

  // Without a pointer row: metadata reads empty, merging stores nothing, the loss mark changes
  // process_supervisors alone and names no daemon supervisor.
  Session("sess_b");
  Supervisor({.supervisor_id = "sup_b", .session_id = "sess_b", .pointer = false});
  InTx([&](db::TxRunner& tx) -> Status {
    json::Value none = TRY(pointerMetadata(ctx(), tx, kRepo, "sup_b"));
    EXPECT_EQ(corvaneld::testing::CanonicalText(none), "{}");
    TRY(mergePointerMetadata(ctx(), tx, kRepo, "sup_b", json::Obj({{"a", 1}})));
    return OkStatus();
  });
  // In a transaction of its own.
  ASSERT_TRUE(markSupervisorLost(ctx(), runner(), kRepo,
                                 {.supervisor_id = "sup_b", .run_id = kRun,
                                  .session_id = "sess_b", .reason = "r", .pid = 31})
                  .ok());
  EXPECT_EQ(Scalar("SELECT concat_ws('|', state, pid) FROM corvaneld.process_supervisors WHERE "
                   "supervisor_id = 'sup_b'"),
            "lost|31");
  // The daemon row is reached through the pointer's id, so without a pointer it keeps its attached
  // state.
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.daemon_supervisors WHERE repo_supervisor_id = "
                   "'sup_b'"),
            "attached");
  // The highest event_id is the second loss mark's event; ->> gives SQL null for a JSON null as
  // well as for a missing key.
  EXPECT_EQ(Scalar("SELECT payload_json->>'daemon_supervisor_id' IS NULL FROM corvaneld.events "
                   "ORDER BY event_id DESC LIMIT 1"),
            "t");
  // Two loss marks make two events; the metadata merges add none.
  EXPECT_EQ(testing::VerifyEventChain(ctx(), runner(), kRepo), 2u);
}

TEST_F(RecordsTest, ActiveControlSupervisorAndSessionCheck) {
  auto row = requireActiveControlSupervisor(ctx(), runner(), kRepo, "sess_a", false);
  ASSERT_TRUE(row.ok()) << row.error().text();
  EXPECT_EQ(row->SupervisorID, "sup_a");
  EXPECT_TRUE(row->HasPID);
  EXPECT_EQ(row->PID, 4242);
  EXPECT_EQ(row->PIDStartTime, "777");
  EXPECT_EQ(row->DaemonSupervisorID, "dsup_sup_a");
  EXPECT_EQ(row->StdinPipePath, "/srv/x/stdin.pipe");
  EXPECT_EQ(json::Write(row->Metadata).value(),
            R"({"helper_pid":12,"transport":"pipe"})");

  Session("sess_closed", "closed");
  // This session was given no supervisor, so the locking read finds no row; being closed does not
  // matter to the session check below.
  auto none = requireActiveControlSupervisor(ctx(), runner(), kRepo, "sess_closed", true);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), "invalid_transition");
  EXPECT_EQ(none.error().text(), "no active supervisor for session_id=\"sess_closed\"");

  EXPECT_TRUE(requireSessionExists(ctx(), runner(), kRepo, "sess_closed").ok());
  auto missing = requireSessionExists(ctx(), runner(), kRepo, "sess_x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "not_found");
  EXPECT_EQ(missing.error().text(), "session not found: sess_x");
}

}  // namespace
}  // namespace corvaneld::supervisor
