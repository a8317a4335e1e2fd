// The supervision read views over rows inserted directly and real processes: a live child, an
// exited child not yet reaped (a zombie), and a reaped one; the stall rule at its boundary under
// the daemon's injectable clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "base/probes.h"
#include "supervisor/fixture_pgtest.h"
#include "supervisor/register.h"
#include "supervisor/status.h"

namespace corvaneld::supervisor {
namespace {

using corvaneld::testing::CanonicalText;
using supervisor::testfix::kRepo;
using supervisor::testfix::kRun;
using supervisor::testfix::SupRow;

// A child process: waits for a signal (live), or exits at once and is left unreaped (zombie).
class Child {
 public:
  // Forks at once. The parent only stores the pid, and the child never returns into the test code:
  // it exits straight away or sleeps until a signal ends it. An exited child stays a zombie until
  // Reap() collects it.
  explicit Child(bool exit_now) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // _exit skips the exit handlers and the buffered output copied from the test process, which
      // a plain exit would run and flush a second time.
      if (exit_now) ::_exit(0);
      // pause() returns after a handled signal, so the loop puts the child back to sleep.
      for (;;) ::pause();
    }
  }
  // Kills and collects a child that is still owned, so no process outlives its test. The pid_ > 0
  // check matters because kill() with -1 signals every process it may reach. After a reap the
  // kernel may give the number to another process, so a reaped child must not be signalled.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
  }
  // Blocks until the child has ended, so a waiting child must be killed first, as the destructor
  // does. Afterwards pid() still returns the old number, but it no longer names this child.
  void Reap() {
    int status = 0;
    // A signal can interrupt waitpid before the child is collected; only that case is retried, and
    // any other failure ends the loop.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  std::string pid() const { return std::to_string(pid_); }
  // Polls /proc until the child shows `state` (generous bound, no fixed sleep).
  bool WaitState(char state) const {
    // At most 2000 tries with 10 ms between them, about 20 s, before giving up with false. The
    // stat file is opened anew on every try because the state changes between reads.
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in("/proc/" + pid() + "/stat");
      std::stringstream ss;
      ss << in.rdbuf();
      if (base::parseProcStat(ss.str()).state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The start token tells this process from a later one that gets the same pid. It is empty when
  // none could be read, so tests that need a match check for that first.
  std::string token() const { return base::processStartToken(pid_).value_or(""); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class SupervisionReadsTest : public supervisor::testfix::SupervisionTest {
 protected:
  // Calls the handler directly with a minimal envelope. The repository id is set last, so it
  // replaces any that the caller passed.
  Result<json::Value> Call(toolkit::HandlerFn fn, json::Value params) {
    params["repository_id"] = kRepo;
    rpc::Envelope env;
    env.schema_version = 1;
    env.request_id = "req";
    env.params = std::move(params);
    return fn(ctx(), runner(), env);
  }
  // A failed call is recorded as a non-fatal failure and yields a null JSON value, so the test
  // runs on. The error is read only when the expectation fails.
  json::Value Ok(toolkit::HandlerFn fn, json::Value params) {
    auto got = Call(fn, std::move(params));
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? got.value() : json::Value();
  }
  // Expects an error and returns it as "code: text". An unexpected success gives "ok", which then
  // shows up in the failed comparison.
  std::string Fail(toolkit::HandlerFn fn, json::Value params) {
    auto got = Call(fn, std::move(params));
    if (got.ok()) return "ok";
    return got.error().code() + ": " + got.error().text();
  }
  // Returns the field as JSON text, so strings keep their quotes. A missing key gives "<absent>"
  // and a null value gives "null", which lets tests tell the two apart.
  static std::string F(const json::Value& v, const char* key) {
    const json::Value* f = v.find(key);
    return f == nullptr ? "<absent>" : json::Write(*f).value();
  }

  // A running job of the session under an active lease, its work message claimed.
  void Lease(const std::string& session_id, const std::string& acquired, const std::string& expires,
             const std::string& heartbeat) {
    // Every id is derived from the session id: sess_a gets job_sess_a, msg_sess_a and
    // lease_sess_a. The job comes first because the message and the lease refer to it.
    corvaneld::testing::SeedJob(ctx(), runner(), kRepo, kRun, "job_" + session_id, "running");
    Exec(
        "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, "
        "state, priority, payload_json, claim_count, max_claims, created_at, updated_at) VALUES "
        "($1::text, 'msg_' || $2::text, $3::text, 'job_' || $2::text, 'work', 'claimed', 0, "
        "'{}'::jsonb, 1, 1, now(), now())",
        {kRepo, session_id, kRun});
    // An empty heartbeat is stored as NULL, meaning the lease was never heartbeated.
    Exec(
        "INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, "
        "resource_id, owner_session_id, state, acquired_at, expires_at, last_heartbeat_at) "
        "VALUES ($1::text, 'lease_' || $2::text, $3::text, 'job', 'job_' || $2::text, $2::text, "
        "'active', $4::timestamptz, $5::timestamptz, $6::timestamptz)",
        {kRepo, session_id, kRun, acquired, expires, db::Arg::NullIfEmpty(heartbeat)});
    // Done last, because the job now points at the lease and the message that the two inserts
    // above created.
    Exec(
        "UPDATE corvaneld.jobs SET current_lease_id = 'lease_' || $2::text, current_message_id "
        "= 'msg_' || $2::text WHERE repository_id = $1::text AND job_id = 'job_' || $2::text",
        {kRepo, session_id});
  }
};

TEST_F(SupervisionReadsTest, StatusStallsAtThreeHundredSeconds) {
  Child agent(false);
  ASSERT_TRUE(agent.WaitState('S'));
  // A one-hour lease acquired 1000 s before noon and heartbeated 400 s before; the session's
  // heartbeat 100 s before noon is the last progress.
  Session("sess_a", "active", "2026-05-01T11:58:20Z");
  // Pid and start token are both those of the running child, so the identity check can succeed and
  // the lane can be attested.
  Supervisor({.supervisor_id = "sup_a",
              .session_id = "sess_a",
              .pid = agent.pid(),
              .pid_start_time = agent.token()});
  Lease("sess_a", "2026-05-01T11:43:20Z", "2026-05-01T12:43:20Z", "2026-05-01T11:53:20Z");

  json::Value alive = Ok(HandleSuperviseStatus, json::Obj({{"session_id", "sess_a"}}));
  EXPECT_EQ(F(alive, "liveness"), R"("alive")");
  EXPECT_EQ(F(alive, "last_progress_at"), R"("2026-05-01T11:58:20Z")");
  // The newest of the times counts: noon minus 11:58:20 is 100 s, although the lease's own
  // heartbeat is already 400 s old.
  EXPECT_EQ(F(alive, "last_progress_age_seconds"), "100");
  EXPECT_EQ(F(alive, "active_lease_id"), R"("lease_sess_a")");
  EXPECT_EQ(F(alive, "active_lease_expires_at"), R"("2026-05-01T12:43:20Z")");
  EXPECT_EQ(F(alive, "active_lease_last_heartbeat_at"), R"("2026-05-01T11:53:20Z")");
  EXPECT_EQ(F(alive, "stall_after_seconds"), "300");
  EXPECT_EQ(F(alive, "lease_expired"), "false");
  EXPECT_EQ(F(alive, "lane_attestation"), R"("attested")");
  EXPECT_EQ(F(alive, "lane_attestation_reason"), "null");
  EXPECT_EQ(F(alive, "pid"), agent.pid());
  EXPECT_EQ(F(alive, "command_json"), R"(["agent","--run"])");
  EXPECT_EQ(F(alive, "started_at"), R"("2026-05-01T10:00:00Z")");

  // The clock's fraction is dropped, not rounded: 12:03:19 minus 11:58:20 is 299 s, one short of
  // the threshold.
  clock_.Set(NowAt("2026-05-01T12:03:19.999Z"));  // 299 s after the last progress
  EXPECT_EQ(F(Ok(HandleSuperviseStatus, json::Obj({{"session_id", "sess_a"}})), "liveness"),
            R"("alive")");
  clock_.Set(NowAt("2026-05-01T12:03:20Z"));  // 300 s: stalled
  json::Value stalled = Ok(HandleSuperviseStatus, json::Obj({{"session_id", "sess_a"}}));
  EXPECT_EQ(F(stalled, "liveness"), R"("stalled")");
  EXPECT_EQ(F(stalled, "last_progress_age_seconds"), "300");
  // The process still runs and the lease lasts until 12:43:20, yet age alone makes the session
  // stalled and withdraws the attestation.
  EXPECT_EQ(F(stalled, "lane_attestation"), R"("unattested")");
  EXPECT_EQ(F(stalled, "lane_attestation_reason"), R"("supervisor_stalled")");
}

// Feeds hand-made rows straight to the stall rule, without a supervisor or a process. Columns left
// out of a row count as unknown.
TEST_F(SupervisionReadsTest, StallRuleTable) {
  const base::TimePoint now = NowAt("2026-05-01T12:00:00Z");
  auto time = [](const char* t) { return db::Value::Time(t, true); };
  struct Case {
    const char* name;
    // With no heartbeat, the acquisition time is the progress: 11:43:20 is 1000 s before noon.
    // Texts are accepted as times too: 13:54:00+02:00 is 11:54:00 UTC, hence age 360, while "not a
    // time" counts as no time.
    db::Row row;
    // Expected JSON texts. "null" stands for an age or duration that cannot be computed, which is
    // different from 0, the answer for a heartbeat in the future.
    std::string age, duration, expired, stalled;
  } cases[] = {
      {"a lease of 86401 s never stalls by age",
       {{"acquired_at", time("2026-05-01 11:43:20+00")},
        {"expires_at", time("2026-05-02 11:43:21+00")}},
       "1000",
       "86401",
       "false",
       "false"},
      {"a lease of 86400 s does",
       {{"acquired_at", time("2026-05-01 11:43:20+00")},
        {"expires_at", time("2026-05-02 11:43:20+00")}},
       "1000",
       "86400",
       "false",
       "true"},
      {"an expired lease stalls whatever the heartbeats",
       {{"acquired_at", time("2026-05-01 11:00:00+00")},
        {"expires_at", time("2026-05-01 11:59:59+00")},
        {"session_last_heartbeat_at", time("2026-05-01 11:59:59.5+00")}},
       "0",
       "3599",
       "true",
       "true"},
      {"a heartbeat in the future counts as age 0",
       {{"supervisor_heartbeat_at", time("2026-05-01 13:00:00+00")}},
       "0",
       "null",
       "false",
       "false"},
      {"without any time nothing is stale",
       {{"acquired_at", db::Value::Text("not a time")}, {"expires_at", db::Value()}},
       "null",
       "null",
       "false",
       "false"},
      {"unknown duration counts as tracked",
       {{"lease_last_heartbeat_at", db::Value::Text("2026-05-01T13:54:00+02:00")}},
       "360",
       "null",
       "false",
       "true"},
  };
  for (const Case& c : cases) {
    const json::Value got = enrichSupervisorProgress(c.row, now, 300);
    EXPECT_EQ(F(got, "last_progress_age_seconds"), c.age) << c.name;
    EXPECT_EQ(F(got, "lease_duration_seconds"), c.duration) << c.name;
    EXPECT_EQ(F(got, "lease_expired"), c.expired) << c.name;
    EXPECT_EQ(F(got, "stalled"), c.stalled) << c.name;
    EXPECT_EQ(F(got, "stall_after_seconds"), "300") << c.name;
  }
  const json::Value third = enrichSupervisorProgress(cases[2].row, now, 300);
  // The text drops the half second of 11:59:59.5, but the age is taken from the full time: 0.5 s
  // gives 0, where the shortened text would give 1.
  EXPECT_EQ(F(third, "last_progress_at"), R"("2026-05-01T11:59:59Z")");
  EXPECT_EQ(F(third, "session_last_heartbeat_at"), R"("2026-05-01T11:59:59Z")");
  EXPECT_EQ(F(third, "lease_expires_at"), R"("2026-05-01T11:59:59Z")");
}

TEST_F(SupervisionReadsTest, StatusLivenessOfLiveExitedAndMissingProcesses) {
  Child live(false);
  Child zombie(true);
  ASSERT_TRUE(live.WaitState('S'));
  // Without this wait the child might not have exited yet and would still count as alive. A zombie
  // keeps its pid and its /proc entry, so its mere existence must not be taken for life.
  ASSERT_TRUE(zombie.WaitState('Z'));
  // State and process are judged together: a lost supervisor is gone even though its pid runs,
  // while a stopped one with a running pid is alive but not attested. Pids 0 and -1 do not name a
  // single process for kill(), so they must read as gone.
  struct Case {
    const char* session;
    std::string state, pid, liveness, attestation_reason;
  } cases[] = {
      {"s_stopped_live", "stopped", live.pid(), "alive", "no_live_attached_supervisor"},
      {"s_lost_live", "lost", live.pid(), "gone", "no_live_attached_supervisor"},
      {"s_null_pid", "attached", "", "gone", "no_live_attached_supervisor"},
      {"s_zero_pid", "attached", "0", "gone", "no_live_attached_supervisor"},
      {"s_negative_pid", "attached", "-1", "gone", "no_live_attached_supervisor"},
      {"s_zombie", "attached", zombie.pid(), "gone", "no_live_attached_supervisor"},
      // Starting and alive: no progress row (it wants attached); identity unverified.
      {"s_starting", "starting", live.pid(), "alive", "pid_identity_unavailable"},
  };
  // Each case has its own session, because status answers with one supervisor per session. No
  // start token is stored, so even the starting one cannot be attested.
  for (const Case& c : cases) {
    Session(c.session);
    Supervisor({.supervisor_id = std::string("sup_") + c.session,
                .session_id = c.session,
                .state = c.state,
                .pid = c.pid});
    json::Value got = Ok(HandleSuperviseStatus, json::Obj({{"session_id", c.session}}));
    EXPECT_EQ(F(got, "liveness"), "\"" + c.liveness + "\"") << c.session;
    EXPECT_EQ(F(got, "lane_attestation"), R"("unattested")") << c.session;
    EXPECT_EQ(F(got, "lane_attestation_reason"), "\"" + c.attestation_reason + "\"") << c.session;
    // These sessions hold no lease, and the key is then left out instead of being null.
    EXPECT_EQ(F(got, "active_lease_id"), "<absent>") << c.session;
  }
  // Only the newest supervisor of a session counts.
  Supervisor({.supervisor_id = "sup_older",
              .session_id = "s_lost_live",
              .state = "stopped",
              .started_at = "2026-05-01T08:00:00Z",
              .pid = live.pid(),
              .pointer = false,
              .daemon = false});
  // sup_older was inserted last but started at 08:00, so newest is decided by the start time, not
  // by the order of insertion.
  EXPECT_EQ(
      F(Ok(HandleSuperviseStatus, json::Obj({{"session_id", "s_lost_live"}})), "supervisor_id"),
      R"("sup_s_lost_live")");

  // A known session without a supervisor and an unknown session are both not_found, but with
  // different texts.
  Session("s_none");
  EXPECT_EQ(Fail(HandleSuperviseStatus, json::Obj({{"session_id", "s_none"}})),
            "not_found: no supervisor recorded for session_id=\"s_none\"");
  EXPECT_EQ(Fail(HandleSuperviseStatus, json::Obj({{"session_id", "s_x"}})),
            "not_found: session not found: s_x");
  EXPECT_EQ(Fail(HandleSuperviseStatus, json::Obj({{"session_id", ""}})),
            "schema_invalid: supervise.status requires session_id");
  // A value of the wrong type is answered like a missing one here.
  EXPECT_EQ(Fail(HandleSuperviseStatus, json::Obj({{"session_id", 3}})),
            "schema_invalid: supervise.status requires session_id");
}

TEST_F(SupervisionReadsTest, ReattachClassifiesEveryCase) {
  Child live(false);
  Child zombie(true);
  Child reaped(true);
  ASSERT_TRUE(live.WaitState('S'));
  ASSERT_TRUE(zombie.WaitState('Z'));
  const std::string dead = reaped.pid();
  // Collecting the child removes its /proc entry, so the pid saved above stands for a process that
  // is fully gone, unlike the zombie.
  reaped.Reap();
  const std::string token = live.token();
  // An empty token would be stored as no identity, and the cases that expect "matched" would come
  // out as unverified.
  ASSERT_FALSE(token.empty());

  // Terminal states win over everything, even a running, matched process. A live pid with another
  // start token is a lost candidate, since the number may have been reused. Cases 7 to 10 each
  // spoil one record while the process matches; the last has nothing wrong.
  struct Case {
    SupRow row;
    std::string want;  // reattach_state reattach_reason recommended_action pid_liveness identity
  } cases[] = {
      {{.state = "stopped", .pid = live.pid(), .pid_start_time = token},
       "terminal stopped no_action alive matched"},
      {{.state = "lost"}, "terminal lost no_action gone pid_gone"},
      {{}, "lost_candidate pid_missing mark_lost_or_reconcile gone pid_gone"},
      {{.pid = dead, .pid_start_time = token},
       "lost_candidate pid_gone mark_lost_or_reconcile gone pid_gone"},
      {{.pid = zombie.pid(), .pid_start_time = zombie.token()},
       "lost_candidate pid_gone mark_lost_or_reconcile gone pid_gone"},
      {{.pid = live.pid()},
       "needs_verification pid_identity_unavailable verify_before_reattach alive unverified"},
      {{.pid = live.pid(), .pid_start_time = "1"},
       "lost_candidate pid_identity_mismatch mark_lost_or_reconcile alive mismatch"},
      {{.pid = live.pid(), .pid_start_time = token, .pointer = false},
       "needs_repair pointer_missing repair_supervisor_pointer alive matched"},
      {{.pid = live.pid(), .pid_start_time = token, .pointer_state = "detached"},
       "needs_repair pointer_state_mismatch repair_supervisor_pointer alive matched"},
      {{.pid = live.pid(), .pid_start_time = token, .daemon = false},
       "needs_repair daemon_supervisor_missing repair_daemon_supervisor alive matched"},
      {{.pid = live.pid(), .pid_start_time = token, .daemon_state = "detached"},
       "needs_repair daemon_state_mismatch repair_daemon_supervisor alive matched"},
      {{.pid = live.pid(), .pid_start_time = token}, "reattachable null reattach alive matched"},
  };
  // Ids come from the position in the table, and later checks name sup_7, sup_11, sess_10 and
  // others directly. New cases belong at the end, or those ids must be changed as well.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SupRow row = cases[i].row;
    row.supervisor_id = "sup_" + std::to_string(i);
    row.session_id = "sess_" + std::to_string(i);
    Session(row.session_id);
    Supervisor(row);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    json::Value got = Ok(HandleSuperviseReattachStatus,
                         json::Obj({{"supervisor_id", "sup_" + std::to_string(i)}}));
    ASSERT_EQ(got.find("supervisors")->as_array().size(), 1u);
    const json::Value& v = got.find("supervisors")->as_array()[0];
    // Strings lose their quotes and null becomes the word null, so the five fields can be compared
    // as one line.
    auto word = [&](const char* key) {
      const json::Value* f = v.find(key);
      return f->is_string() ? f->as_string() : json::Write(*f).value();
    };
    EXPECT_EQ(word("reattach_state") + " " + word("reattach_reason") + " " +
                  word("recommended_action") + " " + word("pid_liveness") + " " +
                  word("pid_identity"),
              cases[i].want)
        << i;
  }

  // The whole repository: newest first, counted by class.
  json::Value all = Ok(HandleSuperviseReattachStatus, json::Obj({}));
  // By table position: lost_candidate is 2, 3, 4 and 6, needs_repair 7 to 10, needs_verification
  // 5, reattachable 11, terminal 0 and 1. A new case changes these counts.
  EXPECT_EQ(F(all, "summary"),
            R"({"lost_candidate":4,"needs_repair":4,"needs_verification":1,"reattachable":1,)"
            R"("terminal":2,"total":12})");
  EXPECT_EQ(F(all, "run_id"), "null");

  // One view whole: the pointer without a row holds nulls and an empty metadata object.
  json::Value missing = Ok(HandleSuperviseReattachStatus, json::Obj({{"supervisor_id", "sup_7"}}));
  const json::Value& view = missing.find("supervisors")->as_array()[0];
  EXPECT_EQ(F(view, "pointer"),
            R"({"daemon_supervisor_id":null,"metadata":{},"pid":null,"pid_start_time":null,)"
            R"("state":null,"updated_at":null})");
  // The token is read from the running process, so it is present although the pointer record is
  // missing.
  EXPECT_EQ(F(view, "current_pid_start_time"), "\"" + token + "\"");
  // Pins the number of fields in a view; adding or removing one must be matched here.
  EXPECT_EQ(view.as_object().size(), 19u);
  json::Value full = Ok(HandleSuperviseReattachStatus, json::Obj({{"supervisor_id", "sup_11"}}));
  EXPECT_EQ(F(full.find("supervisors")->as_array()[0], "pointer"),
            R"({"daemon_supervisor_id":"dsup_sup_11","metadata":{"helper_pid":12,)"
            R"("transport":"pipe"},"pid":)" +
                live.pid() + R"(,"pid_start_time":")" + token +
                R"(","state":"attached","updated_at":"2026-05-01T10:00:00Z"})");

  // Status attests the consistent one and names the repair reason of the others.
  EXPECT_EQ(
      F(Ok(HandleSuperviseStatus, json::Obj({{"session_id", "sess_11"}})), "lane_attestation"),
      R"("attested")");
  // Case 10 has a live, matched process and a good pointer; the differing daemon state alone
  // prevents attestation.
  EXPECT_EQ(F(Ok(HandleSuperviseStatus, json::Obj({{"session_id", "sess_10"}})),
              "lane_attestation_reason"),
            R"("daemon_state_mismatch")");

  // Filters and their failures.
  EXPECT_EQ(Fail(HandleSuperviseReattachStatus,
                 json::Obj({{"session_id", "sess_1"}, {"supervisor_id", "sup_2"}})),
            "not_found: no supervisor recorded for supervisor_id=\"sup_2\"");
  EXPECT_EQ(Fail(HandleSuperviseReattachStatus, json::Obj({{"run_id", "run_x"}})),
            "not_found: run not found: run_x");
  EXPECT_EQ(Fail(HandleSuperviseReattachStatus, json::Obj({{"session_id", "sess_x"}})),
            "not_found: session not found: sess_x");
  EXPECT_EQ(Fail(HandleSuperviseReattachStatus, json::Obj({{"run_id", 1}})),
            "schema_invalid: run_id must be a string");
  // An existing run without supervisors is a success with every class counted as zero, while an
  // unknown run above is an error.
  corvaneld::testing::SeedRun(ctx(), runner(), kRepo, "run_empty");
  EXPECT_EQ(F(Ok(HandleSuperviseReattachStatus, json::Obj({{"run_id", "run_empty"}})), "summary"),
            R"({"lost_candidate":0,"needs_repair":0,"needs_verification":0,"reattachable":0,)"
            R"("terminal":0,"total":0})");
}

TEST_F(SupervisionReadsTest, ListFiltersByState) {
  // Starts lie one second apart, so the newest-first order is definite.
  for (const auto& [id, state, started] : {std::tuple{"1", "attached", "2026-05-01T10:00:01Z"},
                                           std::tuple{"2", "stopped", "2026-05-01T10:00:02Z"},
                                           std::tuple{"3", "attached", "2026-05-01T10:00:03Z"}}) {
    Session(std::string("sess_") + id);
    Supervisor({.supervisor_id = std::string("sup_") + id,
                .session_id = std::string("sess_") + id,
                .state = state,
                .started_at = started});
  }
  auto ids = [&](const json::Value& got) {
    std::string out;
    for (const json::Value& v : got.find("supervisors")->as_array()) {
      out += v.find("supervisor_id")->as_string() + " ";
    }
    return out;
  };
  json::Value attached =
      Ok(HandleSuperviseList, json::Obj({{"run_id", kRun}, {"state", "attached"}}));
  EXPECT_EQ(ids(attached), "sup_3 sup_1 ");
  EXPECT_EQ(F(attached, "state"), R"("attached")");
  // An empty state means no filter and is answered as null; a state that is not a string is
  // refused below.
  json::Value all = Ok(HandleSuperviseList, json::Obj({{"run_id", kRun}, {"state", ""}}));
  EXPECT_EQ(ids(all), "sup_3 sup_2 sup_1 ");
  EXPECT_EQ(F(all, "state"), "null");
  EXPECT_EQ(all.find("supervisors")->as_array()[0].as_object().size(), 16u);
  EXPECT_EQ(Fail(HandleSuperviseList, json::Obj({{"run_id", kRun}, {"state", 5}})),
            "schema_invalid: state must be a string");
  EXPECT_EQ(Fail(HandleSuperviseList, json::Obj({{"run_id", ""}})),
            "schema_invalid: supervise.list requires run_id");
  EXPECT_EQ(Fail(HandleSuperviseList, json::Obj({{"run_id", "run_x"}})),
            "not_found: run not found: run_x");
}

}  // namespace
}  // namespace corvaneld::supervisor
