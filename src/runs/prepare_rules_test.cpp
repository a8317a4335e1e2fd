#include "runs/prepare_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvaneld::runs {
namespace {

json::Value Doc(const std::string& text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? doc.value() : json::Value();
}

// A v1 document with the given jobs (and optionally edges and extra top-level members).
std::string V1(const std::string& jobs, const std::string& edges = "[]",
               const std::string& extra = "") {
  return R"({"schema_version":"corvanel.workflow.v1","workflow_id":"wf","branch":{},)"
         R"("lanes":{"main":{},"void":null},"roles":{"writer":{},"ghost":null},"jobs":)" +
         jobs + R"(,"edges":)" + edges + extra + "}";
}

// A v1.1 document with phases A, B and C: a1, a2 and the synthesis as in A; b1 and bs in B; c1
// and cs in C.
std::string Phased(const std::string& edges) {
  return R"({"schema_version":"corvanel.workflow.v1.1","workflow_id":"wf","branch":{},)"
         R"("lanes":{},"roles":{"w":{}},"phases":[{"id":"A"},{"id":"B"},{"id":"C"}],"jobs":[)"
         R"({"id":"a1","role_id":"w","phase_id":"A"},{"id":"a2","role_id":"w","phase_id":"A"},)"
         R"({"id":"as","role_id":"w","phase_id":"A","type":"phase_synthesis"},)"
         R"({"id":"b1","role_id":"w","phase_id":"B"},)"
         R"({"id":"bs","role_id":"w","phase_id":"B","type":"phase_synthesis"},)"
         R"({"id":"c1","role_id":"w","phase_id":"C"},)"
         R"({"id":"cs","role_id":"w","phase_id":"C","type":"phase_synthesis"}],"edges":)" +
         edges + "}";
}

std::string Edge(const char* from, const char* to) {
  return std::string(R"({"from":")") + from + R"(","to":")" + to + R"(","on":"completed"})";
}

std::string Refusal(const std::string& text) {
  auto got = validateWorkflowForPrepare(Doc(text));
  if (got.ok()) return "<accepted>";
  EXPECT_EQ(got.error().code(), "workflow_error");
  EXPECT_TRUE(got.error().details().is_null());
  return got.error().text();
}

TEST(PrepareRules, RefusesWithTheFirstProblemInOrder) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const std::string writer = R"({"id":"a","role_id":"writer"})";
  const std::string abc = R"([{"id":"c","role_id":"writer"},{"id":"a","role_id":"writer"},)"
                          R"({"id":"b","role_id":"writer"}])";
  const Case cases[] = {
      // Presence only: null counts as present; the first missing key in the fixed order.
      {R"({"schema_version":"corvanel.workflow.v1","workflow_id":null,"roles":{},"jobs":[]})",
       "workflow is missing required field branch"},
      {R"({"schema_version":"corvanel.workflow.v2","workflow_id":"wf","branch":{},"lanes":{},)"
       R"("roles":{},"jobs":[]})",
       "workflow schema_version must be one of: corvanel.workflow.v1, corvanel.workflow.v1.1"},
      {V1("[" + writer + R"(,{"id":"","role_id":"writer"}])"),
       "jobs[1].id must be a non-empty string"},
      {V1("[" + writer + "," + writer + "]"), "duplicate job id \"a\""},
      {V1(R"([{"id":"a","role_id":"ghost"}])"), "job \"a\" references unknown role \"ghost\""},
      {V1(R"([{"id":"a"}])"), "job \"a\" references unknown role \"\""},
      {V1(R"([{"id":"a","role_id":"writer","lane_id":"void"}])"),
       "job \"a\" references unknown lane \"void\""},
      {V1(R"([{"id":"a","role_id":"writer","lane_id":""}])"), "<accepted>"},
      {V1(R"([{"id":"a","role_id":"writer","expected_artifacts":[{"path":"notes/a..b.md"}]}])"),
       "job \"a\" has invalid artifact path"},
      {V1(R"([{"id":"a","role_id":"writer","expected_artifacts":[{"path":"/abs.md"}]}])"),
       "job \"a\" has invalid artifact path"},
      {V1(R"([{"id":"a","role_id":"writer","expected_artifacts":[{"kind":"finding"}]}])"),
       "job \"a\" has invalid artifact path"},
      {V1(R"([{"id":"a","role_id":"writer","expected_artifacts":[{"path":"x.md",)"
          R"("kind":"escalation"}]}])"),
       "job a declares unknown artifact kind escalation"},
      {V1(R"([{"id":"a","role_id":"writer","expected_artifacts":[{"path":"x.md",)"
          R"("kind":"harness_improvement_proposal"}]}])"),
       "<accepted>"},
      {V1("[" + writer + "]", "[]", R"(,"phases":[])"), "<accepted>"},
      {V1("[" + writer + "]", "[]", R"(,"phases":[{"id":"p"}])"),
       "corvanel.workflow.v1 workflows must not declare phases"},
      {V1(R"([{"id":"a","role_id":"writer","phase_id":"p"}])"),
       "corvanel.workflow.v1 job \"a\" must not declare phase_id"},
      {V1(R"([{"id":"a","role_id":"writer","type":"phase_synthesis"}])"),
       "corvanel.workflow.v1 job \"a\" must not use type phase_synthesis"},
      {V1("[" + writer + "]", "[" + Edge("a", "zz") + "]"),
       "workflow edge references an unknown job"},
      // An edge on anything but "completed" is no dependency, so its jobs are not looked up.
      {V1("[" + writer + "]", R"([{"from":"a","to":"zz","on":"failed"}])"), "<accepted>"},
      // Loops among the edges: the jobs on one and every job after one, in byte order.
      {V1(abc, "[" + Edge("a", "b") + "," + Edge("b", "a") + "]"),
       "workflow edges contain a dependency cycle involving: a, b"},
      {V1(abc, "[" + Edge("b", "b") + "]"),
       "workflow edges contain a dependency cycle involving: b"},
      {V1(abc, "[" + Edge("a", "b") + "," + Edge("b", "c") + "," + Edge("c", "b") + "]"),
       "workflow edges contain a dependency cycle involving: b, c"},
      {V1(abc, "[" + Edge("b", "a") + "," + Edge("c", "c") + "," + Edge("a", "b") + "]"),
       "workflow edges contain a dependency cycle involving: a, b, c"},
      {V1(abc, "[" + Edge("a", "b") + "," + Edge("a", "c") + "," + Edge("b", "c") + "]"),
       "<accepted>"},
      // A review loop is declared in `cycles`; the same jobs joined by edges one way are no loop.
      {V1(abc, "[" + Edge("a", "b") + "]",
          R"(,"cycles":[{"from":"b","to":"a","on_verdict":"needs_revision","max_iterations":2}])"),
       "<accepted>"},
      // Only "completed" edges are dependencies, so another trigger closes no loop.
      {V1(abc, "[" + Edge("a", "b") + R"(,{"from":"b","to":"a","on":"failed"}])"), "<accepted>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.doc), c.want) << c.doc;
}

TEST(PrepareRules, PhaseRules) {
  auto v11 = [](const std::string& phases, const std::string& jobs) {
    return R"({"schema_version":"corvanel.workflow.v1.1","workflow_id":"wf","branch":{},)"
           R"("lanes":{},"roles":{"w":{}},"phases":)" +
           phases + R"(,"jobs":)" + jobs + "}";
  };
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {v11("[]", R"([{"id":"a","role_id":"w","phase_id":null}])"),
       "job \"a\" may declare phase_id only when workflow phases are declared"},
      {v11("null", R"([{"id":"a","role_id":"w","type":"phase_synthesis"}])"),
       "job \"a\" may use type phase_synthesis only when workflow phases are declared"},
      {v11(R"([{"id":"P"},{"id":"P"}])", "[]"), "phase id must be unique and non-empty"},
      {v11(R"([{"id":""}])", "[]"), "phase id must be unique and non-empty"},
      {v11(R"([{"id":"P"}])", R"([{"id":"a","role_id":"w","phase_id":"Q"}])"),
       "job \"a\" references unknown phase_id \"Q\""},
      {v11(R"([{"id":"P"}])", R"([{"id":"a","role_id":"w"}])"),
       "job \"a\" references unknown phase_id \"\""},
      {v11(R"([{"id":"P"}])",
           R"([{"id":"s","role_id":"w","phase_id":"P","type":"phase_synthesis"}])"),
       "phase \"P\" phase_synthesis job must have at least one peer job"},
      {v11(R"([{"id":"P"}])",
           R"([{"id":"s1","role_id":"w","phase_id":"P","type":"phase_synthesis"},)"
           R"({"id":"s2","role_id":"w","phase_id":"P","type":"phase_synthesis"}])"),
       "phase \"P\" has multiple phase_synthesis jobs: s1, s2"},
      {v11(R"([{"id":"P"},{"id":"Q"}])",
           R"([{"id":"a","role_id":"w","phase_id":"P"},)"
           R"({"id":"s","role_id":"w","phase_id":"P","type":"phase_synthesis"}])"),
       "phase \"Q\" must declare exactly one phase_synthesis job"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.doc), c.want) << c.doc;
}

TEST(PrepareRules, CrossPhaseEdges) {
  struct Case {
    std::string edge;
    std::string want;
  };
  const Case cases[] = {
      {Edge("as", "b1"), "<accepted>"},
      {Edge("a1", "a2"), "<accepted>"},
      {Edge("a2", "as"), "<accepted>"},  // inside one phase, whatever the types
      {Edge("a2", "a1") + "," + Edge("a1", "as"), "<accepted>"},
      {Edge("a1", "a2") + "," + Edge("a2", "a1"),
       "workflow edges contain a dependency cycle involving: a1, a2"},
      {Edge("as", "c1"),
       "workflow edge \"as\" -> \"c1\" skips phases; cross-phase edges may target only the "
       "immediate next phase"},
      {Edge("b1", "a1"),
       "workflow edge \"b1\" -> \"a1\" points from later phase \"B\" to earlier phase \"A\""},
      {Edge("a1", "b1"),
       "workflow edge \"a1\" -> \"b1\" crosses phases without using source phase \"A\" synthesis "
       "job"},
      {Edge("as", "bs"),
       "workflow edge \"as\" -> \"bs\" cannot target a later phase_synthesis job"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(Phased("[" + c.edge + "]")), c.want) << c.edge;
}

// Every job of a phase comes before its synthesis job, so a synthesis job with an edge to a job
// of its own phase waits on itself: the started run would never end. Refused with the jobs that
// could never be claimed (those on the loop and those after it), in byte order; a loop of the
// edges alone keeps its own refusal.
TEST(PrepareRules, LoopsThroughPhasePairs) {
  const std::string through =
      "workflow dependencies contain a cycle through phase synthesis gates involving: ";
  struct Case {
    std::string edges;
    std::string want;
  };
  const Case cases[] = {
      {Edge("as", "a1"), through + "a1, as"},
      {Edge("as", "a1") + "," + Edge("a1", "a2"), through + "a1, a2, as"},
      // Everything after the loop is stuck behind it, the next phases included.
      {Edge("as", "a2") + "," + Edge("as", "b1"), through + "a2, as, b1, bs"},
      {Edge("bs", "b1"), through + "b1, bs"},
      {Edge("as", "b1") + "," + Edge("bs", "c1"), "<accepted>"},
      {Edge("a1", "a2") + "," + Edge("a2", "a1") + "," + Edge("as", "a1"),
       "workflow edges contain a dependency cycle involving: a1, a2"},
  };
  for (const Case& c : cases) {
    const std::string doc = Phased("[" + c.edges + "]");
    EXPECT_EQ(Refusal(doc), c.want) << c.edges;
    // The read methods' check gives the same words for a loop the phase pairs close, and lets
    // everything else through.
    auto read = checkPhaseGateCycles(Doc(doc));
    const bool phase_loop = c.want.rfind(through, 0) == 0;
    EXPECT_EQ(read.ok() ? "<accepted>" : read.error().text(),
              phase_loop ? c.want : "<accepted>")
        << c.edges;
  }

  // Documents whose phase rules fail, or that declare no phases, are no business of this check.
  const std::string no_synthesis =
      R"({"schema_version":"corvanel.workflow.v1.1","workflow_id":"wf","branch":{},)"
      R"("lanes":{},"roles":{"w":{}},"phases":[{"id":"A"}],"jobs":[)"
      R"({"id":"a1","role_id":"w","phase_id":"A"},{"id":"a2","role_id":"w","phase_id":"A"}],)"
      R"("edges":[)" + Edge("a2", "a1") + "]}";
  EXPECT_TRUE(checkPhaseGateCycles(Doc(no_synthesis)).ok());
  EXPECT_TRUE(checkPhaseGateCycles(
                  Doc(V1(R"([{"id":"a","role_id":"writer"},{"id":"b","role_id":"writer"}])",
                         "[" + Edge("a", "b") + "]")))
                  .ok());
}

TEST(PrepareRules, DependencyPairsPutPhasePairsAfterEdges) {
  const json::Value doc =
      Doc(Phased("[" + Edge("a1", "as") + "," + Edge("as", "b1") + "," + Edge("as", "b1") + "]"));
  auto index = validateWorkflowForPrepare(doc);
  ASSERT_TRUE(index.ok()) << index.error().text();
  EXPECT_TRUE(index->declared);
  EXPECT_EQ(index->phaseOrder, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(index->synthesisByPhase.at("B"), "bs");

  const std::vector<dependencyEdge> want_without = {{"a1", "as"}, {"as", "b1"}};
  EXPECT_EQ(edgeDependencyPairs(doc, *index, false), want_without);
  // a1 -> as already came from an edge; the synthesis jobs themselves yield nothing.
  const std::vector<dependencyEdge> want_with = {
      {"a1", "as"}, {"as", "b1"}, {"a2", "as"}, {"b1", "bs"}, {"c1", "cs"}};
  EXPECT_EQ(edgeDependencyPairs(doc, *index, true), want_with);
  // Without declared phases there are no phase pairs to add.
  EXPECT_EQ(edgeDependencyPairs(doc, phaseIndex{}, true), want_without);
}

TEST(PrepareRules, WorkflowJobType) {
  const json::Value doc =
      Doc(R"({"jobs":[{"id":"a","type":"review"},{"id":"a","type":"draft"},{"id":"b","type":7},)"
          R"({"id":1,"type":"x"}]})");
  EXPECT_EQ(workflowJobType(doc, "a"), "review");
  EXPECT_EQ(workflowJobType(doc, "b"), "");
  EXPECT_EQ(workflowJobType(doc, "1"), "");
  EXPECT_EQ(workflowJobType(doc, "zz"), "");
  // All at once, with the same answers.
  const auto types = workflowJobTypes(doc);
  EXPECT_EQ(types.size(), 2u);
  EXPECT_EQ(types.at("a"), "review");
  EXPECT_EQ(types.at("b"), "");
  EXPECT_EQ(types.count("1"), 0u);
}

}  // namespace
}  // namespace corvaneld::runs
