// Cross-repository runs and the run graph view of the built daemon, over its socket: three
// repositories registered with repo.init, a run prepared and started in each, a cross-repository
// run over them (its rows written by the test, as nothing in the daemon creates them) listed,
// explained and canceled, with every local run's state and event chain read back; and the graph
// of a run whose review job was retried, in each of the four formats.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "chain_check.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

// Compares the daemon's answers, as canonical JSON text, with expected literals, and its tables
// with plain SQL. The fixture starts a daemon per test and connects one client; its helper leaves
// a running run in a new repository. The first test ties three such runs together with inserted
// rows, cancels them through one request, then reads runs, jobs and events back. The second
// retries one job around a cancel, adds rows for older attempts and asks for the graph. Canonical
// text sorts object keys, so field order counts only where a test reads the raw line or the graph
// source. Within a test, each step needs the state left by the one before.
std::string Canon(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  // The fallback is not JSON, so a mistyped literal also fails the comparison it was meant for.
  return v.ok() ? Text(v.value()) : "<invalid>";
}

// A chain of draft, review and build, with a way back from review to draft at most twice. Only
// draft names a lane, which is why the graph labels it "writer/main" and the others by role alone.
// The graph test relies on the order of the jobs here: n0, n1 and n2 follow it.
constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-xr", "workflow_version": "1",
  "name": "Cross", "branch": {"mode": "auto", "suggested_name": "feat/xr"}, "coordinator": {},
  "lanes": {"main": {}}, "roles": {"writer": {}, "reviewer": {}}, "context_docs": [],
  "parallelism": {},
  "jobs": [
    {"id": "draft", "type": "draft", "role_id": "writer", "lane_id": "main"},
    {"id": "review", "type": "review", "role_id": "reviewer"},
    {"id": "build", "type": "build", "role_id": "writer"}],
  "edges": [
    {"from": "draft", "to": "review", "on": "completed"},
    {"from": "review", "to": "build", "on": "completed"}],
  "cycles": [{"from": "review", "to": "draft", "on_verdict": "needs_revision",
              "max_iterations": 2}]}
)";

// Leaves repo_id_ empty, so requests carry the repository_id the test gives them and one client
// can work on several repositories.
class CrossRepoE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Going on here
    // would use a daemon_ that was never created.
    if (IsSkipped() || HasFatalFailure()) return;
    StartWithAdminToken();
    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  // The data of an answer that must succeed, or with want_ok false, must fail.
  json::Value Call(const std::string& method, const json::Value& params, bool want_ok = true) {
    // Both paths record a mismatch without ending the test and return the data that came. The
    // refusal path also requires the answer to name its audit row.
    return want_ok ? Ok(method, params) : Checked(method, params, false);
  }

  // Registers a repository on a new directory holding the workflow file; prepares and starts a
  // run in it and returns the run id.
  std::string RepositoryWithRunningRun(const std::string& repository_id) {
    // The directory belongs to the fixture because the run prepared from it is still used after
    // this function returns. The reference below stays valid as repos_ grows, since only the
    // pointers move.
    repos_.push_back(std::make_unique<TempDir>());
    const TempDir& root = *repos_.back();
    WriteTestFile(root.Join("workflow.json"), kWorkflow);
    json::Value init =
        Call("repo.init", json::Obj({{"path", root.path()}, {"repository_id", repository_id}}));
    // Text keeps the quotes of a JSON string, so the expected value carries them too.
    EXPECT_EQ(Text(init.find("repository_id")), "\"" + repository_id + "\"");
    json::Value prepared =
        Call("run.prepare",
             json::Obj({{"repository_id", repository_id}, {"workflow", "workflow.json"}}));
    EXPECT_EQ(Text(prepared.find("state")), R"("ready")");
    const json::Value* run = prepared.find("run_id");
    // ASSERT macros need a function returning void, so a missing run id is passed on as "" and the
    // caller must stop on it.
    if (run == nullptr || !run->is_string()) return "";
    json::Value started =
        Call("run.start", json::Obj({{"repository_id", repository_id}, {"run_id", *run}}));
    EXPECT_EQ(Text(started.find("state")), R"("running")");
    return run->as_string();
  }

  // Gives the repository's events in chain order, each as type and reason, such as "run.started:"
  // or "run.canceled:stop". A payload without a reason counts as an empty one; otherwise the SQL
  // concatenation would turn the whole value into null. A failed query is recorded and gives an
  // empty list.
  std::vector<std::string> Events(const std::string& repository_id) {
    std::vector<std::string> out;
    auto rows = runner().Query(ctx(),
                               "SELECT event_type || ':' || coalesce(payload_json->>'reason', '') "
                               "AS v FROM corvaneld.events WHERE repository_id = $1::text "
                               "ORDER BY event_id",
                               {repository_id});
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& row : *rows) out.push_back(row.at("v").as_text());
    }
    return out;
  }

  // Directories of the test's repositories, held until the fixture goes.
  std::vector<std::unique_ptr<TempDir>> repos_;
};

// The steps depend on their order: the list and the first state query expect xr_three to be the
// one cross-repository run, so xr_gone is inserted after them, and repo_xc is disabled only once
// its own run has been canceled.
TEST_F(CrossRepoE2E, ThreeRepositoryCancelCancelsEveryLocalRun) {
  // This list, the aliases and the run ids are matched by index: beta is repo_xb with runs[1].
  const std::vector<std::string> repos = {"repo_xa", "repo_xb", "repo_xc"};
  const std::vector<std::string> aliases = {"alpha", "beta", "gamma"};
  std::vector<std::string> runs;
  for (const auto& repo : repos) {
    runs.push_back(RepositoryWithRunningRun(repo));
    // Without a run id the participant rows below would point at nothing, so the test ends here.
    ASSERT_FALSE(runs.back().empty());
  }
  Exec(
      "INSERT INTO corvaneld.cross_repo_runs (cross_repo_run_id, workflow_id, workflow_version, "
      "workflow_snapshot_hash, primary_repository_id, state, created_at) VALUES "
      "('xr_three', 'wf-xr', '1', 'hash', 'repo_xa', 'running', now())");
  for (size_t i = 0; i < repos.size(); ++i) {
    // Each participant row carries the id of a run the daemon really started, which lets the
    // cancel below reach it.
    Exec(
        "INSERT INTO corvaneld.cross_repo_run_repositories (cross_repo_run_id, repository_alias, "
        "repository_id, local_run_id, state) VALUES ('xr_three', $1::text, $2::text, $3::text, "
        "'running')",
        {aliases[i], repos[i], runs[i]});
  }

  // The whole answer is compared, so an extra field, say the snapshot hash or the creation time,
  // would fail as well.
  EXPECT_EQ(Text(Call("cross_repo.list", json::Obj({}))),
            Canon(R"({"cross_repo_runs": [{"cross_repo_run_id": "xr_three",
              "workflow_id": "wf-xr", "workflow_version": "1",
              "primary_repository_id": "repo_xa", "state": "running"}]})"));
  // An empty cross_repo_run_id gives way to run_id; a non-text one with no run_id is refused.
  json::Value described =
      Call("cross_repo.describe", json::Obj({{"cross_repo_run_id", ""}, {"run_id", "xr_three"}}));
  EXPECT_EQ(Text(described.find("state")), R"("running")");
  // Keys stand in sorted order here because Text is canonical; local_run_id therefore comes first,
  // unlike on the wire.
  EXPECT_EQ(Text(described.find("participants")),
            R"([{"local_run_id":")" + runs[0] +
                R"(","repository_alias":"alpha","repository_id":"repo_xa","state":"running"},)" +
                R"({"local_run_id":")" + runs[1] +
                R"(","repository_alias":"beta","repository_id":"repo_xb","state":"running"},)" +
                R"({"local_run_id":")" + runs[2] +
                R"(","repository_alias":"gamma","repository_id":"repo_xc","state":"running"}])");
  // On the wire each participant keeps its declared field order.
  {
    // The request is written by hand and the answer read as a line, because a parsed answer
    // compared through Text would no longer show the order of its fields.
    json::Value request = json::Obj({{"schema_version", 1},
                                     {"request_id", "raw_describe"},
                                     {"method", "cross_repo.describe"},
                                     {"params", json::Obj({{"cross_repo_run_id", "xr_three"}})},
                                     {"capability_token", token_}});
    ASSERT_TRUE(client_->Send(json::Write(request).value() + "\n"));
    std::string line;
    // Takes the next line on the connection, so no earlier answer may still be unread.
    ASSERT_TRUE(client_->ReadLine(&line));
    // One participant is enough to show the order; the rest of the line is left open.
    EXPECT_NE(line.find(R"({"repository_alias":"beta","repository_id":"repo_xb","local_run_id":")" +
                        runs[1] + R"(","state":"running"})"),
              std::string::npos)
        << line;
  }
  // The refusal is compared whole: code, message and a details field that is present and null.
  EXPECT_EQ(Text(Call("cross_repo.describe", json::Obj({{"cross_repo_run_id", 7}}), false)),
            R"({"code":"schema_invalid","details":null,)"
            R"("message":"cross-repo route requires cross_repo_run_id"})");
  EXPECT_EQ(Text(Call("cross_repo.why", json::Obj({{"cross_repo_run_id", "xr_nope"}}), false)),
            R"({"code":"not_found","details":null,"message":"cross-repo run not found: xr_nope"})");
  json::Value why = Call("cross_repo.why", json::Obj({{"cross_repo_run_id", "xr_three"}}));
  // Both routes must report the same participants; described was read while they were running, so
  // this has to come before the cancel.
  EXPECT_EQ(Text(why.find("participants")), Text(described.find("participants")));

  // An empty reason cancels with the default one.
  EXPECT_EQ(Text(Call("cross_repo.cancel",
                      json::Obj({{"cross_repo_run_id", "xr_three"}, {"reason", ""}}))),
            R"({"blocked":[],"canceled":["alpha","beta","gamma"],"cross_repo_run_id":"xr_three",)"
            R"("state":"canceled"})");
  // The query has no WHERE clause, as xr_three is still the table's only row. The null reconcile
  // error shows that a full cancel leaves none behind.
  EXPECT_EQ(Scalar("SELECT state || ' ' || (canceled_at IS NOT NULL)::text || ' ' || "
                   "coalesce(last_reconcile_error, '<null>') FROM corvaneld.cross_repo_runs"),
            "canceled true <null>");
  // Follows the cancel down from the participant row to the local run, its jobs and its events.
  for (size_t i = 0; i < repos.size(); ++i) {
    EXPECT_EQ(Scalar("SELECT state || ' ' || (last_observed_at IS NOT NULL)::text FROM "
                     "corvaneld.cross_repo_run_repositories WHERE repository_alias = $1::text",
                     {aliases[i]}),
              "canceled true");
    // The default reason is stored as the run's stop_reason, and the event list below expects the
    // same words.
    EXPECT_EQ(Scalar("SELECT state || ' ' || stop_reason FROM corvaneld.runs WHERE "
                     "repository_id = $1::text AND run_id = $2::text",
                     {repos[i], runs[i]}),
              "canceled operator canceled cross-repo run");
    // Review and build were still waiting for the job before them; they must be canceled along
    // with draft.
    EXPECT_EQ(Scalar("SELECT string_agg(state, ',' ORDER BY workflow_job_id) FROM corvaneld.jobs "
                     "WHERE repository_id = $1::text AND run_id = $2::text",
                     {repos[i], runs[i]}),
              "canceled,canceled,canceled");
    // One message was enqueued, for draft is the only job without a dependency. The cancel adds a
    // single event for the run and none for its three jobs.
    EXPECT_EQ(Events(repos[i]),
              (std::vector<std::string>{
                  "run.created:", "run.branch_confirmed:", "queue.message_enqueued:",
                  "run.started:", "run.canceled:operator canceled cross-repo run"}))
        << repos[i];
    // The recomputed chain must cover exactly the five events listed above.
    EXPECT_EQ(testing::VerifyEventChain(ctx(), runner(), repos[i]), 5u) << repos[i];
  }
  // The internal cancels took no request id from the clients' set and wrote no audit row.
  json::Value again = Raw("cross_repo.list", json::Obj({}), "cross_repo_cancel_" + runs[0]);
  EXPECT_EQ(Text(again.find("ok")), "true") << Text(again);
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.audit_log WHERE method = 'run.cancel'"), "0");

  // A participant whose repository is no longer an active registration blocks the run.
  Exec(
      "INSERT INTO corvaneld.cross_repo_runs (cross_repo_run_id, workflow_id, "
      "workflow_snapshot_hash, primary_repository_id, state, created_at) VALUES "
      "('xr_gone', 'wf-xr', 'hash', 'repo_xa', 'running', now())");
  // No run named run_x is ever made. It isn't needed, since the error expected below is about the
  // repository and not the run.
  Exec(
      "INSERT INTO corvaneld.cross_repo_run_repositories (cross_repo_run_id, repository_alias, "
      "repository_id, local_run_id, state) VALUES ('xr_gone', 'delta', 'repo_xc', 'run_x', "
      "'running')");
  // Comes this late because canceling xr_three needed repo_xc to be active.
  Exec("UPDATE corvaneld.repositories SET state = 'disabled' WHERE repository_id = 'repo_xc'");
  // A blocked cancel is still an ok answer; the obstacle shows in its state and in blocked_errors,
  // keyed by alias.
  EXPECT_EQ(
      Text(Call("cross_repo.cancel", json::Obj({{"run_id", "xr_gone"}, {"reason", "stop"}}))),
      R"({"blocked":["delta"],"blocked_errors":{"delta":"active repository not found: repo_xc"},)"
      R"("canceled":[],"cross_repo_run_id":"xr_gone","state":"blocked"})");
  // The stored error puts the alias before the message that the answer gave for it.
  EXPECT_EQ(Scalar("SELECT last_reconcile_error FROM corvaneld.cross_repo_runs WHERE "
                   "cross_repo_run_id = 'xr_gone'"),
            "delta: active repository not found: repo_xc");
}

// Builds a history in which older attempts of review exist beside the current one, then checks
// that nodes and edges come from the newest attempt alone. All the graph calls read the same
// state, so nothing may change the run after the inserts.
TEST_F(CrossRepoE2E, GraphOfARetriedJobShowsTheNewestAttemptInEveryFormat) {
  repos_.push_back(std::make_unique<TempDir>());
  WriteTestFile(repos_.back()->Join("workflow.json"), kWorkflow);
  // The run is prepared but not started, unlike in the fixture's helper, so review is still
  // blocked when it is first retried.
  Call("repo.init", json::Obj({{"path", repos_.back()->path()}, {"repository_id", "repo_g"}}));
  json::Value prepared =
      Call("run.prepare", json::Obj({{"repository_id", "repo_g"}, {"workflow", "workflow.json"}}));
  ASSERT_TRUE(prepared.find("run_id") != nullptr && prepared.find("run_id")->is_string());
  const std::string run = prepared.find("run_id")->as_string();
  // Stored job ids are made of the run id and the workflow's job id; the build job's id below is
  // put together the same way.
  const std::string review = "job_" + run + "_review";
  const json::Value run_params = json::Obj({{"repository_id", "repo_g"}, {"run_id", run}});

  // review: retried while blocked (attempt 2), canceled with the run, retried again (attempt 3).
  const json::Value retry =
      json::Obj({{"repository_id", "repo_g"}, {"run_id", run}, {"job_id", review}});
  // Each retry raises the attempt by one, from 1 to 2 and then to 3. The second also revives the
  // canceled run, but brings back review alone: draft and build stay canceled in the graphs below.
  EXPECT_EQ(Text(Call("run.retry_job", retry).find("new_state")), R"("queued")");
  EXPECT_EQ(Text(Call("run.cancel", run_params).find("state")), R"("canceled")");
  EXPECT_EQ(Text(Call("run.retry_job", retry).find("run_revived")), "true");
  // Rows of the earlier attempts, as a store that keeps every attempt would hold them, with a
  // dependency on the first one that carries no verdict gate.
  for (int attempt : {1, 2}) {
    // These rows share the workflow_job_id review but are failed, with attempts 1 and 2. A graph
    // that picked one of them would show a wrong state and attempt.
    Exec(
        "INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title, "
        "job_type, role_id, state, attempt, idempotency_key, created_at) VALUES ('repo_g', "
        "$1::text, $2::text, 'review', 'review', 'review', 'reviewer', 'failed', $3::integer, "
        "$1::text, now())",
        {review + "_a" + std::to_string(attempt), run, attempt});
  }
  // Build already depends on the current review job with a verdict gate. If this older edge were
  // used, the label would read "completed" instead of "accepted review", or the edge would appear
  // twice.
  Exec(
      "INSERT INTO corvaneld.job_dependencies (repository_id, job_id, depends_on_job_id, "
      "gate_json) VALUES ('repo_g', $1::text, $2::text, '{\"on\": \"completed\"}'::jsonb)",
      {"job_" + run + "_build", review + "_a1"});

  // Works on a copy of run_params, so one call's format does not reach the next.
  auto graph = [&](const char* format) {
    json::Value params = run_params;
    params["format"] = format;
    return Call("run.graph", params);
  };
  const std::string states =
      "  class n0 state-canceled\n  class n1 state-queued\n  class n2 state-canceled\n";
  json::Value mermaid = graph("mermaid");
  EXPECT_EQ(Text(mermaid.find("format")), R"("mermaid")");
  const std::string mermaid_text = mermaid.find("source")->as_string();
  // Compares only what precedes the first classDef line; the style definitions between it and the
  // closing state lines are left open. The solid arrows are the workflow's edges, the dotted one
  // its cycle.
  EXPECT_EQ(mermaid_text.substr(0, mermaid_text.find("  classDef")),
            "flowchart TD\n"
            "  n0[\"draft<br/>draft writer/main\"]\n"
            "  n1[\"review<br/>review reviewer\"]\n"
            "  n2[\"build<br/>build writer\"]\n"
            "  n0 -->|completed| n1\n"
            "  n1 -->|accepted review| n2\n"
            "  n1 -.->|needs_revision max 2| n0\n");
  // A shorter source would make the subtraction below wrap around and substr throw.
  ASSERT_GE(mermaid_text.size(), states.size());
  EXPECT_EQ(mermaid_text.substr(mermaid_text.size() - states.size()), states);

  // The dot source shows no job states. The doubled backslash puts a literal \n into the label,
  // which is how DOT writes a line break.
  EXPECT_EQ(Text(graph("dot")),
            Text(json::Obj({{"format", "dot"},
                            {"source",
                             "digraph corvanel_workflow {\n"
                             "  rankdir=TB;\n"
                             "  node [shape=box, fontname=\"Helvetica\"];\n"
                             "  n0 [label=\"draft\\ndraft writer/main\"];\n"
                             "  n1 [label=\"review\\nreview reviewer\"];\n"
                             "  n2 [label=\"build\\nbuild writer\"];\n"
                             "  n0 -> n1 [label=\"completed\"];\n"
                             "  n1 -> n2 [label=\"accepted review\"];\n"
                             "  n1 -> n0 [style=dashed, label=\"needs_revision max 2\"];\n"
                             "}\n"}})));
  // The ascii form gives states but leaves out the labels and the cycle back to draft.
  EXPECT_EQ(Text(graph("ascii")),
            Text(json::Obj({{"format", "ascii"},
                            {"source",
                             "draft [canceled]\nreview [queued]\nbuild [canceled]\n"
                             "draft -> review\nreview -> build\n"}})));

  json::Value data = graph("json");
  // The json format answers with a graph object in place of a source string.
  const json::Value* nodes = data.find("graph") ? data.find("graph")->find("nodes") : nullptr;
  ASSERT_TRUE(nodes != nullptr && nodes->is_array() && nodes->as_array().size() == 3) << Text(data);
  const json::Value& node = nodes->as_array()[1];
  // The node carries the workflow's job id, not the stored one in the variable review.
  EXPECT_EQ(Text(node.find("job_id")), R"("review")");
  EXPECT_EQ(Text(node.find("current_state")), R"("queued")");
  EXPECT_EQ(Text(node.find("attempt")), "3");
  EXPECT_EQ(Text(node.find("state_class")), R"("state-queued")");
  // The field is there with a null value; a missing one would read "<absent>".
  EXPECT_EQ(Text(node.find("latest_verdict")), "null");
  EXPECT_EQ(Text(data.find("run_id")), "\"" + run + "\"");
  EXPECT_EQ(Text(data.find("workflow_id")), R"("wf-xr")");
  // The workflow file says only "completed" for the edge out of review; the accepted verdicts are
  // added because it leaves a review job. The cycle is not among the edges.
  EXPECT_EQ(Text(data.find("graph")->find("edges")),
            R"([{"from":"draft","gate":{"on":"completed"},"to":"review"},)"
            R"({"from":"review","gate":{"on":"completed",)"
            R"("requires_verdict":["accept","accept_with_findings"]},"to":"build"}])");

  // Orientation and style are checked, then ignored.
  json::Value lr = run_params;
  lr["graph_orient"] = "lr";
  lr["graph_style"] = "fancy";
  // No format is given here, so this also shows that mermaid is the default.
  EXPECT_EQ(Call("run.graph", lr).find("source")->as_string(), mermaid_text);
  // The values are case-sensitive: "lr" passed above, "LR" is refused.
  lr["graph_orient"] = "LR";
  EXPECT_EQ(Text(Call("run.graph", lr, false)),
            R"({"code":"schema_invalid","details":null,)"
            R"x("message":"unknown graph_orient: \"LR\" (valid options: lr, tb)"})x");
}

}  // namespace
}  // namespace corvaneld::e2e
