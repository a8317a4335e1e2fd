/*
 * Exercises process reconciliation and resume against a database and real child processes.
 * FakeKill stands in for kill(2): it records the probed pids, fails the test on a signal other
 * than 0, plays one foreign process and passes the rest to the kernel. ReconcileTest supplies a
 * living and a reaped child, and ResumeTest builds on it because its main cases start from a
 * blocker that a reconcile opened. The tests seed jobs, leases, executions and blockers, send
 * requests through the fixture and compare answers, refusals, rows and events.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "recovery/reconcile.h"
#include "recovery/recovery_fixture_pgtest.h"

namespace corvaneld::runtest {
namespace {

using Strings = std::vector<std::string>;

// A pid that stands for a process of another user: signal 0 is refused with EPERM.
constexpr pid_t kForeignPid = 999999;
// A pid that does not fit pid_t: never signalled.
constexpr long long kHugePid = 5000000000LL;

// The pids handed to FakeKill, in call order. The vector outlives a single test, so SetUp clears
// it.
std::vector<pid_t> g_signalled;

// Records the pid before judging the call, so even a refused probe shows up in g_signalled. The
// foreign pid fails with EPERM, which processAlive has to read as alive.
int FakeKill(pid_t pid, int sig) {
  g_signalled.push_back(pid);
  if (sig != 0) {
    ADD_FAILURE() << "signal " << sig << " sent to " << pid;
    errno = EINVAL;
    return -1;
  }
  if (pid == kForeignPid) {
    errno = EPERM;
    return -1;
  }
  return ::kill(pid, 0);
}

class ReconcileTest : public RecoveryTest {
 protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    // If the base set-up skipped or failed, nothing more is built on it; TearDown still runs and
    // copes with that.
    if (IsSkipped() || HasFatalFailure()) return;
    g_signalled.clear();
    recovery::setKillFunction(FakeKill);
    Session("ses_alice", "alice");
  }
  void TearDown() override {
    // Puts kill(2) back for whatever runs next, also when the test body failed.
    recovery::setKillFunction(nullptr);
    // live_ is -1 when no child was started and also after a failed fork. kill(-1, SIGKILL) would
    // reach every process the user may signal, so the condition must stay. The waitpid afterwards
    // collects the killed child.
    if (live_ > 0) {
      ::kill(live_, SIGKILL);
      waitpid(live_, nullptr, 0);
    }
    RecoveryTest::TearDown();
  }
  // A child that lives until the test ends, and the pid of one that has ended and been reaped.
  pid_t LiveChild() {
    // fork returns 0 in the child, which becomes a sleep of 600 seconds; if the test run dies
    // before TearDown, the child still ends by itself.
    live_ = fork();
    if (live_ == 0) {
      execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      // Reached only when execlp fails; without it the child would return and run the test body as
      // a second copy.
      _exit(4);
    }
    return live_;
  }
  static pid_t ReapedPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    // An ended child that nobody has waited for is a zombie and still answers signal 0, so its pid
    // would look alive without this call.
    waitpid(pid, nullptr, 0);
    return pid;
  }
  json::Value Reconcile() {
    return Ok("recovery.process_reconcile", json::Obj({{"run_id", run_}}));
  }
  pid_t live_ = -1;
};

// Nine executions cover the outcomes. p1 and p5 stay running, and p9 is not selected because it
// has already exited, which leaves eight checked and six lost. Of the six, p2 and p3 block jobs a
// and c; d lacks nothing, s is finished, e has moved on to a newer lease and r already has a
// blocker.
TEST_F(ReconcileTest, ProbesMarksLostAndBlocksOnlyTheCurrentClaimOfAnOpenJob) {
  const pid_t live = LiveChild();
  const pid_t reaped = ReapedPid();
  for (const char* job : {"a", "c", "d", "e", "s", "r"}) {
    Claim(job, "ses_alice", std::string("lease_") + job, "2026-05-01T13:00:00Z");
  }
  SeedLease(run_, "lease_e_old", Job("e"), "ses_alice", "2026-05-01T09:00:00Z", "expired");
  Blocker("blk_r", "r", "process_outputs_missing");
  Execution("p1_live", "a", "ses_alice", "lease_a", live);
  Execution("p2_reaped", "a", "ses_alice", "lease_a", reaped);
  Execution("p3_null", "c", "ses_alice", "lease_c", db::Arg());
  Execution("p4_zero", "d", "ses_alice", "lease_d", 0);  // nothing missing
  Execution("p5_foreign", "e", "ses_alice", "lease_e", kForeignPid);
  Execution("p6_done", "s", "ses_alice", "lease_s", reaped);  // its job completed meanwhile
  Execution("p7_old", "e", "ses_alice", "lease_e_old", -5);   // an earlier claim of e
  Execution("p8_open", "r", "ses_alice", "lease_r", reaped);  // r already has an open blocker
  Execution("p9_exited", "e", "ses_alice", "lease_e", reaped, "exited", 0);
  SetJobState(Job("s"), "completed");

  const json::Value r = Reconcile();
  EXPECT_EQ(Path(r, {"checked_count"}), "8");
  // started_at is copied from the answer itself, so this checks its place and the other fields but
  // not the time.
  EXPECT_EQ(Path(r, {"still_running"}),
            "[{\"job_id\":\"" + Job("a") + "\",\"pid\":" + std::to_string(live) +
                ",\"process_id\":\"p1_live\",\"started_at\":" +
                Path(toolkit::member(r, "still_running").as_array().at(0), {"started_at"}) +
                "},{\"job_id\":\"" + Job("e") + "\",\"pid\":" + std::to_string(kForeignPid) +
                ",\"process_id\":\"p5_foreign\",\"started_at\":" +
                Path(toolkit::member(r, "still_running").as_array().at(1), {"started_at"}) + "}]");
  Strings lost;
  for (const json::Value& e : toolkit::member(r, "transitioned_to_lost").as_array()) {
    lost.push_back(toolkit::textMember(e, "process_id") + " " + Path(e, {"pid"}) + " " +
                   Path(e, {"blocker_kind"}));
  }
  const std::string reaped_text = std::to_string(reaped);
  // The pid is reported as stored, so null, 0 and -5 come back unchanged.
  EXPECT_EQ(lost, (Strings{"p2_reaped " + reaped_text + " \"process_lost_with_outputs_missing\"",
                           "p3_null null \"process_lost_with_outputs_missing\"", "p4_zero 0 null",
                           "p6_done " + reaped_text + " null", "p7_old -5 null",
                           "p8_open " + reaped_text + " null"}));
  EXPECT_EQ(Path(r, {"next_actions"}),
            "[\"inspect_process_blockers\",\"resume_or_requeue_affected_work\"]");
  // Only the live, the foreign and the reaped pids were ever signalled, each with signal 0.
  for (pid_t pid : g_signalled) {
    EXPECT_TRUE(pid == live || pid == reaped || pid == kForeignPid) << pid;
  }
  // The states are joined in the order a, c, d, e, s, r. Job a is blocked although p1_live still
  // runs, because the lost p2_reaped holds the job's current lease.
  EXPECT_EQ(State("a") + State("c") + State("d") + State("e") + State("s") + State("r"),
            "blockedblockedclaimedclaimedcompletedclaimed");
  EXPECT_EQ(Scalar("SELECT string_agg(process_id || '=' || state, ' ' ORDER BY process_id) FROM "
                   "corvaneld.process_executions"),
            "p1_live=running p2_reaped=lost p3_null=lost p4_zero=lost p5_foreign=running "
            "p6_done=lost p7_old=lost p8_open=lost p9_exited=exited");
  // The text shows the key order of jsonb, shorter keys first and equal lengths bytewise, and not
  // the order in which the handler builds the object.
  EXPECT_EQ(Scalar("SELECT description || ' ' || payload_json::text FROM corvaneld.blockers "
                   "WHERE job_id = $1::text",
                   {Job("c")}),
            "process p3_null was lost (external kill or runner exit); required outputs missing: "
            "1 artifact(s), verdict missing=false {\"command\": [\"agent\", \"--go\"], "
            "\"process_id\": \"p3_null\", \"missing_artifact_paths\": [\"docs/c.md\"], "
            "\"review_verdict_missing\": false}");
  // The one blocker is the seeded blk_r; the lost p8_open added none.
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.blockers WHERE job_id = $1::text", {Job("r")}),
            "1");
  // Six losses against two blocked jobs: p4, p6, p7 and p8 get a process.lost event without a
  // job.blocked one.
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.events WHERE event_type = 'process.lost'"), "6");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.events WHERE event_type = 'job.blocked'"), "2");
  // A second reconcile finds only the live ones.
  EXPECT_EQ(Path(Reconcile(), {"checked_count"}), "2");
  VerifyChain();
}

TEST_F(ReconcileTest, HugePidIsNeverSignalledAndParametersAreChecked) {
  Claim("d", "ses_alice", "lease_d", "2026-05-01T13:00:00Z");
  // The stored pid is null, which the reconcile below treats as not alive; the huge value is given
  // to processAlive directly.
  Execution("p_huge", "d", "ses_alice", "lease_d", db::Arg());
  // The column is an integer; a larger value reaches the probe only through a wider reader.
  EXPECT_FALSE(recovery::processAlive(kHugePid));
  EXPECT_FALSE(recovery::processAlive(-1));
  // Has to come before the next line, whose probe of the test's own process is recorded.
  EXPECT_TRUE(g_signalled.empty());
  EXPECT_TRUE(recovery::processAlive(getpid()));
  EXPECT_EQ(Path(Reconcile(), {"still_running"}), "[]");
  // A run_id that is a number is treated like an absent one.
  EXPECT_EQ(Refusal("recovery.process_reconcile", json::Obj({{"run_id", 3}})),
            "schema_invalid: recovery.process_reconcile requires run_id");
  // An unknown run fails when its row is read, before the executions are queried.
  EXPECT_EQ(Refusal("recovery.process_reconcile", json::Obj({{"run_id", "run_none"}})),
            "internal_error: no rows in result set");
}

class ResumeTest : public ReconcileTest {
 protected:
  // Builds the parameters without sending them; the caller passes them to Ok or Refusal.
  // blocker_id is set last, so it replaces one given in extra.
  json::Value Resume(const std::string& blocker_id, json::Value extra = json::Value()) {
    json::Value params = extra.is_null() ? json::Value::EmptyObject() : std::move(extra);
    params["blocker_id"] = blocker_id;
    return params;
  }
  // Job a blocked behind the lost-process blocker of its reconciled execution.
  std::string LostA() {
    Claim("a", "ses_alice", "lease_a", "2026-05-01T10:30:00Z");
    Execution("p_a", "a", "ses_alice", "lease_a", ReapedPid());
    Reconcile();
    // Relies on job a having a single blocker at this point, so tests that give it another one do
    // so after this call.
    return Scalar("SELECT blocker_id FROM corvaneld.blockers WHERE job_id = $1::text", {Job("a")});
  }
};

// A request shows the message of the first check it fails, so the expected texts also pin the
// order of the checks: blk_exit stops at the demand for force and, once forced, at the absent
// lease.
TEST_F(ResumeTest, Refusals) {
  const std::string blocker = LostA();
  Blocker("blk_human", "c", "revision_routing");
  // Inserted directly because this blocker must have no job_id, while the Blocker helper is given
  // a job.
  Exec(
      "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, severity, "
      "blocker_kind, description, state, created_at) VALUES ($1::text, 'blk_nojob', $2::text, "
      "'blocked', 'process_outputs_missing', 'x', 'open', now())",
      {kRepo, run_});
  Blocker("blk_done", "b", "process_exit_nonzero");
  SetJobState(Job("b"), "failed");
  Blocker("blk_exit", "d", "process_timeout_exceeded");
  SetJobState(Job("d"), "blocked");
  Blocker("blk_running", "e", "process_outputs_missing");
  Blocker("blk_review", "r", "process_review_verdict_missing");
  SetJobState(Job("r"), "blocked");
  const std::string before = Snapshot();
  struct Case {
    json::Value params;
    std::string want;
  };
  // 9223372036854775807 overflows when added to the present, while 300000000000 does not but goes
  // past the last four-digit year. Job b has failed and job e is merely queued, yet without force
  // both get the same refusal. blk_review lacks its artifact as well as its verdict, and the
  // artifact is checked first.
  const std::vector<Case> cases = {
      {json::Obj({{"blocker_id", ""}}), "schema_invalid: recovery.resume requires blocker_id"},
      {Resume(blocker, json::Obj({{"extend_seconds", 0}})),
       "invalid_transition: --extend-seconds must be positive"},
      {Resume(blocker, json::Obj({{"extend_seconds", -3}})),
       "invalid_transition: --extend-seconds must be positive"},
      {Resume(blocker,
              json::Obj({{"extend_seconds", json::Value::NumberText("9223372036854775807")}})),
       "invalid_transition: --extend-seconds is too large"},
      {Resume(blocker, json::Obj({{"extend_seconds", 300000000000LL}})),
       "invalid_transition: --extend-seconds is too large"},
      {Resume(blocker, json::Obj({{"complete", true}})),
       "invalid_transition: --complete requires --session-id"},
      {Resume("blk_missing"), "internal_error: no rows in result set"},
      {Resume("blk_human"),
       "invalid_transition: recovery resume supports only process-adapter blockers"},
      {Resume("blk_nojob"), "invalid_transition: process-adapter blocker is not job-bound"},
      {Resume("blk_done"),
       "invalid_transition: job must be blocked before recovery resume (state=\"failed\"); pass "
       "--force for GH #7 legacy process-adapter blockers on terminal jobs"},
      {Resume("blk_running"),
       "invalid_transition: job must be blocked before recovery resume (state=\"queued\"); pass "
       "--force for GH #7 legacy process-adapter blockers on terminal jobs"},
      {Resume("blk_exit"),
       "invalid_transition: process_timeout_exceeded requires --force after operator "
       "inspection"},
      {Resume("blk_exit", json::Obj({{"force", true}})),
       "invalid_transition: process-adapter blocker job has no current lease to resume"},
      {Resume(blocker),
       "invalid_transition: process-adapter blocker still has missing required artifacts: "
       "docs/a.md"},
      {Resume("blk_review", json::Obj({{"complete", true}, {"session_id", "ses_alice"}})),
       "invalid_transition: process-adapter blocker still has missing required artifacts: "
       "docs/r.md"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal("recovery.resume", c.params), c.want) << CanonicalText(c.params);
  }
  // Compared after the whole table, so a write by one of the refused requests would show here.
  EXPECT_EQ(Snapshot(), before);

  // With the outputs published: the lease and session checks.
  Published("a", "a", "handoff", "docs/a.md");
  // Job a has its artifact now, so the request gets as far as the lease and fails because
  // ses_alice owns it.
  EXPECT_EQ(Refusal("recovery.resume", Resume(blocker, json::Obj({{"session_id", "ses_bob"}}))),
            "invalid_transition: session does not own the process-adapter lease");
  Published("r", "r", "finding", "docs/r.md");
  Claim("r", "ses_alice", "lease_r", "2026-05-01T13:00:00Z");
  // Set after Claim, which leaves the job claimed; a resume needs it blocked.
  SetJobState(Job("r"), "blocked");
  EXPECT_EQ(
      Refusal("recovery.resume",
              Resume("blk_review", json::Obj({{"complete", true}, {"session_id", "ses_alice"}}))),
      "invalid_transition: process-adapter blocker cannot complete while review verdict is "
      "missing");
  // Changes the state and not the expiry time, because the state column is what the handler tests.
  Exec("UPDATE corvaneld.leases SET state = 'expired' WHERE lease_id = 'lease_a'");
  EXPECT_EQ(Refusal("recovery.resume", Resume(blocker)),
            "invalid_transition: process-adapter blocker lease is not active (state=\"expired\")");
}

TEST_F(ResumeTest, StatusesAndTheInlineCompletion) {
  const std::string blocker = LostA();
  // Resolved blockers answer already_resolved, force or not, and write nothing.
  Blocker("blk_old", "a", "process_outputs_missing", "canceled");
  const std::string before = Snapshot();
  // blk_old is canceled and not resolved, which is enough for this answer. Job a is still blocked
  // by the lost-process blocker, and that one stays open for the resume further down.
  const json::Value old = Ok("recovery.resume", Resume("blk_old", json::Obj({{"force", true}})));
  EXPECT_EQ(Path(old, {"status"}) + Path(old, {"completed_inline"}) + Path(old, {"next_actions"}),
            "\"already_resolved\"false[\"inspect_job_state\"]");
  EXPECT_EQ(Snapshot(), before);

  // A blocker left on a finished job is dismissed with force.
  Blocker("blk_legacy", "b", "process_exit_nonzero");
  SetJobState(Job("b"), "completed");
  // Job b is completed, so force leads to the dismissal: the blocker is closed, and the check of b
  // below shows that the job is not reopened.
  const json::Value legacy =
      Ok("recovery.resume", Resume("blk_legacy", json::Obj({{"force", true}})));
  EXPECT_EQ(Path(legacy, {"status"}) + Path(legacy, {"job_state"}),
            "\"resolved_terminal_no_op\"\"completed\"");
  EXPECT_EQ(
      LastPayload("recovery.blocker_dismissed_terminal"),
      "{\"blocker_id\":\"blk_legacy\",\"blocker_kind\":\"process_exit_nonzero\",\"job_state\":"
      "\"completed\",\"reason\":\"process-adapter blocker dismissed against terminal job "
      "(GH #7 legacy state)\"}");
  EXPECT_EQ(State("b"), "completed");

  // Resume and complete in one request once the outputs are published.
  Published("a", "a", "handoff", "docs/a.md");
  // The lease ran until 10:30. Sixty seconds from the fixture's 10:00:00 give 10:01:00, which
  // shows that the expiry is replaced and not added to.
  const json::Value done =
      Ok("recovery.resume", Resume(blocker, json::Obj({{"complete", true},
                                                       {"session_id", "ses_alice"},
                                                       {"summary", "recovered"},
                                                       {"extend_seconds", 60}})));
  EXPECT_EQ(Path(done, {"status"}) + Path(done, {"completion"}) + Path(done, {"lease_id"}) +
                Path(done, {"lease_extended_until"}),
            "\"resumed_completed\"{\"job_id\":\"" + Job("a") +
                "\",\"status\":\"completed\"}\"lease_a\"\"2026-05-01T10:01:00Z\"");
  EXPECT_EQ(State("a") + " " + State("b"), "completed completed");
  // The same request first extended this lease and then released it through the completion.
  EXPECT_EQ(LeaseColumn("lease_a", "state || ' ' || release_reason"), "released completed");
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.blockers WHERE blocker_id = $1::text", {blocker}),
            "resolved");
  const Strings events = Events(run_);
  // The last two events show the order within the request: the blocker is resolved before the job
  // is completed.
  EXPECT_EQ(Strings(events.end() - 2, events.end()),
            (Strings{"recovery.process_blocker_resolved", "job.completed"}));
  VerifyChain();
}

// The artifact of r is published, so the missing verdict alone opens the blocker. A resume without
// complete is accepted all the same and points to recording the verdict. With no extend_seconds
// given, the default of 900 seconds moves the expiry to 10:15:00.
TEST_F(ResumeTest, ResumeOfAReviewWithoutVerdictAndTheDefaultExtension) {
  Claim("r", "ses_alice", "lease_r", "2026-05-01T10:30:00Z");
  Published("r", "r", "finding", "docs/r.md");
  Execution("p_r", "r", "ses_alice", "lease_r", ReapedPid());
  const json::Value lost = Reconcile();
  EXPECT_EQ(Path(toolkit::member(lost, "transitioned_to_lost").as_array().at(0), {"blocker_kind"}),
            "\"process_lost_with_outputs_missing\"");
  const std::string blocker =
      Scalar("SELECT blocker_id FROM corvaneld.blockers WHERE job_id = $1::text", {Job("r")});
  const json::Value r = Ok("recovery.resume", Resume(blocker));
  EXPECT_EQ(Path(r, {"status"}) + Path(r, {"review_verdict_missing"}) + Path(r, {"next_actions"}) +
                Path(r, {"lease_extended_until"}),
            "\"resumed\"true[\"record_review_verdict\"]\"2026-05-01T10:15:00Z\"");
  EXPECT_EQ(State("r"), "running");
  EXPECT_EQ(LeaseColumn("lease_r", "state"), "active");
  // original_envelope must equal the payload that reconcile stored on the blocker, with an empty
  // path list and the verdict flag true.
  const json::Value payload = Payload("recovery.process_blocker_resolved");
  EXPECT_EQ(Path(payload, {"original_envelope"}) + Path(payload, {"verb"}),
            "{\"command\":[\"agent\",\"--go\"],\"missing_artifact_paths\":[],\"process_id\":"
            "\"p_r\",\"review_verdict_missing\":true}\"recovery resume\"");
}

}  // namespace
}  // namespace corvaneld::runtest
