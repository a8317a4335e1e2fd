// expireLeases against a real database: the boundary second with the daemon's clock held still,
// re-queueing against parking for repository-writing jobs, jobs without a message, jobs already
// ended, worktrees bound to the lease, and what it leaves alone; then expiry at the next claim.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "work/expiry.h"
#include "work/work_fixture_pgtest.h"

namespace corvaneld::work {
namespace {
using namespace corvaneld::runtest;

using Strings = std::vector<std::string>;

// The clock moves only when a test calls SetNow, so whether a lease is overdue never depends on
// how long a test takes. Expected times such as 10:00:00 follow from the clock a test starts with.
class ExpiryTest : public WorkTest {
 protected:
  // expireLeases in a transaction of its own; the summaries as canonical text.
  std::string Expire(const std::string& run_id) {
    // A failed expiry becomes text as well, so a comparison with the expected JSON fails showing
    // the error instead of reading a result that holds no value.
    auto got = withTx(ctx(), runner(), kRepo,
                      [&](db::TxRunner& tx) { return expireLeases(ctx(), tx, kRepo, run_id); });
    if (!got.ok()) return "error: " + got.error().text();
    return CanonicalText(*got);
  }

  void SetWriteScope(const std::string& job_id, const std::string& scope) {
    // The whole column is replaced, so a mode the workflow gave the job is gone afterwards.
    Exec("UPDATE corvaneld.jobs SET write_scope_json = $2::jsonb WHERE job_id = $1::text",
         {job_id, scope});
  }

  // Job and lease are passed separately, so a test can bind a job's worktree to a lease taken on a
  // different job.
  void SeedWorktree(const std::string& run_id, const std::string& worktree_id,
                    const std::string& job_id, const std::string& lease_id,
                    const std::string& state = "active") {
    Exec(
        "INSERT INTO corvaneld.job_worktrees (repository_id, worktree_id, run_id, job_id, "
        "lease_id, base_branch, worktree_path, state, created_at) VALUES ($1::text, $2::text, "
        "$3::text, $4::text, $5::text, 'main', '/tmp/wt', $6::text, now())",
        {kRepo, worktree_id, run_id, job_id, lease_id, state});
  }
};

TEST_F(ExpiryTest, BoundarySecond) {
  const std::string run_id = StartedRun();
  const std::string notes = JobID(run_id, "notes");
  const std::string session = Register(run_id, "writer", "side");
  SeedLease(run_id, "lease_1", notes, session, "2026-05-01T12:00:00Z");
  // The clock is cut to whole seconds: 12:00:00.999 counts as 12:00:00, which the expiry of
  // 12:00:00 is not strictly before.
  SetNow("2026-05-01T12:00:00.999Z");
  EXPECT_EQ(Expire(run_id), "[]") << "the same second is not overdue";
  EXPECT_EQ(LeaseColumn("lease_1", "state"), "active");
  // At the next whole second 12:00:00 lies before 12:00:01, and the lease goes.
  SetNow("2026-05-01T12:00:01Z");
  const std::string message = JobColumn(notes, "current_message_id");
  // Canonical text lists the keys alphabetically, so the expected string must keep that order to
  // match.
  EXPECT_EQ(Expire(run_id), R"([{"job_id":")" + notes +
                                R"(","job_state":"queued","lease_id":)"
                                R"("lease_1","message_id":")" +
                                message + R"(","message_state":"pending","repo_write":false}])");
  // The release time is the test clock's, not the database's now(), which is why it can be
  // compared exactly.
  EXPECT_EQ(
      LeaseColumn("lease_1", "state || ' ' || release_reason || ' ' || " + Utc("released_at")),
      "expired expired 2026-05-01T12:00:01Z");
  EXPECT_EQ(Expire(run_id), "[]") << "an expired lease is not expired twice";
}

// Six leases with the same overdue time are seeded and three are expired: lease_ghost has no job,
// lease_done is no longer active and lease_other belongs to another run.
TEST_F(ExpiryTest, RequeueParkOrLeaveAlone) {
  const std::string run_id = StartedRun();
  const std::string other_run = StartedRun();
  const std::string draft = JobID(run_id, "draft");
  const std::string notes = JobID(run_id, "notes");
  const std::string review = JobID(run_id, "review");
  const std::string session = Register(run_id, "writer", "main");
  const std::string other_session = Register(other_run, "writer", "main");
  const std::string draft_message = JobColumn(draft, "current_message_id");
  const std::string notes_message = JobColumn(notes, "current_message_id");
  const std::string overdue = "2026-05-01T09:00:00Z";

  // draft writes the repository (mode repo_write): parked. notes has repo_write as the text
  // "true", which does not count: re-queued. review has no message at all.
  SetWriteScope(notes, R"({"repo_write": "true"})");
  // The jobs start as running and the messages as acked, so the queued, stale_lease, pending and
  // blocked states checked below can only come from the expiry. The ids travel as one array
  // literal, {a,b,c}.
  Exec("UPDATE corvaneld.jobs SET state = 'running' WHERE job_id = ANY($1::text[])",
       {"{" + draft + "," + notes + "," + review + "}"});
  Exec("UPDATE corvaneld.queue_messages SET state = 'acked' WHERE message_id = ANY($1::text[])",
       {"{" + draft_message + "," + notes_message + "}"});
  SeedLease(run_id, "lease_draft", draft, session, overdue);
  SeedLease(run_id, "lease_notes", notes, session, overdue);
  SeedLease(run_id, "lease_review", review, session, overdue);
  SeedLease(run_id, "lease_ghost", "job_ghost", session, overdue);
  SeedLease(run_id, "lease_done", draft, session, overdue, "released");
  SeedLease(other_run, "lease_other", JobID(other_run, "notes"), other_session, overdue);
  SeedWorktree(run_id, "wt_bound", draft, "lease_draft");
  // Its job is notes, whose own lease does expire, but it is bound to lease_done. Staying active
  // shows that a worktree is matched by its lease and not by its job alone.
  SeedWorktree(run_id, "wt_foreign", notes, "lease_done");

  json::Value summaries;
  auto got = withTx(ctx(), runner(), kRepo,
                    [&](db::TxRunner& tx) { return expireLeases(ctx(), tx, kRepo, run_id); });
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Keyed by lease id, the checks don't depend on the order of the summaries. A lease that is not
  // there yields an empty string, which fails its comparison.
  std::map<std::string, std::string> by_lease;
  for (const json::Value& s : got->as_array()) {
    by_lease[s.find("lease_id")->as_string()] = CanonicalText(s);
  }
  EXPECT_EQ(by_lease.size(), 3u);
  EXPECT_EQ(by_lease["lease_draft"], R"({"job_id":")" + draft +
                                         R"(","job_state":"stale_lease",)"
                                         R"("lease_id":"lease_draft","message_id":")" +
                                         draft_message +
                                         R"(","message_state":"blocked","repo_write":true})");
  EXPECT_EQ(by_lease["lease_notes"], R"({"job_id":")" + notes +
                                         R"(","job_state":"queued",)"
                                         R"("lease_id":"lease_notes","message_id":")" +
                                         notes_message +
                                         R"(","message_state":"pending","repo_write":false})");
  // Without a message the id is null, yet message_state still names the state a message would have
  // been given.
  EXPECT_EQ(by_lease["lease_review"], R"({"job_id":")" + review +
                                          R"(","job_state":"queued",)"
                                          R"("lease_id":"lease_review","message_id":null,)"
                                          R"("message_state":"pending","repo_write":false})");
  // In SQL, joining text with NULL gives NULL, so the cleared lease id is turned into '-' to keep
  // the state readable.
  EXPECT_EQ(JobColumn(draft, "state || ' ' || coalesce(current_lease_id, '-')"), "stale_lease -");
  EXPECT_EQ(MessageColumn(draft_message, "state || ' ' || " + Utc("updated_at")),
            "blocked 2026-05-01T10:00:00Z");
  EXPECT_EQ(MessageColumn(notes_message, "state"), "pending");
  EXPECT_EQ(JobColumn(review, "state"), "queued");
  EXPECT_EQ(LeaseColumn("lease_ghost", "state"), "active") << "a lease whose job is missing";
  EXPECT_EQ(LeaseColumn("lease_done", "state"), "released");
  EXPECT_EQ(LeaseColumn("lease_other", "state"), "active") << "another run's lease";
  EXPECT_EQ(Column("job_worktrees", "worktree_id", "wt_bound", "state"), "abandoned");
  EXPECT_EQ(Column("job_worktrees", "worktree_id", "wt_foreign", "state"), "active");

  // One lease.expired per lease; the worktree's event follows its lease's.
  auto events = runner().Query(
      ctx(),
      "SELECT event_type, lease_id, coalesce(message_id, '-') AS m, payload_json::text AS p "
      "FROM corvaneld.events WHERE event_type IN ('lease.expired', 'worktree.abandoned') "
      "ORDER BY event_id");
  ASSERT_TRUE(events.ok());
  std::vector<std::string> lines;
  for (const db::Row& e : *events) {
    lines.push_back(e.at("event_type").as_text() + " " + e.at("lease_id").as_text() + " " +
                    e.at("m").as_text() + " " + e.at("p").as_text());
  }
  // Three lease.expired and one worktree.abandoned; the ghost lease and wt_foreign add none.
  ASSERT_EQ(lines.size(), 4u);
  const auto draft_at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("lease.expired lease_draft", 0) == 0;
  });
  ASSERT_NE(draft_at, lines.end());
  // Checked before the next entry is read: if the lease's event came last, draft_at + 1 would be
  // the end and could not be dereferenced.
  ASSERT_NE(draft_at + 1, lines.end());
  // The payload is PostgreSQL's text of the column, with a space after each colon and comma,
  // unlike the canonical text above. The '-' means that the worktree's event carries no message
  // id.
  EXPECT_EQ(
      *(draft_at + 1),
      R"(worktree.abandoned lease_draft - {"base_branch": "main", "worktree_id": "wt_bound"})");
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          R"(lease.expired lease_review - {"job_state": "queued", "message_state": "pending"})"),
      lines.end());
  EXPECT_EQ(VerifyChain(), Events().size());
}

TEST_F(ExpiryTest, AnEndedJobKeepsItsStateAndMessage) {
  const std::string run_id = StartedRun();
  const std::string notes = JobID(run_id, "notes");
  const std::string message = JobColumn(notes, "current_message_id");
  const std::string session = Register(run_id, "writer", "side");
  // The work has ended but its lease is seeded as active, so there is something to expire without
  // anything to re-queue.
  Exec("UPDATE corvaneld.jobs SET state = 'completed' WHERE job_id = $1::text", {notes});
  Exec("UPDATE corvaneld.queue_messages SET state = 'completed' WHERE message_id = $1::text",
       {message});
  SeedLease(run_id, "lease_late", notes, session, "2026-05-01T09:00:00Z");
  EXPECT_EQ(Expire(run_id), R"([{"job_id":")" + notes +
                                R"(","job_state":"completed",)"
                                R"("lease_id":"lease_late","message_id":")" +
                                message + R"(","message_state":"completed","repo_write":false}])");
  EXPECT_EQ(JobColumn(notes, "state"), "completed");
  EXPECT_EQ(MessageColumn(message, "state"), "completed");
  EXPECT_EQ(LeaseColumn("lease_late", "state"), "expired");
  EXPECT_EQ(LastPayload("lease.expired"),
            R"({"job_state":"completed","message_state":"completed"})");
}

TEST_F(ExpiryTest, TheNextClaimExpiresAndTakesTheJobAgain) {
  const std::string run_id = StartedRun();
  const std::string first = Register(run_id, "writer", "side");
  const std::string second = Register(run_id, "writer", "side");
  // With the clock at 10:00:00 a one-second lease ends at 10:00:01. At 10:00:01 it is not strictly
  // before the clock, so the second session still gets nothing; at 10:00:02 it is overdue and the
  // claim takes the job.
  json::Value claimed = Claim(first, json::Obj({{"lease_seconds", json::Value::NumberText("1")}}));
  ASSERT_EQ(Path(claimed, {"packet", "job", "workflow_job_id"}), R"("notes")");
  const std::string old_lease =
      claimed.find("packet")->find("lease")->find("lease_id")->as_string();
  SetNow("2026-05-01T10:00:01Z");
  EXPECT_EQ(Path(Claim(second), {"status"}), R"("no_work")") << "not overdue yet";
  SetNow("2026-05-01T10:00:02Z");
  json::Value again = Claim(second);
  ASSERT_EQ(Path(again, {"packet", "job", "workflow_job_id"}), R"("notes")");
  const std::string new_lease = again.find("packet")->find("lease")->find("lease_id")->as_string();
  EXPECT_NE(new_lease, old_lease);
  EXPECT_EQ(LeaseColumn(old_lease, "state"), "expired");
  const std::string notes = JobID(run_id, "notes");
  // The first claim counted 1 and the second 2, so the count survives the return to the queue.
  EXPECT_EQ(MessageColumn(JobColumn(notes, "current_message_id"), "claim_count"), "2");
  const Strings events = Events(run_id);
  ASSERT_GE(events.size(), 2u);
  // The expiry is recorded just before the claim it made possible, with no event between them.
  EXPECT_EQ((Strings{events[events.size() - 2], events.back()}),
            (Strings{"lease.expired", "queue.claimed"}));
  EXPECT_EQ(VerifyChain(), Events().size());
}

}  // namespace
}  // namespace corvaneld::work
