// Escalations through the built daemon's socket: a blocker an agent raises with an escalation
// kind and the human checkpoint a needs_revision verdict opens both appear in escalation.list;
// escalation.show gives one; escalation.resolve needs the admin capability and keeps its record
// and event; a repository whose first event is a resolution, appended while another writer
// appends, keeps a chain that verifies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "chain_check.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

// Used for the fixture's start, the explicit requests and the chain check, which must all mean the
// same repository.
constexpr char kRepo[] = "repo_escalation";

// Two roots: a build job for the writer and a review job for the reviewer.
constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-escalation-e2e",
  "workflow_version": "1", "name": "Escalation E2E",
  "branch": {"mode": "auto", "suggested_name": "feature/escalation"}, "coordinator": {},
  "lanes": {"main": {"display_model": "Model X"}},
  "roles": {"writer": {}, "reviewer": {}}, "context_docs": [], "parallelism": {},
  "jobs": [
    {"id": "build", "type": "build", "role_id": "writer", "lane_id": "main"},
    {"id": "review", "type": "review", "role_id": "reviewer", "lane_id": "main",
     "review_posture": "security", "write_scope": {"allowed_paths": ["reviews"]}}],
  "edges": [], "cycles": []}
)";

// Gives each test a directory of its own holding the workflow file, and a daemon started for it
// under `kRepo`.
class EscalationE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone; without this
    // line the setup would go on without what the base was to prepare.
    if (IsSkipped() || HasFatalFailure()) return;
    WriteTestFile(repo_.Join("workflow.json"), kWorkflow);
    // The one path the review job may write to, and where the test later puts its review file.
    ASSERT_EQ(mkdir(repo_.Join("reviews").c_str(), 0755), 0);
    // An ASSERT that fails inside a helper just leaves the helper. The wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(
        StartForRepository(kRepo, repo_.path(), "identity:escalation-e2e", "escalation"));
  }

  // Keeps the order in which the object yields its members, so comparing the result with a fixed
  // list catches a missing, an added and a renamed member.
  static std::vector<std::string> Keys(const json::Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.as_object()) keys.push_back(key);
    return keys;
  }

  TempDir repo_;
};

// Follows two escalations of different origin through one run: both are raised, listed and
// compared, then the checkpoint alone is resolved, while the writer's blocker stays open to show
// that one resolution leaves the other untouched.
TEST_F(EscalationE2E, RaisedBlockersAndCheckpointsAreListedShownAndResolved) {
  const std::string run_id = StartRun("workflow.json");

  // The writer's agent asks for a person: an escalation kind at warning severity.
  const std::string writer = RegisterSession(run_id, "writer", "main");
  const Claimed build = Claim(writer);
  // The job id joins the run id and the workflow's own job id; the views below give the short
  // form, "build", as `workflow_job_id`.
  ASSERT_EQ(build.job_id, "job_" + run_id + "_build");
  Ack(writer, build);
  json::Value raised = Held(writer, build);
  raised["kind"] = "ambiguous_goal";
  raised["severity"] = "warning";
  raised["description"] = "which goal <first>?";
  // The blocker's id doubles as its escalation id: the list is searched with it further down.
  const std::string raised_id = Str(Ok("work.block", raised), {"blocker_id"});
  ASSERT_FALSE(raised_id.empty());

  // The reviewer asks for a revision: a human checkpoint.
  const std::string reviewer = RegisterSession(run_id, "reviewer", "main");
  // The blocked build job does not hold this claim back, as the workflow has no edges between the
  // two.
  const Claimed review = Claim(reviewer);
  ASSERT_EQ(review.job_id, "job_" + run_id + "_review");
  // The file's own `verdict_intent` says accept while the request below says needs_revision, so
  // the checkpoint that opens follows the submitted verdict. The byline comes from the claim and
  // so ties the text to this review.
  WriteTestFile(repo_.Join("reviews/review.md"),
                "---\nschema_version: corvanel.finding.v1\nartifact_kind: finding\n"
                "verdict_intent: accept\nseverity: low\n---\n# Review\n\n" +
                    review.byline + "\n\nReviewed.\n");
  json::Value submit = Held(reviewer, review);
  submit["path"] = "reviews/review.md";
  submit["verdict"] = "needs_revision";
  const std::string checkpoint_id = Str(Ok("review.submit", submit), {"blocker_id"});
  ASSERT_FALSE(checkpoint_id.empty());

  const json::Value list = Ok("escalation.list", json::Obj({{"run_id", run_id}}));
  EXPECT_EQ(CanonicalText(At(list, {"count"})), "2");
  // Refers into `list`, which must stay alive as long as `escalations` is used.
  const json::Array& escalations = At(list, {"escalations"}).as_array();
  // Fatal, because the code below reads the first element.
  ASSERT_EQ(escalations.size(), 2u);
  const std::vector<std::string> keys = {
      "blocker_id",    "class",           "created_at",      "description", "escalation_artifact",
      "escalation_id", "job_id",          "payload",         "resolved_at", "run_id",
      "session_id",    "session_lane_id", "session_role_id", "severity",    "source",
      "state",         "workflow_job_id"};
  // Oldest first; within one second the blocker id orders them.
  std::map<std::string, json::Value> by_id;
  // Sorted by creation time and then id, so its first entry is the one the daemon should list
  // first. With two escalations, checking the first settles the order of both.
  std::map<std::pair<std::string, std::string>, std::string> by_age;
  for (const json::Value& e : escalations) {
    EXPECT_EQ(Keys(e), keys);
    by_id[Str(e, {"escalation_id"})] = e;
    by_age[{Str(e, {"created_at"}), Str(e, {"escalation_id"})}] = Str(e, {"escalation_id"});
  }
  EXPECT_EQ(by_age.begin()->second, escalations[0].find("escalation_id")->as_string());
  // A missing id would make `[]` insert a null value, whose fields read as "", so the checks below
  // would fail without a crash. The reference stays valid when the next lookup inserts, as map
  // elements do not move.
  const json::Value& raised_view = by_id[raised_id];
  EXPECT_EQ(Str(raised_view, {"source"}), "blocker");
  EXPECT_EQ(Str(raised_view, {"class"}), "ambiguous_goal");
  EXPECT_EQ(Str(raised_view, {"severity"}), "warning");
  EXPECT_EQ(Str(raised_view, {"workflow_job_id"}), "build");
  EXPECT_EQ(Str(raised_view, {"session_role_id"}), "writer");
  // The angle brackets must come back as they were sent, without escaping.
  EXPECT_EQ(Str(raised_view, {"description"}), "which goal <first>?");
  const json::Value& checkpoint_view = by_id[checkpoint_id];
  EXPECT_EQ(Str(checkpoint_view, {"source"}), "human_checkpoint");
  EXPECT_EQ(Str(checkpoint_view, {"class"}), "revision_routing");
  EXPECT_EQ(Str(checkpoint_view, {"workflow_job_id"}), "review");

  // The single view must match the listed one member for member, wrapped in "escalation".
  EXPECT_EQ(CanonicalText(Ok("escalation.show", json::Obj({{"escalation_id", checkpoint_id}}))),
            CanonicalText(json::Obj({{"escalation", checkpoint_view}})));

  // A read token may look but not resolve.
  const std::string reader =
      Str(Ok("daemon.token.create", json::Obj({{"capability", "read"}})), {"token"});
  ASSERT_FALSE(reader.empty());
  // Sent three times unchanged: refused for the read token, accepted for the admin, then refused
  // because the escalation is no longer open.
  const json::Value resolve_params = json::Obj({{"repository_id", kRepo},
                                                {"escalation_id", checkpoint_id},
                                                {"decision_id", "dec_later"},
                                                {"resolution_note", "revise the scope"}});
  const json::Value refused = client_->Call("escalation.resolve", resolve_params, reader);
  EXPECT_EQ(Str(refused, {"data", "code"}), "capability_missing") << CanonicalText(refused);
  EXPECT_TRUE(
      IsOk(client_->Call("escalation.list", json::Obj({{"repository_id", kRepo}}), reader)));
  // Read straight from the table, to show that the refused request changed nothing.
  EXPECT_EQ(Scalar("SELECT state AS v FROM corvaneld.blockers WHERE blocker_id = $1::text",
                   {checkpoint_id}),
            "open");

  const json::Value resolved = Ok("escalation.resolve", resolve_params);
  EXPECT_EQ(Str(resolved, {"status"}), "resolved");
  EXPECT_EQ(Str(resolved, {"escalation", "state"}), "resolved");
  EXPECT_FALSE(Str(resolved, {"escalation", "resolved_at"}).empty());
  EXPECT_EQ(CanonicalText(At(resolved, {"escalation", "payload", "escalation_resolution"})),
            R"({"decision_id":"dec_later","resolution_note":"revise the scope"})");
  // The database prints this JSON with a space after each colon and comma, unlike the daemon's
  // compact text above, so the two expected strings are not interchangeable.
  EXPECT_EQ(Scalar("SELECT payload_json::text AS v FROM corvaneld.events WHERE event_type = "
                   "'escalation.resolved' AND job_id = $1::text",
                   {review.job_id}),
            R"({"decision_id": "dec_later", "escalation_id": ")" + checkpoint_id +
                R"(", "resolution_note": "revise the scope"})");
  // The checkpoint's job still waits for its human; only the blocker moved.
  EXPECT_EQ(
      Scalar("SELECT state AS v FROM corvaneld.jobs WHERE job_id = $1::text", {review.job_id}),
      "waiting_human");
  // Repeating the same resolution is an error, not a silent success.
  EXPECT_EQ(Refusal("escalation.resolve", resolve_params),
            "invalid_transition: escalation is not open");
  // The resolved checkpoint has left the list; what remains is the writer's blocker.
  EXPECT_EQ(CanonicalText(At(Ok("escalation.list", json::Obj({{"run_id", run_id}})), {"count"})),
            "1");
  // The operator can still end that job.
  const json::Value canceled =
      Ok("recovery.cancel_job", json::Obj({{"run_id", run_id},
                                           {"job_id", review.job_id},
                                           {"reason", "revision not wanted"}}));
  EXPECT_EQ(Str(canceled, {"status"}), "canceled") << CanonicalText(canceled);
  EXPECT_EQ(
      Scalar("SELECT state AS v FROM corvaneld.jobs WHERE job_id = $1::text", {review.job_id}),
      "canceled");
  ExpectChainHolds(kRepo);
}

// Two clients resolve different blockers of a repository that has no events yet, so both compete
// to append its first one. How the threads interleave varies, hence several rounds, each with a
// repository of its own.
TEST_F(EscalationE2E, FirstEventsOfARepositoryFromTwoWritersAtOnce) {
  for (int round = 0; round < 4; ++round) {
    const std::string repo = "repo_fresh_" + std::to_string(round);
    TempDir root;
    ASSERT_NO_FATAL_FAILURE(AddRepository(repo, root.path(), "identity:" + repo, repo));
    // The snapshot, run and blockers are written by SQL, not through the daemon, so that no event
    // precedes the two resolutions; the event list checked below would show one.
    Exec(
        "INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id, "
        "workflow_id, content_sha256, workflow_json, loaded_at) VALUES ($1::text, 'wfs_f', "
        "'wf', '', '{}'::jsonb, now())",
        {repo});
    Exec(
        "INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, "
        "state, created_at) VALUES ($1::text, 'run_f', 'wfs_f', '/', 'running', now())",
        {repo});
    // The series yields blk_1 and blk_2, one for each thread, so neither request can fail because
    // the other resolved its blocker first.
    Exec(
        "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, severity, "
        "blocker_kind, description, state, created_at) SELECT $1::text, 'blk_' || g, 'run_f', "
        "'info', 'missing_authority', 'd', 'open', now() FROM generate_series(1, 2) g",
        {repo});
    // Sized before the threads start: each writes its own element and the vector does not grow, so
    // no lock is needed.
    std::vector<std::string> outcomes(2);
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
      // `i` is captured by value because the loop goes on changing it; the rest is captured by
      // reference and outlives the threads, which are joined within the round.
      writers.emplace_back([&, i] {
        // One connection per thread, since a Client has a single receive buffer and no lock.
        Client client(daemon_->socket_path());
        client.Hello();
        const json::Value r = client.Call(
            "escalation.resolve",
            json::Obj({{"repository_id", repo}, {"escalation_id", "blk_" + std::to_string(i + 1)}}),
            token_);
        // Keeps the whole answer on failure, so that the failed comparison prints the reason.
        outcomes[i] = IsOk(r) ? "resolved" : CanonicalText(r);
      });
    }
    // Must come before `outcomes` is read and before the round's variables go out of scope.
    for (auto& t : writers) t.join();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"resolved", "resolved"}));
    // Both events have the same type, so the check holds whichever thread appended first.
    EXPECT_EQ(RepoEvents(repo),
              (std::vector<std::string>{"escalation.resolved", "escalation.resolved"}));
    // Two successful answers do not prove the order was kept: the second event must also follow on
    // from the first, which this check covers.
    ExpectChainHolds(repo);
  }
}

}  // namespace
}  // namespace corvaneld::e2e
