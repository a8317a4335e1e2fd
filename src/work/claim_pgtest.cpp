// work.claim_next against a real database: the lease, message, job, stored packet and event of a
// claim; the packet's blocks for lanes, attestation, reviews and harness profiles; the run gates;
// the pick's rules (roles, lanes, fresh sessions, ended jobs, held leases, rows locked by another
// connection); lease lengths; expiry at the next claim.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "work/author.h"
#include "work/work_fixture_pgtest.h"

namespace corvaneld::work {
namespace {
using namespace corvaneld::runtest;

using Strings = std::vector<std::string>;

class ClaimTest : public WorkTest {
 protected:
  // A pending work message of the run for `job_id`, made directly.
  void SeedMessage(const std::string& run_id, const std::string& message_id,
                   const std::string& job_id, const std::string& role, const std::string& lane = "",
                   int priority = 0, const std::string& created_at = "2026-05-01T09:00:00Z") {
    Exec(
        "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, "
        "state, priority, target_role_id, target_lane_id, created_at, updated_at) VALUES "
        "($1::text, $2::text, $3::text, $4::text, 'work', 'pending', $5::integer, $6::text, "
        "NULLIF($7::text, ''), $8::timestamptz, $8::timestamptz)",
        {kRepo, message_id, run_id, job_id, priority, role, lane, created_at});
    Exec(
        "UPDATE corvaneld.jobs SET state = 'queued', current_message_id = $2::text WHERE "
        "job_id = $1::text",
        {job_id, message_id});
  }

  std::string ClaimedJob(const json::Value& answer) {
    const json::Value* job = answer.find("packet");
    if (job == nullptr) return Path(answer, {"status"});
    return job->find("job")->find("workflow_job_id")->as_string();
  }

  // Puts a claimed job's message back to pending and releases its lease, so it can be claimed
  // again.
  void Unclaim(const json::Value& answer) {
    const std::string lease = answer.find("packet")->find("lease")->find("lease_id")->as_string();
    Exec("UPDATE corvaneld.leases SET state = 'released' WHERE lease_id = $1::text", {lease});
    Exec("UPDATE corvaneld.queue_messages SET state = 'pending' WHERE current_lease_id = $1::text",
         {lease});
    Exec("UPDATE corvaneld.jobs SET state = 'queued' WHERE current_lease_id = $1::text", {lease});
  }
};

TEST_F(ClaimTest, ClaimWritesLeaseMessageJobPacketAndEvent) {
  const std::string run_id = StartedRun();
  const std::string session =
      Register(run_id, "writer", "main", json::Obj({{"capability", "claim"}}));
  const std::string draft = JobID(run_id, "draft");
  const std::string message = JobColumn(draft, "current_message_id");
  SetNow("2026-05-01T10:00:30Z");
  json::Value answer =
      Claim(session, json::Obj({{"lease_seconds", json::Value::NumberText("90")}}));

  ASSERT_EQ(Path(answer, {"status"}), R"("claimed")");
  const std::string packet_id = answer.find("packet_id")->as_string();
  EXPECT_EQ(packet_id.rfind("wp_", 0), 0u);
  const json::Value& packet = *answer.find("packet");
  EXPECT_EQ(Path(packet, {"packet_id"}), "\"" + packet_id + "\"");
  EXPECT_EQ(Path(answer, {"next_steps"}),
            R"({"supervise_send":"corvanel supervise send --session-id )" + session +
                " --packet-id " + packet_id + R"("})");
  const std::string lease_id = packet.find("lease")->find("lease_id")->as_string();

  // The lease, the message and the job.
  EXPECT_EQ(LeaseColumn(lease_id,
                        "resource_type || ' ' || resource_id || ' ' || owner_session_id "
                        "|| ' ' || state || ' ' || run_id"),
            "job " + draft + " " + session + " active " + run_id);
  EXPECT_EQ(LeaseColumn(lease_id, Utc("acquired_at") + " || ' ' || " + Utc("expires_at") +
                                      " || ' ' || " + Utc("last_heartbeat_at")),
            "2026-05-01T10:00:30Z 2026-05-01T10:02:00Z 2026-05-01T10:00:30Z");
  EXPECT_EQ(LeaseColumn(lease_id, "released_at IS NULL AND release_reason IS NULL"), "true");
  EXPECT_EQ(
      MessageColumn(message, "state || ' ' || claim_count || ' ' || current_lease_id || ' ' || " +
                                 Utc("claimed_at") + " || ' ' || " + Utc("updated_at")),
      "claimed 1 " + lease_id + " 2026-05-01T10:00:30Z 2026-05-01T10:00:30Z");
  EXPECT_EQ(JobColumn(draft, "state || ' ' || current_lease_id || ' ' || " + Utc("started_at")),
            "claimed " + lease_id + " 2026-05-01T10:00:30Z");

  // The stored packet: the hash is the SHA-256 of exactly the stored text, which is the answer's
  // packet written canonically.
  const std::string canonical = CanonicalText(packet);
  EXPECT_EQ(Column("work_packets", "packet_id", packet_id, "packet_sha256"),
            base::Sha256Hex(canonical));
  EXPECT_EQ(Scalar("SELECT (packet_json = $2::jsonb)::text FROM corvaneld.work_packets WHERE "
                   "packet_id = $1::text",
                   {packet_id, canonical}),
            "true");
  EXPECT_EQ(Column("work_packets", "packet_id", packet_id,
                   "run_id || ' ' || job_id || ' ' || message_id || ' ' || lease_id || ' ' || "
                   "session_id || ' ' || " +
                       Utc("created_at")),
            run_id + " " + draft + " " + message + " " + lease_id + " " + session +
                " 2026-05-01T10:00:30Z");

  // The packet's blocks.
  EXPECT_EQ(Path(packet, {"packet_version"}), R"("corvanel.work-packet.v1")");
  EXPECT_EQ(Path(packet, {"run"}),
            R"({"branch":{"confirmed":true,"name":"feature/w"},"repo_root":")" + repo_.path() +
                R"(","run_id":")" + run_id + R"(","workflow_id":"wf_work"})");
  EXPECT_EQ(Path(packet, {"session"}), R"({"capabilities":["claim"],"lane_id":"main",)"
                                       R"("role_id":"writer","session_id":")" +
                                           session + R"(","slug":"writer-main-1"})");
  EXPECT_EQ(Path(packet, {"lane_attestation"}),
            R"({"attested":false,"pid":null,"reason":"no_attached_supervisor",)"
            R"("state":"unattested","supervisor_id":null})");
  EXPECT_EQ(Path(packet, {"lease"}), R"({"expires_at":"2026-05-01T10:02:00Z",)"
                                     R"("heartbeat_after_seconds":300,"lease_id":")" +
                                         lease_id + R"(","message_id":")" + message + R"("})");
  EXPECT_EQ(
      Path(packet, {"job"}),
      R"({"attempt":1,"author":{"display_model":"Large Model 2.5","lane_id":"main",)"
      R"("line":"author: operator","ordinal":1,"role_id":"writer","workflow_job_id":"draft"},)"
      R"("fresh_session_required":false,"job_id":")" +
          draft +
          R"(","objective":"write","title":"Draft","type":"draft","workflow_job_id":"draft"})");
  EXPECT_EQ(Path(packet, {"role"}),
            R"({"definition_path":"roles/writer.md","inline_summary":"Writes \u003cdocs\u003e",)"
            R"("role_id":"writer"})");
  EXPECT_EQ(Path(packet, {"context"}),
            R"({"content_mode":"references","docs":["docs/context.md"]})");
  EXPECT_EQ(Path(packet, {"task_prompt"}), R"({"text":"go"})");
  EXPECT_EQ(Path(packet, {"inputs"}), R"(["spec.md"])");
  EXPECT_EQ(Path(packet, {"write_scope"}), R"({"allowed_paths":["docs"],"mode":"repo_write"})");
  EXPECT_EQ(Path(packet, {"adapter_constraints", "satisfied"}), "false");
  EXPECT_EQ(Path(packet, {"expected_artifacts"}),
            R"([{"author_line":"author: operator","kind":"handoff","logical_name":"draft",)"
            R"("path":"docs/draft.md","required":true}])");
  EXPECT_EQ(Path(packet, {"worktree_isolation"}), R"("per_job")");
  EXPECT_EQ(Path(packet, {"worktree_required"}), "true");
  EXPECT_EQ(Path(packet, {"commands", "worktree_create"}),
            R"("corvanel worktree create --session-id )" + session + " --job-id " + draft +
                " --lease-id " + lease_id + "\"");
  EXPECT_EQ(Path(packet, {"artifact_policy"}),
            R"({"curated_artifacts_only":true,"publish_transcripts":false})");
  EXPECT_EQ(Path(packet, {"harness_profile"}), R"({"profile_id":"hp","tools":["git"]})");
  EXPECT_EQ(Path(packet, {"review_policy"}), "<absent>");

  // The event comes last, with its references.
  EXPECT_EQ(Events(run_id).back(), "queue.claimed");
  EXPECT_EQ(Scalar("SELECT actor_session_id || ' ' || job_id || ' ' || message_id || ' ' || "
                   "lease_id || ' ' || payload_json::text FROM corvaneld.events WHERE "
                   "event_type = 'queue.claimed'"),
            session + " " + draft + " " + message + " " + lease_id + " {}");
  EXPECT_EQ(VerifyChain(), Events().size());
}

TEST_F(ClaimTest, PacketFollowsTheResolvedLaneAttestationAndReviewPolicy) {
  const std::string run_id = StartedRun();
  // notes has no lane: a session of lane side claims it with side's display model and settings.
  const std::string side = Register(run_id, "writer", "side");
  Exec(
      "INSERT INTO corvaneld.process_supervisors (repository_id, supervisor_id, run_id, "
      "session_id, adapter, command_json, cwd, scratch_path, pid, state, started_at) VALUES "
      "($1::text, 'sup_1', $2::text, $3::text, 'process', '[]'::jsonb, '/', '/', 4242, "
      "'attached', now())",
      {kRepo, run_id, side});
  json::Value notes = Claim(side);
  ASSERT_EQ(ClaimedJob(notes), "notes");
  const json::Value& packet = *notes.find("packet");
  EXPECT_EQ(Path(packet, {"job", "author"}),
            "{\"display_model\":\"\xC4\xB0zmir \xE2\x84\xAA"
            R"(elvin","lane_id":"side",)"
            R"("line":"author: writer-izmir-kelvin-001","ordinal":1,"role_id":"writer",)"
            R"("workflow_job_id":"notes"})");
  EXPECT_EQ(Path(packet, {"lane_attestation"}),
            R"({"attested":true,"pid":4242,"reason":null,"state":"attested",)"
            R"("supervisor_id":"sup_1"})");
  EXPECT_EQ(Path(packet, {"session", "lane_id"}), R"("side")");
  EXPECT_EQ(Path(packet, {"worktree_isolation"}), R"("off")");
  EXPECT_EQ(Path(packet, {"worktree_required"}), "false");
  EXPECT_EQ(Path(packet, {"commands", "worktree_create"}), "<absent>");
  EXPECT_EQ(Path(packet, {"adapter_constraints"}),
            R"({"enforcement":[],"requested":{},"required_enforcement":{},"satisfied":true})");
  EXPECT_EQ(Path(packet, {"harness_profile"}), "<absent>");
  EXPECT_EQ(Path(packet, {"expected_artifacts"}), "[]");
  EXPECT_EQ(Path(packet, {"inputs"}), "null");
  EXPECT_EQ(Path(packet, {"role"}),
            R"({"definition_path":"roles/writer.md","inline_summary":"Writes \u003cdocs\u003e",)"
            R"("role_id":"writer"})");

  // The session's stored author line is what publishing will derive later, lower-cased.
  auto job_row = runner().QueryRow(ctx(), "SELECT * FROM corvaneld.jobs WHERE job_id = $1::text",
                                   {JobID(run_id, "notes")});
  ASSERT_TRUE(job_row.ok());
  auto line = expectedAuthorLine(ctx(), runner(), kRepo, *job_row, side);
  ASSERT_TRUE(line.ok()) << line.error().text();
  EXPECT_EQ(*line, "author: writer-izmir-kelvin-001");
  Exec("UPDATE corvaneld.process_supervisors SET state = 'stopped'");
  EXPECT_EQ(expectedAuthorLine(ctx(), runner(), kRepo, *job_row, side).value(), "author: operator");
  Exec("UPDATE corvaneld.sessions SET ordinal = 0 WHERE session_id = $1::text", {side});
  auto none = expectedAuthorLine(ctx(), runner(), kRepo, *job_row, side);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code() + ": " + none.error().text(),
            "artifact_error: expected artifact author line could not be derived");

  // A review job's packet carries its review policy.
  const std::string review = JobID(run_id, "review");
  SeedMessage(run_id, "msg_review", review, "reviewer");
  const std::string reviewer = Register(run_id, "reviewer", "main");
  json::Value reviewed = Claim(reviewer);
  ASSERT_EQ(ClaimedJob(reviewed), "review");
  EXPECT_EQ(Path(*reviewed.find("packet"), {"review_policy", "posture"}), R"("security")");
  EXPECT_EQ(Path(*reviewed.find("packet"), {"review_policy", "access_scope"}),
            R"("document_only")");
}

// The daemon keeps a run's workflow document after the first claim, but only as long as the
// snapshot row is the one it read: a row that changed is read again.
TEST_F(ClaimTest, TheKeptWorkflowFollowsTheSnapshotRow) {
  const std::string run_id = StartedRun();
  const std::string session =
      Register(run_id, "writer", "main", json::Obj({{"capability", "claim"}}));
  const std::string summary_before = R"("Writes \u003cdocs\u003e")";
  json::Value first = Claim(session);
  ASSERT_EQ(Path(first, {"status"}), R"("claimed")");
  EXPECT_EQ(Path(*first.find("packet"), {"role", "inline_summary"}), summary_before);
  Unclaim(first);
  // Kept: the same document again.
  json::Value second = Claim(session);
  ASSERT_EQ(Path(second, {"status"}), R"("claimed")");
  EXPECT_EQ(Path(*second.find("packet"), {"role", "inline_summary"}), summary_before);
  Unclaim(second);

  Exec("UPDATE corvaneld.workflow_snapshots SET workflow_json = jsonb_set(workflow_json, "
       "'{roles,writer,summary}', '\"Writes again\"') WHERE workflow_snapshot_id = (SELECT "
       "workflow_snapshot_id FROM corvaneld.runs WHERE run_id = $1::text)",
       {run_id});
  json::Value third = Claim(session);
  ASSERT_EQ(Path(third, {"status"}), R"("claimed")");
  EXPECT_EQ(Path(*third.find("packet"), {"role", "inline_summary"}), R"("Writes again")");
}

TEST_F(ClaimTest, RunGatesAndRefusals) {
  const std::string run_id = StartedRun();
  const std::string session = Register(run_id, "writer", "main");
  EXPECT_EQ(Refusal("work.claim_next", json::Obj({{"repository_id", ""}, {"session_id", session}})),
            "repo_not_registered: daemon RPC route requires repository_id");
  EXPECT_EQ(Refusal("claim_next", json::Value::EmptyObject()),
            "schema_invalid: work.claim_next requires session_id");
  EXPECT_EQ(Refusal("work.claim_next", json::Obj({{"session_id", 5}})),
            "schema_invalid: work.claim_next requires session_id");
  EXPECT_EQ(Refusal("work.claim_next", json::Obj({{"session_id", "sess_ghost"}})),
            "internal_error: no rows in result set");

  // An overdue lease of the run, held by a job that is not the draft's message.
  const std::string notes = JobID(run_id, "notes");
  SeedLease(run_id, "lease_old", notes, session, "2026-05-01T09:00:00Z");
  auto lease_state = [&] { return LeaseColumn("lease_old", "state"); };

  for (const char* state : {"ready", "needs_branch_confirmation"}) {
    Exec("UPDATE corvaneld.runs SET state = $2::text WHERE run_id = $1::text", {run_id, state});
    EXPECT_EQ(Refusal("work.claim_next", json::Obj({{"session_id", session}})),
              "branch_confirmation_required: branch confirmation and run start are required "
              "before claims")
        << state;
    EXPECT_EQ(lease_state(), "active") << "a failing claim rolls its expiry back";
  }
  Exec("UPDATE corvaneld.runs SET state = 'running', paused_at = now() WHERE run_id = $1::text",
       {run_id});
  EXPECT_EQ(CanonicalText(Claim(session)), R"({"paused":true,"status":"no_work"})");
  EXPECT_EQ(lease_state(), "expired");
  SeedLease(run_id, "lease_old2", notes, session, "2026-05-01T09:00:00Z");
  Exec("UPDATE corvaneld.runs SET state = 'completed', paused_at = NULL WHERE run_id = $1::text",
       {run_id});
  EXPECT_EQ(CanonicalText(Claim(session)), R"({"status":"no_work"})");
  EXPECT_EQ(LeaseColumn("lease_old2", "state"), "expired");

  // A session whose ordinal is below 1 has no author line: the claim fails and leaves nothing.
  Exec("UPDATE corvaneld.runs SET state = 'running' WHERE run_id = $1::text", {run_id});
  Exec("UPDATE corvaneld.sessions SET ordinal = 0 WHERE session_id = $1::text", {session});
  const size_t events = Events().size();
  EXPECT_EQ(Refusal("work.claim_next", json::Obj({{"session_id", session}})),
            "invalid_transition: session author line could not be derived");
  EXPECT_EQ(Events().size(), events);
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.leases WHERE state = 'active'"), "0");
  EXPECT_EQ(JobColumn(JobID(run_id, "draft"), "state"), "queued");

  // A closed session claims like an active one.
  Exec("UPDATE corvaneld.sessions SET ordinal = 1, state = 'closed' WHERE session_id = $1::text",
       {session});
  EXPECT_EQ(ClaimedJob(Claim(session)), "draft");
  EXPECT_EQ(VerifyChain(), Events().size());
}

TEST_F(ClaimTest, LeaseSeconds) {
  const std::string run_id = StartedRun();
  const std::string session = Register(run_id, "writer", "main");
  struct Case {
    json::Value value;
    std::string want;
  };
  const Case cases[] = {
      {json::Value(), "2026-05-01T11:00:00Z"},
      {json::Value::NumberText("0"), "2026-05-01T11:00:00Z"},
      {json::Value::NumberText("-5"), "2026-05-01T11:00:00Z"},
      {json::Value::NumberText("90.5"), "2026-05-01T11:00:00Z"},
      {json::Value::NumberText("9e1"), "2026-05-01T11:00:00Z"},
      {json::Value("90"), "2026-05-01T11:00:00Z"},
      {json::Value::NumberText("1"), "2026-05-01T10:00:01Z"},
      {json::Value::NumberText("86400"), "2026-05-02T10:00:00Z"},
      // Beyond any representable time: until further notice, never an overflow.
      {json::Value::NumberText("9223372036854775807"), "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    json::Value params = json::Value::EmptyObject();
    if (!c.value.is_null()) params["lease_seconds"] = c.value;
    json::Value answer = Claim(session, params);
    ASSERT_EQ(ClaimedJob(answer), "draft");
    const json::Value& lease = *answer.find("packet")->find("lease");
    EXPECT_EQ(lease.find("expires_at")->as_string(), c.want) << CanonicalText(c.value);
    EXPECT_EQ(Path(lease, {"heartbeat_after_seconds"}), "300");
    EXPECT_EQ(LeaseColumn(lease.find("lease_id")->as_string(), Utc("expires_at")), c.want);
    Unclaim(answer);
  }
}

// The expiry is written in whole seconds while claims come at any fraction of a second: the
// holder still has at least the seconds it was granted, and the lease ends at the same whole
// second at which the next claim in the run would expire it.
TEST_F(ClaimTest, ALeaseLastsAtLeastTheSecondsGranted) {
  using std::chrono::milliseconds;
  const std::string run_id = StartedRun();
  const std::string session = Register(run_id, "writer", "main");
  struct Case {
    int lease_seconds;
    int claimed_at_ms;  // past the whole second
  };
  // Two-second leases claimed every 5 ms across a second (and at its last millisecond), and
  // one-second leases at its start, within it and at its end.
  std::vector<Case> cases;
  for (int ms = 0; ms < 1000; ms += 5) cases.push_back({2, ms});
  cases.push_back({2, 999});
  for (int ms : {0, 200, 999}) cases.push_back({1, ms});
  // The acknowledged job, or the refusal.
  auto Acked = [&](const json::Value& ack) {
    auto got = Call("work.ack", ack);
    return got.ok() ? Path(*got, {"job_id"}).substr(1, JobID(run_id, "draft").size())
                    : got.error().text();
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lease_seconds) + " s claimed at ." +
                 std::to_string(c.claimed_at_ms));
    const base::TimePoint second = At("2026-05-01T10:00:00Z") + std::chrono::minutes(++round);
    const base::TimePoint claimed = second + milliseconds(c.claimed_at_ms);
    clock_.Set(claimed);
    json::Value answer = Claim(
        session,
        json::Obj({{"lease_seconds", json::Value::NumberText(std::to_string(c.lease_seconds))}}));
    ASSERT_EQ(ClaimedJob(answer), "draft");
    const json::Value& lease = *answer.find("packet")->find("lease");
    const json::Value ack = json::Obj({{"session_id", session},
                                       {"message_id", lease.find("message_id")->as_string()},
                                       {"lease_id", lease.find("lease_id")->as_string()}});
    const milliseconds granted = std::chrono::seconds(c.lease_seconds);
    for (const milliseconds after : {granted - milliseconds(100), granted - milliseconds(1)}) {
      clock_.Set(claimed + after);
      EXPECT_EQ(Acked(ack), JobID(run_id, "draft"))
          << "acknowledged " << after.count() << " ms after the claim";
    }
    clock_.Set(second + granted + std::chrono::seconds(1));
    EXPECT_EQ(Acked(ack), "lease is expired");
    Unclaim(answer);
  }
}

TEST_F(ClaimTest, PickRules) {
  const std::string run_id = StartedRun();
  const std::string review = JobID(run_id, "review");
  const std::string notes_message = JobColumn(JobID(run_id, "notes"), "current_message_id");
  const std::string reviewer = Register(run_id, "reviewer", "main");
  EXPECT_EQ(ClaimedJob(Claim(reviewer)), R"("no_work")") << "no message for the role";

  // The highest priority first, then the oldest message.
  const std::string main = Register(run_id, "writer", "main");
  Exec("UPDATE corvaneld.queue_messages SET priority = 5 WHERE message_id = $1::text",
       {notes_message});
  json::Value by_priority = Claim(main);
  EXPECT_EQ(ClaimedJob(by_priority), "notes");
  Unclaim(by_priority);
  Exec(
      "UPDATE corvaneld.queue_messages SET priority = 0, created_at = '2026-05-01T09:00:00Z' "
      "WHERE message_id = $1::text",
      {notes_message});
  json::Value by_age = Claim(main);
  EXPECT_EQ(ClaimedJob(by_age), "notes");
  Unclaim(by_age);

  // A message without a lane is open to every lane of its role; one with a lane only to it.
  const std::string side = Register(run_id, "writer", "side");
  EXPECT_EQ(ClaimedJob(Claim(side)), "notes");
  EXPECT_EQ(ClaimedJob(Claim(side)), R"("no_work")");
  EXPECT_EQ(ClaimedJob(Claim(main)), "draft");

  // A fresh-session job is not offered to a session that already holds a packet of this run.
  Exec("UPDATE corvaneld.jobs SET fresh_session_required = true WHERE job_id = $1::text", {review});
  SeedMessage(run_id, "msg_review", review, "reviewer", "main");
  json::Value first = Claim(reviewer);
  EXPECT_EQ(ClaimedJob(first), "review");
  EXPECT_EQ(Path(first, {"packet", "job", "fresh_session_required"}), "true");
  Unclaim(first);
  EXPECT_EQ(ClaimedJob(Claim(reviewer)), R"("no_work")");
  const std::string fresh = Register(run_id, "reviewer", "main");
  EXPECT_EQ(ClaimedJob(Claim(fresh)), "review");
  EXPECT_EQ(MessageColumn("msg_review", "claim_count"), "2");
  EXPECT_EQ(VerifyChain(), Events().size());
}

// Jobs alike in priority whose messages were all made in one second (a run's start) are taken in
// one fixed order, so a job whose lease expired is ahead of the ones not yet taken, and the next
// claim takes it again rather than passing it over. The claims go through sessions that plan
// without indexes: a larger queue is read in table order, where a row moves to the end when it is
// updated, and an order left to the plan puts the expired job last.
TEST_F(ClaimTest, AnExpiredJobIsTakenByTheNextClaim) {
  std::string jobs;
  for (int i = 0; i < 6; ++i) {
    jobs += std::string(i == 0 ? "" : ", ") + R"({"id": "w)" + std::to_string(i) +
            R"(", "role_id": "writer"})";
  }
  WriteWorkflow("crowd.json", R"({"schema_version": "corvanel.workflow.v1",
    "workflow_id": "wf_crowd", "workflow_version": 1, "name": "Crowd",
    "branch": {"mode": "auto", "suggested_name": "feature/crowd"}, "coordinator": {},
    "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
    "jobs": [)" + jobs + R"(], "edges": [], "cycles": []})");
  const std::string run_id = StartedRun("crowd.json");
  const std::string first = Register(run_id, "writer", "main");
  const std::string second = Register(run_id, "writer", "main");
  auto table_order = db::Connect(ctx(),
                                 url() + (url().find('?') == std::string::npos ? "?" : "&") +
                                     "enable_indexscan=off&enable_bitmapscan=off",
                                 "test");
  ASSERT_TRUE(table_order.ok()) << table_order.error().text();
  auto claim = [&](const std::string& session_id, int lease_seconds) {
    rpc::Envelope env;
    env.request_id = "claim";
    env.method = "work.claim_next";
    env.params = json::Obj(
        {{"repository_id", kRepo}, {"session_id", session_id}, {"lease_seconds", lease_seconds}});
    auto got = fixtureHandler("work.claim_next")(ctx(), table_order->runner(), env);
    return got.ok() ? ClaimedJob(*got) : got.error().text();
  };
  const std::string a = claim(first, 1);
  const std::string b = claim(first, 1);
  ASSERT_EQ(a.substr(0, 1), "w") << a;
  ASSERT_EQ(b.substr(0, 1), "w") << b;

  // Both leases are over; the next claim expires them and takes them back in the same order.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(claim(second, 60), a);
  EXPECT_EQ(claim(second, 60), b);
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM corvaneld.leases WHERE state = 'expired'"), "2");
  EXPECT_EQ(VerifyChain(), Events().size());
  table_order->Close();
}

TEST_F(ClaimTest, EndedJobsAndHeldLeasesAreNeverPicked) {
  const std::string run_id = StartedRun();
  const std::string draft = JobID(run_id, "draft");
  const std::string notes = JobID(run_id, "notes");
  const std::string writer = Register(run_id, "writer", "main");

  // A job that still holds an active lease (say, left over by a crash) is passed over, not
  // claimed into a second active lease.
  SeedLease(run_id, "lease_held", notes, writer, "2027-01-01T00:00:00Z");
  EXPECT_EQ(ClaimedJob(Claim(writer)), "draft");
  const std::string side = Register(run_id, "writer", "side");
  EXPECT_EQ(ClaimedJob(Claim(side)), R"("no_work")");

  // Canceling the run leaves queued messages pending; retrying one job revives the run. The other
  // canceled job is never handed out, and retrying releases the lease its job held.
  Ok("run.cancel", json::Obj({{"run_id", run_id}}));
  EXPECT_EQ(MessageColumn(JobColumn(notes, "current_message_id"), "state"), "pending");
  Ok("run.retry_job", json::Obj({{"run_id", run_id}, {"job_id", draft}}));
  EXPECT_EQ(RunColumn(run_id, "state"), "running");
  EXPECT_EQ(ClaimedJob(Claim(side)), R"("no_work")");
  SeedLease(run_id, "lease_stuck", notes, writer, "2027-01-01T00:00:00Z");
  Ok("run.retry_job", json::Obj({{"run_id", run_id}, {"job_id", notes}}));
  EXPECT_EQ(
      LeaseColumn("lease_stuck", "state || ' ' || release_reason || ' ' || " + Utc("released_at")),
      "released retried 2026-05-01T10:00:00Z");
  EXPECT_EQ(ClaimedJob(Claim(side)), "notes");
  EXPECT_EQ(ClaimedJob(Claim(writer)), "draft");
  EXPECT_EQ(VerifyChain(), Events().size());
}

TEST_F(ClaimTest, ALockedMessageIsSkippedNotWaitedFor) {
  const std::string run_id = StartedRun();
  const std::string side = Register(run_id, "writer", "side");
  const std::string other = Register(run_id, "writer", "side");
  const std::string message = JobColumn(JobID(run_id, "notes"), "current_message_id");

  // Another connection holds the only message the sessions may take: the claim passes over it
  // rather than waiting for that transaction to end.
  auto holder = runner().BeginTx(ctx());
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  auto locked = (*holder)->Query(
      ctx(),
      "SELECT message_id FROM corvaneld.queue_messages WHERE message_id = $1::text FOR UPDATE",
      {message});
  ASSERT_TRUE(locked.ok() && locked->size() == 1);
  EXPECT_EQ(ClaimedJob(Claim(side)), R"("no_work")");
  ASSERT_TRUE((*holder)->Rollback(ctx()).ok());

  // Two connections claiming at once for two sessions: exactly one gets the job.
  auto claimOn = [&](const std::string& session_id) {
    Context own;
    rpc::Envelope env;
    env.request_id = "race_" + session_id;
    env.method = "work.claim_next";
    env.params = json::Obj({{"repository_id", kRepo}, {"session_id", session_id}});
    auto got = fixtureHandler("work.claim_next")(own, runner(), env);
    return got.ok() ? got.value() : json::Value(got.error().text());
  };
  json::Value a, b;
  std::thread first([&] { a = claimOn(side); });
  std::thread second([&] { b = claimOn(other); });
  first.join();
  second.join();
  const Strings got = {ClaimedJob(a), ClaimedJob(b)};
  EXPECT_TRUE((got == Strings{"notes", R"("no_work")"}) ||
              (got == Strings{R"("no_work")", "notes"}))
      << CanonicalText(a) << " " << CanonicalText(b);
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.leases WHERE state = 'active'"), "1");
  EXPECT_EQ(VerifyChain(), Events().size());
}

// The lane attestation changes while a claim waits for the repository (a supervisor attaches):
// the packet carries what holds once the claim has the lock, never what it read before waiting.
TEST_F(ClaimTest, PacketCarriesTheAttestationOfWhenTheClaimHeldTheLock) {
  const std::string run_id = StartedRun();
  const std::string side = Register(run_id, "writer", "side");

  // Another writer holds the repository's lock while the claim comes in.
  auto holder = runner().BeginTx(ctx());
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  ASSERT_TRUE(toolkit::lockRepository(ctx(), **holder, kRepo).ok());
  json::Value answer;
  std::thread claim([&] {
    Context own;
    rpc::Envelope env;
    env.request_id = "waiting_claim";
    env.method = "work.claim_next";
    env.params = json::Obj({{"repository_id", kRepo}, {"session_id", side}});
    auto got = fixtureHandler("work.claim_next")(own, runner(), env);
    answer = got.ok() ? got.value() : json::Value(got.error().text());
  });
  const bool waiting = testing::Eventually([&] {
    return Scalar(
               "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
               "classid = $1::bigint::oid AND database = (SELECT oid FROM pg_database WHERE "
               "datname = current_database())",
               {int64_t{toolkit::kRepoLockClass}}) == "1";
  });
  // While it waits, the session's supervisor attaches.
  Exec(
      "INSERT INTO corvaneld.process_supervisors (repository_id, supervisor_id, run_id, "
      "session_id, adapter, command_json, cwd, scratch_path, pid, state, started_at) VALUES "
      "($1::text, 'sup_late', $2::text, $3::text, 'process', '[]'::jsonb, '/', '/', 4343, "
      "'attached', now())",
      {kRepo, run_id, side});
  ASSERT_TRUE((*holder)->Rollback(ctx()).ok());
  claim.join();
  ASSERT_TRUE(waiting) << "the claim never waited for the repository's lock";

  ASSERT_EQ(ClaimedJob(answer), "notes") << CanonicalText(answer);
  const json::Value& packet = *answer.find("packet");
  EXPECT_EQ(Path(packet, {"lane_attestation"}),
            R"({"attested":true,"pid":4343,"reason":null,"state":"attested",)"
            R"("supervisor_id":"sup_late"})");
  // The author line follows the attestation: the attested form, not the operator's.
  EXPECT_EQ(Path(packet, {"job", "author", "line"}), R"("author: writer-izmir-kelvin-001")");
}

}  // namespace
}  // namespace corvaneld::work
