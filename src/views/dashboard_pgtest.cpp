// The dashboards over rows inserted directly: "dashboard" of the newest run (ties broken by run
// id), of a named run and of a repository without runs; "dashboard.all" with its stale-lease
// and run-progress entries, a repository whose reading fails marked degraded while the next one
// is reported in full, and removed repositories left out.
#include <gtest/gtest.h>

#include <string>

#include "views/dashboard.h"
#include "views/fixture_pgtest.h"

namespace corvaneld::views {
namespace {

using testfix::kFuture;
using testfix::kPast;
using testfix::kRepo;
using testfix::kRun;

// The pool, except that every row query made for one repository fails (alone or in a
// pipeline).
class FailingFor : public db::Runner {
 public:
  // Keeps a reference to inner, which must outlive this object, and its own copy of the repository
  // id.
  FailingFor(db::Runner& inner, std::string repository_id)
      : inner_(inner), bad_(std::move(repository_id)) {}
  Status Exec(Context& ctx, std::string_view sql, const db::Args& args) override {
    return inner_.Exec(ctx, sql, args);
  }
  // Passed on even for the refused repository, as are QueryScalar and Exec. The failure shows only
  // in readings that go through Query or Pipeline.
  Result<db::Row> QueryRow(Context& ctx, std::string_view sql, const db::Args& args) override {
    return inner_.QueryRow(ctx, sql, args);
  }
  Result<std::string> QueryScalar(Context& ctx, std::string_view sql,
                                  const db::Args& args) override {
    return inner_.QueryScalar(ctx, sql, args);
  }
  Result<db::Rows> Query(Context& ctx, std::string_view sql, const db::Args& args) override {
    // The repository is recognised by the first argument, which is where the dashboard queries
    // bind it. The listing of repositories has no arguments and so gets through, which lets the
    // survey start at all.
    if (!args.empty() && args[0].as_text() == bad_) return Error::Text("reading refused: " + bad_);
    return inner_.Query(ctx, sql, args);
  }
  Status ExecScript(Context& ctx, std::string_view script) override {
    return inner_.ExecScript(ctx, script);
  }
  Result<std::vector<db::StatementResult>> Pipeline(
      Context& ctx, const std::vector<db::Statement>& stmts) override {
    // One statement for the refused repository fails the whole batch before any of it reaches the
    // inner runner. Prefetched readings arrive here and not in Query, so both need the check.
    for (const db::Statement& st : stmts) {
      if (!st.args.empty() && st.args[0].as_text() == bad_) {
        return Error::Text("reading refused: " + bad_);
      }
    }
    return inner_.Pipeline(ctx, stmts);
  }
  Result<std::unique_ptr<db::TxRunner>> BeginTx(Context& ctx) override {
    // The transaction comes from the inner runner as it is, so statements run inside it are not
    // checked.
    return inner_.BeginTx(ctx);
  }

 private:
  db::Runner& inner_;
  // Only read after construction, which matters because the survey calls this runner from several
  // threads at once.
  std::string bad_;
};

class DashboardTest : public testfix::ViewsTest {};

TEST_F(DashboardTest, OneRun) {
  corvaneld::testing::SeedRepository(ctx(), runner(), "repo_empty");
  // With no run to fall back on, run_id is null and the sections are empty, but all six keys are
  // there.
  EXPECT_EQ(J(Call("dashboard", json::Obj({}), "repo_empty").value()),
            R"({"blockers":{},"jobs_by_state":{},"recent_events":[],"run_id":null,)"
            R"("sessions":[],"verdicts_by_state":{}})");
  // An unknown run is not refused: its id is echoed and the counts simply find nothing.
  EXPECT_EQ(J(Ok("dashboard", json::Obj({{"run_id", "run_nope"}}))),
            R"({"blockers":{},"jobs_by_state":{},"recent_events":[],"run_id":"run_nope",)"
            R"("sessions":[],"verdicts_by_state":{}})");
  EXPECT_EQ(Fail("dashboard", json::Obj({}), ""),
            "repo_not_registered: daemon RPC route requires repository_id");

  // Two runs created in the same instant as the first: the greatest id is the newest.
  corvaneld::testing::SeedRun(ctx(), runner(), kRepo, "run_a", "running", "2026-05-01T11:00:00Z");
  corvaneld::testing::SeedRun(ctx(), runner(), kRepo, "run_b", "running", "2026-05-01T11:00:00Z");
  // The tie is between run_a and run_b, both created at 11:00, and run_b has the greater id. The
  // run_sup of the fixture would beat both in a tie by id, so it has to be older for this to hold.
  EXPECT_EQ(F(Ok("dashboard"), "run_id"), R"("run_b")");

  Session("sess_1");
  Session("sess_2");
  Exec(
      "UPDATE corvaneld.sessions SET registered_at = '2026-05-01T09:30:00Z' WHERE session_id = "
      "'sess_2'");
  Supervisor({.supervisor_id = "sup_2", .session_id = "sess_2", .pid = "-1"});
  Job({.job_id = "j1", .state = "completed"});
  Job({.job_id = "j2", .state = "completed"});
  Job({.job_id = "j3", .state = "running"});
  Verdict("v1", "j1", "sess_1", "accept", "2026-05-01T10:00:00Z");
  Blocker("b1", "j3", "blocked", "open", "{}", "question");
  Blocker("b2", "j3", "warning", "open", "{}", "question");
  // Resolved, so it must not be counted. The two open blockers differ in severity but share the
  // kind question, which gives the expected {"question":2}.
  Blocker("b3", "", "warning", "resolved", "{}", "other");
  // Twelve events, two more than the dashboard lists, so that e0 and e1 must fall off the end and
  // e11 must come first.
  for (int i = 0; i < 12; ++i) {
    Exec(
        "INSERT INTO corvaneld.events (repository_id, run_id, event_type, job_id, payload_json, "
        "created_at) VALUES ($1::text, $2::text, 'e' || $3::text, 'j1', '{}', now())",
        {kRepo, kRun, std::to_string(i)});
  }
  const json::Value d = Ok("dashboard", json::Obj({{"run_id", kRun}}));
  EXPECT_EQ(F(d, "jobs_by_state"), R"({"completed":2,"running":1})");
  EXPECT_EQ(F(d, "verdicts_by_state"), R"({"accept":1})");
  EXPECT_EQ(F(d, "blockers"), R"({"question":2})");
  // Newest registration first, hence sess_2 before sess_1. One has a supervisor row and the other
  // has none, and both come out as unattested.
  EXPECT_EQ(F(d, "sessions"),
            R"([{"lane_attestation":"unattested","lane_id":"main","role_id":"builder",)"
            R"("session_id":"sess_2","state":"active"},{"lane_attestation":"unattested",)"
            R"("lane_id":"main","role_id":"builder","session_id":"sess_1","state":"active"}])");
  const json::Array& events = d.find("recent_events")->as_array();
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(F(events[0], "event_type"), R"("e11")");
  EXPECT_EQ(F(events[9], "event_type"), R"("e2")");
  // An object and not a quoted string: the stored payload text is put into the answer as JSON.
  EXPECT_EQ(F(events[0], "payload_json"), "{}");
}

TEST_F(DashboardTest, AllRepositories) {
  // kRepo: a running run with stale work, a paused completed run and a completed one.
  Session("sess_a");
  // Two expired leases on one job must give two entries, ordered by expiry: l_old1 before l_old2,
  // which runs out a month later.
  Job({.job_id = "parked", .state = "stale_lease", .write_scope = R"({"mode":"repo_write"})"});
  Lease("l_old1", "parked", "sess_a", "expired", "2019-01-01T00:00:00Z", kPast, false);
  Lease("l_old2", "parked", "sess_a", "expired", "2019-02-01T00:00:00Z", "2020-02-01T00:00:00Z",
        false);
  // Stale without ever having had a lease: the left join still yields a row, listed below with an
  // empty lease id.
  Job({.job_id = "bare", .state = "stale_lease"});
  // A job that runs again under a new lease is still listed for its expired one.
  Job({.job_id = "again",
       .state = "running",
       .write_scope = R"({"mode":"review_only_artifact","repo_write":true})"});
  Lease("l_again_old", "again", "sess_a", "expired", "2019-01-01T00:00:00Z", kPast, false);
  // The current lease joins too, but its row is dropped, as the job is running and this lease has
  // not expired. Only l_again_old is left for this job.
  Lease("l_again", "again", "sess_a", "active", "2026-05-01T11:59:00Z", kFuture);
  Message("m_again", "again", "acked");
  // Queued and not stale itself, so it is listed only because of its expired lease. Its scope
  // denies repo_write, which leads to the reclaim policy.
  Job({.job_id = "plain", .state = "queued", .write_scope = R"({"repo_write":false})"});
  Lease("l_plain", "plain", "sess_a", "expired", "2019-01-01T00:00:00Z", kPast, false);
  corvaneld::testing::SeedRun(ctx(), runner(), kRepo, "run_paused", "completed",
                              "2026-05-01T11:00:00Z");
  // The pause is what brings this completed run into run_progress; run_done, completed but not
  // paused, must stay out. Neither belongs in stale_leases, which takes only running and blocked
  // runs.
  Exec("UPDATE corvaneld.runs SET paused_at = now() WHERE run_id = 'run_paused'");
  corvaneld::testing::SeedRun(ctx(), runner(), kRepo, "run_done", "completed",
                              "2026-05-01T11:30:00Z");
  corvaneld::testing::SeedRun(ctx(), runner(), kRepo, "run_idle", "running",
                              "2026-05-01T11:45:00Z");
  // 1e400 is beyond the range of a double. The survey's blocker query does not select
  // payload_json, so the number plays no part in the answer.
  Blocker("b_h", "bare", "human_checkpoint", "open", R"({"big":1e400})");
  Supervisor({.supervisor_id = "sup_lost", .session_id = "sess_a", .state = "lost"});
  // Around it: a repository that fails, one after it, and a removed one.
  for (const char* repo : {"repo_aa_bad", "repo_zz", "repo_gone"}) {
    // The ids are chosen for their sort order: repo_aa_bad comes before the fixture's repository
    // and repo_zz after it, so the failure lies ahead of both healthy entries.
    corvaneld::testing::SeedRepository(ctx(), runner(), repo,
                                       std::string(repo) == "repo_gone" ? "removed" : "active");
  }
  Exec("UPDATE corvaneld.repositories SET state = 'disabled' WHERE repository_id = 'repo_zz'");

  FailingFor failing(runner(), "repo_aa_bad");
  rpc::Envelope env;
  env.params = json::Value::EmptyObject();
  // Called directly so that the failing runner can be passed in place of the fixture's own.
  auto got = HandleDashboardAll(ctx(), failing, env);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(F(*got, "mode"), R"("daemon")");
  EXPECT_EQ(F(*got, "protocol_version"), "1");
  const json::Array& repos = got->find("repositories")->as_array();
  ASSERT_EQ(repos.size(), 3u);
  // Only the fields from the listing remain, plus the error. No status, stale_leases or
  // run_progress may appear, and degraded replaces the seeded state active.
  EXPECT_EQ(J(repos[0]),
            R"({"display_name":"repo_aa_bad","error":"reading refused: repo_aa_bad",)"
            R"("repo_root":"/srv/repo_aa_bad","repository_id":"repo_aa_bad","state":"degraded"})");
  EXPECT_EQ(F(repos[2], "repository_id"), R"("repo_zz")");
  EXPECT_EQ(F(repos[2], "state"), R"("disabled")");
  EXPECT_EQ(F(repos[2], "stale_leases"), "[]");
  EXPECT_EQ(F(repos[2], "run_progress"), "[]");

  const json::Value& mine = repos[1];
  EXPECT_EQ(F(mine, "state"), R"("active")");
  EXPECT_EQ(F(mine, "error"), "<absent>");
  const json::Value& status = *mine.find("status");
  std::string keys;
  // Joins every key of the section into one string, so a section added to or dropped from
  // dashboardAllStatus changes the result and this expectation has to follow.
  for (const auto& [k, v] : status.as_object()) keys += k + " ";
  EXPECT_EQ(keys,
            "blocked_downstream_jobs claimable_jobs human_checkpoints jobs "
            "latest_non_accepting_review_verdicts next_actions open_blockers process_health "
            "provenance_mode runs sessions verdicts_by_posture ");
  // Neither probe, stall nor dry run: the lost supervisor is not advised here.
  EXPECT_EQ(F(status, "next_actions"),
            R"(["inspect_blocker","export_run_evidence","resolve_human_checkpoint",)"
            R"("derive_expected_byline"])");
  EXPECT_EQ(F(status, "open_blockers"),
            R"([{"blocker_id":"b_h","blocker_kind":"question","description":"why",)"
            R"("job_id":"bare","job_state":"stale_lease","run_id":"run_sup","session_id":null,)"
            R"("severity":"human_checkpoint","state":"open","workflow_job_id":"bare"}])");
  // The supervisor of sess_a is lost, so supervisor_id is null, and the process columns must be
  // missing altogether.
  EXPECT_EQ(F(status, "sessions"),
            R"([{"lane_id":"main","operator_label":null,"ordinal":1,"role_id":"builder",)"
            R"("run_id":"run_sup","session_id":"sess_a","slug":"sess_a","state":"active",)"
            R"("supervisor_id":null}])");

  const json::Array& stale = mine.find("stale_leases")->as_array();
  ASSERT_EQ(stale.size(), 2u);  // run_sup and run_idle, by creation
  EXPECT_EQ(J(stale[1]),
            R"({"next_actions":[],"run_id":"run_idle","stale_count":0,"stale_leases":[]})");
  // Five entries for four jobs: again, bare and plain give one each and parked gives two.
  EXPECT_EQ(F(stale[0], "stale_count"), "5");
  std::string listed;
  for (const json::Value& e : stale[0].find("stale_leases")->as_array()) {
    listed += Str(e, "job_id") + "/" + Str(e, "lease_id") + "/" + F(e, "repo_write") + "/" +
              Str(e, "recovery_policy") + " ";
  }
  // Ordered by workflow job id and then by expiry. The job again counts as writing to the
  // repository because its scope sets repo_write to true, although its mode is
  // review_only_artifact.
  EXPECT_EQ(listed,
            "again/l_again_old/true/manual_inspection_required "
            "bare//false/safe_to_reclaim_when_pending "
            "parked/l_old1/true/manual_inspection_required "
            "parked/l_old2/true/manual_inspection_required "
            "plain/l_plain/false/safe_to_reclaim_when_pending ");
  EXPECT_EQ(J(stale[0].find("stale_leases")->as_array()[0]),
            R"({"expires_at":"2020-01-01T00:00:00Z","job_id":"again","job_state":"running",)"
            R"("lease_id":"l_again_old","message_id":"m_again","message_state":"acked",)"
            R"("next_actions":["inspect_worktree_and_artifacts","decide_requeue_or_cancel"],)"
            R"("owner_session_id":"sess_a","recovery_policy":"manual_inspection_required",)"
            R"("release_reason":null,"released_at":null,"repo_write":true,"workflow_job_id":)"
            R"("again"})");
  EXPECT_EQ(F(stale[0].find("stale_leases")->as_array()[4], "next_actions"),
            R"(["register_or_select_session","claim_available_work"])");

  // Unfinished or paused runs, by creation: run_sup, run_paused, run_idle.
  const json::Array& progress = mine.find("run_progress")->as_array();
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(Str(progress[0], "run_id") + Str(progress[1], "run_id") + Str(progress[2], "run_id"),
            "run_suprun_pausedrun_idle");
  EXPECT_EQ(F(progress[1], "state"), R"("completed")");
  EXPECT_EQ(F(progress[0], "current_phase_id"), "null");
  EXPECT_EQ(F(progress[0], "phases"), "[]");
  EXPECT_EQ(F(*progress[0].find("auto_finalize_dry_run"), "candidate_count"), "1");
  EXPECT_EQ(F(*progress[0].find("supervisor_stalls"), "stalled_count"), "0");

  // Without the failing runner the first repository is read like the others.
  auto whole = HandleDashboardAll(ctx(), runner(), env);
  ASSERT_TRUE(whole.ok());
  // The same data read through the plain runner is active again, so degraded belonged to that one
  // answer and was not stored.
  EXPECT_EQ(F(whole->find("repositories")->as_array()[0], "state"), R"("active")");
}

}  // namespace
}  // namespace corvaneld::views
