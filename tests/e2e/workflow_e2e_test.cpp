// The workflow read methods of the built daemon, over its socket, against a registered
// repository whose workflow files lie in a temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

// Pins the exact answers a running daemon gives when it validates, plans and draws a workflow or
// lists its templates. The fixture starts the daemon, registers a temporary directory as repo_e2e,
// writes this document there and then connects, so a test body can send requests at once. Expected
// graphs and error objects are compared as whole text, which ties the constants below to this
// document: a changed job, edge or cycle has to be carried through to both drawings and to the
// counts in the plan summary.
constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-e2e", "workflow_version": "2",
  "name": "E2E", "branch": {"suggested_name": "e2e"}, "coordinator": {},
  "lanes": {"author": {}, "reviewer": {}}, "roles": {"writer": {}, "reviewer": {}},
  "context_docs": [], "parallelism": {},
  "jobs": [
    {"id": "draft", "type": "draft", "role_id": "writer", "lane_id": "author"},
    {"id": "review", "type": "review", "role_id": "reviewer", "lane_id": "reviewer",
     "parallel_group": "checks"},
    {"id": "lint", "type": "test", "role_id": "writer", "parallel_group": "checks"},
    {"id": "apply", "type": "synthesis", "role_id": "writer", "lane_id": "author"}],
  "edges": [
    {"from": "draft", "to": "review", "on": "completed"},
    {"from": "draft", "to": "lint", "on": "completed"},
    {"from": "review", "to": "apply", "on": "completed"},
    {"from": "lint", "to": "apply", "on": "completed"}],
  "cycles": [{"from": "review", "to": "draft", "on_verdict": "needs_revision",
              "max_iterations": 2}]}
)";

// Node numbers follow the order of jobs in the document (draft 0, review 1, lint 2, apply 3),
// while the lines do not: ungrouped jobs come first, then the parallel group with lint ahead of
// review. lint has no lane_id, so its label stops at the role. The edge from review to apply is
// declared "completed" but drawn as "accepted review", and the cycle comes last as a dotted arrow
// carrying its verdict and max_iterations. The comparison is exact, including the final newline.
constexpr char kMermaid[] = R"(flowchart TD
  n0["draft<br/>draft writer/author"]
  n3["apply<br/>synthesis writer/author"]
  subgraph pg0["parallel: checks"]
    n2["lint<br/>test writer"]
    n1["review<br/>review reviewer/reviewer"]
  end
  n0 -->|completed| n1
  n0 -->|completed| n2
  n1 -->|accepted review| n3
  n2 -->|completed| n3
  n1 -.->|needs_revision max 2| n0
)";

// The same nodes, order and edge labels as the Mermaid text, with the cycle dashed. Inside this
// raw string the \n in a label is a backslash and an n, as DOT expects, not a line break.
constexpr char kDot[] = R"(digraph corvanel_workflow {
  rankdir=TB;
  node [shape=box, fontname="Helvetica"];
  n0 [label="draft\ndraft writer/author"];
  n3 [label="apply\nsynthesis writer/author"];
  subgraph cluster_checks {
    label="parallel: checks";
    n2 [label="lint\ntest writer"];
    n1 [label="review\nreview reviewer/reviewer"];
  }
  n0 -> n1 [label="completed"];
  n0 -> n2 [label="completed"];
  n1 -> n3 [label="accepted review"];
  n2 -> n3 [label="completed"];
  n1 -> n0 [style=dashed, label="needs_revision max 2"];
}
)";

class WorkflowE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before anything relies on the daemon.
    if (IsSkipped() || HasFatalFailure()) return;
    // The first start bootstraps an administrator token into the runtime directory.
    StartWithAdminToken();
    // Requests name their repository themselves, some of them another one.
    ASSERT_NO_FATAL_FAILURE(AddRepository("repo_e2e", repo_.path(), "identity:e2e", "e2e"));
    WriteTestFile(repo_.Join("workflow.json"), kWorkflow);
    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  // The repository_id must match the one registered in SetUp; the path is relative to that
  // repository's root.
  static json::Value Params(const char* workflow_path) {
    return json::Obj({{"repository_id", "repo_e2e"}, {"workflow_path", workflow_path}});
  }

  // Constructed with the fixture, before SetUp asks for its path. GoogleTest builds a new fixture
  // for each test, so files written by one test are not seen by another.
  TempDir repo_;
};

TEST_F(WorkflowE2E, DocumentMethodsAnswerThroughTheSocket) {
  // The last argument says whether the call should succeed; the result is the answer's data, or
  // the error object when it is false. Expected texts are compact, with keys in alphabetical
  // order.
  json::Value valid = Checked("workflow.validate", Params("workflow.json"), true);
  EXPECT_EQ(Text(&valid), R"({"valid":true,"workflow_id":"wf-e2e"})");

  json::Value plan = Checked("workflow.plan", Params("workflow.json"), true);
  // Four jobs take three claim steps: draft, then review and lint side by side, then apply.
  EXPECT_EQ(Text(plan.find("summary")), R"({"claim_steps":3,"cycles":1,"edges":4,"jobs":4})");
  EXPECT_EQ(Text(plan.find("workflow_version")), "\"2\"");
  // ASSERT stops the test here, because the next line dereferences the pointer.
  ASSERT_NE(plan.find("review_gates"), nullptr);
  ASSERT_EQ(plan.find("review_gates")->as_array().size(), 1u);

  // No format is sent, so this also pins mermaid as the default.
  json::Value mermaid = Checked("workflow.graph", Params("workflow.json"), true);
  EXPECT_EQ(Text(mermaid.find("format")), "\"mermaid\"");
  ASSERT_NE(mermaid.find("source"), nullptr);
  EXPECT_EQ(mermaid.find("source")->as_string(), kMermaid);

  json::Value dot_params = Params("workflow.json");
  dot_params["format"] = "dot";
  json::Value dot = Checked("workflow.graph", dot_params, true);
  ASSERT_NE(dot.find("source"), nullptr);
  EXPECT_EQ(dot.find("source")->as_string(), kDot);

  json::Value json_params = Params("workflow.json");
  json_params["format"] = "json";
  json::Value data = Checked("workflow.graph", json_params, true);
  EXPECT_EQ(Text(data.find("workflow_id")), "\"wf-e2e\"");
  // The plan embeds the same graph that the json format returns.
  EXPECT_EQ(Text(plan.find("graph")), Text(data.find("graph")));

  // Failures keep their codes and details on the wire.
  std::string ghost = kWorkflow;
  const std::string writer = "\"role_id\": \"writer\"";
  // Replaces only the first match, which belongs to draft, hence jobs[0] in the error. The search
  // text must keep the spacing used in kWorkflow: without a match, replace would throw.
  ghost.replace(ghost.find(writer), writer.size(), "\"role_id\": \"ghost\"");
  WriteTestFile(repo_.Join("ghost.json"), ghost);
  EXPECT_EQ(Text(Checked("workflow.validate", Params("ghost.json"), false)),
            R"({"code":"workflow_error","details":{"field_path":"jobs[0].role_id"},)"
            R"("message":"job \"draft\" references unknown role \"ghost\""})");
  // The test creates no such file, yet the refusal is about the path leaving the repository, not
  // about a missing file.
  EXPECT_EQ(Text(Checked("workflow.plan", Params("../outside.json"), false)),
            R"({"code":"workflow_error","details":{},)"
            R"("message":"workflow path must stay inside the repository"})");
  json::Value svg = Params("workflow.json");
  svg["format"] = "svg";
  // The expected message contains a parenthesis followed by a quote, which would end a plain raw
  // string, hence the j delimiter.
  EXPECT_EQ(Text(Checked("workflow.graph", svg, false)),
            R"({"code":"schema_invalid","details":null,)"
            R"j("message":"unknown format: \"svg\" (valid options: dot, json, mermaid)"})j");
  EXPECT_EQ(Text(Checked("workflow.validate", json::Obj({{"repository_id", "repo_e2e"}}), false)),
            R"({"code":"schema_invalid","details":{"field_path":"workflow_path"},)"
            R"("message":"workflow_path must be a non-empty string"})");
  // workflow_path is missing here too, but the unregistered repository is what gets reported.
  EXPECT_EQ(
      Text(Checked("workflow.validate",
                   json::Obj({{"repository_id", "repo_other"}, {"path", "workflow.json"}}), false)),
      R"({"code":"repo_not_registered","details":null,)"
      R"("message":"daemon RPC route requires repository_id"})");
}

// Validation is structural: a loop that the phase gates close (the synthesis job s leads back
// to a of its own phase, which s waits for) passes it; planning and preparation refuse it.
TEST_F(WorkflowE2E, ValidateAcceptsAPhaseGateLoopThatPlanAndPrepareRefuse) {
  WriteTestFile(repo_.Join("phase_loop.json"), R"({
    "schema_version": "corvanel.workflow.v1.1", "workflow_id": "wf-loop", "workflow_version": "1",
    "name": "Loop", "branch": {}, "coordinator": {}, "lanes": {"author": {}},
    "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
    "phases": [{"id": "p1"}],
    "jobs": [{"id": "a", "role_id": "writer", "phase_id": "p1"},
             {"id": "s", "role_id": "writer", "phase_id": "p1", "type": "phase_synthesis"}],
    "edges": [{"from": "s", "to": "a", "on": "completed"}], "cycles": []})");
  EXPECT_EQ(Text(Checked("workflow.validate", Params("phase_loop.json"), true)),
            R"({"valid":true,"workflow_id":"wf-loop"})");
  const std::string refusal =
      R"({"code":"workflow_error","details":{},"message":"workflow dependencies contain a cycle )"
      R"(through phase synthesis gates involving: a, s"})";
  EXPECT_EQ(Text(Checked("workflow.plan", Params("phase_loop.json"), false)), refusal);
  // run.prepare takes the path as "workflow", and Refusal yields "code: message" without the
  // details.
  EXPECT_EQ(Refusal("run.prepare",
                    json::Obj({{"repository_id", "repo_e2e"}, {"workflow", "phase_loop.json"}})),
            "workflow_error: workflow dependencies contain a cycle through phase synthesis gates "
            "involving: a, s");
}

TEST_F(WorkflowE2E, TemplateMethodsAnswerThroughTheSocket) {
  json::Value listed =
      Checked("workflow.templates.list", json::Obj({{"repository_id", "repo_e2e"}}), true);
  ASSERT_NE(listed.find("templates"), nullptr);
  const json::Array& all = listed.find("templates")->as_array();
  // Has to hold before front() and back() are used, which are undefined on an empty array. The
  // count changes whenever a template is added or removed.
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(Text(all.front().find("template_id")), "\"author_reviewer\"");
  EXPECT_EQ(Text(all.front().find("kind")), "\"lane_set\"");
  EXPECT_EQ(Text(all.back().find("template_id")), "\"review\"");
  EXPECT_EQ(Text(all.back().find("kind")), "\"shape\"");

  json::Value shown =
      Checked("workflow.templates.show",
              json::Obj({{"repository_id", "repo_e2e"}, {"template_id", "minimal"}}), true);
  EXPECT_EQ(Text(shown.find("kind")), "\"shape\"");
  EXPECT_EQ(Text(shown.find("template_id")), "\"minimal\"");

  // The plural "shapes" is refused: a kind must match exactly.
  EXPECT_EQ(Text(Checked("workflow.templates.list",
                         json::Obj({{"repository_id", "repo_e2e"}, {"kind", "shapes"}}), false)),
            R"({"code":"workflow_error","details":{"field_path":"kind",)"
            R"("hint":"Use `workflow templates list --kind shape` or `--kind lane_set`."},)"
            R"("message":"template kind must be shape or lane_set"})");
  EXPECT_EQ(
      Text(Checked("workflow.templates.show",
                   json::Obj({{"repository_id", "repo_e2e"}, {"template_id", "nope"}}), false)),
      R"({"code":"workflow_error","details":{"field_path":"template_id",)"
      R"("hint":"Run `corvanel workflow templates list` to see available templates."},)"
      R"("message":"unknown workflow template: nope"})");
}

}  // namespace
}  // namespace corvaneld::e2e
