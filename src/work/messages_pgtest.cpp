// work.send_message against a real database: the stored agent message, its event, and the
// refusals that leave no row behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "work/held_lease_fixture_pgtest.h"
#include "work/messages.h"

namespace corvaneld::work {
namespace {
using namespace corvaneld::runtest;

// Nothing is added to the fixture, and no test here claims a job: a seeded session is all that
// sending needs.
class MessagesTest : public HeldLeaseTest {};

TEST_F(MessagesTest, StoresACompletedAgentMessageOfTheSessionsRun) {
  SeedSession(run_, "sess_a");
  // 12345678901234567890 is above the int64 maximum and has more digits than a double can keep, so
  // it survives only if the number is carried as text all the way into the row.
  json::Value sent = Ok("work.send_message",
                        json::Obj({{"session_id", "sess_a"},
                                   {"kind", "note"},
                                   {"body_json", R"({"big": 12345678901234567890, "t": "<&>"})"}}));
  // Stops the test here if the answer is no object, because the next line dereferences what find
  // returns.
  ASSERT_TRUE(sent.is_object());
  const std::string id = sent.find("message_id")->as_string();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(id.rfind("msg_", 0), 0u);
  EXPECT_EQ(CanonicalText(sent), R"({"message_id":")" + id + R"("})");
  // One expression reads the whole row. The text form of jsonb orders keys by length and then by
  // bytes, which puts "t" before "big". The "t" after the stamps says that every listed column is
  // NULL, and the final 0, 0 and 1 are columns the insert does not name.
  EXPECT_EQ(
      Column("queue_messages", "message_id", id,
             "concat_ws('|', run_id, kind, state, payload_json::text, created_at, updated_at, "
             "job_id IS NULL AND target_session_id IS NULL AND target_role_id IS NULL AND "
             "target_lane_id IS NULL AND dedupe_key IS NULL AND visible_after IS NULL AND "
             "claimed_at IS NULL AND acked_at IS NULL AND completed_at IS NULL AND "
             "current_lease_id IS NULL, priority, claim_count, max_claims)"),
      run_ + R"(|agent_message|completed|{"body": {"t": "<&>", "big": 12345678901234567890}, )"
             R"("kind": "note"}|2026-05-01 10:00:00+00|2026-05-01 10:00:00+00|t|0|0|1)");
  EXPECT_EQ(Events().back(), "message.sent");
  EXPECT_EQ(LastPayload("message.sent"), R"({"kind":"note"})");
  EXPECT_EQ(Scalar("SELECT concat_ws(' ', run_id, actor_session_id, message_id, "
                   "job_id IS NULL AND lease_id IS NULL AND artifact_id IS NULL) AS v FROM "
                   "corvaneld.events WHERE event_type = 'message.sent'"),
            run_ + " sess_a " + id + " t");

  // A closed session of a finished run can still leave a message in that run.
  Exec("UPDATE corvaneld.sessions SET state = 'closed' WHERE session_id = 'sess_a'");
  // Session and run are both finished now, and the next send must still succeed, since the handler
  // takes only the run id from the session row.
  Exec("UPDATE corvaneld.runs SET state = 'completed' WHERE run_id = $1::text", {run_});
  json::Value later = Ok("work.send_message", json::Obj({{"session_id", "sess_a"},
                                                         {"kind", "afterword"},
                                                         {"body", json::Obj({{"x", 1}})}}));
  EXPECT_EQ(Column("queue_messages", "message_id", later.find("message_id")->as_string(),
                   "run_id || ' ' || payload_json::text"),
            run_ + R"( {"body": {"x": 1}, "kind": "afterword"})");
  EXPECT_EQ(VerifyChain(), Events().size());
}

// The first seven cases fail on the parameters alone. The last has good parameters and an unknown
// session, so it fails inside the transaction, at the lookup that comes before the insert.
TEST_F(MessagesTest, RefusalsLeaveNoRow) {
  SeedSession(run_, "sess_a");
  const std::string missing = "schema_invalid: work.send_message requires session_id and kind";
  struct Case {
    json::Value params;
    std::string want;
  };
  // A list as kind reads as missing. The "{}{}" case expects only code and message, although the
  // error also carries details; those are checked in the test that needs no database.
  const std::vector<Case> cases = {
      {json::Obj({{"repository_id", ""}, {"session_id", "sess_a"}, {"kind", "k"}}),
       "repo_not_registered: daemon RPC route requires repository_id"},
      {json::Obj({{"kind", "k"}}), missing},
      {json::Obj({{"session_id", "sess_a"}}), missing},
      {json::Obj({{"session_id", "sess_a"}, {"kind", ""}}), missing},
      {json::Obj({{"session_id", "sess_a"}, {"kind", json::Arr({"k"})}}), missing},
      {json::Obj({{"session_id", "sess_a"}, {"kind", "k"}, {"body", json::Arr({})}}),
       "invalid_transition: message body must be a JSON object"},
      {json::Obj({{"session_id", "sess_a"}, {"kind", "k"}, {"body_json", "{}{}"}}),
       "schema_invalid: work.send_message body_json must be valid JSON"},
      {json::Obj({{"session_id", "sess_none"}, {"kind", "k"}}),
       "internal_error: no rows in result set"},
  };
  const std::string before = Snapshot();
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal("work.send_message", c.params), c.want) << CanonicalText(c.params);
    // Checked after every case, so a leftover row or event is tied to the request that caused it.
    EXPECT_EQ(Snapshot(), before) << CanonicalText(c.params);
  }
}

}  // namespace
}  // namespace corvaneld::work
