/*
 * Compares the Mermaid and DOT renderings with full expected texts and probes the tolerant
 * handling of malformed graphs. The main graph is produced by GraphData from a complete workflow
 * document, so the goldens also depend on how that call shapes nodes and gates. The remaining
 * cases pass hand-written JSON straight to the renderers or their building blocks, and one feeds
 * the DOT text to the installed Graphviz program.
 */
#include "workflowauthoring/render.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "workflowauthoring/plan.h"

namespace corvaneld::workflowauthoring {
namespace {

json::Value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text()) << "\n" << text;
  return v.ok() ? v.value() : json::Value();
}

// Two parallel groups (a capital letter sorts first), a job without type or lane, a role with a
// double quote and a backslash, a verdict-gated edge and a review cycle.
json::Value GoldenGraph() {
  // Inside this raw string the JSON escapes are still in force, so the role name decodes to
  // qa"\lead, with one quote and one backslash. The role must be spelled the same way under
  // `roles` and in the lint job, or validation would reject it.
  json::Value doc = ParseOrDie(R"({
    "schema_version": "corvanel.workflow.v1", "workflow_id": "wf", "workflow_version": "1",
    "name": "WF", "branch": {}, "coordinator": {}, "lanes": {"author": {}, "reviewer": {}},
    "roles": {"writer": {}, "reviewer": {}, "qa\"\\lead": {}}, "context_docs": [],
    "parallelism": {},
    "jobs": [
      {"id": "draft", "type": "draft", "role_id": "writer", "lane_id": "author"},
      {"id": "review", "type": "review", "role_id": "reviewer", "lane_id": "reviewer",
       "parallel_group": "pre-merge checks"},
      {"id": "lint", "type": "test", "role_id": "qa\"\\lead", "parallel_group": "pre-merge checks"},
      {"id": "bench", "role_id": "writer", "lane_id": "", "parallel_group": "B"},
      {"id": "apply", "type": "synthesis", "role_id": "writer", "lane_id": "author",
       "parallel_group": ""}
    ],
    "edges": [
      {"from": "draft", "to": "review", "on": "completed"},
      {"from": "draft", "to": "lint", "on": "completed"},
      {"from": "draft", "to": "bench", "on": "completed"},
      {"from": "review", "to": "apply", "on": "completed"},
      {"from": "lint", "to": "apply", "on": "completed"},
      {"from": "bench", "to": "apply", "on": "completed"}
    ],
    "cycles": [{"from": "review", "to": "draft", "on_verdict": "needs_revision",
                "max_iterations": 2}]})");
  auto data = GraphData(doc);
  EXPECT_TRUE(data.ok()) << data.error().text();
  // Returns a copy, since `data` ends with this function.
  return *data->find("graph");
}

// The numbers follow the job list (draft 0, review 1, lint 2, bench 3, apply 4) while the lines
// follow the layout. That is why n4 comes second, its empty group counting as none, and why lint
// (n2) precedes review (n1) inside their group.
constexpr char kMermaidGolden[] = R"(flowchart TD
  n0["draft<br/>draft writer/author"]
  n4["apply<br/>synthesis writer/author"]
  subgraph pg0["parallel: B"]
    n3["bench<br/>generic writer"]
  end
  subgraph pg1["parallel: pre-merge checks"]
    n2["lint<br/>test qa\"\\lead"]
    n1["review<br/>review reviewer/reviewer"]
  end
  n0 -->|completed| n1
  n0 -->|completed| n2
  n0 -->|completed| n3
  n1 -->|accepted review| n4
  n2 -->|completed| n4
  n3 -->|completed| n4
  n1 -.->|needs_revision max 2| n0
)";

// In this raw string the break between job id and type is a backslash followed by the letter n,
// which is what Graphviz expects to read, and not a real line feed.
constexpr char kDotGolden[] = R"(digraph corvanel_workflow {
  rankdir=TB;
  node [shape=box, fontname="Helvetica"];
  n0 [label="draft\ndraft writer/author"];
  n4 [label="apply\nsynthesis writer/author"];
  subgraph cluster_B {
    label="parallel: B";
    n3 [label="bench\ngeneric writer"];
  }
  subgraph cluster_pre_merge_checks {
    label="parallel: pre-merge checks";
    n2 [label="lint\ntest qa\"\\lead"];
    n1 [label="review\nreview reviewer/reviewer"];
  }
  n0 -> n1 [label="completed"];
  n0 -> n2 [label="completed"];
  n0 -> n3 [label="completed"];
  n1 -> n4 [label="accepted review"];
  n2 -> n4 [label="completed"];
  n3 -> n4 [label="completed"];
  n1 -> n0 [style=dashed, label="needs_revision max 2"];
}
)";

TEST(Render, MermaidGolden) { EXPECT_EQ(Mermaid(GoldenGraph()), kMermaidGolden); }

TEST(Render, DotGolden) { EXPECT_EQ(DOT(GoldenGraph()), kDotGolden); }

TEST(Render, EmptyGraph) {
  // An empty object, a null value and members of the wrong type must all render as a graph without
  // content, leaving just the fixed lines.
  for (const json::Value& g : {json::Value::EmptyObject(), json::Value(),
                               ParseOrDie(R"({"nodes": "x", "edges": null, "cycles": 3})")}) {
    EXPECT_EQ(Mermaid(g), "flowchart TD\n");
    EXPECT_EQ(DOT(g),
              "digraph corvanel_workflow {\n  rankdir=TB;\n"
              "  node [shape=box, fontname=\"Helvetica\"];\n}\n");
  }
}

TEST(Render, LooseInput) {
  // Non-object entries are dropped before positions are counted; missing texts read as empty;
  // an edge end without a node gets the empty name; a gate that is not an object is plain.
  json::Value g = ParseOrDie(R"({
    "nodes": [7, {"job_id": "a", "type": "", "role_id": 5, "lane_id": null}, "x",
              {"job_id": "b", "role_id": "r", "lane_id": "l", "parallel_group": null}],
    "edges": [{"from": "a", "to": "ghost", "gate": {"requires_verdict": null}},
              {"from": "b", "to": "a", "gate": "requires_verdict"}, 4],
    "cycles": [{"from": "b", "to": "a"}, {"from": "a", "to": "b", "max_iterations": "3"}]})");
  // The number 7 is dropped, so a is n0 and b is n1. The edge to "ghost" ends after the blank that
  // follows its label. The missing limit prints as <nil>, and the limit given as text prints
  // without quotes.
  EXPECT_EQ(Mermaid(g),
            "flowchart TD\n"
            "  n0[\"a<br/>generic \"]\n"
            "  n1[\"b<br/>generic r/l\"]\n"
            "  n0 -->|accepted review| \n"
            "  n1 -->|completed| n0\n"
            "  n1 -.->|needs_revision max <nil>| n0\n"
            "  n0 -.->|needs_revision max 3| n1\n");
}

TEST(Render, ClusterIdentifiers) {
  EXPECT_EQ(dotClusterID("build-a/b", 0), "cluster_build_a_b");
  EXPECT_EQ(dotClusterID("x-y", 0), "cluster_x_y");
  EXPECT_EQ(dotClusterID("x.y", 1), "cluster_x_y");
  // Nothing survives the trimming in this case and the next, so the position supplies the name.
  EXPECT_EQ(dotClusterID("--", 2), "cluster_pg2");
  EXPECT_EQ(dotClusterID("_", 4), "cluster_pg4");
  // Blanks become underscores first, giving "__a_b__", and then the outer ones are trimmed while
  // the inner one stays.
  EXPECT_EQ(dotClusterID(" _a b_ ", 0), "cluster_a_b");
  EXPECT_EQ(mermaidLabel(R"(a"b\c)"), R"(a\"b\\c)");
  // The backslash is doubled and the quote gains one of its own, which makes three backslashes
  // before the quote.
  EXPECT_EQ(dotLabel(R"(\")"), R"(\\\")");
}

TEST(Render, NodeNamesTakeOverOnRepeatedIds) {
  // The second "a" sits at position 2 and replaces the name n0 given to the first.
  NodeNames names = nodeNames(ParseOrDie(R"([{"job_id": "a"}, {"job_id": "b"}, {"job_id": "a"}])"));
  EXPECT_EQ(names.at("a"), "n2");
  EXPECT_EQ(names.at("b"), "n1");
}

// Graphviz itself must accept what we write, escapes and clusters included.
TEST(Render, GraphvizReadsTheDot) {
  auto dot = base::LookPath("dot");
  // A missing program fails the test instead of skipping it.
  ASSERT_TRUE(dot.ok()) << "graphviz is not installed (scripts/setup installs it)";
  base::ProcessSpec spec;
  spec.argv = {dot.value(), "-Tsvg"};
  // No input file is named in the arguments, so dot reads the graph from standard input and writes
  // the SVG to standard output.
  spec.stdin_data = DOT(GoldenGraph());
  spec.timeout = std::chrono::seconds(60);
  auto run = base::Run(spec);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_TRUE(run->Succeeded()) << run->stderr_data;
  // Graphviz can print a warning and still exit with success, so the exit status alone would not
  // show that the text was accepted without complaint.
  EXPECT_EQ(run->stderr_data, "");
  EXPECT_NE(run->stdout_data.find("<svg"), std::string::npos);
  EXPECT_NE(run->stdout_data.find("cluster_pre_merge_checks"), std::string::npos);
  // One backslash remains and the quote appears as an XML entity, which proves that Graphviz undid
  // our escaping and recovered the original role name.
  EXPECT_NE(run->stdout_data.find("qa&quot;\\lead"), std::string::npos) << run->stdout_data;
}

}  // namespace
}  // namespace corvaneld::workflowauthoring
