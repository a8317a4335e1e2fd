// Acknowledge, heartbeat and release against a real database: the transitions they make, the
// events they append, and every refusal leaving every row as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "work/held_lease_fixture_pgtest.h"
#include "work/lease.h"

namespace corvaneld::work {
namespace {
using namespace corvaneld::runtest;

using Strings = std::vector<std::string>;

// Thin readers over the shared fixture. Message and lease columns are looked up by their own id,
// so a test can follow one job's message and lease while others sit in the same tables.
class LeaseTest : public HeldLeaseTest {
 protected:
  // Canonical text puts the keys in alphabetical order, so the expected strings have "job_id"
  // before "status" whatever order the handler built them in.
  std::string Text(const json::Value& v) { return CanonicalText(v); }

  // The event references of the newest event of `type`.
  std::string Refs(const std::string& type) {
    // concat_ws skips NULLs, so an absent reference shortens the text instead of leaving a gap. An
    // acknowledge event gives run, session, job, message and lease; a heartbeat event gives the
    // same without the message.
    return Scalar(
        "SELECT concat_ws(' ', run_id, actor_session_id, job_id, message_id, artifact_id, "
        "lease_id) AS v FROM corvaneld.events WHERE repository_id = $1::text AND "
        "event_type = $2::text ORDER BY event_id DESC LIMIT 1",
        {kRepo, type});
  }
  std::string MessageColumn(const std::string& message_id, const std::string& column) {
    return Column("queue_messages", "message_id", message_id, column);
  }
  std::string LeaseColumn(const std::string& lease_id, const std::string& column) {
    return Column("leases", "lease_id", lease_id, column);
  }
};

// The first acknowledge writes, the second must not. After that only the clock and the lease state
// change, to show that the lease is checked before the already acked message is accepted.
TEST_F(LeaseTest, AckStartsTheJobOnceAndRepeatsQuietly) {
  Claim("one", "sess_a", "lease_a");
  const std::string job = Job("one");
  const std::string msg = MessageOf("one");
  // repository_id is left out here because the fixture's call supplies it; a test that wants it
  // missing has to override it, as RefusalsChangeNothing does.
  const json::Value ack =
      json::Obj({{"session_id", "sess_a"}, {"message_id", msg}, {"lease_id", "lease_a"}});

  EXPECT_EQ(Text(Ok("work.ack", ack)), R"({"job_id":")" + job + R"(","status":"acked"})");
  EXPECT_EQ(JobColumn(job, "state"), "running");
  // The stamps are those of the test clock, still at 10:00:00, not of the database's now(), so
  // they can be compared as exact text.
  EXPECT_EQ(JobColumn(job, "started_at"), "2026-05-01 10:00:00+00");
  EXPECT_EQ(JobColumn(job, "current_lease_id"), "lease_a");
  EXPECT_EQ(MessageColumn(msg, "state"), "acked");
  EXPECT_EQ(MessageColumn(msg, "acked_at"), "2026-05-01 10:00:00+00");
  EXPECT_EQ(MessageColumn(msg, "updated_at"), "2026-05-01 10:00:00+00");
  EXPECT_EQ(Events().back(), "queue.acked");
  EXPECT_EQ(Refs("queue.acked"), run_ + " sess_a " + job + " " + msg + " lease_a");
  EXPECT_EQ(LastPayload("queue.acked"), "{}");

  // The alias, a minute later: the same answer, nothing written.
  clock_.Set(At(10, 1));
  // Taken after the clock has moved, so a repeat that stamped acked_at or updated_at again would
  // write 10:01 and show up as a difference.
  const std::string before = Snapshot();
  EXPECT_EQ(Text(Ok("ack", ack)), R"({"job_id":")" + job + R"(","status":"acked"})");
  EXPECT_EQ(Snapshot(), before);

  // The lease lasts to the end of its expiry second; past it the lease check comes first, acked
  // or not.
  clock_.Set(At(11, 0, 0, std::chrono::milliseconds(999)));
  EXPECT_EQ(Text(Ok("work.ack", ack)), R"({"job_id":")" + job + R"(","status":"acked"})");
  // The lease ends at 11:00:00 and is compared in whole seconds: 11:00:00.999 counts as 11:00:00
  // and still passes, while 11:00:01 is past it.
  clock_.Set(At(11, 0, 1));
  EXPECT_EQ(Refusal("work.ack", ack), "lease_error: lease is expired");
  Exec("UPDATE corvaneld.leases SET state = 'expired' WHERE lease_id = 'lease_a'");
  // The clock is still past the expiry, so the lease is now both inactive and overdue. The answer
  // shows that the state is checked before the time.
  EXPECT_EQ(Refusal("work.ack", ack), "lease_error: lease is not active");
  EXPECT_EQ(VerifyChain(), Events().size());
}

// The new expiry is the clock's whole second plus extend_seconds, not the old expiry plus it. With
// 600 at 10:05:00.5 the lease ends at 10:15:00 although the row said 11:00:00, so a heartbeat can
// also shorten a lease.
TEST_F(LeaseTest, HeartbeatMovesTheExpiry) {
  Claim("one", "sess_a", "lease_a");
  const std::string job = Job("one");
  // The half second is there to be dropped: it must not appear in the new expiry or in the
  // heartbeat stamps.
  clock_.Set(At(10, 5, 0, std::chrono::milliseconds(500)));
  struct Case {
    const char* name;
    json::Value extend;  // null: absent
    const char* want_expiry;
  };
  // Anything that is not a whole number within int64 counts as absent and gives the default 1800
  // seconds, 10:05:00 to 10:35:00. Whole numbers are taken as they are, so -300 gives 10:00:00,
  // and a sum beyond the year 9999 stops at that year's last second instead of overflowing.
  const std::vector<Case> cases = {
      {"absent", json::Value(), "2026-05-01T10:35:00Z"},
      {"600", json::Value::NumberText("600"), "2026-05-01T10:15:00Z"},
      {"600 as text", json::Value("600"), "2026-05-01T10:35:00Z"},
      {"1.5", json::Value::NumberText("1.5"), "2026-05-01T10:35:00Z"},
      {"beyond int64", json::Value::NumberText("99999999999999999999"), "2026-05-01T10:35:00Z"},
      {"negative", json::Value::NumberText("-300"), "2026-05-01T10:00:00Z"},
      {"int64 max", json::Value::NumberText("9223372036854775807"), "9999-12-31T23:59:59Z"},
      {"until further notice", json::Value::NumberText("315537897599"), "9999-12-31T23:59:59Z"},
      {"0", json::Value::NumberText("0"), "2026-05-01T10:05:00Z"},
  };
  // The negative case leaves the lease ended at 10:00:00, behind the clock at 10:05:00. Without
  // the reset inside the loop, the case after it would be refused as expired.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a live lease.
    Exec(
        "UPDATE corvaneld.leases SET expires_at = '2026-05-01T11:00:00Z' "
        "WHERE lease_id = 'lease_a'");
    json::Value params = json::Obj({{"session_id", "sess_a"}, {"lease_id", "lease_a"}});
    if (!c.extend.is_null()) params["extend_seconds"] = c.extend;
    EXPECT_EQ(Text(Ok("work.heartbeat", params)),
              std::string(R"({"expires_at":")") + c.want_expiry + R"(","status":"heartbeat"})");
    // The row is formatted in UTC exactly like the answer, so one expected text per case checks
    // the answer, the stored row and the event payload.
    EXPECT_EQ(Scalar("SELECT to_char(expires_at AT TIME ZONE 'UTC', "
                     "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS v FROM corvaneld.leases "
                     "WHERE lease_id = 'lease_a'"),
              c.want_expiry);
    EXPECT_EQ(LastPayload("lease.heartbeat"),
              std::string(R"({"expires_at":")") + c.want_expiry + R"("})");
  }
  // The heartbeat of a claimed, never acknowledged job, on the lease and the session alike.
  EXPECT_EQ(JobColumn(job, "state"), "claimed");
  // PostgreSQL would print a stored fraction as 10:05:00.5, so this text also proves that the
  // stamp was cut to the whole second.
  EXPECT_EQ(LeaseColumn("lease_a", "last_heartbeat_at"), "2026-05-01 10:05:00+00");
  EXPECT_EQ(Column("sessions", "session_id", "sess_a", "last_heartbeat_at"),
            "2026-05-01 10:05:00+00");
  EXPECT_EQ(Refs("lease.heartbeat"), run_ + " sess_a " + job + " lease_a");
  // The last case set the expiry to the current whole second: the lease lasts to its end, and
  // is over from the next second on.
  clock_.Set(At(10, 5, 0, std::chrono::milliseconds(999)));
  // At 10:05:00.999 the current second is still 10:05:00, equal to the expiry, so the heartbeat is
  // accepted. Extending by 0 sets the same expiry again, which leaves the lease over at 10:05:01.
  EXPECT_EQ(
      Text(Ok(
          "work.heartbeat",
          json::Obj({{"session_id", "sess_a"}, {"lease_id", "lease_a"}, {"extend_seconds", 0}}))),
      R"({"expires_at":"2026-05-01T10:05:00Z","status":"heartbeat"})");
  clock_.Set(At(10, 5, 1));
  EXPECT_EQ(
      Refusal("work.heartbeat", json::Obj({{"session_id", "sess_a"}, {"lease_id", "lease_a"}})),
      "lease_error: lease is expired");
}

// Extreme extensions are clamped to the first second of year 1 or the last of year 9999. The live
// check has to compare seconds, because turning such an expiry into a clock value would overflow
// and could decide the wrong way.
TEST_F(LeaseTest, LeasesAtTheEndsOfTimeAreDecidedByTheirSecond) {
  Claim("one", "sess_a", "lease_a");
  const json::Value beat = json::Obj({{"session_id", "sess_a"}, {"lease_id", "lease_a"}});
  json::Value far = beat;
  // The number is passed as text so that the full int64 value arrives digit for digit.
  far["extend_seconds"] =
      json::Value::NumberText(std::to_string(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(Text(Ok("heartbeat", far)),
            R"({"expires_at":"9999-12-31T23:59:59Z","status":"heartbeat"})");
  // Out of the clock's range, yet still a live lease...
  EXPECT_EQ(Text(Ok("work.heartbeat", beat)),
            R"({"expires_at":"2026-05-01T10:30:00Z","status":"heartbeat"})");
  json::Value past = beat;
  // This heartbeat is accepted because the check looks at the expiry the lease had before,
  // 10:30:00. The one it writes only matters to the next call.
  past["extend_seconds"] =
      json::Value::NumberText(std::to_string(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(Text(Ok("work.heartbeat", past)),
            R"({"expires_at":"0001-01-01T00:00:00Z","status":"heartbeat"})");
  // ...and one that ended in the year 1 is over, though the clock cannot hold that year.
  EXPECT_EQ(Refusal("work.heartbeat", beat), "lease_error: lease is expired");
}

// Two leases of one session cover both outcomes: job "one" may go back to the queue, while "rw"
// writes the repository and may only be blocked.
TEST_F(LeaseTest, ReleaseRequeuesOrBlocks) {
  Claim("one", "sess_a", "lease_a");
  Claim("rw", "sess_a", "lease_rw");
  const std::string one = Job("one");
  const std::string msg = MessageOf("one");
  clock_.Set(At(10, 2));

  // Requeue without message_id: the message bound to the lease goes back to pending.
  EXPECT_EQ(Text(Ok("work.release", json::Obj({{"session_id", "sess_a"},
                                               {"lease_id", "lease_a"},
                                               {"reason", " agent restarting "},
                                               {"requeue", true}}))),
            R"({"job_state":"queued","status":"released"})");
  EXPECT_EQ(JobColumn(one, "state"), "queued");
  EXPECT_EQ(JobColumn(one, "current_lease_id"), "<nil>");
  // Requeuing clears the lease from job and message, but the job keeps its message: the same row
  // goes back to pending instead of a new one being inserted.
  EXPECT_EQ(JobColumn(one, "current_message_id"), msg);
  EXPECT_EQ(MessageColumn(msg, "state"), "pending");
  EXPECT_EQ(MessageColumn(msg, "current_lease_id"), "<nil>");
  // The claim that was given up still counts; release does not lower claim_count.
  EXPECT_EQ(MessageColumn(msg, "claim_count"), "1");
  EXPECT_EQ(MessageColumn(msg, "updated_at"), "2026-05-01 10:02:00+00");
  EXPECT_EQ(LeaseColumn("lease_a", "state"), "released");
  EXPECT_EQ(LeaseColumn("lease_a", "released_at"), "2026-05-01 10:02:00+00");
  // The reason is stored as sent, outer spaces included. Only an empty one is replaced by the
  // default, as the second release below shows.
  EXPECT_EQ(LeaseColumn("lease_a", "release_reason"), " agent restarting ");
  EXPECT_EQ(Refs("lease.released"), run_ + " sess_a " + one + " " + msg + " lease_a");
  EXPECT_EQ(LastPayload("lease.released"),
            R"({"job_state":"queued","reason":" agent restarting "})");

  // A repository-writing job cannot be requeued, only blocked; an empty reason is "released".
  const std::string rw_msg = MessageOf("rw");
  const json::Value rw = json::Obj(
      {{"session_id", "sess_a"}, {"lease_id", "lease_rw"}, {"message_id", rw_msg}, {"reason", ""}});
  json::Value rw_requeue = rw;
  rw_requeue["requeue"] = true;
  // The refused requeue must leave the lease active, because the next call releases the same lease
  // without the requeue flag.
  const std::string before = Snapshot();
  EXPECT_EQ(Refusal("release", rw_requeue),
            "invalid_transition: release --requeue is not supported for repo_write jobs; use "
            "corvanel recovery requeue-stale after operator inspection");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Text(Ok("release", rw)), R"({"job_state":"blocked","status":"released"})");
  // With requeue absent it defaults to false, so the job and its message are both blocked.
  EXPECT_EQ(JobColumn(Job("rw"), "state"), "blocked");
  EXPECT_EQ(MessageColumn(rw_msg, "state"), "blocked");
  EXPECT_EQ(LeaseColumn("lease_rw", "release_reason"), "released");
  EXPECT_EQ(LastPayload("lease.released"), R"({"job_state":"blocked","reason":"released"})");

  // Released again: with its message the lease check refuses, without it no message is bound.
  EXPECT_EQ(Refusal("work.release", rw), "lease_error: lease is not active");
  EXPECT_EQ(
      Refusal("work.release", json::Obj({{"session_id", "sess_a"}, {"lease_id", "lease_rw"}})),
      "internal_error: no rows in result set");
  EXPECT_EQ(VerifyChain(), Events().size());
}

// All cases share one set of rows and one snapshot. That works only because no refusal may write;
// a case that did would also disturb those after it.
TEST_F(LeaseTest, RefusalsChangeNothing) {
  Claim("one", "sess_a", "lease_a");
  // The expiry is one second behind the clock at 10:00:00 while the row still says active, so
  // refusing lease_b depends on comparing the time, not on the state.
  Claim("side", "sess_b", "lease_b", "2026-05-01T09:59:59Z");  // overdue, not yet expired
  Claim("odd", "sess_a", "lease_odd");
  // A running job with a claimed message fits neither the repeat nor the first acknowledge. Its
  // lease is in order, so the call gets past the lease check and ends in invalid_transition.
  SetJobState(Job("odd"), "running");  // its message stays claimed
  Claim("rw", "sess_a", "lease_rw");
  // An earlier attempt of job one: a released lease and the message it held.
  SeedLease(run_, "lease_old", Job("one"), "sess_a", "2026-05-01T11:00:00Z", "released");
  // lease_old expires at 11:00:00, ahead of the clock, so only its released state can refuse it.
  // msg_old belongs to the same job as the message bound to lease_a, so comparing job ids alone
  // would let it through on release.
  Exec(
      "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, "
      "state, created_at, updated_at) VALUES ($1::text, 'msg_old', $2::text, $3::text, 'work', "
      "'released', now(), now())",
      {kRepo, run_, Job("one")});
  const std::string m1 = MessageOf("one");
  const std::string m_side = MessageOf("side");
  const std::string m_odd = MessageOf("odd");

  const std::string missing_ack =
      "schema_invalid: work.ack requires session_id, message_id, and lease_id";
  const std::string missing_beat =
      "schema_invalid: work.heartbeat requires session_id and lease_id";
  const std::string missing_release =
      "schema_invalid: work.release requires session_id and lease_id";
  // An unknown message or lease id is reported as the failed row lookup itself, not as a
  // lease_error.
  const std::string no_rows = "internal_error: no rows in result set";
  auto ack = [](const std::string& s, const std::string& m, const std::string& l) {
    return json::Obj({{"session_id", s}, {"message_id", m}, {"lease_id", l}});
  };
  auto beat = [](const std::string& s, const std::string& l) {
    return json::Obj({{"session_id", s}, {"lease_id", l}});
  };
  auto release = [](const std::string& s, const std::string& l, const std::string& m) {
    json::Value p = json::Obj({{"session_id", s}, {"lease_id", l}});
    // An empty m leaves message_id out altogether, which makes the handler look for the message
    // bound to the lease.
    if (!m.empty()) p["message_id"] = m;
    return p;
  };
  struct Case {
    const char* method;
    json::Value params;
    std::string want;
  };
  // Several cases break more than one rule, to fix the order of the checks. The first lacks
  // message_id and lease_id too, yet the repository is named; lease_old used by sess_b is also
  // another session's, yet its state is named. A value of the wrong type, such as session_id 7 or
  // repository_id 3, counts as missing.
  const std::vector<Case> cases = {
      {"work.ack", json::Obj({{"repository_id", ""}, {"session_id", "sess_a"}}),
       "repo_not_registered: daemon RPC route requires repository_id"},
      {"work.ack", json::Obj({{"message_id", m1}, {"lease_id", "lease_a"}}), missing_ack},
      {"ack", json::Obj({{"session_id", "sess_a"}, {"lease_id", "lease_a"}}), missing_ack},
      {"work.ack", json::Obj({{"session_id", "sess_a"}, {"message_id", m1}}), missing_ack},
      {"work.ack", json::Obj({{"session_id", 7}, {"message_id", m1}, {"lease_id", "lease_a"}}),
       missing_ack},
      {"work.ack", ack("sess_a", m1, "lease_old"), "lease_error: lease is not active"},
      {"work.ack", ack("sess_b", m1, "lease_a"), "lease_error: lease is owned by another session"},
      {"work.ack", ack("sess_a", m_side, "lease_a"),
       "lease_error: lease does not belong to the job"},
      {"ack", ack("sess_b", m_side, "lease_b"), "lease_error: lease is expired"},
      {"work.ack", ack("sess_a", m_odd, "lease_odd"),
       "invalid_transition: work must be claimed before ack"},
      {"work.ack", ack("sess_a", "msg_none", "lease_a"), no_rows},
      {"work.ack", ack("sess_a", m1, "lease_none"), no_rows},

      {"work.heartbeat", json::Obj({{"repository_id", 3}}),
       "repo_not_registered: daemon RPC route requires repository_id"},
      {"heartbeat", json::Obj({{"session_id", "sess_a"}}), missing_beat},
      {"work.heartbeat", json::Obj({{"lease_id", "lease_a"}, {"session_id", ""}}), missing_beat},
      // The session's own released lease is named as such (this one has no reason recorded).
      {"work.heartbeat", beat("sess_a", "lease_old"), "lease_error: lease is released"},
      {"work.heartbeat", beat("sess_b", "lease_old"), "lease_error: lease is not active"},
      {"work.heartbeat", beat("sess_b", "lease_a"),
       "lease_error: lease is owned by another session"},
      {"heartbeat", beat("sess_b", "lease_b"), "lease_error: lease is expired"},
      {"work.heartbeat", beat("sess_a", "lease_none"), no_rows},

      {"release", json::Obj({{"session_id", "sess_a"}}), missing_release},
      {"work.release", json::Obj({{"lease_id", "lease_a"}}), missing_release},
      {"work.release", release("sess_a", "lease_old", m1), "lease_error: lease is not active"},
      {"work.release", release("sess_a", "lease_old", ""), no_rows},
      {"work.release", release("sess_b", "lease_a", ""),
       "lease_error: lease is owned by another session"},
      {"work.release", release("sess_a", "lease_a", m_side),
       "lease_error: lease does not belong to the job"},
      // The message of an earlier attempt of the same job is not the lease's message.
      {"work.release", release("sess_a", "lease_a", "msg_old"),
       "lease_error: lease does not belong to the job"},
      {"release", release("sess_b", "lease_b", m_side), "lease_error: lease is expired"},
      {"work.release", release("sess_a", "lease_a", "msg_none"), no_rows},
  };
  const std::string before = Snapshot();
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(c.method, c.params), c.want) << c.method << " " << Text(c.params);
    // Compared after each case rather than once at the end, so an unwanted write is reported with
    // the request that made it.
    EXPECT_EQ(Snapshot(), before) << c.method << " " << Text(c.params);
  }
}

}  // namespace
}  // namespace corvaneld::work
