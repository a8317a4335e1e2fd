#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/migrations.h"
#include "recovery/cancel.h"
#include "recovery/recovery_fixture_pgtest.h"
#include "recovery/walk_budget.h"
#include "recovery/watched_runner_pgtest.h"

namespace corvaneld::runtest {
namespace {

using Strings = std::vector<std::string>;

class StaleTest : public RecoveryTest {
 protected:
  json::Value Requeue(const std::string& workflow_job_id, json::Value extra = json::Value()) {
    json::Value params = extra.is_null() ? json::Value::EmptyObject() : std::move(extra);
    params["run_id"] = run_;
    params["job_id"] = Job(workflow_job_id);
    return params;
  }
};

TEST_F(StaleTest, ListingExpiresFirstAndListsEveryExpiredLease) {
  EXPECT_EQ(
      CanonicalText(Ok("recovery.stale_leases", json::Obj({{"run_id", run_}}))),
      "{\"next_actions\":[],\"run_id\":\"" + run_ + "\",\"stale_count\":0,\"stale_leases\":[]}");
  Session("ses_alice", "alice");
  Claim("a", "ses_alice", "lease_a1");
  Claim("c", "ses_alice", "lease_c1");
  clock_.Set(At(11, 30));
  const json::Value first = Ok("recovery.stale_leases", json::Obj({{"run_id", run_}}));
  EXPECT_EQ(Path(first, {"stale_count"}), "2");
  const json::Value& a = toolkit::member(first, "stale_leases").as_array().at(0);
  EXPECT_EQ(CanonicalText(a),
            "{\"expires_at\":\"2026-05-01T11:00:00Z\",\"job_id\":\"" + Job("a") +
                "\",\"job_state\":\"stale_lease\",\"lease_id\":\"lease_a1\",\"message_id\":\"" +
                MessageOf("a") +
                "\",\"message_state\":\"blocked\",\"next_actions\":[\"inspect_worktree_and_"
                "artifacts\",\"decide_requeue_or_cancel\"],\"owner_session_id\":\"ses_alice\","
                "\"recovery_policy\":\"manual_inspection_required\",\"release_reason\":\"expired\","
                "\"released_at\":\"2026-05-01T11:30:00Z\",\"repo_write\":true,\"workflow_job_id\":"
                "\"a\"}");
  const json::Value& c = toolkit::member(first, "stale_leases").as_array().at(1);
  EXPECT_EQ(Path(c, {"job_state"}) + Path(c, {"message_state"}) + Path(c, {"recovery_policy"}) +
                Path(c, {"next_actions"}),
            "\"queued\"\"pending\"\"safe_to_reclaim_when_pending\"[\"register_or_select_session\","
            "\"claim_available_work\"]");
  EXPECT_EQ(Path(first, {"next_actions"}),
            "[\"inspect_worktree_and_artifacts\",\"decide_requeue_or_cancel\"]");

  // Claimed twice more and expired twice more: three entries for c, in expiry order.
  Claim("c", "ses_alice", "lease_c2", "2026-05-01T12:00:00Z");
  clock_.Set(At(12, 15));
  Ok("recovery.stale_leases", json::Obj({{"run_id", run_}}));
  Claim("c", "ses_alice", "lease_c3", "2026-05-01T12:30:00Z");
  clock_.Set(At(13));
  const json::Value later = Ok("recovery.stale_leases", json::Obj({{"run_id", run_}}));
  Strings leases;
  for (const json::Value& e : toolkit::member(later, "stale_leases").as_array()) {
    leases.push_back(toolkit::textMember(e, "lease_id"));
  }
  EXPECT_EQ(leases, (Strings{"lease_a1", "lease_c1", "lease_c2", "lease_c3"}));
  VerifyChain();
}

TEST_F(StaleTest, RequeueRefusals) {
  Session("ses_alice", "alice");
  Claim("a", "ses_alice", "lease_a");
  Claim("b", "ses_alice", "lease_b", "2026-05-01T13:00:00Z");  // b is running, not stale
  Overdue();
  const std::string before = Snapshot();
  struct Case {
    json::Value params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {json::Obj({{"run_id", run_}}),
       "schema_invalid: recovery.requeue_stale requires run_id and job_id"},
      {json::Obj({{"job_id", Job("a")}}),
       "schema_invalid: recovery.requeue_stale requires run_id and job_id"},
      {Requeue("c", json::Obj({{"force", true}, {"justification", "   "}})),
       "invalid_transition: --force requeue requires --justification"},
      {Requeue("a"),
       "invalid_transition: repo-write stale jobs require manual inspection; rerun with "
       "`--force --justification \"<reason>\"` to override after inspection"},
      {Requeue("a", json::Obj({{"force", "true"}, {"justification", "x"}})),
       "invalid_transition: repo-write stale jobs require manual inspection; rerun with "
       "`--force --justification \"<reason>\"` to override after inspection"},
      {Requeue("b"), "invalid_transition: job has no stale expired lease to requeue"},
      {Requeue("d"), "invalid_transition: job has no stale expired lease to requeue"},
      {json::Obj({{"run_id", "run_missing"}, {"job_id", Job("a")}}),
       "internal_error: no rows in result set"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal("recovery.requeue_stale", c.params), c.want) << CanonicalText(c.params);
  }
  // Each refusal inside the transaction undid the lease expiry it had made.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(LeaseColumn("lease_a", "state"), "active");
}

TEST_F(StaleTest, RequeueWithOverrideAlreadyReclaimableAndNewMessage) {
  Session("ses_alice", "alice");
  Claim("a", "ses_alice", "lease_a");
  Claim("c", "ses_alice", "lease_c");
  Overdue();
  // A repo-write job with the override.
  const json::Value a =
      Ok("recovery.requeue_stale", Requeue("a", json::Obj({{"force", true},
                                                           {"justification", "  looked at it  "},
                                                           {"recovery_author", "ops"}})));
  EXPECT_EQ(CanonicalText(a),
            "{\"job_id\":\"" + Job("a") + "\",\"lease_id\":\"lease_a\",\"message_id\":\"" +
                MessageOf("a") +
                "\",\"next_actions\":[\"register_or_select_session\",\"claim_available_work\"],"
                "\"operator_override\":true,\"repo_write\":true,\"run_id\":\"" +
                run_ + "\",\"status\":\"requeued\",\"workflow_job_id\":\"a\"}");
  EXPECT_EQ(State("a") + " " + MessageColumn(MessageOf("a"), "state"), "queued pending");
  EXPECT_EQ(LastPayload("recovery.stale_requeued"),
            "{\"already_reclaimable\":false,\"author\":\"ops\",\"justification\":\"looked at "
            "it\",\"operator_override\":true,\"repo_write\":true}");

  // A job that does not write the repository was queued by the expiry already; force without
  // effect on it records no override.
  const json::Value c = Ok("recovery.requeue_stale",
                           Requeue("c", json::Obj({{"force", true}, {"justification", "x"}})));
  EXPECT_EQ(Path(c, {"status"}) + Path(c, {"operator_override"}), "\"already_reclaimable\"false");
  EXPECT_EQ(LastPayload("recovery.stale_requeued"),
            "{\"already_reclaimable\":true,\"repo_write\":false}");

  // Without a current message, a new pending one aimed at the job's role and lane.
  Claim("a", "ses_alice", "lease_a2", "2026-05-01T12:30:00Z");
  clock_.Set(At(13));
  Ok("recovery.stale_leases", json::Obj({{"run_id", run_}}));
  const std::string old_message = MessageOf("a");
  Exec("UPDATE corvaneld.queue_messages SET state = 'dead' WHERE message_id = $1::text",
       {old_message});
  Exec("UPDATE corvaneld.jobs SET current_message_id = NULL WHERE job_id = $1::text", {Job("a")});
  const json::Value fresh = Ok("recovery.requeue_stale",
                               Requeue("a", json::Obj({{"force", true}, {"justification", "x"}})));
  EXPECT_EQ(Path(fresh, {"lease_id"}), "\"lease_a2\"");  // the newest expired lease
  const std::string message_id = toolkit::textMember(fresh, "message_id");
  EXPECT_NE(message_id, old_message);
  EXPECT_EQ(MessageOf("a"), message_id);
  EXPECT_EQ(MessageColumn(message_id,
                          "state || ' ' || target_role_id || ' ' || "
                          "target_lane_id || ' ' || max_claims || ' ' || kind"),
            "pending writer main 1 work");
  VerifyChain();
}

class CancelTest : public RecoveryTest {
 protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // x -> y, x -> z, y -> w, z -> w (a diamond); q and k are roots; v waits for x and q; s
    // waits for x and k.
    WriteWorkflow("cancel.json", R"({
      "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_cancel",
      "workflow_version": 1, "name": "Cancel",
      "branch": {"mode": "auto", "suggested_name": "feature/c"}, "coordinator": {},
      "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
      "jobs": [{"id": "x", "role_id": "writer"}, {"id": "y", "role_id": "writer"},
               {"id": "z", "role_id": "writer"}, {"id": "w", "role_id": "writer"},
               {"id": "q", "role_id": "writer"}, {"id": "k", "role_id": "writer"},
               {"id": "v", "role_id": "writer"}, {"id": "s", "role_id": "writer"}],
      "edges": [{"from": "x", "to": "y", "on": "completed"},
                {"from": "x", "to": "z", "on": "completed"},
                {"from": "y", "to": "w", "on": "completed"},
                {"from": "z", "to": "w", "on": "completed"},
                {"from": "x", "to": "v", "on": "completed"},
                {"from": "q", "to": "v", "on": "completed"},
                {"from": "x", "to": "s", "on": "completed"},
                {"from": "k", "to": "s", "on": "completed"}],
      "cycles": []})");
    run_ = Prepare("cancel.json");
    Ok("run.start", json::Obj({{"run_id", run_}}));
  }
  json::Value Cancel(const std::string& job, const std::string& reason, bool cascade) {
    return json::Obj(
        {{"run_id", run_}, {"job_id", Job(job)}, {"reason", reason}, {"cascade", cascade}});
  }
  std::string States() {
    std::string out;
    for (const char* j : {"x", "y", "z", "w", "q", "k", "v", "s"}) {
      out += std::string(out.empty() ? "" : " ") + j + "=" + State(j);
    }
    return out;
  }
};

TEST_F(CancelTest, RefusalsChangeNothing) {
  SetJobState(Job("k"), "skipped");
  const std::string other_run = Prepare("cancel.json");
  const std::string before = Snapshot();
  struct Case {
    json::Value params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {json::Obj({{"run_id", run_}, {"reason", "   "}}),
       "schema_invalid: recovery.cancel_job requires run_id and job_id"},
      {Cancel("q", "   ", false), "invalid_transition: cancel reason must not be empty"},
      {Cancel("k", "r", false),
       "invalid_transition: job state \"skipped\" is terminal and cannot be canceled"},
      {json::Obj({{"run_id", run_}, {"job_id", JobID(other_run, "x")}, {"reason", "r"}}),
       "invalid_transition: job does not belong to the requested run"},
      {json::Obj({{"run_id", run_}, {"job_id", "job_missing"}, {"reason", "r"}}),
       "internal_error: no rows in result set"},
      {Cancel("x", "r", false),
       "invalid_transition: job has blocked dependents whose only path is through this job; "
       "rerun with --cascade or cancel them explicitly: y, z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal("recovery.cancel_job", c.params), c.want) << CanonicalText(c.params);
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(CancelTest, CascadeOverADiamond) {
  SetJobState(Job("k"), "skipped");
  Session("ses_alice", "alice");
  Claim("x", "ses_alice", "lease_x", "2026-05-01T13:00:00Z");
  const json::Value r = Ok("recovery.cancel_job", Cancel("x", "  wrong plan ", true));
  EXPECT_EQ(Path(r, {"previous_state"}) + Path(r, {"reason"}) + Path(r, {"cascade"}),
            "\"claimed\"\"wrong plan\"true");
  Strings order;
  for (const json::Value& d : toolkit::member(r, "downstream_canceled").as_array()) {
    order.push_back(toolkit::textMember(d, "workflow_job_id") + ":" +
                    toolkit::textMember(d, "previous_state"));
  }
  // w is no dependent of y while z is blocked, but one of z once y is canceled; v waits for a
  // queued job and s for a skipped one: neither is canceled.
  EXPECT_EQ(order, (Strings{"y:blocked", "z:blocked", "w:blocked"}));
  EXPECT_EQ(States(),
            "x=canceled y=canceled z=canceled w=canceled q=queued k=skipped "
            "v=blocked s=blocked");
  EXPECT_EQ(LeaseColumn("lease_x", "state || ' ' || release_reason"), "released canceled");
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.sessions WHERE session_id = 'ses_alice'"),
            "active");
  EXPECT_EQ(Scalar("SELECT string_agg(payload_json->>'reason', '|' ORDER BY event_id) FROM "
                   "corvaneld.events WHERE event_type = 'job.canceled'"),
            "wrong plan|cascade:wrong plan|cascade:wrong plan|cascade:wrong plan");
  EXPECT_EQ(Path(r, {"run_state"}), "\"running\"");
  VerifyChain();
}

// A dependent sent back to wait keeps its message, and may hold a lease and leases that expired:
// the cascade releases, marks and cancels them as it does the first job's, and leaves those of
// the jobs it does not cancel as they were.
TEST_F(CancelTest, CascadedJobsGiveUpTheirMessagesAndLeases) {
  Session("ses_alice", "alice");
  for (const char* j : {"z", "v"}) {
    SeedLease(run_, std::string("lease_") + j + "_old", Job(j), "ses_alice", "2026-05-01T09:00:00Z",
              "expired");
  }
  SeedLease(run_, "lease_z", Job("z"), "ses_alice", "2026-05-01T13:00:00Z");
  Exec(
      "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, "
      "state, current_lease_id, created_at, updated_at) VALUES ($1::text, 'msg_z', $2::text, "
      "$3::text, 'work', 'blocked', 'lease_z', now(), now())",
      {kRepo, run_, Job("z")});
  Exec(
      "UPDATE corvaneld.jobs SET current_message_id = 'msg_z', current_lease_id = 'lease_z' "
      "WHERE job_id = $1::text",
      {Job("z")});
  const json::Value r = Ok("recovery.cancel_job", Cancel("x", "r", true));
  Strings order;
  for (const json::Value& d : toolkit::member(r, "downstream_canceled").as_array()) {
    order.push_back(toolkit::textMember(d, "workflow_job_id"));
  }
  EXPECT_EQ(order, (Strings{"y", "z", "w"}));
  EXPECT_EQ(States(),
            "x=canceled y=canceled z=canceled w=canceled q=queued k=queued v=blocked s=blocked");
  EXPECT_EQ(LeaseColumn("lease_z", "state || ' ' || release_reason"), "released canceled");
  EXPECT_EQ(LeaseColumn("lease_z_old", "state || ' ' || release_reason"), "expired canceled");
  EXPECT_EQ(LeaseColumn("lease_v_old", "state || ' ' || coalesce(release_reason, '-')"),
            "expired -");
  EXPECT_EQ(MessageColumn("msg_z", "state || ' ' || coalesce(current_lease_id, '-')"),
            "canceled -");
  EXPECT_EQ(JobColumn(Job("z"), "coalesce(current_message_id, current_lease_id, '-')"), "-");
  EXPECT_EQ(Scalar("SELECT message_id || ' ' || lease_id FROM corvaneld.events WHERE "
                   "event_type = 'job.canceled' AND job_id = $1::text",
                   {Job("z")}),
            "msg_z lease_z");
  VerifyChain();
}

TEST_F(CancelTest, LastOpenJobEndsTheRun) {
  for (const char* j : {"x", "y", "z", "w", "k", "v", "s"}) SetJobState(Job(j), "completed");
  const json::Value r = Ok("recovery.cancel_job", Cancel("q", "done", true));
  EXPECT_EQ(Path(r, {"run_state"}) + Path(r, {"downstream_canceled"}), "\"completed\"[]");
  EXPECT_EQ(Path(r, {"next_actions"}), "[\"inspect_run_state\",\"export_run_evidence\"]");

  // A run in which nothing completed is canceled.
  run_ = Prepare("cancel.json");
  Ok("run.start", json::Obj({{"run_id", run_}}));
  for (const char* j : {"x", "y", "z", "w", "k", "v", "s"}) SetJobState(Job(j), "canceled");
  EXPECT_EQ(Path(Ok("recovery.cancel_job", Cancel("q", "done", false)), {"run_state"}),
            "\"canceled\"");
  VerifyChain();
}

// An overdue lease is expired inside the cancellation: previous_state reports where the expiry
// left the job, and a refusal after it undoes the expiry too.
TEST_F(CancelTest, ExpiryInsideTheRequest) {
  Session("ses_alice", "alice");
  Claim("q", "ses_alice", "lease_q");
  Claim("x", "ses_alice", "lease_x");
  Overdue();
  const std::string before = Snapshot();
  EXPECT_EQ(Refusal("recovery.cancel_job", Cancel("x", "r", false)).substr(0, 60),
            "invalid_transition: job has blocked dependents whose only pa");
  EXPECT_EQ(Snapshot(), before);
  const json::Value r = Ok("recovery.cancel_job", Cancel("q", "r", false));
  EXPECT_EQ(Path(r, {"previous_state"}), "\"queued\"");
  EXPECT_EQ(LeaseColumn("lease_q", "state || ' ' || release_reason"), "expired expired");
}

// The cancel's walk, watched: the index it looks dependents up through built as the daemon builds
// it once serving, runs of chains and hubs, and the handler called through a WatchedRunner.
class CancelWalkTest : public CancelTest {
 protected:
  static constexpr char kUpstreamIndex[] = "idx_job_dependencies_upstream";

  void KeepUpstreamIndex() {
    for (const db::EnsuredIndex& index : db::EnsuredIndexes()) {
      if (std::string(index.name) == kUpstreamIndex) {
        Exec(std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " " + index.definition);
      }
    }
  }
  bool UpstreamIndexValid() {
    return Scalar(
               "SELECT count(*) FROM pg_index WHERE indexrelid = "
               "to_regclass('corvaneld.idx_job_dependencies_upstream') AND indisvalid") == "1";
  }

  static std::string Name(const std::string& prefix, int i) {
    return prefix + std::to_string(10000 + i);
  }
  // A started run of `jobs` ("id" or "id<upstream" entries) of one writer role.
  std::string StartRun(const std::string& name, const std::vector<std::string>& jobs) {
    std::string list, edges;
    for (const std::string& job : jobs) {
      const size_t lt = job.find('<');
      const std::string id = job.substr(0, lt);
      list += std::string(list.empty() ? "" : ", ") + "{\"id\": \"" + id +
              "\", \"role_id\": \"writer\"}";
      if (lt != std::string::npos) {
        edges += std::string(edges.empty() ? "" : ", ") + "{\"from\": \"" + job.substr(lt + 1) +
                 "\", \"to\": \"" + id + "\", \"on\": \"completed\"}";
      }
    }
    WriteWorkflow(name + ".json",
                  "{\"schema_version\": \"corvanel.workflow.v1\", \"workflow_id\": \"wf_" + name +
                      "\", \"workflow_version\": 1, \"name\": \"" + name +
                      "\", \"branch\": {\"mode\": \"auto\", \"suggested_name\": \"feature/" + name +
                      "\"}, \"coordinator\": {}, \"lanes\": {\"main\": {}}, \"roles\": "
                      "{\"writer\": {}}, \"context_docs\": [], \"parallelism\": {}, \"jobs\": [" +
                      list + "], \"edges\": [" + edges + "], \"cycles\": []}");
    const std::string run = Prepare(name + ".json");
    Ok("run.start", json::Obj({{"run_id", run}}));
    return run;
  }
  // The prefix of the workflow job ids of chain `n` of ChainRun: caa, cab, ….
  static std::string ChainPrefix(int n) {
    return std::string("c") + static_cast<char>('a' + n / 26) + static_cast<char>('a' + n % 26);
  }
  // A run of chains caa10000 <- caa10001 <- … of `depth` jobs, the first queued, one for each of
  // `chains` (ChainPrefix), beside a queued job "gate".
  std::string ChainRun(int depth, int chains = 1) {
    std::vector<std::string> jobs = {"gate"};
    for (int c = 0; c < chains; ++c) {
      const std::string prefix = ChainPrefix(c);
      for (int i = 0; i < depth; ++i) {
        jobs.push_back(Name(prefix, i) + (i == 0 ? "" : "<" + Name(prefix, i - 1)));
      }
    }
    return StartRun("chain" + std::to_string(depth), jobs);
  }
  // `n` blocked jobs more in run_, copied in SQL from its blocked job `like`, each waiting on its
  // job `gate` (queued), so that no cascade here cancels them: room for the walk's allowance to
  // grow (by 2 reads and 2 µs a job), once it has counted them.
  void Crowd(int n, const std::string& like, const std::string& gate) {
    Exec(
        "INSERT INTO corvaneld.jobs SELECT (jsonb_populate_record(NULL::corvaneld.jobs, "
        "to_jsonb(j) || jsonb_build_object('job_id', j.job_id || '_w' || i, 'workflow_job_id', "
        "'w' || (100000 + i), 'idempotency_key', j.idempotency_key || '_w' || i, "
        "'current_message_id', NULL, 'current_lease_id', NULL))).* FROM corvaneld.jobs j, "
        "generate_series(1, $2::integer) AS i WHERE j.job_id = $1::text",
        {Job(like), n});
    // Counted before the dependency rows' checks of their jobs are planned.
    Exec("ANALYZE corvaneld.jobs");
    Exec(
        "INSERT INTO corvaneld.job_dependencies (repository_id, job_id, depends_on_job_id) "
        "SELECT repository_id, job_id, $2::text FROM corvaneld.jobs WHERE run_id = $1::text AND "
        "workflow_job_id LIKE 'w1%'",
        {run_, Job(gate)});
    Exec("ANALYZE corvaneld.job_dependencies");
  }
  static Strings Chain(int from, int to, const std::string& prefix = ChainPrefix(0)) {
    Strings out;
    for (int i = from; i < to; ++i) out.push_back(Name(prefix, i));
    return out;
  }

  // The cascade from `job` of run_, through a runner that tells `watch` what it sends.
  Result<json::Value> WatchedCancel(Watch& watch, const std::string& job) {
    WatchedRunner watched(runner(), watch);
    rpc::Envelope env;
    env.request_id = "test_cancel";
    env.method = "recovery.cancel_job";
    env.params = Cancel(job, "r", true);
    env.params["repository_id"] = kRepo;
    return recovery::HandleRecoveryCancelJob(ctx(), watched, env);
  }
  static Strings Downstream(const json::Value& answer) {
    Strings order;
    for (const json::Value& d : toolkit::member(answer, "downstream_canceled").as_array()) {
      order.push_back(toolkit::textMember(d, "workflow_job_id"));
    }
    return order;
  }
  // The states of run_'s jobs whose workflow job ids begin with `prefix`, "state:count" in state
  // order; all of them without.
  std::string RunStates(const std::string& prefix = "") {
    return Scalar(
        "SELECT string_agg(state || ':' || n, ' ' ORDER BY state) FROM (SELECT state, "
        "count(*) AS n FROM corvaneld.jobs WHERE run_id = $1::text AND "
        "starts_with(workflow_job_id, $2::text) GROUP BY state) s",
        {run_, prefix});
  }

  // The walk's statements, told by their text: a level's dependents, dependents met the first
  // time, and the read of the run the walk leaves its cascade to.
  static bool OfDependents(std::string_view sql) {
    return sql.find("SELECT d.job_id FROM corvaneld.job_dependencies d") != std::string_view::npos;
  }
  static bool OfMet(std::string_view sql) {
    return sql.find("SELECT m.id, j.state") != std::string_view::npos;
  }
  static bool OfTheRun(std::string_view sql) {
    return sql.find(") AS upstream") != std::string_view::npos;
  }
};

// A cascade down a long chain stops walking once it has spent its allowance and leaves the rest
// to one read of the run, which cancels the chain in order: its round trips stay bounded by the
// allowance (its first statements, whatever the clock; the statements of the least time the
// model charges one that fit in its time allowance, the fixed one and 2 µs for each blocked job
// of the run; and 30 for the count of the run's blocked jobs and the cancel's other reads and
// writes), not by the depth. A walk to the end of the chain took two a level, thousands.
TEST_F(CancelWalkTest, ACascadeDownALongChainTakesTheRoundTripsOfItsAllowance) {
  constexpr int kDepth = 2000;
  using B = recovery::WalkBudget;
  KeepUpstreamIndex();
  run_ = ChainRun(kDepth);
  Watch watch;
  bool run_read = false;
  watch.before = [&](std::string_view sql) { run_read = run_read || OfTheRun(sql); };
  Result<json::Value> r = WatchedCancel(watch, Name(ChainPrefix(0), 0));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Strings order = Downstream(r.value());
  EXPECT_TRUE(order == Chain(1, kDepth)) << order.size() << " canceled";
  EXPECT_TRUE(run_read);
  EXPECT_LE(watch.trips, B::kFloorStatements +
                             (B::kBaseTime + B::kTimePerBlocked * kDepth) / B::kStatementTime + 30);
  EXPECT_EQ(RunStates(), "canceled:2000 queued:1");
  VerifyChain();
}

// The index the walk looks dependents up through, dropped while it walks (DROP INDEX
// CONCURRENTLY marks it not valid at once, then waits for the cancel to end): before the walk's
// first statement of dependents, before each later one in turn, and never. Each time the cancel
// either walks with it or leaves the cascade to the read of the run; it never takes an index gone
// for a level without dependents, and cancels the whole chain. The chain's walk lies within the
// statements the walk sends whatever the clock says, and 20,000 jobs waiting at a gate give it
// room on the reads it meters; where a walk still stops before the statement a case drops the
// index at, the case is tried again on another chain, and a drop must have landed in the middle of
// a walk at least once.
TEST_F(CancelWalkTest, AnIndexDroppedWhileTheWalkGoesNeverCutsItsCascadeShort) {
  constexpr int kDepth = 7;  // seven levels of dependents to look up, the last one empty
  constexpr int kTries = 4;
  run_ = ChainRun(kDepth, (kDepth + 1) * kTries);
  Crowd(20000, Name(ChainPrefix(0), 1), "gate");
  int chains = 0;
  std::vector<int> landed;  // the statements of dependents a drop landed before
  for (int at = 0; at <= kDepth; ++at) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
      const std::string chain = ChainPrefix(chains++);
      SCOPED_TRACE("dropped before statement of dependents " + std::to_string(at) + ", chain " +
                   chain);
      KeepUpstreamIndex();
      Watch watch;
      int seen = 0;
      Status dropped = OkStatus();
      std::thread drop;
      watch.before = [&](std::string_view sql) {
        if (!OfDependents(sql) || ++seen != at) return;
        drop = std::thread([&] {
          Context own;
          dropped =
              runner().Exec(own, "DROP INDEX CONCURRENTLY corvaneld.idx_job_dependencies_upstream");
        });
        while (UpstreamIndexValid()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
      Result<json::Value> r = WatchedCancel(watch, Name(chain, 0));
      if (drop.joinable()) drop.join();
      ASSERT_TRUE(dropped.ok()) << dropped.error().text();
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(Downstream(r.value()), Chain(1, kDepth, chain));
      EXPECT_EQ(RunStates(chain), "canceled:7");
      if (seen >= at) {
        landed.push_back(at);
        break;
      }
    }
  }
  EXPECT_TRUE(std::any_of(landed.begin(), landed.end(), [](int at) { return at >= 2; }))
      << "no drop landed after the walk's first statement of dependents";
  EXPECT_EQ(RunStates("w1"), "blocked:20000");
  VerifyChain();
}

// The walk's time is the clock's, from before its first statement was sent: a database that
// answers every statement 10 ms late, or the cancel's first round trip (the job's row with the
// first level's dependents) 300 ms late, has the walk stop right after its first statements
// (which are sent whatever the clock), leaving the cascade to the read of the run, which cancels
// the whole chain. 20,000 jobs waiting at a gate make the allowance 40 ms more than the fixed
// one, room for a walk charged by the model alone, or one whose first round trip is not
// charged, to go down the chain of 40 to its end (two statements a level).
TEST_F(CancelWalkTest, TheWalkSpendsItsTimeOnTheClock) {
  constexpr int kDepth = 40;
  struct Case {
    const char* name;
    int every_ms, first_ms;
  };
  const Case cases[] = {{"every statement late", 10, 0}, {"the first round trip late", 0, 300}};
  KeepUpstreamIndex();
  run_ = ChainRun(kDepth, 2);
  Crowd(20000, Name(ChainPrefix(0), 1), "gate");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string chain = ChainPrefix(static_cast<int>(i));
    Watch watch;
    int walked = 0;
    bool run_read = false;
    watch.before = [&](std::string_view sql) {
      const bool walk = OfDependents(sql) || OfMet(sql);
      int late = c.every_ms;
      if (walk && walked == 0) late += c.first_ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(late));
      if (walk) ++walked;
      run_read = run_read || OfTheRun(sql);
    };
    Result<json::Value> r = WatchedCancel(watch, Name(chain, 0));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(Downstream(r.value()), Chain(1, kDepth, chain));
    EXPECT_TRUE(run_read);
    EXPECT_LE(walked, recovery::WalkBudget::kFloorStatements);
  }
}

// However slow the database, a cascade down a chain of ten in a large run walks to its end within
// the walk's first statements, and never reads its run: the same cancel on a machine of any
// speed.
TEST_F(CancelWalkTest, AChainOfTenWalksToItsEndHoweverSlowItsStatements) {
  constexpr int kDepth = 10;
  KeepUpstreamIndex();
  run_ = ChainRun(kDepth);
  Crowd(20000, Name(ChainPrefix(0), 1), "gate");
  Watch watch;
  bool run_read = false;
  watch.before = [&](std::string_view sql) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run_read = run_read || OfTheRun(sql);
  };
  Result<json::Value> r = WatchedCancel(watch, Name(ChainPrefix(0), 0));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Downstream(r.value()), Chain(1, kDepth));
  EXPECT_FALSE(run_read);
  EXPECT_EQ(RunStates(ChainPrefix(0)), "canceled:10");
}

// A hub with 1,500 dependents that wait on it alone, more than a statement's limit: a statement of
// dependents cut short by its limit goes on with the next from the last dependent it handed back,
// so each dependency row of the hub comes back once, but for the row each later statement goes
// on from, and the rows the walk read are the hub's first ones in the index's order, with none
// passed over. 20,000 jobs waiting at a gate make the walk's first statements go by its reads
// alone, whatever the clock says, and the first is cut short, so the walk goes on past it
// however slow the database: each statement of dependents here answers 40 ms late, which spends
// the time allowance within the first two on a machine of any speed, and the read of the run
// takes the rest. The cascade cancels them all in order, for each of three hubs.
TEST_F(CancelWalkTest, AHubsDependencyRowsComeBackOnceFromItsEnd) {
  constexpr int kDependents = 1500, kHubs = 3;
  KeepUpstreamIndex();
  std::vector<std::string> jobs = {"gate", "x<gate"};
  for (int h = 0; h < kHubs; ++h) {
    const std::string hub = "hub" + std::to_string(h);
    jobs.push_back(hub);
    for (int i = 0; i < kDependents; ++i) {
      jobs.push_back(Name("d" + std::to_string(h), i) + "<" + hub);
    }
  }
  run_ = StartRun("hub", jobs);
  Crowd(20000, "x", "gate");
  for (int h = 0; h < kHubs; ++h) {
    const std::string hub = "hub" + std::to_string(h);
    SCOPED_TRACE(hub);
    Strings want;
    for (int i = 0; i < kDependents; ++i) want.push_back(Name("d" + std::to_string(h), i));
    // The hub's dependents in the index's order (bytes).
    std::set<std::string> all;
    std::istringstream ids(
        Scalar("SELECT string_agg(job_id, ' ') FROM corvaneld.job_dependencies WHERE "
               "depends_on_job_id = $1::text",
               {Job(hub)}));
    for (std::string id; ids >> id;) all.insert(id);
    ASSERT_EQ(static_cast<int>(all.size()), kDependents);
    Watch watch;
    int statements = 0, rows = 0;
    std::set<std::string> seen;
    watch.before = [&](std::string_view sql) {
      if (OfDependents(sql)) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    };
    watch.after = [&](std::string_view sql, const db::Rows& got) {
      if (!OfDependents(sql) || got.empty()) return;
      ++statements;
      for (const db::Row& row : got) {
        ++rows;
        seen.insert(row.at("job_id").TextForm());
      }
    };
    Result<json::Value> r = WatchedCancel(watch, hub);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(Downstream(r.value()) == want);
    EXPECT_GT(statements, 1) << "the walk stopped at its first statement of dependents";
    EXPECT_EQ(rows, static_cast<int>(seen.size()) + statements - 1);
    const bool first_ones =
        seen.size() <= all.size() && std::equal(seen.begin(), seen.end(), all.begin());
    EXPECT_TRUE(first_ones) << seen.size() << " rows read are not the hub's first ones";
  }
}

}  // namespace
}  // namespace corvaneld::runtest
