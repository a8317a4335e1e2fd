// The start of the agent work protocol through the built daemon's socket: a workflow prepared and
// started, sessions registered, jobs claimed under leases with packets whose stored hash is the
// SHA-256 of the very bytes answered, a short lease expired by the next claim in the run (its job
// re-queued, or parked when it writes the repository), and eight sessions claiming at once. The
// repository's event chain is recomputed from its rows after each scenario.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "chain_check.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

constexpr char kRepo[] = "repo_e2e";

// A lane main with two writer jobs (one writes the repository), ten worker jobs for the crowd,
// and a review after the first writer job.
std::string Workflow() {
  std::string jobs =
      R"({"id": "plain", "type": "draft", "role_id": "writer", "lane_id": "main",
          "expected_artifacts": [{"logical_name": "notes", "kind": "handoff",
                                  "path": "docs/notes.md", "required": false}]},
         {"id": "writes", "type": "build", "role_id": "writer", "lane_id": "main",
          "write_scope": {"mode": "repo_write", "allowed_paths": ["src"]}},
         {"id": "review", "type": "review", "role_id": "reviewer", "review_posture": "security"})";
  for (int i = 0; i < 10; ++i) {
    jobs += R"(, {"id": "w)" + std::to_string(i) + R"(", "type": "generic", "role_id": "worker"})";
  }
  return R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-work-e2e", "workflow_version": "1",
  "name": "Work E2E", "branch": {"mode": "auto", "suggested_name": "feat/work"},
  "coordinator": {}, "lanes": {"main": {"display_model": "Model <X>"}},
  "roles": {"writer": {}, "reviewer": {}, "worker": {}}, "context_docs": [], "parallelism": {},
  "jobs": [)" +
         jobs + R"(],
  "edges": [{"from": "plain", "to": "review", "on": "completed"}], "cycles": []})";
}

// The raw text of the object that follows `"key":` in a response line, braces matched outside
// strings: exactly the bytes the daemon wrote for that value.
std::string RawObject(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":{";
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size() - 1;
  int depth = 0;
  bool in_string = false;
  for (size_t i = at; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return line.substr(at, i - at + 1);
    }
  }
  return "";
}

class WorkE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteTestFile(repo_.Join("workflow.json"), Workflow());
    ASSERT_NO_FATAL_FAILURE(StartForRepository(kRepo, repo_.path(), "identity:work-e2e", "e2e"));
    run_id_ = StartRun("workflow.json");
    ASSERT_FALSE(run_id_.empty());
  }

  std::unique_ptr<Client> NewClient() {
    auto client = std::make_unique<Client>(daemon_->socket_path());
    client->Hello();
    return client;
  }

  std::string Register(Client& client, const std::string& role) {
    return Str(Ok(client, "session.register",
                  json::Obj({{"run_id", run_id_}, {"role", role}, {"lane", "main"}})),
               {"session_id"});
  }

  // One claim; returns the raw response line (so the test sees the bytes answered).
  std::string ClaimLine(Client& client, const std::string& session_id, int lease_seconds = 0) {
    static std::atomic<int> counter{0};
    json::Value params = json::Obj({{"repository_id", kRepo}, {"session_id", session_id}});
    if (lease_seconds > 0) params["lease_seconds"] = lease_seconds;
    json::Value env = json::Obj({{"schema_version", 1},
                                 {"request_id", "claim-" + std::to_string(++counter)},
                                 {"method", "work.claim_next"},
                                 {"params", params},
                                 {"capability_token", token_}});
    std::string line;
    if (!client.Send(json::Write(env).value() + "\n") || !client.ReadLine(&line)) return "";
    return line;
  }

  // The claimed job's workflow job id, or the answer's status when nothing was claimed.
  static std::string ClaimedJob(const std::string& line) {
    auto r = json::Parse(line);
    if (!r.ok()) return "<unreadable>";
    const json::Value* data = r->find("data");
    if (data == nullptr) return "<no data>";
    const json::Value* packet = data->find("packet");
    if (packet == nullptr) return CanonicalText(*data);
    return packet->find("job")->find("workflow_job_id")->as_string();
  }

  std::string JobState(const std::string& workflow_job_id) {
    return Scalar("SELECT state FROM corvaneld.jobs WHERE job_id = $1::text",
                  {"job_" + run_id_ + "_" + workflow_job_id});
  }

  TempDir repo_;
  std::string run_id_;
};

TEST_F(WorkE2E, ClaimAnswersExactlyTheHashedPacket) {
  const std::string writer = Register(*client_, "writer");
  const std::string line = ClaimLine(*client_, writer, 600);
  const std::string job = ClaimedJob(line);
  ASSERT_TRUE(job == "plain" || job == "writes") << line;
  const json::Value answer = *json::Parse(line)->find("data");
  const std::string packet_id = answer.find("packet_id")->as_string();

  // The stored hash is the SHA-256 of the packet's bytes as they stood in the answer.
  const std::string raw = RawObject(line, "packet");
  ASSERT_FALSE(raw.empty()) << line;
  EXPECT_EQ(Scalar("SELECT packet_sha256 FROM corvaneld.work_packets WHERE packet_id = $1::text",
                   {packet_id}),
            base::Sha256Hex(raw));
  EXPECT_EQ(Scalar("SELECT (packet_json = $2::jsonb)::text FROM corvaneld.work_packets WHERE "
                   "packet_id = $1::text",
                   {packet_id, raw}),
            "true");
  const json::Value& packet = *answer.find("packet");
  EXPECT_EQ(CanonicalText(*packet.find("packet_id")), "\"" + packet_id + "\"");
  EXPECT_EQ(CanonicalText(*packet.find("expected_artifacts")),
            job == "writes"
                ? "[]"
                : R"([{"author_line":"author: operator","kind":"handoff",)"
                  R"("logical_name":"notes","path":"docs/notes.md","required":false}])");
  const std::string lease_id = packet.find("lease")->find("lease_id")->as_string();
  EXPECT_EQ(Scalar("SELECT to_char(expires_at - acquired_at, 'HH24:MI:SS') FROM corvaneld.leases "
                   "WHERE lease_id = $1::text",
                   {lease_id}),
            "00:10:00");
  EXPECT_EQ(CanonicalText(*answer.find("next_steps")),
            R"({"supervise_send":"corvanel supervise send --session-id )" + writer +
                " --packet-id " + packet_id + R"("})");

  // The other writer job goes to the next claim; then the lane has nothing for writers.
  EXPECT_EQ(ClaimedJob(ClaimLine(*client_, writer)), job == "plain" ? "writes" : "plain");
  EXPECT_EQ(ClaimedJob(ClaimLine(*client_, writer)), R"({"status":"no_work"})");
  EXPECT_EQ(JobState("plain"), "claimed");
  EXPECT_EQ(JobState("writes"), "claimed");
  ExpectChainHolds(kRepo);
}

TEST_F(WorkE2E, AShortLeaseExpiresAtTheNextClaimInTheRun) {
  const std::string first = Register(*client_, "writer");
  const std::string second = Register(*client_, "writer");
  const std::string worker = Register(*client_, "worker");
  std::set<std::string> held = {ClaimedJob(ClaimLine(*client_, first, 1)),
                                ClaimedJob(ClaimLine(*client_, first, 1))};
  ASSERT_EQ(held, (std::set<std::string>{"plain", "writes"}));

  // Both one-second leases are well overdue before the other session claims (they may straddle a
  // second boundary); the claim that finds them overdue expires both, re-queues the plain job and
  // takes it again.
  const auto overdue_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Scalar("SELECT count(*) FROM corvaneld.leases WHERE owner_session_id = $1::text AND "
                "expires_at + interval '1 second' < clock_timestamp()",
                {first}) != "2" &&
         std::chrono::steady_clock::now() < overdue_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    got = ClaimedJob(ClaimLine(*client_, second));
    if (got != R"({"status":"no_work"})") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(got, "plain");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.leases WHERE owner_session_id = $1::text AND "
                   "state = 'expired' AND release_reason = 'expired'",
                   {first}),
            "2");
  EXPECT_EQ(Scalar("SELECT owner_session_id FROM corvaneld.leases WHERE state = 'active' AND "
                   "resource_id = $1::text",
                   {"job_" + run_id_ + "_plain"}),
            second);
  EXPECT_EQ(Scalar("SELECT claim_count FROM corvaneld.queue_messages WHERE job_id = $1::text",
                   {"job_" + run_id_ + "_plain"}),
            "2");
  // The job that writes the repository is parked for an operator, its message blocked.
  EXPECT_EQ(JobState("writes"), "stale_lease");
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.queue_messages WHERE job_id = $1::text",
                   {"job_" + run_id_ + "_writes"}),
            "blocked");
  EXPECT_EQ(ClaimedJob(ClaimLine(*client_, first)), R"({"status":"no_work"})");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.events WHERE event_type = 'lease.expired'"),
            "2");
  // A claim in the run by another role expires nothing more and still works.
  EXPECT_EQ(ClaimedJob(ClaimLine(*client_, worker)).substr(0, 1), "w");
  ExpectChainHolds(kRepo);
}

TEST_F(WorkE2E, EightSessionsClaimingAtOnceNeverShareAJob) {
  constexpr int kSessions = 8;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(NewClient());
    ASSERT_TRUE(clients.back()->connected());
    sessions.push_back(Register(*clients.back(), "worker"));
  }
  // Each session claims until the run has nothing left for it, all of them at once.
  std::vector<std::vector<std::string>> claimed(kSessions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        const std::string got = ClaimedJob(ClaimLine(*clients[i], sessions[i]));
        if (got.empty() || got[0] != 'w') {
          if (got != R"({"status":"no_work"})") claimed[i].push_back("unexpected: " + got);
          return;
        }
        claimed[i].push_back(got);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::multiset<std::string> all;
  for (const auto& list : claimed) all.insert(list.begin(), list.end());
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(distinct.size(), 10u) << "a job went to two sessions";
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.leases WHERE state = 'active'"), "10");
  EXPECT_EQ(Scalar("SELECT count(DISTINCT resource_id) FROM corvaneld.leases"), "10");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.work_packets"), "10");
  ExpectChainHolds(kRepo);
}

// An agent completes its job and its connection drops before the answer arrives: the complete
// happened, and the agent, completing again on a new connection with a new request id, is told
// so. The job is completed once, with one job.completed event.
TEST_F(WorkE2E, ACompleteWhoseAnswerWasLostAnswersTheSameSuccessWhenRetried) {
  const std::string writer = Register(*client_, "writer");
  Claimed held = Claim(writer);
  Ack(writer, held);
  json::Value params = Held(writer, held);
  params["repository_id"] = kRepo;
  {
    auto lost = NewClient();
    json::Value env = json::Obj({{"schema_version", 1},
                                 {"request_id", "complete-lost"},
                                 {"method", "work.complete"},
                                 {"params", params},
                                 {"capability_token", token_}});
    ASSERT_TRUE(lost->Send(json::Write(env).value() + "\n"));
  }  // closed before its answer was read
  ASSERT_TRUE(Eventually([&] {
    return Scalar("SELECT state FROM corvaneld.jobs WHERE job_id = $1::text", {held.job_id}) ==
           "completed";
  })) << "the dropped complete did not complete the job";

  const json::Value again = Raw("work.complete", Held(writer, held), "complete-retried");
  EXPECT_TRUE(IsOk(again)) << CanonicalText(again);
  EXPECT_EQ(CanonicalText(At(again, {"data"})),
            R"({"job_id":")" + held.job_id + R"(","status":"completed"})");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.events WHERE event_type = 'job.completed' AND "
                   "job_id = $1::text",
                   {held.job_id}),
            "1");
  // The lease's heartbeat says what became of it.
  EXPECT_EQ(
      Refusal("work.heartbeat", json::Obj({{"session_id", writer}, {"lease_id", held.lease_id}})),
      "lease_error: lease is released: completed");
  ExpectChainHolds(kRepo);
}

// Two-second leases acknowledged 1.5 s after their claims: every acknowledgement the daemon
// answered within 2 s of the claim being asked for read its clock less than 2 s after the claim
// read its own, so it is accepted wherever in its second the claim fell. A lease cut to the whole
// second below would refuse about half of them. An answer later than that (a loaded machine) says
// nothing either way and is not judged.
TEST_F(WorkE2E, ATwoSecondLeaseAcknowledgedWithinTwoSecondsIsAccepted) {
  constexpr int kSessions = 8;
  constexpr int kRounds = 3;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(NewClient());
    ASSERT_TRUE(clients.back()->connected());
    sessions.push_back(Register(*clients.back(), "worker"));
  }
  std::vector<std::vector<std::string>> refused(kSessions);
  std::atomic<int> judged = 0, accepted = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      Client& client = *clients[i];
      for (int round = 0; round < kRounds; ++round) {
        const auto claimed_by = std::chrono::steady_clock::now();
        const std::string line = ClaimLine(client, sessions[i], 2);
        const auto packet = json::Parse(line);
        const json::Value* lease =
            packet.ok() ? At(*packet, {"data", "packet", "lease"}).find("lease_id") : nullptr;
        if (lease == nullptr) {
          refused[i].push_back("claim: " + line);
          return;
        }
        const std::string lease_id = lease->as_string();
        const std::string message_id = Str(*packet, {"data", "packet", "lease", "message_id"});
        std::this_thread::sleep_until(claimed_by + std::chrono::milliseconds(1500));
        json::Value ack = Raw(
            client, "work.ack",
            json::Obj(
                {{"session_id", sessions[i]}, {"message_id", message_id}, {"lease_id", lease_id}}));
        const bool in_time =
            std::chrono::steady_clock::now() < claimed_by + std::chrono::milliseconds(2000);
        if (IsOk(ack)) ++accepted;
        if (in_time) {
          ++judged;
          if (!IsOk(ack)) refused[i].push_back("ack: " + CanonicalText(ack));
        }
        // Given back, so the next round claims again.
        Raw(client, "work.release",
            json::Obj({{"session_id", sessions[i]}, {"lease_id", lease_id}, {"requeue", true}}));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kSessions; ++i) EXPECT_EQ(refused[i], std::vector<std::string>{}) << i;
  // Enough rounds were answered in time for the check to mean something.
  EXPECT_GE(judged.load(), kSessions * kRounds / 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.events WHERE event_type = 'queue.acked'"),
            std::to_string(accepted.load()));
  ExpectChainHolds(kRepo);
}

}  // namespace
}  // namespace corvaneld::e2e
