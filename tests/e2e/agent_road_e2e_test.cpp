// The agent's road through the built daemon's socket: register, claim, acknowledge, heartbeat
// and complete until the run completes; refusals under an expired or superseded lease that change
// no row; a blocked job waiting behind its open blocker; an agent message; and eight agents
// working a run of forty jobs at once. The event chain and the audit chain are recomputed from
// their rows afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "chain_check.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

using Strings = std::vector<std::string>;

constexpr char kRepo[] = "repo_work";

constexpr char kTwoJobs[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-work-e2e", "workflow_version": "1",
  "name": "Work E2E", "branch": {"mode": "auto", "suggested_name": "feature/work"}, "coordinator": {}, "lanes": {"main": {}},
  "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
  "jobs": [
    {"id": "build", "type": "build", "role_id": "writer", "lane_id": "main"},
    {"id": "test", "type": "test", "role_id": "writer", "lane_id": "main"}],
  "edges": [{"from": "build", "to": "test", "on": "completed"}],
  "cycles": []}
)";

// Eight chains of five jobs each: c<chain>_<step>, each step waiting for the one before it.
std::string FortyJobs() {
  json::Value jobs = json::Value::EmptyArray();
  json::Value edges = json::Value::EmptyArray();
  for (int c = 0; c < 8; ++c) {
    for (int k = 0; k < 5; ++k) {
      const std::string id = "c" + std::to_string(c) + "_" + std::to_string(k);
      jobs.push_back(json::Obj({{"id", id}, {"role_id", "writer"}, {"lane_id", "main"}}));
      if (k > 0) {
        edges.push_back(json::Obj({{"from", "c" + std::to_string(c) + "_" + std::to_string(k - 1)},
                                   {"to", id},
                                   {"on", "completed"}}));
      }
    }
  }
  return WorkflowText("wf-forty", "Forty", "feature/forty",
                      json::Obj({{"main", json::Value::EmptyObject()}}), jobs, edges);
}

class AgentRoadE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteTestFile(repo_.Join("two.json"), kTwoJobs);
    WriteTestFile(repo_.Join("forty.json"), FortyJobs());
    ASSERT_NO_FATAL_FAILURE(StartForRepository(kRepo, repo_.path(), "identity:work-e2e", "work"));
  }

  std::string Register(const std::string& run_id) {
    return RegisterSession(run_id, "writer", "main");
  }

  Strings Events() { return RepoEvents(kRepo); }

  // Every row the work methods change, as text.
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

  TempDir repo_;
};

TEST_F(AgentRoadE2E, AgentRoadFromClaimToCompletedRun) {
  const std::string run_id = StartRun("two.json");
  const std::string session = Register(run_id);

  Claimed build = Claim(session);
  EXPECT_EQ(build.job_id, "job_" + run_id + "_build");
  EXPECT_EQ(CanonicalText(Ack(session, build)),
            R"({"job_id":")" + build.job_id + R"(","status":"acked"})");
  json::Value beat = Ok("work.heartbeat", json::Obj({{"session_id", session},
                                                     {"lease_id", build.lease_id},
                                                     {"extend_seconds", 600}}));
  EXPECT_EQ(Str(beat, {"status"}), "heartbeat");
  EXPECT_EQ(Str(beat, {"expires_at"}),
            Scalar("SELECT to_char(expires_at AT TIME ZONE 'UTC', "
                   "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS v FROM corvaneld.leases "
                   "WHERE lease_id = $1::text",
                   {build.lease_id}));
  EXPECT_EQ(CanonicalText(Ok("work.complete", json::Obj({{"session_id", session},
                                                         {"job_id", build.job_id},
                                                         {"lease_id", build.lease_id},
                                                         {"summary", "built"}}))),
            R"({"job_id":")" + build.job_id + R"(","status":"completed"})");
  EXPECT_EQ(Scalar("SELECT state AS v FROM corvaneld.jobs WHERE job_id = $1::text",
                   {"job_" + run_id + "_test"}),
            "queued");

  // The downstream job, through the deprecated names.
  Claimed test = Claim(session);
  EXPECT_EQ(test.job_id, "job_" + run_id + "_test");
  Ok("ack", json::Obj({{"session_id", session},
                       {"message_id", test.message_id},
                       {"lease_id", test.lease_id}}));
  Ok("complete",
     json::Obj({{"session_id", session}, {"job_id", test.job_id}, {"lease_id", test.lease_id}}));

  EXPECT_EQ(Scalar("SELECT state AS v FROM corvaneld.runs WHERE run_id = $1::text", {run_id}),
            "completed");
  EXPECT_EQ(Scalar("SELECT state || ' ' || close_reason AS v FROM corvaneld.sessions "
                   "WHERE session_id = $1::text",
                   {session}),
            "closed run_completed");
  const Strings want = {"run.created",    "run.branch_confirmed", "queue.message_enqueued",
                        "run.started",    "session.registered",   "queue.claimed",
                        "queue.acked",    "lease.heartbeat",      "job.completed",
                        "queue.message_enqueued", "queue.claimed", "queue.acked",
                        "job.completed",  "run.completed",        "session.closed"};
  EXPECT_EQ(Events(), want);
  EXPECT_EQ(testing::VerifyEventChain(ctx(), runner(), kRepo), want.size());
  ExpectAuditChainVerified(url());
}

TEST_F(AgentRoadE2E, ExpiredAndSupersededLeasesAreRefusedAndChangeNothing) {
  const std::string run_id = StartRun("two.json");
  const std::string first = Register(run_id);
  Claimed held = Claim(first);
  Ack(first, held);
  // The lease runs out while it is still active.
  auto st = runner().Exec(ctx(),
                          "UPDATE corvaneld.leases SET expires_at = now() - interval '1 minute' "
                          "WHERE lease_id = $1::text",
                          {held.lease_id});
  ASSERT_TRUE(st.ok()) << st.error().text();

  const json::Value complete =
      json::Obj({{"session_id", first}, {"job_id", held.job_id}, {"lease_id", held.lease_id}});
  const json::Value beat = json::Obj({{"session_id", first}, {"lease_id", held.lease_id}});
  json::Value release = beat;
  release["message_id"] = held.message_id;
  release["requeue"] = true;

  std::string before = Snapshot();
  for (const auto& [method, params] : std::vector<std::pair<const char*, json::Value>>{
           {"work.complete", complete}, {"work.heartbeat", beat}, {"work.release", release}}) {
    EXPECT_EQ(Refusal(method, params), "lease_error: lease is expired") << method;
    EXPECT_EQ(Snapshot(), before) << method;
  }

  // The next claim in the run expires the lease and hands the job to another session.
  const std::string second = Register(run_id);
  Claimed again = Claim(second);
  EXPECT_EQ(again.job_id, held.job_id);
  EXPECT_EQ(again.message_id, held.message_id);
  EXPECT_NE(again.lease_id, held.lease_id);

  before = Snapshot();
  for (const auto& [method, params] : std::vector<std::pair<const char*, json::Value>>{
           {"work.complete", complete}, {"work.heartbeat", beat}, {"work.release", release}}) {
    EXPECT_EQ(Refusal(method, params), "lease_error: lease is not active") << method;
    EXPECT_EQ(Snapshot(), before) << method;
  }
  // The superseding lease belongs to the other session.
  json::Value stolen = complete;
  stolen["lease_id"] = again.lease_id;
  EXPECT_EQ(Refusal("work.complete", stolen), "lease_error: lease is owned by another session");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(testing::VerifyEventChain(ctx(), runner(), kRepo), Events().size());
}

TEST_F(AgentRoadE2E, BlockedJobWaitsAndMessagesReachTheRunRecord) {
  const std::string run_id = StartRun("two.json");
  const std::string session = Register(run_id);
  Claimed build = Claim(session);
  Ack(session, build);
  json::Value blocked = Ok("work.block", json::Obj({{"session_id", session},
                                                    {"job_id", build.job_id},
                                                    {"lease_id", build.lease_id},
                                                    {"kind", "needs_input"},
                                                    {"severity", "blocked"},
                                                    {"description", "which database?"}}));
  EXPECT_EQ(Str(blocked, {"status"}), "blocked");
  const std::string blocker = Str(blocked, {"blocker_id"});
  EXPECT_EQ(Scalar("SELECT state || ' ' || severity AS v FROM corvaneld.blockers "
                   "WHERE blocker_id = $1::text",
                   {blocker}),
            "open blocked");
  EXPECT_EQ(Scalar("SELECT string_agg(workflow_job_id || '=' || state, ' ' ORDER BY "
                   "workflow_job_id) AS v FROM corvaneld.jobs WHERE run_id = $1::text",
                   {run_id}),
            "build=blocked test=blocked");
  // Nothing is left to claim while the job waits; the run keeps running.
  EXPECT_EQ(CanonicalText(Ok("work.claim_next", json::Obj({{"session_id", session}}))),
            R"({"status":"no_work"})");
  EXPECT_EQ(Scalar("SELECT state AS v FROM corvaneld.runs WHERE run_id = $1::text", {run_id}),
            "running");

  // The session leaves a message in its run's record.
  const std::string other = Register(run_id);
  json::Value sent = Ok("work.send_message",
                        json::Obj({{"session_id", session},
                                   {"kind", "handoff"},
                                   {"body", json::Obj({{"to", other}, {"note", "db is postgres"}})}}));
  const std::string message_id = Str(sent, {"message_id"});
  EXPECT_EQ(Scalar("SELECT concat_ws(' ', run_id, kind, state, payload_json->'body'->>'to') AS v "
                   "FROM corvaneld.queue_messages WHERE message_id = $1::text",
                   {message_id}),
            run_id + " agent_message completed " + other);
  EXPECT_EQ(Scalar("SELECT actor_session_id || ' ' || (payload_json->>'kind') AS v FROM "
                   "corvaneld.events WHERE event_type = 'message.sent' AND message_id = $1::text",
                   {message_id}),
            session + " handoff");
  EXPECT_EQ(testing::VerifyEventChain(ctx(), runner(), kRepo), Events().size());
}

TEST_F(AgentRoadE2E, EightAgentsFinishFortyJobs) {
  const std::string run_id = StartRun("forty.json");
  constexpr int kAgents = 8;
  struct Outcome {
    Strings completed;
    Strings errors;
  };
  std::vector<Outcome> outcomes(kAgents);
  std::atomic<bool> run_over{false};

  auto agent = [&](int index) {
    Outcome& out = outcomes[index];
    Client client(daemon_->socket_path());
    if (!client.connected()) {
      out.errors.push_back("connect");
      return;
    }
    client.Hello();
    auto call = [&](const std::string& method, json::Value params) -> json::Value {
      json::Value r = Raw(client, method, std::move(params));
      const json::Value& ok = At(r, {"ok"});
      if (!ok.is_bool() || !ok.as_bool()) out.errors.push_back(method + " " + CanonicalText(r));
      return At(r, {"data"});
    };
    const std::string session = Str(
        call("session.register",
             json::Obj({{"run_id", run_id}, {"role", "writer"}, {"lane", "main"}})),
        {"session_id"});
    if (session.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (out.errors.empty() && !run_over && std::chrono::steady_clock::now() < deadline) {
      json::Value claim = call("work.claim_next", json::Obj({{"session_id", session}}));
      if (Str(claim, {"status"}) != "claimed") {
        // Every open job is held by another agent; look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const std::string job = Str(claim, {"packet", "job", "job_id"});
      const std::string lease = Str(claim, {"packet", "lease", "lease_id"});
      call("work.ack", json::Obj({{"session_id", session},
                                  {"message_id", Str(claim, {"packet", "lease", "message_id"})},
                                  {"lease_id", lease}}));
      call("work.heartbeat", json::Obj({{"session_id", session}, {"lease_id", lease}}));
      call("work.complete", json::Obj({{"session_id", session},
                                       {"job_id", job},
                                       {"lease_id", lease},
                                       {"summary", "agent " + std::to_string(index)}}));
      if (out.errors.empty()) out.completed.push_back(job);
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kAgents; ++i) threads.emplace_back(agent, i);
  // The run ends when its last job completes; the agents stop looking then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Scalar("SELECT state AS v FROM corvaneld.runs WHERE run_id = $1::text", {run_id}) !=
        "running") {
      break;
    }
    bool all_failed = true;
    for (int i = 0; i < kAgents; ++i) all_failed = all_failed && !outcomes[i].errors.empty();
    if (all_failed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run_over = true;
  for (auto& t : threads) t.join();

  std::multiset<std::string> completed;
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.errors, Strings{});
    completed.insert(o.completed.begin(), o.completed.end());
  }
  EXPECT_EQ(completed.size(), 40u);
  EXPECT_EQ(std::set<std::string>(completed.begin(), completed.end()).size(), 40u)
      << "a job completed twice";
  EXPECT_EQ(Scalar("SELECT state AS v FROM corvaneld.runs WHERE run_id = $1::text", {run_id}),
            "completed");
  EXPECT_EQ(Scalar("SELECT count(*) AS v FROM corvaneld.jobs WHERE run_id = $1::text AND "
                   "state = 'completed'",
                   {run_id}),
            "40");
  EXPECT_EQ(Scalar("SELECT count(DISTINCT job_id) || ' ' || count(*) AS v FROM corvaneld.events "
                   "WHERE event_type = 'job.completed'"),
            "40 40");
  EXPECT_EQ(Scalar("SELECT count(*) AS v FROM corvaneld.sessions WHERE state <> 'closed'"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) AS v FROM corvaneld.leases WHERE state = 'active'"), "0");
  EXPECT_EQ(testing::VerifyEventChain(ctx(), runner(), kRepo), Events().size());
  ExpectAuditChainVerified(url());
}

}  // namespace
}  // namespace corvaneld::e2e
