// Cross-repository runs over real rows: runs and participants written by the test, listed,
// described, explained and canceled, with the local runs canceled through the run.cancel handler
// and their states, events and the participants' bookkeeping read back afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "chain_check.h"
#include "crossrepo/crossrepo.h"
#include "pgtesting.h"
#include "pgtesting_init.h"
#include "runs/run.h"
#include "seed.h"
#include "toolkit/toolkit.h"

namespace corvaneld::crossrepo {
namespace {

// The comma expression makes the call during static initialisation, ahead of the tests, and yields
// true only so that there is a value to store.
[[maybe_unused]] const bool kMigrated = (corvaneld::testing::UseMigratedTemplate(), true);

// A write failure becomes a marker text, so the comparison fails visibly instead of reading a
// missing value.
std::string Text(const json::Value& v) {
  auto text = json::Write(v);
  return text.ok() ? text.value() : "<unwritable>";
}

// Parsing and writing the expected text again removes its layout and sorts its keys, so it can be
// compared with what Text gives for an Obj answer.
std::string Canon(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? Text(v.value()) : "<invalid>";
}

// Cancels through the run.cancel handler, as the daemon's wiring does, and records each call.
class HandlerCancel : public CancelRunner {
 public:
  // The runner is borrowed and must outlive this object.
  explicit HandlerCancel(db::Runner& runner) : runner_(&runner) {}
  Status Cancel(Context& ctx, std::string_view repository_id, std::string_view local_run_id,
                std::string_view reason) override {
    // The call is recorded before the handler runs, so refused cancels are counted too. An entry
    // looks like "repo_a/run_a/stop all".
    calls.push_back(std::string(repository_id) + "/" + std::string(local_run_id) + "/" +
                    std::string(reason));
    rpc::Envelope env;
    env.request_id = "cross_repo_cancel_" + std::string(local_run_id);
    env.method = "run.cancel";
    env.params = json::Obj({{"repository_id", json::Value(repository_id)},
                            {"run_id", json::Value(local_run_id)},
                            {"reason", json::Value(reason)}});
    auto r = runs::HandleRunCancel(ctx, *runner_, env);
    // The handler's error is passed on whole, because CancelRun copies its text into
    // blocked_errors; the handler's successful answer is dropped.
    if (!r.ok()) return std::move(r).error();
    return OkStatus();
  }
  std::vector<std::string> calls;

 private:
  db::Runner* runner_;
};

// Gives each test a database with three seeded repositories and a clock that stands still until it
// is advanced. The helpers write rows directly and read them back as short strings, so one
// comparison covers several columns.
class CrossRepoTest : public corvaneld::testing::TestDatabase {
 protected:
  void SetUp() override {
    TestDatabase::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // A fraction of a second that the cancel bookkeeping must keep.
    auto t = base::ParseRFC3339("2026-05-01T12:00:00.123456Z");
    ASSERT_TRUE(t.ok());
    clock_ = std::make_unique<base::FakeClock>(t.value());
    // The clock is set for the whole toolkit, and CancelRun stamps its rows from it, which makes
    // exact times such as 12:00:00.123456 testable.
    toolkit::SetClock(clock_.get());
    for (const char* repo : {"repo_a", "repo_b", "repo_c"}) {
      corvaneld::testing::SeedRepository(ctx(), runner(), repo);
    }
  }
  void TearDown() override {
    // The toolkit holds a plain pointer to clock_, so it is cleared before the fixture destroys
    // the clock.
    toolkit::SetClock(nullptr);
    TestDatabase::TearDown();
  }

  void Exec(const std::string& sql, const db::Args& args = {}) {
    // The assertion below leaves only this helper; the calling test goes on with the failure
    // recorded.
    auto st = runner().Exec(ctx(), sql, args);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().text();
  }

  // The creation time is a parameter because ListRuns sorts by it, and the version is a db::Arg so
  // that a test can store NULL.
  void SeedCrossRun(const std::string& id, const std::string& state,
                    const std::string& created_at = "2026-05-01T09:00:00Z",
                    const db::Arg& version = db::Arg("v1")) {
    Exec(
        "INSERT INTO corvaneld.cross_repo_runs (cross_repo_run_id, workflow_id, "
        "workflow_version, workflow_snapshot_hash, primary_repository_id, state, created_at) "
        "VALUES ($1::text, 'wf_x', $2::text, 'hash', 'repo_a', $3::text, $4::timestamptz)",
        {id, version, state, created_at});
  }

  // last_observed_at is not set, so Participants shows "-" for a row until a cancel writes to it.
  void SeedParticipant(const std::string& id, const std::string& alias, const std::string& repo,
                       const db::Arg& local_run_id, const std::string& state) {
    Exec(
        "INSERT INTO corvaneld.cross_repo_run_repositories (cross_repo_run_id, "
        "repository_alias, repository_id, local_run_id, state) VALUES ($1::text, $2::text, "
        "$3::text, $4::text, $5::text)",
        {id, alias, repo, local_run_id, state});
  }

  // A local run with one queued job.
  void SeedLocalRun(const std::string& repo, const std::string& run_id,
                    const std::string& state = "running") {
    corvaneld::testing::SeedRun(ctx(), runner(), repo, run_id, state);
    // The job's id is derived from the run's, so run_a gets job_run_a, which a test looks up by
    // that name.
    corvaneld::testing::SeedJob(ctx(), runner(), repo, run_id, "job_" + run_id, "queued");
  }

  // Reads the first column of the row, so queries should select just one. An error comes back in
  // angle brackets and shows up in the failed comparison.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    auto row = runner().QueryRow(ctx(), sql, args);
    if (!row.ok()) return "<" + row.error().text() + ">";
    return row->begin()->second.TextForm();
  }

  std::string RunState(const std::string& id) {
    // Joining text with NULL in SQL gives NULL for the whole string, hence a coalesce around each
    // nullable column. A finished cancel reads "canceled <null> 12:00:01.623456".
    return Scalar(
        "SELECT state || ' ' || coalesce(last_reconcile_error, '<null>') || ' ' || "
        "coalesce(to_char(canceled_at AT TIME ZONE 'UTC', 'HH24:MI:SS.US'), '<null>') AS v "
        "FROM corvaneld.cross_repo_runs WHERE cross_repo_run_id = $1::text",
        {id});
  }

  // "alias=state@observed" of every participant, in alias order.
  std::string Participants(const std::string& id) {
    auto rows = runner().Query(
        ctx(),
        "SELECT repository_alias || '=' || state || '@' || coalesce(to_char(last_observed_at AT "
        "TIME ZONE 'UTC', 'HH24:MI:SS.US'), '-') AS v FROM corvaneld.cross_repo_run_repositories "
        "WHERE cross_repo_run_id = $1::text ORDER BY repository_alias COLLATE \"C\"",
        {id});
    if (!rows.ok()) return "<" + rows.error().text() + ">";
    std::string out;
    for (const auto& row : *rows) out += (out.empty() ? "" : " ") + row.at("v").as_text();
    return out;
  }

  // "state stop_reason" of a local run, and its events as "type:reason".
  std::string LocalRun(const std::string& repo, const std::string& run_id) {
    return Scalar(
        "SELECT state || ' ' || coalesce(stop_reason, '<null>') AS v FROM corvaneld.runs WHERE "
        "repository_id = $1::text AND run_id = $2::text",
        {repo, run_id});
  }
  // An event without a reason ends in a bare colon.
  std::vector<std::string> LocalEvents(const std::string& repo, const std::string& run_id) {
    std::vector<std::string> out;
    auto rows = runner().Query(
        ctx(),
        "SELECT event_type || ':' || coalesce(payload_json->>'reason', '') AS v FROM "
        "corvaneld.events WHERE repository_id = $1::text AND run_id = $2::text ORDER BY event_id",
        {repo, run_id});
    // The fatal ASSERT form cannot be used in a function that returns a value, so the failure is
    // recorded and the rows are guarded separately.
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& row : *rows) out.push_back(row.at("v").as_text());
    }
    return out;
  }

  std::unique_ptr<base::FakeClock> clock_;
};

// Covers the read calls: an empty table, the order of runs and participants, null values, and the
// error for an unknown id.
TEST_F(CrossRepoTest, ListDescribeAndWhy) {
  auto empty = ListRuns(ctx(), runner());
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(Text(*empty), R"({"cross_repo_runs":[]})");

  // The runs are inserted as old, new, mid, so neither insertion order nor its reverse gives the
  // expected new, mid, old.
  SeedCrossRun("xr_old", "completed", "2026-04-01T00:00:00Z", db::Arg());
  SeedCrossRun("xr_new", "running", "2026-05-02T00:00:00Z");
  SeedCrossRun("xr_mid", "blocked", "2026-04-15T00:00:00Z");
  SeedParticipant("xr_new", "beta", "repo_b", db::Arg("run_b"), "running");
  SeedParticipant("xr_new", "alpha", "repo_a", db::Arg(), "preparing");
  // The capital letter tells byte order from a locale's order: Z is 90 and a is 97, so Zed comes
  // before alpha.
  SeedParticipant("xr_new", "Zed", "repo_c", db::Arg("run_c"), "unavailable");

  auto list = ListRuns(ctx(), runner());
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(Text(*list), Canon(R"({"cross_repo_runs": [
    {"cross_repo_run_id": "xr_new", "workflow_id": "wf_x", "workflow_version": "v1",
     "primary_repository_id": "repo_a", "state": "running"},
    {"cross_repo_run_id": "xr_mid", "workflow_id": "wf_x", "workflow_version": "v1",
     "primary_repository_id": "repo_a", "state": "blocked"},
    {"cross_repo_run_id": "xr_old", "workflow_id": "wf_x", "workflow_version": null,
     "primary_repository_id": "repo_a", "state": "completed"}]})"));

  // Participants in byte order of their aliases, each in its declared field order.
  const std::string participants =
      R"([{"repository_alias":"Zed","repository_id":"repo_c","local_run_id":"run_c",)"
      R"("state":"unavailable"},)"
      R"({"repository_alias":"alpha","repository_id":"repo_a","local_run_id":null,)"
      R"("state":"preparing"},)"
      R"({"repository_alias":"beta","repository_id":"repo_b","local_run_id":"run_b",)"
      R"("state":"running"}])";
  auto described = DescribeRun(ctx(), runner(), "xr_new");
  ASSERT_TRUE(described.ok()) << described.error().text();
  // The raw text is compared without Canon because field order matters here: the outer keys are
  // sorted, but those of a participant are not.
  EXPECT_EQ(Text(*described),
            R"({"cross_repo_run_id":"xr_new","participants":)" + participants +
                R"(,"primary_repository_id":"repo_a","state":"running","workflow_id":"wf_x",)"
                R"("workflow_version":"v1"})");
  auto why = Why(ctx(), runner(), "xr_new");
  ASSERT_TRUE(why.ok()) << why.error().text();
  EXPECT_EQ(Text(*why), R"({"cross_repo_run_id":"xr_new","participants":)" + participants +
                            R"(,"state":"running"})");

  // A run without participants is still described, with an empty array and not null.
  auto bare = DescribeRun(ctx(), runner(), "xr_old");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(Text(*bare->find("participants")), "[]");
  EXPECT_EQ(Text(*bare->find("workflow_version")), "null");

  // Both functions have the same signature, so one loop can check them; Why passes on the error it
  // gets from DescribeRun.
  for (auto* fn : {&DescribeRun, &Why}) {
    auto missing = fn(ctx(), runner(), "xr_none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), "not_found");
    EXPECT_EQ(missing.error().text(), "cross-repo run not found: xr_none");
  }
}

// Each participant takes a different branch of the walk: alpha has a local run, beta is still
// preparing, and gamma is running without a local run id. Gamma alone blocks the run, and later
// calls show how it recovers.
TEST_F(CrossRepoTest, CancelWalksEveryParticipantAndCanBeRetried) {
  SeedLocalRun("repo_a", "run_a");
  SeedCrossRun("xr_1", "running");
  SeedParticipant("xr_1", "alpha", "repo_a", db::Arg("run_a"), "running");
  SeedParticipant("xr_1", "beta", "repo_b", db::Arg(), "preparing");
  SeedParticipant("xr_1", "gamma", "repo_c", db::Arg(), "running");

  HandlerCancel cancel(runner());
  auto r = CancelRun(ctx(), runner(), "xr_1", "stop all", cancel);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Text(*r), Canon(R"({"cross_repo_run_id": "xr_1", "state": "blocked",
    "canceled": ["alpha"], "blocked": ["gamma"],
    "blocked_errors": {"gamma": "participant gamma has no local_run_id"},
    "skipped_no_local_run": ["beta"]})"));
  // Only alpha reaches the cancel runner; beta and gamma have no local run to name.
  EXPECT_EQ(cancel.calls, std::vector<std::string>{"repo_a/run_a/stop all"});
  // The last field is canceled_at, which stays NULL because the run ended as blocked.
  EXPECT_EQ(RunState("xr_1"), "blocked gamma: participant gamma has no local_run_id <null>");
  EXPECT_EQ(Participants("xr_1"),
            "alpha=canceled@12:00:00.123456 beta=canceled@12:00:00.123456 "
            "gamma=blocked@12:00:00.123456");
  EXPECT_EQ(LocalRun("repo_a", "run_a"), "canceled stop all");
  // Canceling the local run also cancels its queued job.
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.jobs WHERE job_id = 'job_run_a'"), "canceled");
  EXPECT_EQ(LocalEvents("repo_a", "run_a"), std::vector<std::string>{"run.canceled:stop all"});
  EXPECT_EQ(testing::VerifyEventChain(ctx(), runner(), "repo_a"), 1u);

  // gamma's local run appears; the blocked run is canceled again: only gamma is walked anew.
  SeedLocalRun("repo_c", "run_c");
  Exec(
      "UPDATE corvaneld.cross_repo_run_repositories SET local_run_id = 'run_c' WHERE "
      "repository_alias = 'gamma'");
  // Moving the clock from 12:00:00.123456 to 12:00:01.623456 shows which rows the second call
  // writes.
  clock_->Advance(std::chrono::milliseconds(1500));
  auto again = CancelRun(ctx(), runner(), "xr_1", "second", cancel);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The first call left alpha and beta canceled, so they now count as terminal, although beta was
  // listed under skipped_no_local_run before.
  EXPECT_EQ(Text(*again), Canon(R"({"cross_repo_run_id": "xr_1", "state": "canceled",
    "canceled": ["gamma"], "blocked": [], "skipped_terminal": ["alpha", "beta"]})"));
  // Success clears the earlier error and sets canceled_at from the advanced clock.
  EXPECT_EQ(RunState("xr_1"), "canceled <null> 12:00:01.623456");
  EXPECT_EQ(Participants("xr_1"),
            "alpha=canceled@12:00:00.123456 beta=canceled@12:00:00.123456 "
            "gamma=canceled@12:00:01.623456");
  EXPECT_EQ(LocalRun("repo_c", "run_c"), "canceled second");
  EXPECT_EQ(LocalEvents("repo_c", "run_c"), std::vector<std::string>{"run.canceled:second"});
  EXPECT_EQ(LocalEvents("repo_a", "run_a"), std::vector<std::string>{"run.canceled:stop all"});

  // Now terminal: answered at once, nothing changes.
  auto third = CancelRun(ctx(), runner(), "xr_1", "third", cancel);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(Text(*third), R"({"canceled":[],"cross_repo_run_id":"xr_1","state":"canceled"})");
  // The two calls are alpha's from the first cancel and gamma's from the second; the third added
  // none.
  EXPECT_EQ(cancel.calls.size(), 2u);
}

// Uses local runs that have already ended, to show which of them the handler refuses and how its
// messages reach both the answer and the run's row.
TEST_F(CrossRepoTest, RefusedLocalCancelsBlockTheRunWithTheirMessages) {
  SeedLocalRun("repo_a", "run_done", "completed");
  SeedLocalRun("repo_b", "run_failed", "failed");
  SeedLocalRun("repo_c", "run_gone", "canceled");
  // The run starts as canceling and participant a as blocked. Neither state is terminal, so both
  // are processed as if a previous attempt had stopped part-way.
  SeedCrossRun("xr_2", "canceling");
  // Walked a, b, c; a and b refused by run.cancel, c already canceled.
  SeedParticipant("xr_2", "b", "repo_b", db::Arg("run_failed"), "running");
  SeedParticipant("xr_2", "a", "repo_a", db::Arg("run_done"), "blocked");
  SeedParticipant("xr_2", "c", "repo_c", db::Arg("run_gone"), "running");

  HandlerCancel cancel(runner());
  auto r = CancelRun(ctx(), runner(), "xr_2", "operator canceled cross-repo run", cancel);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string done = "run is in terminal state \"completed\" and cannot be canceled";
  const std::string failed = "run is in terminal state \"failed\" and cannot be canceled";
  json::Value want = json::Obj({{"cross_repo_run_id", "xr_2"},
                                {"state", "blocked"},
                                {"canceled", json::Arr({"c"})},
                                {"blocked", json::Arr({"a", "b"})},
                                {"blocked_errors", json::Obj({{"a", done}, {"b", failed}})}});
  EXPECT_EQ(Text(*r), Text(want));
  EXPECT_EQ(RunState("xr_2"), "blocked a: " + done + "; b: " + failed + " <null>");
  EXPECT_EQ(Participants("xr_2"),
            "a=blocked@12:00:00.123456 b=blocked@12:00:00.123456 c=canceled@12:00:00.123456");
  // The refused runs are untouched and no run wrote an event.
  EXPECT_EQ(LocalRun("repo_a", "run_done"), "completed <null>");
  EXPECT_EQ(LocalRun("repo_b", "run_failed"), "failed <null>");
  // The stop reason is still NULL: the accepted cancel of an already canceled run did not store
  // the new reason.
  EXPECT_EQ(LocalRun("repo_c", "run_gone"), "canceled <null>");
  for (const char* repo : {"repo_a", "repo_b", "repo_c"}) {
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM corvaneld.events WHERE repository_id = $1::text", {repo}),
        "0");
  }
}

// Separates two cases: a terminal run, which is returned untouched, and an active run whose
// participants are all terminal, which still has to be closed.
TEST_F(CrossRepoTest, TerminalRunsAndTerminalParticipants) {
  SeedCrossRun("xr_done", "completed");
  // The participant is left running under a completed run, to show that the run's state is checked
  // first and the participant is not looked at.
  SeedParticipant("xr_done", "alpha", "repo_a", db::Arg("run_a"), "running");
  HandlerCancel cancel(runner());
  auto done = CancelRun(ctx(), runner(), "xr_done", "r", cancel);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(Text(*done), R"({"canceled":[],"cross_repo_run_id":"xr_done","state":"completed"})");
  EXPECT_EQ(RunState("xr_done"), "completed <null> <null>");
  EXPECT_EQ(Participants("xr_done"), "alpha=running@-");

  SeedCrossRun("xr_all", "running");
  SeedParticipant("xr_all", "one", "repo_a", db::Arg("run_1"), "completed");
  SeedParticipant("xr_all", "two", "repo_b", db::Arg(), "aborted");
  auto all = CancelRun(ctx(), runner(), "xr_all", "r", cancel);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Text(*all), Canon(R"({"cross_repo_run_id": "xr_all", "state": "canceled",
    "canceled": [], "blocked": [], "skipped_terminal": ["one", "two"]})"));
  // With nothing blocked the run becomes canceled and gets its time, although no participant was
  // canceled by this call.
  EXPECT_EQ(RunState("xr_all"), "canceled <null> 12:00:00.123456");
  // The participants keep their own end states and are not rewritten as canceled.
  EXPECT_EQ(Participants("xr_all"), "one=completed@- two=aborted@-");
  // This covers both runs: alpha and one have local run ids, yet neither was passed on.
  EXPECT_TRUE(cancel.calls.empty());

  // The lookup fails before any update, so an unknown id is reported just as the read calls report
  // it.
  auto missing = CancelRun(ctx(), runner(), "xr_none", "r", cancel);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "not_found");
  EXPECT_EQ(missing.error().text(), "cross-repo run not found: xr_none");
}

}  // namespace
}  // namespace corvaneld::crossrepo
