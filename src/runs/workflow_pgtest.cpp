/*
 * Runs the workflow document handlers against a migrated test database and real files in a
 * temporary directory, and compares their answers as text. Each test writes the documents it needs
 * under the directory registered as repo_a, sends JSON parameters through Call, and reduces the
 * result with Shape or Text. Successful plans and graphs are compared with what the authoring
 * library gives for the same file. Failures are compared as code, message and details, so the
 * tests also fix which problem is reported first when a request has several. The last test sends
 * the same documents through run preparation too, to hold its refusals equal to those of planning.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "pgtesting.h"
#include "pgtesting_init.h"
#include "runs/prepare.h"
#include "runs/workflow.h"
#include "testing.h"
#include "workflowauthoring/document.h"
#include "workflowauthoring/plan.h"

namespace corvaneld::runs {
namespace {

using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;

// An unwritable value becomes a marker that no JSON text can equal, so a comparison with expected
// JSON fails visibly and `value()` is never called on an error.
std::string Text(const json::Value& v) {
  auto text = json::Write(v);
  return text.ok() ? text.value() : "<unwritable>";
}

// "code|message|details" of a failure, "ok" for a success.
std::string Shape(const Result<json::Value>& r) {
  // The value of a success is dropped, so tests that care about it compare it with Text as well.
  if (r.ok()) return "ok";
  const Error* rpc = r.error().AsRpc();
  // An error that carries no RPC code gets the prefix "plain", which keeps it from matching an
  // expectation written for a coded error.
  if (rpc == nullptr) return "plain|" + r.error().text();
  // Details are written as JSON, so an error without any ends in "|null" while one with an empty
  // object ends in "|{}". The expectations below rely on that difference.
  return rpc->code() + "|" + rpc->text() + "|" + Text(rpc->details());
}

// A document with `jobs`, `edges` and `cycles` given as JSON texts.
std::string Doc(std::string_view jobs, std::string_view edges, std::string_view cycles = "[]",
                std::string_view workflow_id = R"("wf")") {
  // `workflow_id` is pasted in as raw JSON, so text needs its own quotes: the default gives "wf"
  // quoted, while 1.50 gives a number. Jobs may use only the roles writer and reviewer and the
  // lanes author and reviewer unless a test wants a refusal.
  return std::string(R"({"schema_version": "corvanel.workflow.v1", "workflow_id": )") +
         std::string(workflow_id) + R"(, "workflow_version": "3", "name": "WF",
    "branch": {}, "coordinator": {}, "lanes": {"author": {}, "reviewer": {}},
    "roles": {"writer": {}, "reviewer": {}}, "context_docs": [], "parallelism": {},
    "jobs": )" +
         std::string(jobs) + ", \"edges\": " + std::string(edges) +
         ", \"cycles\": " + std::string(cycles) + "}\n";
}

// Four jobs, two of them in the parallel group `checks`. Exactly one has the type review, and
// `lint` names no lane.
const char kJobs[] = R"([
    {"id": "draft", "type": "draft", "role_id": "writer", "lane_id": "author"},
    {"id": "review", "type": "review", "role_id": "reviewer", "lane_id": "reviewer",
     "parallel_group": "checks"},
    {"id": "lint", "type": "test", "role_id": "writer", "parallel_group": "checks"},
    {"id": "apply", "type": "synthesis", "role_id": "writer", "lane_id": "author"}])";
// A diamond: draft leads to review and lint, and both lead to apply. That leaves three steps in
// order: draft, then review with lint, then apply.
const char kEdges[] = R"([
    {"from": "draft", "to": "review", "on": "completed"},
    {"from": "draft", "to": "lint", "on": "completed"},
    {"from": "review", "to": "apply", "on": "completed"},
    {"from": "lint", "to": "apply", "on": "completed"}])";
// The way back from review to draft is declared here and not among the edges. The edges alone
// therefore stay free of loops, and planning accepts the document.
const char kCycles[] =
    R"([{"from": "review", "to": "draft", "on_verdict": "needs_revision", "max_iterations": 2}])";

// Gives each test a database holding three registrations and a repository directory with one valid
// document, `wf.json`.
class WorkflowMethods : public corvaneld::testing::TestDatabase {
 protected:
  // The earlier initializer is saved for the whole suite and put back in TearDownTestSuite, so
  // suites that run later in the same process don't inherit this one's template.
  static void SetUpTestSuite() { previous_ = corvaneld::testing::UseMigratedTemplate(); }
  static void TearDownTestSuite() { corvaneld::testing::RestoreTemplateInitializer(previous_); }

  void SetUp() override {
    // The base class goes first, because Register needs the database connection it sets up.
    TestDatabase::SetUp();
    // A skip or a fatal failure in the base's SetUp returns only from that function, so it has to
    // be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // repo_a and repo_gone share one root, so a refusal of repo_gone can come only from its state.
    // repo_rootless is disabled, not removed: the lookup still finds its row and then fails on the
    // empty root.
    Register("repo_a", repo_.path(), "active");
    Register("repo_gone", repo_.path(), "removed");
    Register("repo_rootless", "", "disabled");
    // The workflow id is a number with a trailing zero, which shows whether a handler returns it
    // exactly as written or reformats it.
    WriteTestFile(repo_.Join("wf.json"), Doc(kJobs, kEdges, kCycles, "1.50"));
  }

  // Inserts a registration directly, which allows rows such as one with an empty root.
  void Register(const std::string& id, const std::string& root, const std::string& state) {
    auto st = runner().Exec(
        ctx(),
        "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
        "state_db_path, display_name, registered_at, last_schema_version, state) "
        "VALUES ($1::text, $2::text, $3::text, '', $1::text, now(), 10, $4::text)",
        {id, "identity:" + id, root, state});
    // A fatal assertion in a helper ends only the helper; SetUp carries on with the next
    // registration, and the test is marked as failed.
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  using Handler = Result<json::Value> (*)(Context&, db::Runner&, const rpc::Envelope&);
  // Calls the handler as a plain function with only `params` filled in, so the handler's own
  // checks are what the test sees. Parameters that don't parse fail the test and leave the
  // envelope's `params` as constructed.
  Result<json::Value> Call(Handler handler, std::string_view params) {
    rpc::Envelope env;
    auto p = json::Parse(params);
    EXPECT_TRUE(p.ok()) << params;
    if (p.ok()) env.params = std::move(p).value();
    return handler(ctx(), runner(), env);
  }

  // The document as the library loads it, for comparing whole results.
  json::Value Loaded(const std::string& name) {
    // Uses the same LoadFile call as the handlers, with the root that repo_a is registered under.
    auto loaded = workflowauthoring::LoadFile(repo_.path(), name);
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    return loaded.ok() ? loaded->document : json::Value();
  }

  // Static because the suite-level functions that save and restore it have no fixture object.
  static inline corvaneld::testing::TemplateInitializer previous_;
  // A member of the fixture, of which gtest builds a new one for each test, so the files of one
  // test don't reach another.
  TempDir repo_;
};

TEST_F(WorkflowMethods, AnswersFromTheRegisteredRepository) {
  auto valid =
      Call(HandleWorkflowValidate, R"({"repository_id":"repo_a","workflow_path":"wf.json"})");
  ASSERT_TRUE(valid.ok()) << Shape(valid);
  // The workflow id goes back as the document holds it, here number text.
  EXPECT_EQ(Text(valid.value()), R"({"valid":true,"workflow_id":1.50})");

  const json::Value doc = Loaded("wf.json");
  auto plan = Call(HandleWorkflowPlan, R"({"repository_id":"repo_a","workflow_path":"wf.json"})");
  ASSERT_TRUE(plan.ok()) << Shape(plan);
  auto want_plan = workflowauthoring::Plan(doc);
  ASSERT_TRUE(want_plan.ok());
  EXPECT_EQ(Text(plan.value()), Text(want_plan.value()));
  // The comparison above would also pass if the library's plan were wrong, so a few facts are
  // checked against the document itself.
  EXPECT_EQ(Text(*plan->find("valid")), "true");
  // Four jobs give three entries, since review and lint can be claimed side by side between draft
  // and apply.
  EXPECT_EQ(plan->find("claim_order")->as_array().size(), 3u);
  EXPECT_EQ(plan->find("review_gates")->as_array().size(), 1u);

  struct FormatCase {
    // Carries its own leading comma, so an empty string leaves the parameters valid once the
    // closing brace is added.
    const char* format_member;  // appended to the params
    const char* format;         // what the library renders
  };
  // A missing format and an explicit null both fall back to mermaid; an empty string does not, as
  // a later test shows.
  const FormatCase formats[] = {{"", "mermaid"},
                                {R"(,"format":null)", "mermaid"},
                                {R"(,"format":"mermaid")", "mermaid"},
                                {R"(,"format":"dot")", "dot"},
                                {R"(,"format":"json")", "json"}};
  for (const FormatCase& f : formats) {
    std::string params = std::string(R"({"repository_id":"repo_a","workflow_path":"wf.json")") +
                         f.format_member + "}";
    auto graph = Call(HandleWorkflowGraph, params);
    ASSERT_TRUE(graph.ok()) << params << " " << Shape(graph);
    auto want = workflowauthoring::Graph(doc, f.format);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(Text(graph.value()), Text(want.value())) << params;
    // The json format answers with the graph as data, one node per job; the text formats answer
    // with the format's name and the rendered source.
    if (std::string_view(f.format) == "json") {
      EXPECT_EQ(graph->find("graph")->find("nodes")->as_array().size(), 4u);
    } else {
      EXPECT_EQ(graph->find("format")->as_string(), f.format);
      const std::string& source = graph->find("source")->as_string();
      EXPECT_EQ(source.back(), '\n');
      // Searching backwards from position 0 can match only at the very start, so a result of 0
      // means that the source begins with this header.
      EXPECT_EQ(
          source.rfind(std::string_view(f.format) == "dot" ? "digraph " : "flowchart TD\n", 0), 0u)
          << source;
    }
  }
}

TEST_F(WorkflowMethods, ChoosesThePathParameter) {
  WriteTestFile(repo_.Join("other.json"),
                Doc(R"([{"id": "solo", "role_id": "writer"}])", "[]", "[]", R"("other")"));
  // An absolute path is accepted as long as it lies inside the repository.
  const std::string abs = repo_.Join("other.json");
  struct Case {
    std::string params;
    const char* workflow_id;  // as JSON text
  };
  // The returned id tells which file was read: "other" for other.json, 1.50 for wf.json. A
  // `workflow_path` that is a number or empty counts as absent and lets `path` step in, but a
  // usable one wins over `path`. The directory `sub` is never created, so the last case passes
  // only because the path is normalized before the file is opened.
  const std::vector<Case> cases = {
      {R"({"repository_id":"repo_a","path":"other.json"})", R"("other")"},
      {R"({"repository_id":"repo_a","workflow_path":7,"path":"other.json"})", R"("other")"},
      {R"({"repository_id":"repo_a","workflow_path":"","path":"other.json"})", R"("other")"},
      {R"({"repository_id":"repo_a","workflow_path":"wf.json","path":"other.json"})", "1.50"},
      {R"({"repository_id":"repo_a","workflow_path":")" + abs + R"("})", R"("other")"},
      {R"({"repository_id":"repo_a","workflow_path":"./sub/../other.json"})", R"("other")"},
  };
  for (const Case& c : cases) {
    auto r = Call(HandleWorkflowValidate, c.params);
    ASSERT_TRUE(r.ok()) << c.params << " " << Shape(r);
    EXPECT_EQ(Text(*r->find("workflow_id")), c.workflow_id) << c.params;
  }
}

TEST_F(WorkflowMethods, RequestChecksInOrder) {
  // A missing repository id and an id without a live registration give the same code and message,
  // so one expectation serves both.
  const std::string no_repo = "repo_not_registered|daemon RPC route requires repository_id|null";
  const std::string no_path =
      R"(schema_invalid|workflow_path must be a non-empty string|{"field_path":"workflow_path"})";
  struct Case {
    std::string params;
    std::string want;
  };
  // Every case holds for all three methods.
  const std::vector<Case> cases = {
      {R"({"workflow_path":"wf.json"})", no_repo},
      {R"({"repository_id":12,"workflow_path":"wf.json"})", no_repo},
      {R"({"repository_id":"","workflow_path":"wf.json"})", no_repo},
      // A missing path is reported before an unknown repository.
      {R"({"repository_id":"repo_nowhere"})", no_path},
      {R"({"repository_id":"repo_a","workflow_path":"","path":5})", no_path},
      {R"({"repository_id":"repo_a","workflow_path":["wf.json"]})", no_path},
      {R"({"repository_id":"repo_nowhere","workflow_path":"wf.json"})", no_repo},
      {R"({"repository_id":"repo_gone","workflow_path":"wf.json"})", no_repo},
      {R"({"repository_id":"repo_rootless","workflow_path":"wf.json"})",
       "repo_not_registered|daemon repository has no repo_root|null"},
      // Blanks pass the parameter check and fail while loading, with another code.
      {R"({"repository_id":"repo_a","workflow_path":"   "})",
       R"(workflow_error|workflow_path must be a non-empty string|{"field_path":"workflow_path"})"},
      {R"({"repository_id":"repo_a","workflow_path":"../wf.json"})",
       "workflow_error|workflow path must stay inside the repository|{}"},
      {R"({"repository_id":"repo_a","workflow_path":"/etc/passwd"})",
       "workflow_error|workflow path must stay inside the repository|{}"},
      {R"({"repository_id":"repo_a","workflow_path":"wf.YML"})",
       "workflow_error|workflow config must be JSON, not YAML|{}"},
  };
  for (Handler h : {HandleWorkflowValidate, HandleWorkflowPlan, HandleWorkflowGraph}) {
    for (const Case& c : cases) EXPECT_EQ(Shape(Call(h, c.params)), c.want) << c.params;
    auto missing = Call(h, R"({"repository_id":"repo_a","workflow_path":"absent.json"})");
    // Only the fixed start of the message is compared, because the reason that follows it is not
    // part of what the test promises.
    EXPECT_EQ(Shape(missing).rfind("workflow_error|read workflow: ", 0), 0u) << Shape(missing);
    EXPECT_EQ(Shape(missing).substr(Shape(missing).size() - 3), "|{}") << Shape(missing);
  }
}

// The documents in most cases are absent or outside the repository and would fail to load with
// workflow_error. Getting schema_invalid instead proves that the format was settled first, and the
// last case proves that the repository comes before both.
TEST_F(WorkflowMethods, GraphFormatIsCheckedAfterTheRepositoryAndBeforeTheDocument) {
  const std::string not_text = "schema_invalid|format must be a non-empty string when present|null";
  // The options are listed alphabetically, whatever order the handler's set is written in.
  // Matching is case-sensitive, so "Mermaid" is unknown too.
  const std::string unknown =
      "schema_invalid|unknown format: \"svg\" (valid options: dot, json, mermaid)|null";
  struct Case {
    const char* params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"repository_id":"repo_a","workflow_path":"absent.json","format":""})", not_text},
      {R"({"repository_id":"repo_a","workflow_path":"absent.json","format":1})", not_text},
      {R"({"repository_id":"repo_a","workflow_path":"absent.json","format":{}})", not_text},
      {R"({"repository_id":"repo_a","workflow_path":"absent.json","format":"svg"})", unknown},
      {R"({"repository_id":"repo_a","workflow_path":"../out.json","format":"svg"})", unknown},
      {R"({"repository_id":"repo_a","workflow_path":"wf.json","format":"Mermaid"})",
       "schema_invalid|unknown format: \"Mermaid\" (valid options: dot, json, mermaid)|null"},
      {R"({"repository_id":"repo_a","workflow_path":"wf.json","format":"ascii"})",
       "schema_invalid|unknown format: \"ascii\" (valid options: dot, json, mermaid)|null"},
      {R"({"repository_id":"repo_nowhere","workflow_path":"wf.json","format":"svg"})",
       "repo_not_registered|daemon RPC route requires repository_id|null"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Shape(Call(HandleWorkflowGraph, c.params)), c.want) << c.params;
}

TEST_F(WorkflowMethods, DocumentProblems) {
  // A loop among the edges validates and renders; only planning refuses it.
  WriteTestFile(repo_.Join("loop.json"),
                Doc(R"([{"id": "a", "role_id": "writer"}, {"id": "b", "role_id": "writer"}])",
                    R"([{"from": "a", "to": "b", "on": "completed"},
                        {"from": "b", "to": "a", "on": "completed"}])"));
  const char loop[] = R"({"repository_id":"repo_a","workflow_path":"loop.json"})";
  EXPECT_EQ(Shape(Call(HandleWorkflowValidate, loop)), "ok");
  EXPECT_EQ(Shape(Call(HandleWorkflowGraph, loop)), "ok");
  EXPECT_EQ(Shape(Call(HandleWorkflowGraph,
                       R"({"repository_id":"repo_a","workflow_path":"loop.json","format":"dot"})")),
            "ok");
  EXPECT_EQ(Shape(Call(HandleWorkflowPlan, loop)),
            "workflow_error|workflow edges contain a dependency cycle involving: a, b|{}");

  // A role missing from `roles`: every method, with the job's field path.
  WriteTestFile(
      repo_.Join("role.json"),
      Doc(R"([{"id": "a", "role_id": "writer"}, {"id": "b", "role_id": "ghost"}])", "[]"));
  // The field path counts jobs from zero: b is the second entry, hence jobs[1].
  const std::string role =
      Sprintf("workflow_error|job %q references unknown role %q|", "b", "ghost") +
      R"({"field_path":"jobs[1].role_id"})";
  for (Handler h : {HandleWorkflowValidate, HandleWorkflowPlan, HandleWorkflowGraph}) {
    EXPECT_EQ(Shape(Call(h, R"({"repository_id":"repo_a","workflow_path":"role.json"})")), role);
  }

  // Not an object, and invalid JSON.
  WriteTestFile(repo_.Join("list.json"), "[]");
  EXPECT_EQ(Shape(Call(HandleWorkflowValidate,
                       R"({"repository_id":"repo_a","workflow_path":"list.json"})")),
            "workflow_error|workflow config must be a JSON object|{}");
  // The text breaks off after a key, so the parser fails before any check of the document's
  // content. Only the start of the message is compared, as the rest is the parser's own wording.
  WriteTestFile(repo_.Join("bad.json"), "{\"schema_version\": ");
  auto bad = Call(HandleWorkflowGraph, R"({"repository_id":"repo_a","workflow_path":"bad.json"})");
  EXPECT_EQ(Shape(bad).rfind("workflow_error|workflow JSON is invalid: ", 0), 0u) << Shape(bad);
}

// Validation is structural: a loop, whether the edges close it alone or with the phase pairs
// (each job of a phase before its synthesis job), passes it. Planning and preparation refuse
// both, a loop the phase pairs close with the same code and message.
TEST_F(WorkflowMethods, ValidateAcceptsLoopsThatPlanAndPrepareRefuse) {
  // Phase p1: a, b and the synthesis s; phase p2: c and the synthesis t.
  auto phased = [](std::string_view edges) {
    // Jobs and phases stay fixed and only the edges vary. The phase pairs add a to s, b to s and c
    // to t without being written as edges, so a case needs only the edges that close a loop with
    // them.
    return std::string(R"({"schema_version": "corvanel.workflow.v1.1", "workflow_id": "wf",
      "workflow_version": "1", "name": "WF", "branch": {}, "coordinator": {},
      "lanes": {"author": {}}, "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
      "phases": [{"id": "p1"}, {"id": "p2"}],
      "jobs": [{"id": "a", "role_id": "writer", "phase_id": "p1"},
               {"id": "b", "role_id": "writer", "phase_id": "p1"},
               {"id": "s", "role_id": "writer", "phase_id": "p1", "type": "phase_synthesis"},
               {"id": "c", "role_id": "writer", "phase_id": "p2"},
               {"id": "t", "role_id": "writer", "phase_id": "p2", "type": "phase_synthesis"}],
      "edges": )") +
           std::string(edges) + R"(, "cycles": []})";
  };
  auto edge = [](const char* from, const char* to) {
    return Sprintf(R"({"from": %q, "to": %q, "on": "completed"})", from, to);
  };
  const std::string through =
      "workflow_error|workflow dependencies contain a cycle through phase synthesis gates "
      "involving: ";
  struct Case {
    std::string name;
    std::string edges;
    std::string validate, plan, prepare;  // code|message
  };
  // In the first case s to a meets the implied a to s; b waits for nothing and is not named. In
  // the second, a, b and s form the loop, while c waits for s and t for c, so both are named
  // although neither lies on it. In the third the edges close the loop by themselves, so the
  // message is the one about edges. The last can run in the order a, b, s, c, t.
  const Case cases[] = {
      {"synthesis_to_peer", "[" + edge("s", "a") + "]", "ok", through + "a, s", through + "a, s"},
      {"through_a_peer_and_on", "[" + edge("s", "a") + "," + edge("a", "b") + "," +
                                    edge("s", "c") + "]",
       "ok", through + "a, b, c, s, t", through + "a, b, c, s, t"},
      {"edges_alone", "[" + edge("a", "b") + "," + edge("b", "a") + "]", "ok",
       "workflow_error|workflow edges contain a dependency cycle involving: a, b",
       "workflow_error|workflow edges contain a dependency cycle involving: a, b"},
      {"no_loop", "[" + edge("a", "b") + "," + edge("s", "c") + "]", "ok", "ok", "ok"},
  };
  // Cuts the shape at its last bar, which drops the details: the expectations cover only code and
  // message.
  auto codeAndMessage = [](const Result<json::Value>& r) {
    const std::string shape = Shape(r);
    return shape == "ok" ? shape : shape.substr(0, shape.rfind('|'));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(repo_.Join(c.name + ".json"), phased(c.edges));
    const std::string params =
        R"({"repository_id":"repo_a","workflow_path":")" + c.name + R"(.json"})";
    EXPECT_EQ(codeAndMessage(Call(HandleWorkflowValidate, params)), c.validate);
    EXPECT_EQ(codeAndMessage(Call(HandleWorkflowPlan, params)), c.plan);
    // Preparation takes the path under `workflow`, not `workflow_path`.
    EXPECT_EQ(codeAndMessage(Call(HandleRunPrepare, R"({"repository_id":"repo_a","workflow":")" +
                                                        c.name + R"(.json"})")),
              c.prepare);
  }
  // Refused preparations leave nothing behind.
  auto runs = runner().QueryScalar(ctx(), "SELECT count(*)::text FROM corvaneld.runs");
  ASSERT_TRUE(runs.ok()) << runs.error().text();
  // The one run comes from no_loop, the only case that preparation accepts. The count is compared
  // as text because the query casts it.
  EXPECT_EQ(*runs, "1");
}

}  // namespace
}  // namespace corvaneld::runs
