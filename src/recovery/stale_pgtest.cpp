#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "recovery/cancel.h"
#include "recovery/recovery_fixture_pgtest.h"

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

// Counts the round trips a handler makes to the database: each statement, pipeline, BEGIN with
// its first statements, flush of queued writes and COMMIT is one.
class CountingTx final : public db::TxRunner {
 public:
  CountingTx(std::unique_ptr<db::TxRunner> tx, int& trips) : tx_(std::move(tx)), trips_(trips) {}
  Status Exec(Context& ctx, std::string_view sql, const db::Args& args) override {
    ++trips_;
    return tx_->Exec(ctx, sql, args);
  }
  Result<db::Row> QueryRow(Context& ctx, std::string_view sql, const db::Args& args) override {
    ++trips_;
    return tx_->QueryRow(ctx, sql, args);
  }
  Result<std::string> QueryScalar(Context& ctx, std::string_view sql,
                                  const db::Args& args) override {
    ++trips_;
    return tx_->QueryScalar(ctx, sql, args);
  }
  Result<db::Rows> Query(Context& ctx, std::string_view sql, const db::Args& args) override {
    ++trips_;
    return tx_->Query(ctx, sql, args);
  }
  Status ExecScript(Context& ctx, std::string_view script) override {
    ++trips_;
    return tx_->ExecScript(ctx, script);
  }
  Result<std::vector<db::StatementResult>> Pipeline(
      Context& ctx, const std::vector<db::Statement>& stmts) override {
    ++trips_;
    return tx_->Pipeline(ctx, stmts);
  }
  Status Commit(Context& ctx) override {
    ++trips_;
    return tx_->Commit(ctx);
  }
  Status Rollback(Context& ctx) override {
    ++trips_;
    return tx_->Rollback(ctx);
  }
  void Defer(db::Statement stmt) override { tx_->Defer(std::move(stmt)); }
  Status Flush(Context& ctx) override {
    ++trips_;
    return tx_->Flush(ctx);
  }

 private:
  std::unique_ptr<db::TxRunner> tx_;
  int& trips_;
};

class CountingRunner final : public db::Runner {
 public:
  explicit CountingRunner(db::Runner& runner) : runner_(runner) {}
  int trips() const { return trips_; }
  Status Exec(Context& ctx, std::string_view sql, const db::Args& args) override {
    ++trips_;
    return runner_.Exec(ctx, sql, args);
  }
  Result<db::Row> QueryRow(Context& ctx, std::string_view sql, const db::Args& args) override {
    ++trips_;
    return runner_.QueryRow(ctx, sql, args);
  }
  Result<std::string> QueryScalar(Context& ctx, std::string_view sql,
                                  const db::Args& args) override {
    ++trips_;
    return runner_.QueryScalar(ctx, sql, args);
  }
  Result<db::Rows> Query(Context& ctx, std::string_view sql, const db::Args& args) override {
    ++trips_;
    return runner_.Query(ctx, sql, args);
  }
  Status ExecScript(Context& ctx, std::string_view script) override {
    ++trips_;
    return runner_.ExecScript(ctx, script);
  }
  Result<std::vector<db::StatementResult>> Pipeline(
      Context& ctx, const std::vector<db::Statement>& stmts) override {
    ++trips_;
    return runner_.Pipeline(ctx, stmts);
  }
  Result<std::unique_ptr<db::TxRunner>> BeginTx(Context& ctx) override {
    ++trips_;
    return Wrap(runner_.BeginTx(ctx));
  }
  Result<std::unique_ptr<db::TxRunner>> BeginTxWith(
      Context& ctx, const std::vector<db::Statement>& first,
      std::vector<db::StatementResult>* results) override {
    ++trips_;
    return Wrap(runner_.BeginTxWith(ctx, first, results));
  }

 private:
  Result<std::unique_ptr<db::TxRunner>> Wrap(Result<std::unique_ptr<db::TxRunner>> tx) {
    if (!tx.ok()) return tx.error();
    return std::unique_ptr<db::TxRunner>(
        std::make_unique<CountingTx>(std::move(tx.value()), trips_));
  }
  db::Runner& runner_;
  int trips_ = 0;
};

// A cascade down one long chain is worked out by the database, not level by level from here: its
// round trips stay a handful however deep the chain, and it cancels the chain in order.
TEST_F(CancelTest, ACascadeDownALongChainTakesAFewRoundTrips) {
  constexpr int kDepth = 2000;
  std::string jobs, edges;
  auto name = [](int i) { return "c" + std::to_string(10000 + i); };
  for (int i = 0; i < kDepth; ++i) {
    jobs +=
        std::string(i == 0 ? "" : ", ") + "{\"id\": \"" + name(i) + "\", \"role_id\": \"writer\"}";
    if (i > 0) {
      edges += std::string(i == 1 ? "" : ", ") + "{\"from\": \"" + name(i - 1) + "\", \"to\": \"" +
               name(i) + "\", \"on\": \"completed\"}";
    }
  }
  WriteWorkflow("chain.json",
                "{\"schema_version\": \"corvanel.workflow.v1\", \"workflow_id\": \"wf_chain\", "
                "\"workflow_version\": 1, \"name\": \"Chain\", \"branch\": {\"mode\": \"auto\", "
                "\"suggested_name\": \"feature/chain\"}, \"coordinator\": {}, \"lanes\": "
                "{\"main\": {}}, \"roles\": {\"writer\": {}}, \"context_docs\": [], "
                "\"parallelism\": {}, \"jobs\": [" +
                    jobs + "], \"edges\": [" + edges + "], \"cycles\": []}");
  run_ = Prepare("chain.json");
  Ok("run.start", json::Obj({{"run_id", run_}}));

  CountingRunner counting(runner());
  rpc::Envelope env;
  env.request_id = "test_cancel";
  env.method = "recovery.cancel_job";
  env.params = Cancel(name(0), "r", true);
  env.params["repository_id"] = kRepo;
  Result<json::Value> r = recovery::HandleRecoveryCancelJob(ctx(), counting, env);
  ASSERT_TRUE(r.ok()) << r.error().text();
  Strings order;
  for (const json::Value& d : toolkit::member(r.value(), "downstream_canceled").as_array()) {
    order.push_back(toolkit::textMember(d, "workflow_job_id"));
  }
  Strings want;
  for (int i = 1; i < kDepth; ++i) want.push_back(name(i));
  EXPECT_TRUE(order == want) << order.size() << " canceled";
  // 14 here, whatever the depth; a walk that went level by level from here took three round
  // trips a level, thousands.
  EXPECT_LE(counting.trips(), 20);
  VerifyChain();
}

}  // namespace
}  // namespace corvaneld::runtest
