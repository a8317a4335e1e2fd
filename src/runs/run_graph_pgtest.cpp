// run.graph over real rows: a run prepared by run.prepare with extra attempts, verdicts and
// dependency rows inserted by the test, in each of the four formats; and a run whose rows the test
// writes by hand (a snapshot held as JSON text, no dependency rows, awkward job ids).
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "runs/run_fixture_pgtest.h"
#include "runs/run_graph.h"

namespace corvaneld::runs {
namespace {
using namespace corvaneld::runtest;

using runtest::kRepo;

// The text comes out compact with object keys sorted by name, so two equal documents give equal
// strings. A value that can't be written becomes a marker text, which makes the comparison fail
// with something readable.
std::string Text(const json::Value& v) {
  auto text = json::Write(v);
  return text.ok() ? text.value() : "<unwritable>";
}

// The compact text of a JSON document written by hand, for comparing with a result.
std::string Canon(const std::string& text) {
  // Parsing and writing again removes the hand-written spacing and key order, so an expected
  // document may list its keys in whatever order reads best.
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  // A function that returns a value can't use ASSERT, so after the failed EXPECT the code goes on
  // to here and must not touch the value of a failed result.
  return v.ok() ? Text(v.value()) : "<invalid>";
}

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again: a match at 3 with a 7 character replacement continues at 10. The
// searched text must not be empty, since an empty one matches at each position and the loop would
// not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The three jobs cover full, partial and default settings: draft sets type, lane, write scope and
// artifacts, review leaves out its lane, and build has no type and an empty lane. The formats must
// show build as type generic and without a lane. The expected texts in the first test repeat these
// values, so a change here has to be made there too.
constexpr char kGraphWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_graph", "workflow_version": "2",
  "name": "Graph", "branch": {"mode": "auto", "suggested_name": "feature/g"}, "coordinator": {},
  "lanes": {"main": {}}, "roles": {"writer": {}, "reviewer": {}}, "context_docs": [],
  "parallelism": {},
  "jobs": [
    {"id": "draft", "type": "draft", "role_id": "writer", "lane_id": "main", "max_attempts": 3,
     "write_scope": {"mode": "repo_write"},
     "expected_artifacts": [{"logical_name": "draft", "kind": "handoff",
                             "path": "docs/draft.md", "required": true}]},
    {"id": "review", "type": "review", "role_id": "reviewer", "fresh_session_required": true},
    {"id": "build", "role_id": "writer", "lane_id": ""}],
  "edges": [
    {"from": "draft", "to": "review", "on": "completed"},
    {"from": "review", "to": "build", "on": "completed"}],
  "cycles": [{"from": "review", "to": "draft", "on_verdict": "needs_revision",
              "max_iterations": 2}]}
)";

// The tests call the handler directly with an envelope and check what it returns. The insert
// helpers write rows straight into the tables, which allows states that preparation alone does not
// produce, such as several attempts of one job.
class RunGraphTest : public runtest::RunEngineTest {
 protected:
  Result<json::Value> Graph(const std::string& run_id, const std::string& format,
                            const std::string& repository_id = kRepo) {
    rpc::Envelope env;
    env.request_id = "req_graph";
    env.method = "run.graph";
    env.params = json::Obj({{"repository_id", repository_id}, {"run_id", run_id}});
    // An empty format leaves the key out of the parameters instead of sending an empty string, so
    // the handler's default gets tested.
    if (!format.empty()) env.params["format"] = format;
    return HandleRunGraph(ctx(), runner(), env);
  }

  // The source text of a text format.
  std::string Source(const std::string& run_id, const std::string& format) {
    auto got = Graph(run_id, format);
    // The streamed message is evaluated only if the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(got.ok()) << got.error().text();
    if (!got.ok()) return "<failed>";
    // The value is compared as JSON text, hence the added quotes: for dot the expected text is
    // "dot" with its quotes. An empty request must be answered with the name mermaid.
    EXPECT_EQ(Text(*got->find("format")), "\"" + (format.empty() ? "mermaid" : format) + "\"");
    return got->find("source")->as_string();
  }

  // Another attempt of a workflow job, as its own row.
  void AddAttempt(const std::string& run_id, const std::string& workflow_job_id, int attempt,
                  const std::string& state, const std::string& job_type) {
    // The row's id is the prepared job's id plus a suffix, for example _a3 for attempt 3, and
    // serves as idempotency key too, so attempts of one job don't collide. The prepared row itself
    // is attempt 1 and has no suffix. The workflow job id doubles as title, and the role is fixed
    // to writer.
    Exec(
        "INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title, "
        "job_type, role_id, state, attempt, idempotency_key, created_at) VALUES ($1::text, "
        "$2::text, $3::text, $4::text, $4::text, $5::text, 'writer', $6::text, $7::integer, "
        "$2::text, now())",
        {kRepo, JobID(run_id, workflow_job_id) + "_a" + std::to_string(attempt), run_id,
         workflow_job_id, job_type, state, attempt});
  }

  // Both ids are those of job rows, not workflow job ids. The job that waits comes first, so a
  // call with review and draft is drawn as the edge draft -> review, the reverse of the argument
  // order.
  void AddDependency(const std::string& job_id, const std::string& depends_on,
                     const std::string& gate) {
    Exec(
        "INSERT INTO corvaneld.job_dependencies (repository_id, job_id, depends_on_job_id, "
        "gate_json) VALUES ($1::text, $2::text, $3::text, $4::jsonb)",
        {kRepo, job_id, depends_on, gate});
  }

  // The time is passed in rather than taken from now(), so a test can set up ties. The rationale
  // is a db::Arg because it may be NULL. Posture comes before created_at here but after it in the
  // statement; both are strings, so the compiler won't notice if they are swapped.
  void AddVerdict(const std::string& run_id, const std::string& job_id,
                  const std::string& verdict_id, const std::string& session_id,
                  const std::string& verdict, const db::Arg& rationale, const std::string& posture,
                  const std::string& created_at) {
    Exec(
        "INSERT INTO corvaneld.verdicts (repository_id, verdict_id, run_id, job_id, session_id, "
        "verdict, rationale, created_at, posture) VALUES ($1::text, $2::text, $3::text, "
        "$4::text, $5::text, $6::text, $7::text, $8::timestamptz, $9::text)",
        {kRepo, verdict_id, run_id, job_id, session_id, verdict, rationale, created_at, posture});
  }
};

// The Mermaid output contains this whole block whichever states occur in the run, between the
// edges and the class lines. The order of the lines is part of the expected text.
constexpr char kClassDefs[] =
    "  classDef state-completed fill:#c8e6c9\n"
    "  classDef state-running fill:#bbdefb\n"
    "  classDef state-claimed fill:#bbdefb\n"
    "  classDef state-acked fill:#bbdefb\n"
    "  classDef state-blocked fill:#fff59d\n"
    "  classDef state-stale_lease fill:#fff59d\n"
    "  classDef state-waiting_human fill:#fff59d\n"
    "  classDef state-failed fill:#ffcdd2\n"
    "  classDef state-canceled fill:#ffcdd2\n"
    "  classDef state-queued fill:#e0e0e0\n"
    "  classDef state-pending fill:#f5f5f5\n";

// One run is taken from its fresh state through retries and competing verdicts, then read in the
// four formats. The steps build on each other: the rows added in the middle decide the texts
// expected after them.
TEST_F(RunGraphTest, PreparedRunWithRetriedJobInEveryFormat) {
  WriteWorkflow("graph.json", kGraphWorkflow);
  const std::string run = Prepare("graph.json");
  ASSERT_FALSE(run.empty());
  const std::string draft = JobID(run, "draft");
  const std::string review = JobID(run, "review");

  // Fresh from preparation: every job blocked, the stored dependency rows as edges.
  EXPECT_EQ(Source(run, "ascii"),
            "draft [blocked]\nreview [blocked]\nbuild [blocked]\n"
            "draft -> review\nreview -> build\n");

  // draft failed twice and runs its third attempt; the review dependency on each attempt has a
  // gate of its own, and the one on the newest attempt must win.
  SetJobState(draft, "failed");
  // Attempt 3 is inserted before attempt 2, so choosing the row inserted last would report failed.
  // The expected running and attempt 3 hold only if the attempt number decides.
  AddAttempt(run, "draft", 3, "running", "draft");
  AddAttempt(run, "draft", 2, "failed", "draft");
  AddDependency(review, draft + "_a2", R"({"on": "completed_a2"})");
  AddDependency(review, draft + "_a3", R"({"on": "completed_a3"})");
  // Skipped has no Mermaid class, so this job must get state-canceled there, while the plain text
  // and current_state in the JSON keep the word skipped.
  SetJobState(JobID(run, "build"), "skipped");
  // Three verdicts on the review: the two latest share a time, the greater id wins; its empty
  // posture reads as neutral.
  SeedSession(run, "sess_1");
  SeedSession(run, "sess_2");
  SeedSession(run, "sess_3");
  AddVerdict(run, review, "v_a", "sess_1", "reject", "first", "critical", "2026-05-01T10:00:00Z");
  // This verdict is inserted before v_b, so insertion order would pick the wrong one of the two.
  // Its NULL rationale must reach the JSON as null.
  AddVerdict(run, review, "v_c", "sess_2", "accept", db::Arg(), "", "2026-05-01T11:00:00Z");
  AddVerdict(run, review, "v_b", "sess_3", "needs_revision", "tie", "strict",
             "2026-05-01T11:00:00Z");

  // Nodes are named n0, n1 and n2 by document order, so the job ids appear only inside labels. The
  // edge label does not repeat the gate's "on": the gate completed_a3 still reads "completed", and
  // a gate with requires_verdict reads "accepted review". The dashed arrow is the cycle, labelled
  // with its verdict and iteration limit.
  EXPECT_EQ(Source(run, ""), std::string("flowchart TD\n"
                                         "  n0[\"draft<br/>draft writer/main\"]\n"
                                         "  n1[\"review<br/>review reviewer\"]\n"
                                         "  n2[\"build<br/>generic writer\"]\n"
                                         "  n0 -->|completed| n1\n"
                                         "  n1 -->|accepted review| n2\n"
                                         "  n1 -.->|needs_revision max 2| n0\n") +
                                 kClassDefs +
                                 "  class n0 state-running\n"
                                 "  class n1 state-blocked\n"
                                 "  class n2 state-canceled\n");
  EXPECT_EQ(Source(run, "mermaid"), Source(run, ""));
  // DOT output carries no job states, so the retries and the skipped job leave no trace in it. The
  // doubled backslash puts a backslash and an n into the label, which DOT itself turns into a line
  // break.
  EXPECT_EQ(Source(run, "dot"),
            "digraph corvanel_workflow {\n"
            "  rankdir=TB;\n"
            "  node [shape=box, fontname=\"Helvetica\"];\n"
            "  n0 [label=\"draft\\ndraft writer/main\"];\n"
            "  n1 [label=\"review\\nreview reviewer\"];\n"
            "  n2 [label=\"build\\ngeneric writer\"];\n"
            "  n0 -> n1 [label=\"completed\"];\n"
            "  n1 -> n2 [label=\"accepted review\"];\n"
            "  n1 -> n0 [style=dashed, label=\"needs_revision max 2\"];\n"
            "}\n");
  // Plain text lists jobs and edges but leaves out the cycle from review back to draft.
  EXPECT_EQ(Source(run, "ascii"),
            "draft [running]\nreview [blocked]\nbuild [skipped]\n"
            "draft -> review\nreview -> build\n");

  auto json_graph = Graph(run, "json");
  ASSERT_TRUE(json_graph.ok()) << json_graph.error().text();
  // RUN stands in for the generated run id and is replaced after the document is in compact form;
  // it must not occur elsewhere in the expected text. The requires_verdict list is not in the
  // workflow document: it comes from the stored dependency row. The latest_verdict key belongs to
  // the review job alone.
  EXPECT_EQ(Text(*json_graph), ReplaceAll(Canon(R"({
    "run_id": "RUN", "workflow_id": "wf_graph", "workflow_version": "2",
    "graph": {
      "nodes": [
        {"job_id": "draft", "type": "draft", "role_id": "writer", "lane_id": "main",
         "parallel_group": null, "fresh_session_required": false,
         "write_scope_mode": "repo_write",
         "expected_artifacts": [{"logical_name": "draft", "kind": "handoff",
                                 "path": "docs/draft.md", "required": true}],
         "current_state": "running", "attempt": 3, "state_class": "state-running"},
        {"job_id": "review", "type": "review", "role_id": "reviewer", "lane_id": null,
         "parallel_group": null, "fresh_session_required": true, "write_scope_mode": null,
         "expected_artifacts": [],
         "current_state": "blocked", "attempt": 1, "state_class": "state-blocked",
         "latest_verdict": {"verdict_id": "v_c", "verdict": "accept", "rationale": null,
                            "findings_artifact_id": null, "posture": "neutral"}},
        {"job_id": "build", "type": "generic", "role_id": "writer", "lane_id": null,
         "parallel_group": null, "fresh_session_required": false, "write_scope_mode": null,
         "expected_artifacts": [],
         "current_state": "skipped", "attempt": 1, "state_class": "state-canceled"}],
      "edges": [
        {"from": "draft", "to": "review", "gate": {"on": "completed_a3"}},
        {"from": "review", "to": "build",
         "gate": {"on": "completed", "requires_verdict": ["accept", "accept_with_findings"]}}],
      "cycles": [{"from": "review", "to": "draft", "on_verdict": "needs_revision",
                  "max_iterations": 2}]}})"),
                                          "RUN", run));

  // The same run is unknown to another repository.
  SeedRepository("repo_other", repo_.path() + "/other");
  // The run exists, but under kRepo. The lookup goes by repository and run together, so the answer
  // is the same not_found as for an id that does not exist at all.
  auto other = Graph(run, "json", "repo_other");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().code(), "not_found");
  EXPECT_EQ(other.error().text(), "run not found: " + run);
  EXPECT_TRUE(other.error().details().is_null());
}

TEST_F(RunGraphTest, HandWrittenRunWithoutDependencyRows) {
  // The snapshot holds the document as JSON text and names neither its id nor its version; the
  // job ids carry the characters an array literal must escape.
  const std::string doc = R"({"jobs": [
      {"id": "B", "type": "review", "role_id": "rev"},
      {"id": "a\"q,}\\", "type": "build", "role_id": "w", "lane_id": "x"},
      {"id": "C", "type": "review", "role_id": "rev"},
      {"id": "ghost", "role_id": "w"}],
    "edges": [{"from": "B", "to": "a\"q,}\\"}, {"from": "", "to": "B"},
              {"from": "C", "to": "ghost", "on": "failed"}],
    "cycles": []})";
  // to_jsonb on a text stores one JSON string holding the document, where a cast to jsonb would
  // store an object; the handler has to parse that string before it finds any jobs. The
  // workflow_id column supplies the id the document lacks, and the NULL version has nothing to
  // fill it.
  Exec(
      "INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id, "
      "workflow_id, workflow_version, content_sha256, workflow_json, loaded_at) VALUES "
      "($1::text, 'wfs_hand', 'wf_col', NULL, '', to_jsonb($2::text), now())",
      {kRepo, doc});
  Exec(
      "INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, state, "
      "created_at) VALUES ($1::text, 'run_hand', 'wfs_hand', '/srv', 'running', now())",
      {kRepo});
  // This is the job id of review job B, one of the two ids whose verdicts are looked up. In a
  // PostgreSQL array literal a bare comma separates elements, and quotes, braces and backslashes
  // have meaning too. If the id were not escaped properly, B's verdict would not be found.
  const std::string weird = "job_B,\"}\\{";
  // The document's fourth job, ghost, gets no row on purpose: it has to appear as pending with a
  // null attempt.
  for (const auto& [job_id, workflow_job_id, type, state] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {weird, "B", "review", "completed"},
           {"job_aq", "a\"q,}\\", "build", "queued"},
           {"job_C", "C", "review", "queued"}}) {
    // The rows give role w to B and C, while the document says rev. The expected labels show rev,
    // so roles are drawn from the document and the rows contribute the state.
    Exec(
        "INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title, "
        "job_type, role_id, state, idempotency_key, created_at) VALUES ($1::text, $2::text, "
        "'run_hand', $3::text, 't', $4::text, 'w', $5::text, $2::text, now())",
        {kRepo, job_id, workflow_job_id, type, state});
  }
  SeedSession("run_hand", "sess_h");
  // Only B gets a verdict. C is a review job too and shows the case of a review without one.
  Exec(
      "INSERT INTO corvaneld.verdicts (repository_id, verdict_id, run_id, job_id, session_id, "
      "verdict, rationale, findings_artifact_id, created_at, posture) VALUES ($1::text, 'v_1', "
      "'run_hand', $2::text, 'sess_h', 'accept_with_findings', 'ok', NULL, now(), 'lenient')",
      {kRepo, weird});

  // Edges from the snapshot: never verdict-gated, so always "completed".
  EXPECT_EQ(Source("run_hand", "mermaid"), std::string("flowchart TD\n"
                                                       "  n0[\"B<br/>review rev\"]\n"
                                                       "  n1[\"a\\\"q,}\\\\<br/>build w/x\"]\n"
                                                       "  n2[\"C<br/>review rev\"]\n"
                                                       "  n3[\"ghost<br/>generic w\"]\n"
                                                       "  n0 -->|completed| n1\n"
                                                       "  n2 -->|completed| n3\n") +
                                               kClassDefs +
                                               "  class n0 state-completed\n"
                                               "  class n1 state-queued\n"
                                               "  class n2 state-queued\n"
                                               "  class n3 state-pending\n");
  // The label must escape the quote and the backslash of the second job's id. Its trailing
  // backslash becomes two, followed by the backslash and n of the line break, so three backslashes
  // stand before the n in the output.
  EXPECT_EQ(Source("run_hand", "dot"),
            "digraph corvanel_workflow {\n"
            "  rankdir=TB;\n"
            "  node [shape=box, fontname=\"Helvetica\"];\n"
            "  n0 [label=\"B\\nreview rev\"];\n"
            "  n1 [label=\"a\\\"q,}\\\\\\nbuild w/x\"];\n"
            "  n2 [label=\"C\\nreview rev\"];\n"
            "  n3 [label=\"ghost\\ngeneric w\"];\n"
            "  n0 -> n1 [label=\"completed\"];\n"
            "  n2 -> n3 [label=\"completed\"];\n"
            "}\n");
  // Plain text writes the ids without escaping. The document's edge with an empty "from" appears
  // in none of the formats.
  EXPECT_EQ(Source("run_hand", "ascii"),
            "B [completed]\na\"q,}\\ [queued]\nC [queued]\nghost [pending]\n"
            "B -> a\"q,}\\\nC -> ghost\n");

  auto got = Graph("run_hand", "json");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Text(*got->find("workflow_id")), R"("wf_col")");
  EXPECT_EQ(Text(*got->find("workflow_version")), "null");
  const json::Array& nodes = got->find("graph")->find("nodes")->as_array();
  // ASSERT stops the test here if the count differs, so the indexes 0 to 3 below are valid.
  ASSERT_EQ(nodes.size(), 4u);
  // This text is compared without Canon, so its keys must be written in sorted order.
  EXPECT_EQ(Text(*nodes[0].find("latest_verdict")),
            R"({"findings_artifact_id":null,"posture":"lenient","rationale":"ok",)"
            R"("verdict":"accept_with_findings","verdict_id":"v_1"})");
  EXPECT_EQ(nodes[1].find("latest_verdict"), nullptr);  // a build job has no such key
  // find returns nullptr for an absent key and a pointer to a JSON null for a key that is present
  // but empty. A review job without a verdict must give the second.
  EXPECT_EQ(Text(*nodes[2].find("latest_verdict")), "null");
  EXPECT_EQ(Text(*nodes[3].find("current_state")), R"("pending")");
  EXPECT_EQ(Text(*nodes[3].find("attempt")), "null");
  EXPECT_EQ(Text(*nodes[3].find("state_class")), R"("state-pending")");
  EXPECT_EQ(nodes[3].find("latest_verdict"), nullptr);
  // The JSON gate keeps what the snapshot says: C's edge stays "failed" although the drawings
  // label it "completed". B's edge has no "on" and gets "completed" as default.
  EXPECT_EQ(Text(*got->find("graph")->find("edges")),
            R"([{"from":"B","gate":{"on":"completed"},"to":"a\"q,}\\"},)"
            R"({"from":"C","gate":{"on":"failed"},"to":"ghost"}])");

  auto missing = Graph("run_nope", "ascii");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "not_found");
  EXPECT_EQ(missing.error().text(), "run not found: run_nope");
}

// Both orders are checked at once: jobs must stay in document order, while edges are sorted by
// from and then by to.
TEST_F(RunGraphTest, DependencyEdgesKeepByteOrder) {
  // Upper case sorts before lower case in byte order, whatever the database's collation says.
  WriteWorkflow("order.json", R"({
    "schema_version": "corvanel.workflow.v1", "workflow_id": "wf_order", "workflow_version": "1",
    "name": "Order", "branch": {}, "coordinator": {}, "lanes": {}, "roles": {"w": {}},
    "context_docs": [], "parallelism": {},
    "jobs": [{"id": "b", "role_id": "w"}, {"id": "a", "role_id": "w"}, {"id": "Z", "role_id": "w"},
             {"id": "_x", "role_id": "w"}],
    "edges": [{"from": "b", "to": "a", "on": "completed"},
              {"from": "Z", "to": "a", "on": "completed"},
              {"from": "_x", "to": "b", "on": "completed"},
              {"from": "Z", "to": "_x", "on": "completed"}],
    "cycles": []})");
  const std::string run = Prepare("order.json");
  ASSERT_FALSE(run.empty());
  // In ASCII, Z is 90, _ is 95, a is 97 and b is 98. So both edges from Z come first, with _x
  // ahead of a, then the one from _x, then the one from b. Document order would start with b -> a
  // instead.
  EXPECT_EQ(Source(run, "ascii"),
            "b [blocked]\na [blocked]\nZ [blocked]\n_x [blocked]\n"
            "Z -> _x\nZ -> a\n_x -> b\nb -> a\n");
}

}  // namespace
}  // namespace corvaneld::runs
