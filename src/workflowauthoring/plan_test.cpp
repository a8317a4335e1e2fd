/*
 * Tests that run the workflow planner on small documents and compare the resulting JSON with
 * expected text. The helpers paste jobs, edges and cycles into a document skeleton that has the
 * required top-level fields, and each test then passes that document to the planner or the graph
 * call. Expected and actual values are written out by the same JSON writer, so layout and member
 * order in the goldens do not matter. The cases cover claim ordering, review gates, graph formats,
 * dependency loops and a chain long enough to expose per-job recursion.
 */
#include "workflowauthoring/plan.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "workflowauthoring/document.h"
#include "workflowauthoring/validate.h"

namespace corvaneld::workflowauthoring {
namespace {

// A parse failure is recorded without stopping the test, and the caller then gets a null value.
// The text is printed with the error so that a mistake in a pasted fragment can be found.
json::Value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text()) << "\n" << text;
  return v.ok() ? v.value() : json::Value();
}

// The compact canonical text, so goldens compare byte for byte whatever number form they hold.
std::string Canonical(const json::Value& v) {
  auto text = json::Write(v);
  EXPECT_TRUE(text.ok());
  return text.ok() ? text.value() : "";
}

// A document with `jobs`, `edges` and `cycles` (JSON texts) and any extra top-level members.
json::Value Doc(std::string_view jobs, std::string_view edges = "[]",
                std::string_view cycles = "[]", std::string_view extra = "") {
  std::string text = R"({"schema_version": "corvanel.workflow.v1", "workflow_id": "wf",
      "workflow_version": "1", "name": "WF", "branch": {}, "coordinator": {},
      "lanes": {"author": {}, "reviewer": {}}, "roles": {"writer": {}, "reviewer": {}},
      "context_docs": [], "parallelism": {}, )";
  // The skeleton already ends in a comma and `jobs` always follows, so an extra member only has to
  // bring its own trailing comma.
  if (!extra.empty()) text += std::string(extra) + ", ";
  text += "\"jobs\": " + std::string(jobs) + ", \"edges\": " + std::string(edges) +
          ", \"cycles\": " + std::string(cycles) + "}";
  return ParseOrDie(text);
}

// Ids are pasted in unescaped, so they must not hold quotes or backslashes. `on` is fixed to
// "completed" because validation rejects any other value.
std::string Edge(const char* from, const char* to) {
  return std::string(R"({"from": ")") + from + R"(", "to": ")" + to + R"(", "on": "completed"})";
}

// An empty `type` leaves the member out, which makes the job count as "generic". The role must be
// one that Doc declares ("writer" or "reviewer") unless the test wants the unknown-role error.
std::string Job(const char* id, const char* type = "", const char* role = "writer") {
  std::string out = std::string(R"({"id": ")") + id + R"(", "role_id": ")" + role + "\"";
  if (*type) out += std::string(R"(, "type": ")") + type + "\"";
  return out + "}";
}

// Job ids of each claim step, as "a,b|c".
std::string Steps(const json::Value& plan) {
  std::string out;
  // The lookups are dereferenced unchecked, so pass only a plan whose `ok()` has been asserted.
  for (const auto& step : plan.find("claim_order")->as_array()) {
    if (!out.empty()) out += "|";
    std::string ids;
    for (const auto& j : step.find("claimable")->as_array()) {
      if (!ids.empty()) ids += ",";
      ids += j.find("job_id")->as_string();
    }
    out += ids;
  }
  return out;
}

// These constants are the planned form of the jobs in GoldenDoc. The same object is expected both
// in a claim step and in the graph's node list, so each text is written once and used twice.
const char kDraft[] =
    R"({"job_id":"draft","type":"draft","role_id":"writer","lane_id":"author","parallel_group":null,
        "fresh_session_required":false,"write_scope_mode":"repo_write","expected_artifacts":[
        {"logical_name":"draft","kind":"handoff","path":"out/DRAFT.md","required":true}]})";
// The document gives this artifact no logical_name, which becomes null, and sets `required` to the
// text "yes", which becomes false because it is not a boolean.
const char kReview[] =
    R"({"job_id":"review","type":"review","role_id":"reviewer","lane_id":"reviewer",
        "parallel_group":"checks","fresh_session_required":true,"write_scope_mode":null,
        "expected_artifacts":[{"logical_name":null,"kind":"finding","path":"out/REVIEW.md",
        "required":false}]})";
// The document has an empty lane_id and an empty write scope mode here; both are expected as null
// rather than as empty text.
const char kLint[] =
    R"({"job_id":"lint","type":"test","role_id":"writer","lane_id":null,"parallel_group":"checks",
        "fresh_session_required":false,"write_scope_mode":null,"expected_artifacts":[]})";
// The source job has reviewer_context_policy "fresh", yet fresh_session_required stays false.
const char kApply[] =
    R"({"job_id":"apply","type":"synthesis","role_id":"writer","lane_id":"author",
        "parallel_group":null,"fresh_session_required":false,"write_scope_mode":null,
        "expected_artifacts":[]})";

// The draft to review edge is written twice on purpose: five edges go in and the plan must count
// four. The other odd values (a non-boolean `required`, empty texts, a null group) each exercise
// one normalisation that the constants above spell out.
json::Value GoldenDoc() {
  return Doc(
      R"([{"id": "draft", "type": "draft", "role_id": "writer", "lane_id": "author",
           "write_scope": {"mode": "repo_write", "allowed_paths": ["out/"]},
           "expected_artifacts": [{"logical_name": "draft", "kind": "handoff",
                                   "path": "out/DRAFT.md", "required": true}]},
          {"id": "review", "type": "review", "role_id": "reviewer", "lane_id": "reviewer",
           "fresh_session_required": true, "parallel_group": "checks",
           "expected_artifacts": [{"path": "out/REVIEW.md", "kind": "finding", "required": "yes"}]},
          {"id": "lint", "type": "test", "role_id": "writer", "lane_id": "",
           "parallel_group": "checks", "write_scope": {"mode": ""}},
          {"id": "apply", "type": "synthesis", "role_id": "writer", "lane_id": "author",
           "reviewer_context_policy": "fresh", "parallel_group": null}])",
      "[" + Edge("draft", "review") + "," + Edge("draft", "lint") + "," + Edge("review", "apply") +
          "," + Edge("lint", "apply") + "," + Edge("draft", "review") + "]",
      R"([{"from": "review", "to": "draft", "on_verdict": "needs_revision", "max_iterations": 2}])");
}

TEST(Plan, Golden) {
  const std::string cycles =
      R"([{"from":"review","to":"draft","on_verdict":"needs_revision","max_iterations":2}])";
  const std::string verdicts = R"(["accept","accept_with_findings"])";
  // Step 2 lists lint before review because claimable jobs are sorted by id, while the graph nodes
  // keep document order with review before lint. Only the edge leaving review carries
  // requires_verdict, since review is the only job here with a verdict type.
  const std::string expected =
      R"({"workflow_id":"wf","workflow_version":"1","valid":true,
          "summary":{"jobs":4,"edges":4,"cycles":1,"claim_steps":3},
          "claim_order":[{"step":1,"claimable":[)" +
      std::string(kDraft) + R"(]},{"step":2,"claimable":[)" + kLint + "," + kReview +
      R"(]},{"step":3,"claimable":[)" + kApply + R"(]}],
          "review_gates":[{"review_job_id":"review","downstream_jobs":["apply"],
            "accepting_verdicts":)" +
      verdicts + R"(,"needs_revision":{"action":"cycle","to":"draft","max_iterations":2},
            "reject":{"action":"fail_review"}}],
          "cycles":)" +
      cycles + R"(,"graph":{"nodes":[)" + kDraft + "," + kReview + "," + kLint + "," + kApply +
      R"(],"edges":[{"from":"draft","to":"review","gate":{"on":"completed"}},
          {"from":"draft","to":"lint","gate":{"on":"completed"}},
          {"from":"review","to":"apply","gate":{"on":"completed","requires_verdict":)" +
      verdicts + R"(}},
          {"from":"lint","to":"apply","gate":{"on":"completed"}}],"cycles":)" +
      cycles + "}}";
  auto plan = Plan(GoldenDoc());
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  // The expected text is parsed and rewritten first, so its line breaks and member order cannot
  // cause a mismatch.
  EXPECT_EQ(Canonical(plan.value()), Canonical(ParseOrDie(expected)));
  // Numbers copied from the document stay as written.
  EXPECT_EQ(plan->find("cycles")->as_array()[0].find("max_iterations")->as_number().kind,
            json::NumberKind::kText);
}

TEST(Plan, ClaimSteps) {
  // Without edges nothing waits, so all three jobs land in one step, sorted rather than in
  // document order.
  auto unordered = Plan(Doc("[" + Job("b") + "," + Job("a") + "," + Job("c") + "]"));
  ASSERT_TRUE(unordered.ok());
  EXPECT_EQ(Steps(unordered.value()), "a,b,c");

  // The edge from a to c appears twice. It must count as one dependency, so c becomes claimable in
  // step 2 and the summary shows 2 edges, not 3.
  auto joined = Plan(Doc("[" + Job("c") + "," + Job("b") + "," + Job("a") + "]",
                         "[" + Edge("a", "c") + "," + Edge("b", "c") + "," + Edge("a", "c") + "]"));
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(Steps(joined.value()), "a,b|c");
  EXPECT_EQ(Canonical(*joined->find("summary")),
            R"({"claim_steps":2,"cycles":0,"edges":2,"jobs":3})");

  // Each step is sorted by id, whatever order the previous step released the jobs in.
  auto release = Plan(Doc("[" + Job("z") + "," + Job("a") + "," + Job("y") + "," + Job("b") + "]",
                          "[" + Edge("a", "y") + "," + Edge("z", "b") + "]"));
  ASSERT_TRUE(release.ok());
  // Here a leads to y and z leads to b, so following a and then z would give "y,b". The expected
  // "b,y" shows that the second step is sorted again.
  EXPECT_EQ(Steps(release.value()), "a,z|b,y");
}

// A workflow without jobs is valid. Its lists come out as empty lists, not null, and it has zero
// claim steps.
TEST(Plan, EmptyWorkflow) {
  auto plan = Plan(Doc("[]"));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(Canonical(plan.value()),
            R"({"claim_order":[],"cycles":[],"graph":{"cycles":[],"edges":[],"nodes":[]},)"
            R"("review_gates":[],"summary":{"claim_steps":0,"cycles":0,"edges":0,"jobs":0},)"
            R"("valid":true,"workflow_id":"wf","workflow_version":"1"})");
}

TEST(Plan, DependencyLoopListsEveryJobBehindIt) {
  // Only a and b form the loop. c waits on b and so can never start, which puts it in the message,
  // while d has no dependency and is left out. The jobs are listed in reverse to show that the
  // message sorts its ids.
  json::Value doc = Doc("[" + Job("d") + "," + Job("c") + "," + Job("b") + "," + Job("a") + "]",
                        "[" + Edge("a", "b") + "," + Edge("b", "a") + "," + Edge("b", "c") + "]");
  // Validation checks the shape of edges but does not look for loops among them, so this document
  // passes here and the error comes from planning.
  EXPECT_TRUE(Validate(doc).ok());
  auto plan = Plan(doc);
  ASSERT_FALSE(plan.ok());
  auto e = AsDocumentError(plan.error());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "workflow edges contain a dependency cycle involving: a, b, c");
  EXPECT_EQ(e->field_path, "");
  EXPECT_EQ(plan.error().details(), json::Value::EmptyObject());
  // The graph still renders.
  EXPECT_TRUE(Graph(doc, "").ok());
}

// Runs `fn` on a thread whose stack is far smaller than the default, so any walk over the jobs
// that recursed once per job would overflow it.
void RunOnSmallStack(const std::function<void()>& fn) {
  // A failed ASSERT returns from this helper only, not from the calling test, and `fn` may then
  // never have run. Callers must therefore check a result that `fn` itself sets.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB shared among 10000 jobs is about 26 bytes per job, too little for one call frame each.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create wants, so
  // the callable has to travel through the void pointer argument.
  auto call = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const_cast only satisfies the void pointer parameter; the thread casts back to const
  // before calling.
  ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  // Joining before returning keeps `fn`, and whatever it captured by reference, alive while the
  // thread uses it. It also makes results written by the thread visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A chain of jobs closed by a review cycle from its last job back to its first: the soundness
// search and the layering both walk the whole chain.
TEST(Plan, LongChainNeedsNoDeepStack) {
  constexpr int kJobs = 10000;
  json::Value doc = Doc("[]");
  for (int i = 0; i < kJobs; i++) {
    std::string id = "j" + std::to_string(i);
    doc["jobs"].push_back(json::Obj({{"id", id}, {"role_id", "writer"}}));
    if (i > 0) {
      doc["edges"].push_back(
          json::Obj({{"from", "j" + std::to_string(i - 1)}, {"to", id}, {"on", "completed"}}));
    }
  }
  // The search for this cycle starts at j0 and cannot stop before j9999, so it has to cross every
  // edge of the chain.
  doc["cycles"].push_back(json::Obj({{"from", "j" + std::to_string(kJobs - 1)},
                                     {"to", "j0"},
                                     {"on_verdict", "needs_revision"},
                                     {"max_iterations", 1}}));
  // The thread only writes these two variables, and the expectations run on the test's own thread
  // after the join. Had the callable never run, `steps` would still be 0 and the last check would
  // fail.
  size_t steps = 0;
  std::string error;
  RunOnSmallStack([&] {
    auto plan = Plan(doc);
    if (!plan.ok()) {
      error = plan.error().text();
      return;
    }
    steps = plan->find("claim_order")->as_array().size();
  });
  EXPECT_EQ(error, "");
  // In a chain each job waits for the one before it, so every job gets a step of its own.
  EXPECT_EQ(steps, static_cast<size_t>(kJobs));
}

// The needs-revision route of the gate of job "r", as canonical text.
std::string Route(const json::Value& plan) {
  for (const auto& g : plan.find("review_gates")->as_array()) {
    if (g.find("review_job_id")->as_string() == "r") return Canonical(*g.find("needs_revision"));
  }
  // This marker is not JSON, so a missing gate cannot be confused with any real route.
  return "<no gate>";
}

TEST(ReviewGates, Routes) {
  const std::string jobs = "[" + Job("a") + "," + Job("r", "review", "reviewer") + "]";
  const std::string edge = "[" + Edge("a", "r") + "]";
  // Two cycles share the same ends with limits 1 and 3. One route is expected, carrying 3, which
  // is both the later and the larger limit.
  auto two_cycles =
      Plan(Doc(jobs, edge,
               R"([{"from": "r", "to": "a", "on_verdict": "needs_revision", "max_iterations": 1},
          {"from": "r", "to": "a", "on_verdict": "needs_revision", "max_iterations": 3}])"));
  ASSERT_TRUE(two_cycles.ok()) << two_cycles.error().text();
  EXPECT_EQ(Route(two_cycles.value()), R"({"action":"cycle","max_iterations":3,"to":"a"})");
  // No edge leaves r.
  EXPECT_TRUE(two_cycles->find("review_gates")->as_array()[0].find("downstream_jobs")->is_null());

  // With no cycle declared for r, the document's revision policy decides the route.
  auto checkpoint =
      Plan(Doc(jobs, edge, "[]",
               R"("review_revision_policy": {"root_review_needs_revision": "human_checkpoint"})"));
  ASSERT_TRUE(checkpoint.ok());
  EXPECT_EQ(Route(checkpoint.value()), R"({"action":"human_checkpoint"})");

  // Three ways to have no usable policy: a value in the wrong letter case, a policy that is text
  // instead of an object, and no policy at all. Each must fall through to no_declared_route.
  for (const char* policy :
       {R"("review_revision_policy": {"root_review_needs_revision": "Human_checkpoint"})",
        R"("review_revision_policy": "human_checkpoint")", ""}) {
    auto none = Plan(Doc(jobs, edge, "[]", policy));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(Route(none.value()), R"({"action":"no_declared_route"})") << policy;
  }
}

TEST(ReviewGates, SortedDownstreamAndPhaseSynthesis) {
  // Jobs and edges are given out of order: r comes before b, and the edge to y before the edge to
  // x. Gates must come out sorted by review job (b, r) and downstream jobs sorted by id (x, y).
  auto plan =
      Plan(Doc("[" + Job("s", "phase_synthesis") + "," + Job("r", "review", "reviewer") + "," +
                   Job("b", "review", "reviewer") + "," + Job("y") + "," + Job("x") + "]",
               "[" + Edge("r", "y") + "," + Edge("r", "x") + "," + Edge("s", "x") + "]"));
  ASSERT_TRUE(plan.ok());
  const auto& gates = plan->find("review_gates")->as_array();
  ASSERT_EQ(gates.size(), 2u);  // none for the phase synthesis job
  EXPECT_EQ(gates[0].find("review_job_id")->as_string(), "b");
  EXPECT_EQ(Canonical(*gates[1].find("downstream_jobs")), R"(["x","y"])");
  // Edges keep document order, so index 2 is the one from s to x. It must require a verdict even
  // though its phase synthesis job gets no review gate.
  const auto& edges = plan->find("graph")->find("edges")->as_array();
  EXPECT_EQ(
      Canonical(edges[2]),
      R"({"from":"s","gate":{"on":"completed","requires_verdict":["accept","accept_with_findings"]},"to":"x"})");
}

TEST(Graph, Formats) {
  json::Value doc = GoldenDoc();
  auto data = Graph(doc, "json");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(Canonical(data.value()), Canonical(GraphData(doc).value()));
  EXPECT_EQ(Canonical(*data->find("workflow_version")), R"("1")");

  // An empty format selects Mermaid.
  auto mermaid = Graph(doc, "");
  ASSERT_TRUE(mermaid.ok());
  EXPECT_EQ(mermaid->find("format")->as_string(), "mermaid");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(mermaid->find("source")->as_string().rfind("flowchart TD\n", 0), 0u);
  auto dot = Graph(doc, "dot");
  ASSERT_TRUE(dot.ok());
  EXPECT_EQ(dot->find("format")->as_string(), "dot");
  EXPECT_EQ(dot->find("source")->as_string().rfind("digraph corvanel_workflow {\n", 0), 0u);

  // Format names are matched by exact letter case, so "JSON" and "Mermaid" are refused just like
  // "svg".
  for (const char* bad : {"JSON", "svg", "Mermaid"}) {
    auto r = Graph(doc, bad);
    ASSERT_FALSE(r.ok());
    auto e = AsDocumentError(r.error());
    EXPECT_EQ(e->message,
              std::string("unknown format: \"") + bad + "\" (valid options: dot, json, mermaid)");
    EXPECT_EQ(e->field_path, "format");
  }
  // A document error comes before the format is looked at.
  json::Value broken = Doc("[" + Job("a", "", "ghost") + "]");
  for (const char* f : {"", "json", "nonsense"}) {
    auto r = Graph(broken, f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(AsDocumentError(r.error())->field_path, "jobs[0].role_id") << f;
  }
}

TEST(PlannedJob, FreshSessionOnlyFromTheFlag) {
  // This job never passes validation, so wrongly typed members reach PlannedJob directly. The text
  // "true" does not set the flag, a write_scope that is text gives a null mode, and an artifact
  // object where a list belongs gives an empty list.
  json::Value review = ParseOrDie(
      R"({"id": "r", "type": "review", "role_id": "x", "reviewer_context_policy": "fresh",
          "fresh_session_required": "true", "write_scope": "repo_write", "expected_artifacts": {}})");
  EXPECT_EQ(Canonical(PlannedJob(review)),
            R"({"expected_artifacts":[],"fresh_session_required":false,"job_id":"r",)"
            R"("lane_id":null,"parallel_group":null,"role_id":"x","type":"review",)"
            R"("write_scope_mode":null})");
  // A type that is a number counts as absent.
  json::Value untyped = ParseOrDie(R"({"id": "g", "type": 3, "role_id": "x"})");
  EXPECT_EQ(PlannedJob(untyped).find("type")->as_string(), "generic");
}

TEST(EdgeDependencyPairs, DistinctInFirstOrder) {
  // Three edges hold two distinct pairs. b to c stays ahead of a to c because it was seen first,
  // so the result is deduplicated but not sorted.
  json::Value doc = Doc("[" + Job("a") + "," + Job("b") + "," + Job("c") + "]",
                        "[" + Edge("b", "c") + "," + Edge("a", "c") + "," + Edge("b", "c") + "]");
  auto pairs = EdgeDependencyPairs(doc);
  ASSERT_TRUE(pairs.ok());
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ(Canonical(DependencyPairValue((*pairs)[0])),
            R"({"from":"b","on":"completed","to":"c"})");
  EXPECT_EQ((*pairs)[1].from, "a");
}

}  // namespace
}  // namespace corvaneld::workflowauthoring
