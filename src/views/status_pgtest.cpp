// The status document and the run progress sections over rows inserted directly: phase progress
// by highest attempt, the stall boundaries under the daemon's fake clock (also with a non-UTC
// database session), the lane attestation of real processes, the stale artifacts probe with
// paths in and out of the repository, and the sections and next actions of a whole run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/probes.h"
#include "views/fixture_pgtest.h"
#include "views/progress.h"
#include "views/status.h"

namespace corvaneld::views {
namespace {

using testfix::kFuture;
using testfix::kPast;
using testfix::kRepo;
using testfix::kRun;

// A child that waits for a signal, killed and reaped when the test ends.
class Child {
 public:
  // Forks a process that does nothing, then polls for its start token, up to 2000 tries 10 ms
  // apart, so about 20 seconds at most. If no token turns up, token_ stays empty, which is why the
  // test asserts on token() before building its cases.
  Child() {
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child must not leave this loop: returning from the constructor would run the rest of
      // the test program a second time in the child. The loop is needed because pause() returns
      // once a handled signal has been dealt with.
      for (;;) ::pause();
    }
    for (int i = 0; i < 2000 && token_.empty(); ++i) {
      token_ = base::processStartToken(pid_).value_or("");
      if (token_.empty()) ::usleep(10000);
    }
  }
  ~Child() { Stop(); }
  // Can be called more than once: the first call resets pid_ to -1 and later ones, such as the
  // destructor's, return at once. The guard matters because kill() with -1 addresses every process
  // the caller may signal, and because a reaped pid can be given to an unrelated process.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Reaping is part of making the process go away. Until waitpid() collects it, a killed child
    // remains as a zombie and its pid still exists.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Gives "-1" after Stop(), so a test that wants the pid of a dead process has to read it
  // beforehand.
  std::string pid() const { return std::to_string(pid_); }
  const std::string& token() const { return token_; }

 private:
  pid_t pid_ = -1;
  std::string token_;
};

class StatusTest : public testfix::ViewsTest {};

// The workflow mixes usable phases with an empty id, a missing id and a bare number. Those three
// are dropped before numbering, so p2 gets index 1 and p3 index 2. Jobs name their phase through
// "phase_id" or, like syn1, through "phase"; x points to an unknown phase, y to none and "junk" is
// not an object, so none of them adds to a total.
TEST_F(StatusTest, PhaseProgressByHighestAttempt) {
  Workflow(R"({"provenance_mode":"lane_attested","phases":[
      {"id":"p1","name":"One","description":"first","color":"#fff","synthesis_job_id":"syn1"},
      {"id":""},{"name":"no id"},7,
      {"id":"p2","synthesis_job_id":"syn2"},
      {"id":"p3","name":""}],
    "jobs":[{"id":"a1","phase_id":"p1"},{"id":"syn1","phase":"p1"},{"id":"b1","phase_id":"p2"},
      {"id":"syn2","phase_id":"p2"},{"id":"x","phase_id":"nope"},{"id":"y"},"junk"]})");
  Session("sess_r1");
  Session("sess_r2");
  // Two rows for the one workflow job a1. Only attempt 2 counts, so p1 has 2 jobs (a1 and syn1),
  // both completed, and the failed first attempt shows up nowhere.
  Job({.job_id = "a1_1", .state = "failed", .workflow_job_id = "a1", .attempt = 1});
  Job({.job_id = "a1_2", .state = "completed", .workflow_job_id = "a1", .attempt = 2});
  Job({.job_id = "syn1", .state = "completed"});
  Job({.job_id = "b1", .state = "running"});
  // Two verdicts on the same synthesis job, an hour apart. The phase reports the one from 11:00,
  // v_b, although the earlier one accepted the job, and p1 still counts as completed despite
  // needs_revision.
  Verdict("v_old", "syn1", "sess_r1", "accept", "2026-05-01T10:00:00Z");
  Verdict("v_b", "syn1", "sess_r2", "needs_revision", "2026-05-01T11:00:00Z");

  json::Value doc = Ok("status", json::Obj({{"run_id", kRun}}));
  // p1 is completed and p2 has a running job, so p2 is the current phase.
  EXPECT_EQ(F(doc, "current_phase_id"), R"("p2")");
  EXPECT_EQ(F(doc, "provenance_mode"), R"("lane_attested")");
  const json::Array& phases = doc.find("phases")->as_array();
  ASSERT_EQ(phases.size(), 3u);
  // Compares the whole object as text, so an added, dropped or renamed key fails here. "color" and
  // "description" are present because p1 defines them; p2 and p3 do not and their objects leave
  // the keys out instead of giving null.
  EXPECT_EQ(J(phases[0]),
            R"({"color":"#fff","description":"first","id":"p1","index":0,)"
            R"("jobs_by_state":{"completed":2},"jobs_completed":2,"jobs_total":2,"name":"One",)"
            R"("state":"completed","synthesis_job_id":"syn1","synthesis_state":"completed",)"
            R"("synthesis_verdict":{"created_at":"2026-05-01T11:00:00Z","job_id":"syn1",)"
            R"("posture":"neutral","verdict":"needs_revision","verdict_id":"v_b"}})");
  // A synthesis job the run has no row for, and a job without a row counted as pending.
  EXPECT_EQ(J(phases[1]),
            R"({"id":"p2","index":1,"jobs_by_state":{"pending":1,"running":1},)"
            R"("jobs_completed":0,"jobs_total":2,"name":"p2","state":"active",)"
            R"("synthesis_job_id":"syn2","synthesis_state":null,"synthesis_verdict":null})");
  // An empty name is replaced by the id. A phase without jobs is "pending", not "completed", even
  // though 0 of 0 jobs are open, and without a synthesis job all three synthesis members are null.
  EXPECT_EQ(J(phases[2]),
            R"({"id":"p3","index":2,"jobs_by_state":{},"jobs_completed":0,"jobs_total":0,)"
            R"("name":"p3","state":"pending","synthesis_job_id":null,"synthesis_state":null,)"
            R"("synthesis_verdict":null})");

  // Every phase completed: the last one is current.
  Workflow(R"({"phases":[{"id":"p1"},{"id":"p2"}],
    "jobs":[{"id":"a1","phase_id":"p1"},{"id":"b1","phase_id":"p2"}]})");
  // With b1 completed and syn2 no longer in the workflow, p2 is 1 of 1. p1 is completed too,
  // because a1 is still judged by its second attempt.
  Exec("UPDATE corvaneld.jobs SET state = 'completed' WHERE job_id = 'b1'");
  doc = Ok("status", json::Obj({{"run_id", kRun}}));
  EXPECT_EQ(F(doc, "current_phase_id"), R"("p2")");
  // The replacement workflow sets no provenance_mode, which is reported as null instead of a
  // default or the earlier value.
  EXPECT_EQ(F(doc, "provenance_mode"), "null");

  // No phases (or none with an id): null and an empty list.
  for (const char* workflow :
       {R"({})", R"({"phases":[]})", R"({"phases":[{"name":"x"}]})", R"({"phases":{"id":"p"}})"}) {
    // The last of these workflows gives a single object where the list of phases belongs. It is
    // read as having no phases and does not make the request fail.
    Workflow(workflow);
    doc = Ok("status", json::Obj({{"run_id", kRun}}));
    EXPECT_EQ(F(doc, "current_phase_id"), "null") << workflow;
    EXPECT_EQ(F(doc, "phases"), "[]") << workflow;
  }
}

// Each row sits on one side of a limit. An age of 300 seconds is listed and 299 is not; a lease of
// exactly 24 hours is listed and one a second longer is not. "expired" is only 60 seconds old but
// is listed because its lease ran out at 11:59:59, while "dbexpired", whose lease row is already
// marked expired, is left out.
TEST_F(StatusTest, SupervisorStallBoundaries) {
  // Clock at 12:00:00; each supervisor's last progress is its lease's acquisition.
  struct Sup {
    const char* name;
    const char* acquired;
    const char* expires;
    // The state stored in the lease row, which is independent of the expiry time: the "expired"
    // case is still stored as active with its time already past.
    const char* lease_state;
  } sups[] = {
      {"warn300", "2026-05-01T11:55:00Z", "2026-05-01T12:55:00Z", "active"},
      {"ok299", "2026-05-01T11:55:01Z", "2026-05-01T12:55:01Z", "active"},
      {"day", "2026-05-01T11:00:00Z", "2026-05-02T11:00:00Z", "active"},
      {"longer", "2026-05-01T11:00:00Z", "2026-05-02T11:00:01Z", "active"},
      {"expired", "2026-05-01T11:59:00Z", "2026-05-01T11:59:59Z", "active"},
      {"dbexpired", "2026-05-01T10:00:00Z", "2026-05-01T10:30:00Z", "expired"},
  };
  // Gives every supervisor its own start second, so no two rows tie. The digit is appended to
  // "10:00:0", which yields a valid time only for up to ten supervisors.
  int started = 0;
  for (const Sup& s : sups) {
    const std::string n = s.name;
    Session("sess_" + n);
    Supervisor({.supervisor_id = "sup_" + n,
                .session_id = "sess_" + n,
                .started_at = "2026-05-01T10:00:0" + std::to_string(started++) + "Z"});
    Job({.job_id = "job_" + n, .state = "running"});
    Lease("lease_" + n, "job_" + n, "sess_" + n, s.lease_state, s.acquired, s.expires);
  }

  // The exact section, used for all three comparisons below. stalled_count 3 is made up of one
  // expired lease and two warnings, and the entries run from the latest started supervisor to the
  // earliest.
  const std::string want =
      R"({"expired_count":1,"next_actions":["supervisor_stall_investigate"],)"
      R"("stall_after_seconds":300,"stalled_count":3,"supervisors":[)"
      R"({"job_id":"job_expired","last_progress_age_seconds":60,)"
      R"("last_progress_at":"2026-05-01T11:59:00Z","lease_expired":true,)"
      R"("lease_expires_at":"2026-05-01T11:59:59Z","lease_id":"lease_expired",)"
      R"("message_id":null,"run_id":"run_sup","session_id":"sess_expired",)"
      R"("supervisor_id":"sup_expired","workflow_job_id":"job_expired"},)"
      R"({"job_id":"job_day","last_progress_age_seconds":3600,)"
      R"("last_progress_at":"2026-05-01T11:00:00Z","lease_expired":false,)"
      R"("lease_expires_at":"2026-05-02T11:00:00Z","lease_id":"lease_day",)"
      R"("message_id":null,"run_id":"run_sup","session_id":"sess_day",)"
      R"("supervisor_id":"sup_day","workflow_job_id":"job_day"},)"
      R"({"job_id":"job_warn300","last_progress_age_seconds":300,)"
      R"("last_progress_at":"2026-05-01T11:55:00Z","lease_expired":false,)"
      R"("lease_expires_at":"2026-05-01T12:55:00Z","lease_id":"lease_warn300",)"
      R"("message_id":null,"run_id":"run_sup","session_id":"sess_warn300",)"
      R"("supervisor_id":"sup_warn300","workflow_job_id":"job_warn300"}],"warning_count":2})";
  // Asked for the one run and then for the whole repository. All the supervisors belong to this
  // run, so both scopes must give the same section.
  EXPECT_EQ(F(Ok("status", json::Obj({{"run_id", kRun}})), "supervisor_stalls"), want);
  EXPECT_EQ(F(Ok("status", json::Obj({})), "supervisor_stalls"), want);

  // The same under a database session whose time zone is not UTC.
  auto tx = runner().BeginTx(ctx());
  ASSERT_TRUE(tx.ok());
  // SET LOCAL lasts only until the transaction ends, so the time zone does not leak into later
  // work on the same connection.
  ASSERT_TRUE((*tx)->Exec(ctx(), "SET LOCAL TIME ZONE 'Asia/Kolkata'").ok());
  // Called directly instead of through the status document, so that its queries run inside the
  // transaction that carries the changed time zone.
  auto stalls = dashboardAllSupervisorStalls(ctx(), **tx, kRepo, kRun);
  ASSERT_TRUE(stalls.ok()) << stalls.error().text();
  // The same text as before: times still end in Z and the ages do not shift by five and a half
  // hours.
  EXPECT_EQ(J(*stalls), want);
  // Proves that the session really was at +05:30. Without this check the comparison above would
  // also pass if the time zone setting had had no effect.
  auto verdict_time = (*tx)->QueryScalar(ctx(), "SELECT now()::text");
  ASSERT_TRUE(verdict_time.ok());
  EXPECT_NE(verdict_time->find("+05:30"), std::string::npos) << *verdict_time;
  ASSERT_TRUE((*tx)->Rollback(ctx()).ok());
}

// Unlike the stall section, blockers show their times with the session's offset. 10:00 UTC
// therefore reads 15:30+05:30, and the test parses that text and formats it in UTC again to show
// that it is still the same instant.
TEST_F(StatusTest, TimesUnderANonUTCSessionKeepTheirInstant) {
  Blocker("blk_t", "", "warning");
  Exec("UPDATE corvaneld.blockers SET created_at = '2026-05-01T10:00:00Z'");
  auto tx = runner().BeginTx(ctx());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(ctx(), "SET LOCAL TIME ZONE 'Asia/Kolkata'").ok());
  auto blockers = statusBlockers(ctx(), **tx, kRepo, kRun, "");
  ASSERT_TRUE(blockers.ok()) << blockers.error().text();
  const json::Value& created = *blockers->as_array().at(0).find("created_at");
  ASSERT_TRUE(created.is_string());
  EXPECT_EQ(created.as_string(), "2026-05-01T15:30:00+05:30");
  auto t = base::ParseRFC3339(created.as_string());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(base::RFC3339Seconds(*t), "2026-05-01T10:00:00Z");
  ASSERT_TRUE((*tx)->Rollback(ctx()).ok());
}

// Attestation depends on a supervisor in state "attached" whose pid is alive and, if a start token
// is recorded, whose token matches. Real processes are used because the check looks at the
// operating system, not just at rows. The prefixes s1 to s8 number the sessions in the order the
// document is expected to list them.
TEST_F(StatusTest, LaneAttestation) {
  Child live;
  ASSERT_FALSE(live.token().empty());
  Child gone;
  // Taken before Stop(), which resets the pid to -1 and would turn the s4 case into a copy of s6.
  const std::string gone_pid = gone.pid();
  gone.Stop();
  struct Case {
    const char* session;
    std::string pid;
    // An empty token leaves only the pid to go by, which is enough in s2. In s3 one extra
    // character makes the token differ from the live process, as it would if the pid had been
    // reused, and the reason is pid_gone although a process with that pid exists.
    std::string token;
    const char* state;  // "" for no supervisor
    // The attestation and its reason as JSON text joined by a bar, so strings keep their quotes
    // and a missing reason reads as null. s6 is there because signalling pid -1 reaches a whole
    // set of processes, so a bare existence test could take it for alive.
    std::string want;
  } cases[] = {
      {"s1_live", live.pid(), live.token(), "attached", R"("attested"|null)"},
      {"s2_live_untokened", live.pid(), "", "attached", R"("attested"|null)"},
      {"s3_reused_pid", live.pid(), live.token() + "1", "attached", R"("unattested"|"pid_gone")"},
      {"s4_gone", gone_pid, "", "attached", R"("unattested"|"pid_gone")"},
      {"s5_null_pid", "", "", "attached", R"("unattested"|"pid_gone")"},
      {"s6_minus_one", "-1", "", "attached", R"("unattested"|"pid_gone")"},
      {"s7_stopped", live.pid(), "", "stopped", R"("unattested"|"no_attached_supervisor")"},
      {"s8_none", "", "", "", R"("unattested"|"no_attached_supervisor")"},
  };
  for (const Case& c : cases) {
    Session(c.session);
    // The session row is already in place at this point, so the case ends up as a session without
    // any supervisor.
    if (std::string(c.state).empty()) continue;
    Supervisor({.supervisor_id = std::string("sup_") + c.session,
                .session_id = c.session,
                .state = c.state,
                .pid = c.pid,
                .pid_start_time = c.token});
  }
  const json::Value doc = Ok("status", json::Obj({{"run_id", kRun}}));
  const json::Array& sessions = doc.find("sessions")->as_array();
  // Sessions are matched to cases by position from here on. The size check keeps cases[i] within
  // bounds, and the session_id comparison shows which entry is out of order.
  ASSERT_EQ(sessions.size(), std::size(cases));
  for (size_t i = 0; i < sessions.size(); ++i) {
    const json::Value& s = sessions[i];
    EXPECT_EQ(F(s, "session_id"), std::string("\"") + cases[i].session + "\"");
    EXPECT_EQ(F(s, "lane_attestation") + "|" + F(s, "lane_attestation_reason"), cases[i].want)
        << cases[i].session;
    // The start token is used for the check but is not part of the document; the key must be
    // missing altogether, not merely null.
    EXPECT_EQ(F(s, "supervisor_pid_start_time"), "<absent>");
  }
  EXPECT_EQ(F(sessions[0], "pid"), live.pid());
  // s7 has the pid of a live process in its supervisor row, yet a supervisor that is not attached
  // contributes neither its pid nor its id to the session.
  EXPECT_EQ(F(sessions[6], "pid"), "null");
  EXPECT_EQ(F(sessions[6], "supervisor_id"), "null");
  EXPECT_EQ(J(sessions[7]),
            R"({"lane_attestation":"unattested","lane_attestation_reason":)"
            R"("no_attached_supervisor","lane_id":"main","operator_label":null,"ordinal":8,)"
            R"("pid":null,"role_id":"builder","run_id":"run_sup","session_id":"s8_none",)"
            R"("slug":"s8_none","state":"active","supervisor_id":null})");
}

// Every file that must not be found really exists, apart from the one in the "missing only" case.
// A false result for the outside, absolute, state directory and symbolic link cases therefore
// comes from refusing the path, not from finding nothing there.
TEST_F(StatusTest, StaleArtifactsProbeLooksOnlyBeneathTheRepository) {
  corvaneld::testing::TempDir outside;
  corvaneld::testing::WriteTestFile(outside.Join("secret.md"), "x");
  // Climbs out of the repository and down into the other temporary directory by its last path
  // component. It reaches secret.md as long as both directories have the same parent.
  const std::string outside_rel = "../" + outside.path().substr(outside.path().rfind('/') + 1);
  ASSERT_EQ(::mkdir(root_.Join("out").c_str(), 0755), 0);
  corvaneld::testing::WriteTestFile(root_.Join("out/a.md"), "a");
  ASSERT_EQ(::mkdir(root_.Join("out/dir").c_str(), 0755), 0);
  // The link itself lies inside the repository and only its target is outside, so checking the
  // text of the path alone would not catch it.
  ASSERT_EQ(::symlink(outside.Join("secret.md").c_str(), root_.Join("out/link.md").c_str()), 0);
  corvaneld::testing::WriteTestFile(ScratchPath() + "/left.md", "x");
  Session("sess_p");

  struct Case {
    const char* name;
    const char* job_state;
    const char* lease_state;  // the job's current lease; "" for none
    // Expiry of the current lease only. It is not used when lease_state is empty, since no such
    // lease is inserted then.
    const char* expires;
    const char* old_lease;  // an earlier expired lease of the job: "" none, else its state
    std::string artifacts;
    // True needs both a lease that has run out for the job as it stands now and at least one
    // required artifact on disk. An old expired lease counts while the job is parked in
    // stale_lease, but not once it is queued or claimed again. Only a literal false makes an
    // artifact optional; the text "no" does not. A directory counts as present.
    bool want;
  } cases[] = {
      {"current lease expired", "running", "expired", kPast, "", R"([{"path":"out/a.md"}])", true},
      {"current lease overdue", "claimed", "active", kPast, "", R"([{"path":"out/a.md"}])", true},
      {"current lease still running", "running", "active", kFuture, "", R"([{"path":"out/a.md"}])",
       false},
      {"parked through its own expired lease", "stale_lease", "", kPast, "expired",
       R"([{"path":"out/a.md"}])", true},
      {"claimed again under a new lease", "claimed", "active", kFuture, "expired",
       R"([{"path":"out/a.md"}])", false},
      {"requeued", "queued", "", kPast, "expired", R"([{"path":"out/a.md"}])", false},
      {"required false", "running", "expired", kPast, "",
       R"([{"path":"out/a.md","required":false}])", false},
      {"required as text counts", "running", "expired", kPast, "",
       R"([{"path":"out/a.md","required":"no"}])", true},
      {"a directory", "running", "expired", kPast, "", R"([{"path":"out/dir"}])", true},
      {"missing, then present", "running", "expired", kPast, "",
       R"([{"path":"out/none.md"},{"path":"./out//a.md"}])", true},
      {"missing only", "running", "expired", kPast, "", R"([{"path":"out/none.md"}])", false},
      {"leading out of the repository", "running", "expired", kPast, "",
       R"([{"path":")" + outside_rel + R"(/secret.md"}])", false},
      {"absolute", "running", "expired", kPast, "",
       R"([{"path":")" + outside.Join("secret.md") + R"("}])", false},
      {"state directory", "running", "expired", kPast, "",
       R"([{"path":".corvanel/scratch/left.md"}])", false},
      {"through a symbolic link", "running", "expired", kPast, "", R"([{"path":"out/link.md"}])",
       false},
      {"no path", "running", "expired", kPast, "", R"([{"kind":"x"},{"path":""},{"path":3}])",
       false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A number per case keeps job ids unique, and with them the lease ids derived from them, since
    // rows of earlier cases stay in the database.
    const std::string job = "job_" + std::to_string(++i);
    Job({.job_id = job, .state = c.job_state, .expected_artifacts = c.artifacts});
    if (std::string(c.old_lease) != "") {
      // Acquired in January 2019, before the current lease's June date, so the two leases of a job
      // have a clear order in time.
      Lease(job + "_old", job, "sess_p", c.old_lease, "2019-01-01T00:00:00Z", kPast, false);
    }
    if (std::string(c.lease_state) != "") {
      Lease(job + "_cur", job, "sess_p", c.lease_state, "2019-06-01T00:00:00Z", c.expires);
    }
    // The probe gives one answer for the entire run. A job from an earlier case that still
    // qualified would turn every later expected false into true, which is why each job is set to
    // completed after its check.
    auto got = statusHasStaleLeasesWithOnDiskArtifacts(ctx(), runner(), kRepo, kRun);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
    // Out of the way of the next case.
    Exec("UPDATE corvaneld.jobs SET state = 'completed' WHERE job_id = $1::text", {job});
  }

  // Through the document: a run's probe only sees that run.
  Job({.job_id = "job_doc", .state = "running", .expected_artifacts = R"([{"path":"out/a.md"}])"});
  Lease("lease_doc", "job_doc", "sess_p", "expired", "2019-06-01T00:00:00Z", kPast);
  // All earlier jobs are completed by now, so job_doc alone accounts for this action.
  EXPECT_EQ(F(Ok("status", json::Obj({{"run_id", kRun}})), "next_actions"),
            R"(["recovery_auto_publish"])");
  corvaneld::testing::SeedRun(ctx(), runner(), kRepo, "run_other");
  // job_doc is still stale at this point, so the empty list shows that the probe is limited to the
  // requested run.
  EXPECT_EQ(F(Ok("status", json::Obj({{"run_id", "run_other"}})), "next_actions"), "[]");
}

TEST_F(StatusTest, DocumentKeysAndRefusals) {
  // A run_id that is not a string is treated as if none were given: the result is the document for
  // the whole repository, not an error.
  const json::Value whole = Ok("status", json::Obj({{"run_id", 7}}));
  std::string keys;
  for (const auto& [k, v] : whole.as_object()) keys += k + " ";
  // Fixes the exact set of 14 keys. current_phase_id and phases are not among them; they are the
  // two that bring a run's document to the 16 checked below.
  EXPECT_EQ(keys,
            "auto_finalize_dry_run blocked_downstream_jobs claimable_jobs human_checkpoints jobs "
            "latest_non_accepting_review_verdicts next_actions open_blockers process_health "
            "provenance_mode runs sessions supervisor_stalls verdicts_by_posture ");
  EXPECT_EQ(F(whole, "runs"), R"([{"branch_name":null,"run_id":"run_sup","state":"running"}])");
  EXPECT_EQ(F(whole, "auto_finalize_dry_run"), "null");
  // Without a run, process health keeps its full shape with zero counts, whereas the auto-finalize
  // dry run is null.
  EXPECT_EQ(F(whole, "process_health"),
            R"({"lost_count":0,"next_actions":[],"running_count":0,"stale_running_count":0,)"
            R"("timed_out_count":0})");
  EXPECT_EQ(F(whole, "jobs"), "{}");
  EXPECT_EQ(F(whole, "verdicts_by_posture"), "{}");

  const json::Value run = Ok("status", json::Obj({{"run_id", kRun}}));
  EXPECT_EQ(run.as_object().size(), 16u);
  // This workflow does not enable auto-finalize, so workflow_enabled and live_allowed are both
  // false. The summary is still given, with no candidates.
  EXPECT_EQ(F(run, "auto_finalize_dry_run"),
            R"({"candidate_count":0,"dry_run":true,"policy":{"allow_no_process_execution":)"
            R"(false,"force":false,"live_allowed":false,"mtime_grace_seconds":30,)"
            R"("workflow_enabled":false},"projection":"dashboard_all_sql_summary",)"
            R"("run_id":"run_sup"})");

  corvaneld::testing::SeedRepository(ctx(), runner(), "repo_other");
  corvaneld::testing::SeedRun(ctx(), runner(), "repo_other", "run_elsewhere");
  // The run exists, but in another repository. The refusal has the same wording as for an id that
  // does not exist at all.
  EXPECT_EQ(Fail("status", json::Obj({{"run_id", "run_elsewhere"}})),
            "not_found: run not found: run_elsewhere");
  EXPECT_EQ(Fail("status", json::Obj({{"run_id", "nope"}})), "not_found: run not found: nope");
  EXPECT_EQ(Fail("status", json::Obj({}), ""),
            "repo_not_registered: daemon RPC route requires repository_id");
}

// Builds one run in which nearly every section has something to report, together with near misses
// that must stay out: a message not yet visible, a resolved blocker and a plain accept. The
// expected texts below can be traced back to these rows.
TEST_F(StatusTest, SectionsAndNextActionsOfARun) {
  Workflow(R"({"recovery":{"auto_finalize":{"enabled":true}}})");
  for (const char* s : {"sess_a", "sess_b", "sess_c"}) Session(s);
  // Verdicts: a newer accept does not hide an older needs_revision; accept_with_findings counts.
  Job({.job_id = "rev1", .state = "completed"});
  Job({.job_id = "rev2", .state = "completed"});
  Job({.job_id = "rev3", .state = "completed"});
  // v1 and v2 judge the same job from different sessions. v1 stays in the list of non-accepting
  // verdicts even though v2 is an hour newer.
  Verdict("v1", "rev1", "sess_a", "needs_revision", "2026-05-01T10:00:00Z");
  Verdict("v2", "rev1", "sess_b", "accept", "2026-05-01T11:00:00Z");
  // The only verdict with a posture of its own; the others count as "neutral", which gives neutral
  // 2 accepts and 1 needs_revision, and security 1.
  Verdict("v3", "rev2", "sess_a", "accept_with_findings", "2026-05-01T10:00:00Z", "security");
  Verdict("v4", "rev3", "sess_a", "accept", "2026-05-01T10:00:00Z");
  // Claimable work (one message not yet visible), a blocked job, a human checkpoint with a
  // number no double holds, a candidate for auto-finalize, a running process whose lease
  // expired, and a lost supervisor whose session still holds a live lease.
  Job({.job_id = "todo", .state = "queued"});
  Message("msg_todo", "todo", "pending");
  Job({.job_id = "later", .state = "queued"});
  Message("msg_later", "later", "pending");
  Exec(
      "UPDATE corvaneld.queue_messages SET visible_after = '2999-01-01' WHERE message_id = "
      "'msg_later'");
  Job({.job_id = "waits", .state = "blocked"});
  // 1e400 is beyond the largest double, about 1.8e308, so the payload survives only if the number
  // is carried as digits all the way from the database to the document.
  Blocker("blk_h", "waits", "human_checkpoint", "open", R"({"n":1e400})");
  Blocker("blk_done", "", "warning", "resolved");
  Job({.job_id = "cand", .state = "running"});
  // sess_a holds this live lease, and the lost supervisor further down belongs to the same
  // session; the orphan supervisor action rests on that pair.
  Lease("lease_cand", "cand", "sess_a", "active", "2026-05-01T11:59:00Z", kFuture);
  Message("msg_cand", "cand", "acked");
  Job({.job_id = "proc", .state = "stale_lease"});
  Lease("lease_proc", "proc", "sess_b", "expired", "2026-05-01T11:00:00Z", kPast);
  Message("msg_proc", "proc", "claimed");
  // pe_1 counts twice in process health, as running and as stale running, because its lease has
  // expired. pe_2 is the single lost process.
  Process("pe_1", "proc", "sess_b", "lease_proc", "msg_proc", "running");
  Process("pe_2", "proc", "sess_b", "lease_proc", "msg_proc", "lost");
  Supervisor({.supervisor_id = "sup_lost", .session_id = "sess_a", .state = "lost"});

  const json::Value doc = Ok("status", json::Obj({{"run_id", kRun}}));
  // The order is part of the expectation. recovery_auto_publish is missing because no job here
  // declares artifacts, although lease_proc has expired.
  EXPECT_EQ(F(doc, "next_actions"),
            R"(["claim_available_work","inspect_packet_with_inbox","recover_orphan_supervisor",)"
            R"("inspect_blocker","export_run_evidence","resolve_human_checkpoint",)"
            R"("derive_expected_byline","revise_workflow_cycle","recovery_auto_finalize",)"
            R"("recovery_process_reconcile"])");
  EXPECT_EQ(F(doc, "latest_non_accepting_review_verdicts"),
            R"([{"created_at":"2026-05-01T10:00:00Z","job_id":"rev1","posture":"neutral",)"
            R"("run_id":"run_sup","verdict":"needs_revision","verdict_id":"v1",)"
            R"("workflow_job_id":"rev1"},{"created_at":"2026-05-01T10:00:00Z","job_id":"rev2",)"
            R"("posture":"security","run_id":"run_sup","verdict":"accept_with_findings",)"
            R"("verdict_id":"v3","workflow_job_id":"rev2"}])");
  EXPECT_EQ(F(doc, "verdicts_by_posture"),
            R"({"neutral":{"accept":2,"needs_revision":1},"security":{"accept_with_findings":1}})");
  EXPECT_EQ(F(doc, "claimable_jobs"),
            R"([{"count":1,"job_id":"todo","lane_id":"main","role_id":"builder",)"
            R"("run_id":"run_sup","workflow_job_id":"todo"}])");
  EXPECT_EQ(
      F(doc, "blocked_downstream_jobs"),
      R"([{"job_id":"waits","run_id":"run_sup","state":"blocked","workflow_job_id":"waits"}])");
  EXPECT_EQ(F(doc, "jobs"),
            R"({"blocked":1,"completed":3,"queued":2,"running":1,"stale_lease":1})");
  EXPECT_EQ(F(doc, "process_health"),
            R"({"lost_count":1,"next_actions":["recovery_process_reconcile"],"running_count":1,)"
            R"("stale_running_count":1,"timed_out_count":0})");
  const json::Value& checkpoints = *doc.find("human_checkpoints");
  ASSERT_EQ(checkpoints.as_array().size(), 1u);
  // The number comes back written out in full, as a 1 followed by 400 zeros.
  EXPECT_EQ(F(checkpoints.as_array()[0], "payload_json"),
            R"({"n":1)" + std::string(400, '0') + "}");
  EXPECT_EQ(F(checkpoints.as_array()[0], "job_state"), R"("blocked")");
  // The human checkpoint is the only open blocker, so both sections must hold the same single
  // entry; the resolved blk_done is in neither.
  EXPECT_EQ(J(*doc.find("open_blockers")), J(checkpoints));
  EXPECT_EQ(F(*doc.find("auto_finalize_dry_run"), "candidate_count"), "1");
  // live_allowed is true here because the workflow enables auto-finalize; compare the refusals
  // test, where both flags are false.
  EXPECT_EQ(F(*doc.find("auto_finalize_dry_run"), "policy"),
            R"({"allow_no_process_execution":false,"force":false,"live_allowed":true,)"
            R"("mtime_grace_seconds":30,"workflow_enabled":true})");

  // The whole repository: no dry run and no process health, so neither of their actions.
  EXPECT_EQ(F(Ok("status", json::Obj({})), "next_actions"),
            R"(["claim_available_work","inspect_packet_with_inbox","recover_orphan_supervisor",)"
            R"("inspect_blocker","export_run_evidence","resolve_human_checkpoint",)"
            R"("derive_expected_byline","revise_workflow_cycle"])");
}

}  // namespace
}  // namespace corvaneld::views
