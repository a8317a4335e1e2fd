/*
 * Prepares the state that supervision tests start from and reads back what they changed. SetUp
 * installs a fixed clock, creates the directories and inserts the repository and its run. A test
 * then adds sessions and supervisors, runs the code under test, and compares through Rows, Scalar
 * or EventCount. The inserts made here all belong to the one repository kRepo, and SQL errors
 * surface as test failures through Exec and Scalar.
 */
#pragma once
// Supervision rows for database tests: a repository rooted in a temporary directory (with its
// .corvanel/scratch), a run, sessions and supervisors inserted directly with the three rows that
// starting a supervisor writes. Include from *_pgtest.cpp files only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "chain_check.h"
#include "pgtesting.h"
#include "schema_fixture.h"
#include "seed.h"
#include "testing.h"
#include "toolkit/toolkit.h"

namespace corvaneld::supervisor::testfix {

inline constexpr char kRepo[] = "repo_sup";
inline constexpr char kRun[] = "run_sup";

// One supervisor as the test wants it inserted.
struct SupRow {
  // Unlike pid or heartbeat_at, an empty id is inserted as empty text, not as null, so tests
  // should set both ids.
  std::string supervisor_id = "";
  std::string session_id = "";
  std::string state = "attached";
  // Also serves as the pointer's updated_at. The default lies two hours before the fixed clock.
  std::string started_at = "2026-05-01T10:00:00Z";
  std::string pid = "";             // SQL text: "" is null
  std::string pid_start_time = "";  // "" is null
  // False leaves the pointer row out, for tests of a supervisor without one; daemon below does the
  // same for the daemon row.
  bool pointer = true;
  // Setting this or daemon_state makes the three rows disagree about the state.
  std::string pointer_state = "";   // "" follows state
  bool daemon = true;
  std::string daemon_state = "";    // "" follows state
  std::string heartbeat_at = "";    // "" is null
  std::string run_id = kRun;
};

class SupervisionTest : public corvaneld::testing::TestDatabase {
 protected:
  void SetUp() override {
    TestDatabase::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    clock_.Set(NowAt("2026-05-01T12:00:00Z"));
    // The toolkit is given a pointer to a member, so the clock must be taken back before this
    // object goes away; TearDown does that.
    toolkit::SetClock(&clock_);
    // mkdir creates a single level, so the parent directory comes first.
    ASSERT_EQ(::mkdir((root_.path() + "/.corvanel").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(ScratchPath().c_str(), 0700), 0);
    // registered_at uses the database server's now(), not the fake clock, so it differs from run
    // to run.
    Exec("INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
         "state_db_path, display_name, registered_at, last_schema_version, state) VALUES "
         "($1::text, 'inode:sup', $2::text, '', 'sup', now(), 10, 'active')",
         {kRepo, root_.path()});
    corvaneld::testing::SeedRun(ctx(), runner(), kRepo, kRun);
  }
  void TearDown() override {
    toolkit::SetClock(nullptr);
    TestDatabase::TearDown();
  }

  // Text that does not parse fails the test and yields a default time point.
  static base::TimePoint NowAt(const std::string& rfc3339) {
    auto t = base::ParseRFC3339(rfc3339);
    EXPECT_TRUE(t.ok()) << rfc3339;
    return t.ok() ? t.value() : base::TimePoint();
  }

  std::string ScratchPath() const { return root_.path() + "/.corvanel/scratch"; }

  // The ASSERT leaves only this function; a caller carries on with its next statement after a
  // failure.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto st = runner().Exec(ctx(), sql, args);
    ASSERT_TRUE(st.ok()) << st.error().text() << "\n" << sql;
  }
  // Returns a value, so it can't use ASSERT: a failed query is recorded and gives an empty string.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    auto v = runner().QueryScalar(ctx(), sql, args);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text());
    return v.ok() ? v.value() : "";
  }

  void Session(const std::string& session_id, const std::string& state = "active",
               const std::string& last_heartbeat_at = "", const std::string& run_id = kRun) {
    // The ordinal is one more than the number of sessions in the table, so the first gets 1 and
    // the second 2. The session id doubles as slug.
    Exec("INSERT INTO corvaneld.sessions (repository_id, session_id, run_id, role_id, lane_id, "
         "slug, ordinal, state, registered_at, last_heartbeat_at) VALUES ($1::text, $2::text, "
         "$3::text, 'builder', 'main', $2::text, (SELECT count(*) + 1 FROM corvaneld.sessions), "
         "$4::text, '2026-05-01T09:00:00Z', $5::timestamptz)",
         {kRepo, session_id, run_id, state, db::Arg::NullIfEmpty(last_heartbeat_at)});
  }

  void Supervisor(const SupRow& s) {
    // Derived so that the pointer and the daemon row name the same daemon supervisor: "s1" gives
    // "dsup_s1".
    const std::string dsup = "dsup_" + s.supervisor_id;
    // Numbers and times are passed as text and cast in SQL, which lets an empty string become null
    // through NullIfEmpty.
    Exec("INSERT INTO corvaneld.process_supervisors (repository_id, supervisor_id, run_id, "
         "session_id, adapter, command_json, cwd, scratch_path, stdin_pipe_path, pid, state, "
         "started_at, heartbeat_at, pid_start_time) VALUES ($1::text, $2::text, $3::text, "
         "$4::text, 'process', '[\"agent\",\"--run\"]'::jsonb, '/srv/x', '/srv/x/scratch', "
         "'/srv/x/stdin.pipe', $5::integer, $6::text, $7::timestamptz, $8::timestamptz, $9::text)",
         {kRepo, s.supervisor_id, s.run_id, s.session_id, db::Arg::NullIfEmpty(s.pid), s.state,
          s.started_at, db::Arg::NullIfEmpty(s.heartbeat_at),
          db::Arg::NullIfEmpty(s.pid_start_time)});
    if (s.pointer) {
      Exec("INSERT INTO corvaneld.process_supervisor_pointers (repository_id, supervisor_id, "
           "daemon_supervisor_id, run_id, session_id, pid, pid_start_time, state, updated_at, "
           "metadata_json) VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, "
           "$6::integer, $7::text, $8::text, $9::timestamptz, "
           "'{\"transport\":\"pipe\",\"helper_pid\":12}'::jsonb)",
           {kRepo, s.supervisor_id, dsup, s.run_id, s.session_id, db::Arg::NullIfEmpty(s.pid),
            db::Arg::NullIfEmpty(s.pid_start_time),
            s.pointer_state.empty() ? s.state : s.pointer_state, s.started_at});
    }
    // Independent of the pointer: repo_supervisor_id ties this row to the supervisor, and Rows
    // finds it by that column.
    if (s.daemon) {
      Exec("INSERT INTO corvaneld.daemon_supervisors (daemon_supervisor_id, repository_id, "
           "run_id, session_id, repo_supervisor_id, daemon_instance_id, adapter, command_json, "
           "command_sha256, cwd, stdin_pipe_path, pid, pid_start_time, state, started_at, "
           "heartbeat_at) VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, "
           "'zelo-pg-handler', 'process', '[\"agent\"]'::jsonb, 'sha', '/srv/x', NULL, "
           "$6::integer, $7::text, $8::text, $9::timestamptz, $10::timestamptz)",
           {dsup, kRepo, s.run_id, s.session_id, s.supervisor_id, db::Arg::NullIfEmpty(s.pid),
            db::Arg::NullIfEmpty(s.pid_start_time),
            s.daemon_state.empty() ? s.state : s.daemon_state, s.started_at,
            db::Arg::NullIfEmpty(s.heartbeat_at)});
    }
  }

  // The supervisor's row, its pointer and its daemon row as "a|b|..." texts joined by " / ",
  // for comparing; concat_ws leaves null columns (and a missing row) out.
  std::string Rows(const std::string& supervisor_id) {
    // Skipped nulls move later columns forward: a row with only a state reads "attached", and one
    // with a pid but no heartbeat reads "attached|42". Each inner select may match at most one
    // row, or PostgreSQL reports an error.
    return Scalar(
        "SELECT concat_ws(' / ', (SELECT concat_ws('|', state, ended_at, stop_reason, "
        "heartbeat_at, pid, pid_start_time) FROM corvaneld.process_supervisors WHERE "
        "repository_id = $1::text AND supervisor_id = $2::text), (SELECT concat_ws('|', state, "
        "updated_at, pid, pid_start_time, metadata_json::text) FROM "
        "corvaneld.process_supervisor_pointers WHERE repository_id = $1::text AND "
        "supervisor_id = $2::text), (SELECT concat_ws('|', state, ended_at, stop_reason, "
        "heartbeat_at, pid, pid_start_time) FROM corvaneld.daemon_supervisors WHERE "
        "repository_id = $1::text AND repo_supervisor_id = $2::text))",
        {kRepo, supervisor_id});
  }

  // Counts the events of the whole repository, whatever run they belong to.
  int64_t EventCount() {
    return std::stoll(Scalar("SELECT count(*) FROM corvaneld.events WHERE repository_id = $1::text",
                             {kRepo}));
  }

  corvaneld::testing::TempDir root_;
  // Holds a default time point until SetUp sets the fixed time.
  base::FakeClock clock_{base::TimePoint()};
};

}  // namespace corvaneld::supervisor::testfix
