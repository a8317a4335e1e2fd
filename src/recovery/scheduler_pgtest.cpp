/*
 * Runs the recovery scheduler, its single pass and the sweep of one run against a test database,
 * and checks the rows left in scheduler_cursors and events along with the returned values. The
 * fixture seeds six runs, of which four are running in an active repository and so are swept. The
 * first and third tests drive the whole background loop until it cancels its root context; the
 * second calls a pass directly, and the last goes below that to the sweep of a single run. Where a
 * failure has to be scripted, a lambda, a fake handler or a database trigger takes the place of
 * the normal behaviour.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pgtesting.h"
#include "recovery/scheduler.h"
#include "recovery/sweep.h"
#include "rpc/codes.h"
#include "schema_fixture.h"
#include "seed.h"
#include "testing.h"

namespace corvaneld::recovery {
namespace {

// Gives one comparable text line per cursor. The timestamps vary from run to run, so they are
// reduced to two booleans: a line ending in "true true" has last_sweep_at set and next_sweep_after
// NULL. A NULL in one of the joined columns makes the whole line NULL. The C collation fixes byte
// order whatever the locale of the database.
constexpr const char* kCursorsSQL =
    "SELECT repository_id || '/' || run_id || ' ' || cursor_kind || ' ' || state || ' ' || "
    "last_result_json::text || ' ' || (last_sweep_at IS NOT NULL)::text || ' ' || "
    "(next_sweep_after IS NULL)::text AS line FROM corvaneld.scheduler_cursors "
    "ORDER BY repository_id COLLATE \"C\", run_id COLLATE \"C\"";

// Seeds a mix of runs that a pass must pick up and runs it must leave alone. Tests that count
// cursors or list events depend on exactly this set, so a new running run here changes their
// expected values.
class SchedulerTest : public testing::TestDatabase {
 protected:
  // The base set-up comes first because it provides the database that ctx() and runner() are used
  // on below.
  void SetUp() override {
    TestDatabase::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the seeding would go on regardless.
    if (IsSkipped() || HasFatalFailure()) return;
    testing::SeedRepository(ctx(), runner(), "repo_a");
    testing::SeedRepository(ctx(), runner(), "repo_b");
    testing::SeedRepository(ctx(), runner(), "repo_gone", "removed");
    // run_a2 is seeded before run_a1 but with the later time, so a sweep that merely followed
    // insertion order would fail the order checks.
    testing::SeedRun(ctx(), runner(), "repo_a", "run_a2", "running", "2026-05-01T10:00:02Z");
    testing::SeedRun(ctx(), runner(), "repo_a", "run_a1", "running", "2026-05-01T10:00:01Z");
    testing::SeedRun(ctx(), runner(), "repo_a", "run_a_paused", "running", "2026-05-01T10:00:03Z");
    // The first of two runs that must get no cursor: this one is completed, while run_g below is
    // running but belongs to a removed repository.
    testing::SeedRun(ctx(), runner(), "repo_a", "run_a_done", "completed");
    testing::SeedRun(ctx(), runner(), "repo_b", "run_b1", "running");
    testing::SeedRun(ctx(), runner(), "repo_gone", "run_g", "running");
    // The pause is just paused_at; the run's state stays 'running', which is why a pass still
    // lists it.
    ASSERT_TRUE(runner()
                    .Exec(ctx(),
                          "UPDATE corvaneld.runs SET paused_at = now() WHERE run_id = "
                          "'run_a_paused'")
                    .ok());
  }

  // The query has to name its output column "line". A failed query is reported with its error text
  // and gives an empty list, so the caller's comparison usually fails as well.
  std::vector<std::string> Lines(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = runner().Query(ctx(), sql);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().text());
    if (!rows.ok()) return out;
    for (const auto& row : rows.value()) out.push_back(row.at("line").TextForm());
    return out;
  }

  // Returns a single value as text, not necessarily a count: tests also read a state and an author
  // with it. On failure the error text takes the value's place and so shows up in the failed
  // comparison.
  std::string Count(const std::string& sql) {
    auto v = runner().QueryScalar(ctx(), sql);
    return v.ok() ? v.value() : v.error().text();
  }
};

// A limit of 0 still allows one pass, hence "after 1 sweep(s)" below. The interval of 60 seconds
// never delays the test, as no wait follows the pass that reaches the limit.
TEST_F(SchedulerTest, MaxSweepsZeroRecordsTheCursorsAndStopsInOrder) {
  Context root;
  std::mutex mu;
  std::vector<std::string> logged;
  auto task =
      startRecoveryScheduler(root, runner(), SweepRun, 0, true, 60, [&](const std::string& line) {
        // The scheduler is a background task, so its log lines may arrive on another thread than
        // the test's.
        std::lock_guard<std::mutex> lock(mu);
        logged.push_back(line);
      });
  Status outcome = task->Wait();
  EXPECT_TRUE(outcome.ok()) << outcome.error().text();
  // Reaching the limit is a success for the task, and it also cancels the root context it was
  // given, so that whatever shares that context stops too.
  EXPECT_TRUE(root.Cancelled());
  EXPECT_EQ(logged, std::vector<std::string>{
                        "recovery scheduler stopped after 1 sweep(s): max_sweeps_reached"});

  // Every running run of an active repository, paused ones included, was swept by the recovery
  // handler and has an active cursor with its result; the rest has none. These runs hold no job,
  // so each sweep's run completion cancels its run before the sweep's own event is recorded.
  const std::string swept =
      " recovery active {\"run_id\": \"%s\", \"dry_run\": false, \"skipped\": [], "
      "\"published\": [], \"skipped_count\": 0, \"published_count\": 0} true true";
  // Puts the run id in place of the first "%s" and the repository in front: repo_a and run_a1 give
  // "repo_a/run_a1 recovery active {"run_id": "run_a1", ...". The keys in the template stand
  // shorter first and ties in byte order, as jsonb prints them, so a new key must be placed by its
  // length.
  auto line = [&](const std::string& repo, const std::string& run) {
    std::string text = swept;
    text.replace(text.find("%s"), 2, run);
    return repo + "/" + run + text;
  };
  // In byte order '_' comes after the digits, which puts run_a_paused behind run_a2.
  EXPECT_EQ(Lines(kCursorsSQL),
            (std::vector<std::string>{line("repo_a", "run_a1"), line("repo_a", "run_a2"),
                                      line("repo_a", "run_a_paused"), line("repo_b", "run_b1")}));
  // Aggregating by event_id proves the order of the two events in each run. A run without events
  // yields no group, so the absence of run_a_done and run_g shows that they were not touched.
  EXPECT_EQ(Lines("SELECT run_id || ' ' || string_agg(event_type, ' ' ORDER BY event_id) AS line "
                  "FROM corvaneld.events GROUP BY run_id ORDER BY run_id COLLATE \"C\""),
            (std::vector<std::string>{"run_a1 run.canceled daemon.recovery_sweep",
                                      "run_a2 run.canceled daemon.recovery_sweep",
                                      "run_a_paused run.canceled daemon.recovery_sweep",
                                      "run_b1 run.canceled daemon.recovery_sweep"}));
}

// One run's failing sweep must not fail the pass: it becomes an error entry and a degraded cursor,
// and the runs after it are still swept.
TEST_F(SchedulerTest, APassSweepsRunsInOrderAndGoesOnPastFailures) {
  // Static because the sweep lambda captures nothing yet has to record its calls. It outlives the
  // test body, so it is cleared for repeated runs in one process.
  static std::vector<std::string> calls;
  calls.clear();
  ActiveRunSweep sweep(
      runner(), "",
      [](Context&, db::Runner&, std::string_view repo, std::string_view run,
         std::string_view author) -> Result<json::Value> {
        calls.push_back(std::string(repo) + "/" + std::string(run) + " by " + std::string(author));
        // The second of four calls fails, so the two calls expected after it prove that the pass
        // went on.
        if (run == "run_a2") return rpc::NewError(rpc::codes::kLeaseError, "lease is expired");
        return json::Obj({{"run_id", json::Value(run)}, {"published_count", json::Value(0)}});
      });
  auto pass = sweep.SweepOnce(ctx());
  ASSERT_TRUE(pass.ok()) << pass.error().text();
  // The sweep was built with an empty author, and each call receives "corvaneld-zelo" instead.
  EXPECT_EQ(calls,
            (std::vector<std::string>{
                "repo_a/run_a1 by corvaneld-zelo", "repo_a/run_a2 by corvaneld-zelo",
                "repo_a/run_a_paused by corvaneld-zelo", "repo_b/run_b1 by corvaneld-zelo"}));
  const json::Value& entries = *pass->find("sweeps");
  EXPECT_EQ(*pass->find("mode"), json::Value("daemon"));
  // Fatal on a mismatch, since the checks below index into the array.
  ASSERT_EQ(entries.as_array().size(), 4u);
  // A failed run's entry holds the error text under "error" and has no "result"; the equality
  // would also catch an extra key such as the error code.
  EXPECT_EQ(entries.as_array()[1], json::Obj({{"repository_id", json::Value("repo_a")},
                                              {"run_id", json::Value("run_a2")},
                                              {"error", json::Value("lease is expired")}}));
  EXPECT_EQ(*entries.as_array()[0].find("result"),
            json::Obj({{"run_id", json::Value("run_a1")}, {"published_count", json::Value(0)}}));

  // The degraded cursor stores the error as its result and still has last_sweep_at set, so a
  // failed attempt counts as a sweep in time.
  EXPECT_EQ(Lines(kCursorsSQL),
            (std::vector<std::string>{
                "repo_a/run_a1 recovery active {\"run_id\": \"run_a1\", \"published_count\": 0} "
                "true true",
                "repo_a/run_a2 recovery sweep_degraded {\"error\": \"lease is expired\"} true true",
                "repo_a/run_a_paused recovery active {\"run_id\": \"run_a_paused\", "
                "\"published_count\": 0} true true",
                "repo_b/run_b1 recovery active {\"run_id\": \"run_b1\", \"published_count\": 0} "
                "true true"}));

  // The next pass updates the same rows; a run that recovered becomes active again.
  ActiveRunSweep healthy(runner(), "operator",
                         [](Context&, db::Runner&, std::string_view, std::string_view run,
                            std::string_view) -> Result<json::Value> {
                           return json::Obj({{"run_id", json::Value(run)}});
                         });
  ASSERT_TRUE(healthy.SweepOnce(ctx()).ok());
  EXPECT_EQ(Count("SELECT count(*) FROM corvaneld.scheduler_cursors"), "4");
  EXPECT_EQ(Count("SELECT state FROM corvaneld.scheduler_cursors WHERE run_id = 'run_a2'"),
            "active");
}

// Unlike a failing run sweep, which is recorded in the run's cursor, a failure to write the cursor
// itself ends the whole pass with an error.
TEST_F(SchedulerTest, AFailedPassIsLoggedAndTheNextPassSweepsAgain) {
  // A cursor that cannot be written fails the pass; the scheduler logs it and goes on, and once
  // the cursors can be written again a pass records them and (max-sweeps 1) stops in order.
  ASSERT_TRUE(runner()
                  .ExecScript(ctx(),
                              "CREATE FUNCTION corvaneld.test_refuse() RETURNS trigger "
                              "LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'cursor refused'; "
                              "END $$;"
                              "CREATE TRIGGER test_refuse BEFORE INSERT ON "
                              "corvaneld.scheduler_cursors FOR EACH ROW EXECUTE FUNCTION "
                              "corvaneld.test_refuse();")
                  .ok());
  Context root;
  std::mutex mu;
  std::vector<std::string> logged;
  // Returns a copy taken under the lock, because the scheduler may still be appending while the
  // test polls.
  auto lines = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return logged;
  };
  // A sweep that leaves its run running, so each pass lists the same four runs.
  auto sweep_run = [](Context&, db::Runner&, std::string_view, std::string_view run,
                      std::string_view) -> Result<json::Value> {
    return json::Obj({{"run_id", json::Value(run)}});
  };
  // Failed passes do not count towards the limit of 1, so the loop survives them. The 0.1 seconds
  // equal the shortest effective interval, 100 ms; a smaller value would not make the test faster.
  auto task =
      startRecoveryScheduler(root, runner(), sweep_run, 1, true, 0.1, [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mu);
        logged.push_back(line);
      });
  // Two failed passes, and the daemon's root context still live.
  ASSERT_TRUE(testing::Eventually([&] { return lines().size() >= 2 || root.Cancelled(); }));
  // The wait above also ends when the root is cancelled; this tells the two cases apart and prints
  // the log if the scheduler stopped early.
  ASSERT_FALSE(root.Cancelled()) << ::testing::PrintToString(lines());
  // This has to happen before five passes have failed in a row, since that ends a scheduler with a
  // limit. At least two have failed by now, which leaves about three intervals.
  ASSERT_TRUE(runner().Exec(ctx(), "DROP TRIGGER test_refuse ON corvaneld.scheduler_cursors").ok());
  Status outcome = task->Wait();
  EXPECT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_TRUE(root.Cancelled());
  const std::vector<std::string> all = lines();
  // Two failures and the stop line are the minimum. The exact number depends on how many passes
  // fail before the trigger is dropped.
  ASSERT_GE(all.size(), 3u);
  // Stops one short of the end, because the last line is the stop message checked below. Calling
  // rfind with position 0 tests for a prefix.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i].rfind("recovery scheduler pass failed: ", 0), 0u) << all[i];
    EXPECT_NE(all[i].find("cursor refused"), std::string::npos) << all[i];
  }
  EXPECT_EQ(all.back(), "recovery scheduler stopped after 1 sweep(s): max_sweeps_reached");
  EXPECT_EQ(Count("SELECT count(*) FROM corvaneld.scheduler_cursors WHERE state = 'active'"), "4");

  // Listing the runs fails the pass.
  ASSERT_TRUE(runner().Exec(ctx(), "ALTER TABLE corvaneld.runs RENAME TO runs_moved").ok());
  // Comes last in the test, as the runs table can no longer be found by its usual name.
  ActiveRunSweep sweep(runner(), "", SweepRun);
  auto pass = sweep.SweepOnce(ctx());
  ASSERT_FALSE(pass.ok());
  // 42P01 is PostgreSQL's code for an undefined table; it must survive the wrapping of the error
  // by the pass.
  EXPECT_EQ(pass.error().sqlstate(), "42P01");
}

// Ending through the context differs from reaching the limit: the outcome is a kCancelled error
// rather than success, and no stop line is logged. With the root cancelled before the start, no
// pass should run.
TEST_F(SchedulerTest, TheRootContextsEndIsAnOrderlyStop) {
  Context root;
  root.Cancel();
  std::vector<std::string> logged;
  auto task = startRecoveryScheduler(root, runner(), SweepRun, 0, false, 60,
                                     [&](const std::string& line) { logged.push_back(line); });
  Status outcome = task->Wait();
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().Is(ErrorKind::kCancelled));
  EXPECT_TRUE(logged.empty());
}

// The handler the sweep calls, standing in for the recovery subsystem's.
rpc::Envelope g_seen;
// Stores the envelope before deciding on the answer, so a refused call replaces g_seen too. Only
// run_b1 is refused; other runs get a result with nothing published or skipped.
Result<json::Value> FakeRecoveryHandler(Context&, db::Runner&, const rpc::Envelope& envelope) {
  g_seen = envelope;
  if (envelope.params.find("run_id")->as_string() == "run_b1") {
    return rpc::NewError(rpc::codes::kInvalidTransition, "run is not sweepable");
  }
  return json::Obj({{"run_id", *envelope.params.find("run_id")},
                    {"dry_run", json::Value(false)},
                    {"published_count", json::Value(0)},
                    {"published", json::Value::EmptyArray()},
                    {"skipped_count", json::Value(0)},
                    {"skipped", json::Value::EmptyArray()}});
}

// Follows the event count through four calls: the successful one adds an event, the two failures
// leave it at 1, and the last uses the real handler.
TEST_F(SchedulerTest, SweepRunCallsTheHandlerThenRecordsItsEvent) {
  auto result = sweepRunWith(FakeRecoveryHandler, ctx(), runner(), "repo_a", "run_a1", "");
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(g_seen.schema_version, 1);
  // The request id is built from the run id, so run_a1 gives daemon_sweep_run_a1.
  EXPECT_EQ(g_seen.request_id, "daemon_sweep_run_a1");
  EXPECT_EQ(g_seen.method, "recovery.sweep");
  EXPECT_EQ(g_seen.params, json::Obj({{"repository_id", json::Value("repo_a")},
                                      {"run_id", json::Value("run_a1")}}));
  EXPECT_EQ(g_seen.capability_token, "");
  EXPECT_EQ(g_seen.deadline_ms, 0);

  // Needs no WHERE clause, since the sweep above recorded the only event in the table.
  auto event = runner().QueryRow(
      ctx(),
      "SELECT event_type, run_id, actor_session_id, job_id, "
      "payload_json->>'author' AS author, payload_json->>'repository_id' AS repo, "
      "payload_json->'result'->>'run_id' AS result_run FROM corvaneld.events");
  ASSERT_TRUE(event.ok()) << event.error().text();
  EXPECT_EQ(event->at("event_type").TextForm(), "daemon.recovery_sweep");
  EXPECT_EQ(event->at("run_id").TextForm(), "run_a1");
  // The sweep acts for no session and no job, so both columns stay NULL and the author is found in
  // the payload alone.
  EXPECT_TRUE(event->at("actor_session_id").is_null());
  EXPECT_TRUE(event->at("job_id").is_null());
  EXPECT_EQ(event->at("author").TextForm(), "corvaneld-zelo");
  EXPECT_EQ(event->at("repo").TextForm(), "repo_a");
  EXPECT_EQ(event->at("result_run").TextForm(), "run_a1");

  // A failing handler: its error unchanged, no event.
  auto failed = sweepRunWith(FakeRecoveryHandler, ctx(), runner(), "repo_b", "run_b1", "someone");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), "invalid_transition");
  EXPECT_EQ(Count("SELECT count(*) FROM corvaneld.events"), "1");

  // Without a recovery handler: the plain failure, no event.
  auto absent = sweepRunWith(nullptr, ctx(), runner(), "repo_a", "run_a2", "");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind(), ErrorKind::kText);
  EXPECT_EQ(absent.error().text(), "recovery.sweep is not implemented in the Zelo daemon yet");
  EXPECT_EQ(Count("SELECT count(*) FROM corvaneld.events"), "1");

  // The room's own handler sweeps live and records its event with the given author.
  auto real = SweepRun(ctx(), runner(), "repo_a", "run_a2", "operator-x");
  ASSERT_TRUE(real.ok()) << real.error().text();
  EXPECT_EQ(Count("SELECT payload_json->>'author' FROM corvaneld.events WHERE event_type = "
                  "'daemon.recovery_sweep' AND run_id = 'run_a2'"),
            "operator-x");
}

}  // namespace
}  // namespace corvaneld::recovery
