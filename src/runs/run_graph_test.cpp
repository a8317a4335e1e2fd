/*
 * Checks the loosely typed JSON and row readers, the building and drawing of the run graph, and
 * the parameter checks of run.graph, with no database behind them. Most tests feed a table of
 * inputs through one function and compare its result as compact JSON text. The graph tests follow
 * the data path: a workflow document becomes node, edge and cycle lists, workflowGraph joins them,
 * and the ASCII, DOT and Mermaid renderers print the result with a separate map from job id to
 * state. The last test drives HandleRunGraph with bad envelopes and compares the error it returns.
 */
#include "runs/run_graph.h"

#include <gtest/gtest.h>

#include <string>

#include "db/connection.h"
#include "toolkit/values.h"

namespace corvaneld::runs {

using toolkit::anySlice;
using toolkit::defaultString;
using toolkit::nullableStringValue;
using toolkit::objectFromJSONish;
using toolkit::stringValue;
using toolkit::writeScopeMode;
namespace {

// Gives a marker instead of failing, so a value that can't be written shows up as a mismatch in
// the caller's comparison. Expected strings must match the written form exactly: no spaces, and
// object members in alphabetical order.
std::string Text(const json::Value& v) {
  auto text = json::Write(v);
  return text.ok() ? text.value() : "<unwritable>";
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT returns from the function with no value
// and so can't be used here. After bad input the test therefore goes on with a default value, and
// the text is printed with the failure.
json::Value Parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

TEST(ReadValues, LooselyTypedReaders) {
  struct Case {
    const char* value;  // JSON text of the value
    const char* object;
    const char* string;
    const char* slice;
    const char* defaulted;  // defaultString with the fallback "fb"
    const char* nullable;
  };
  // Each row runs one value through five readers. The JSON string holding {"a":1.5} is parsed by
  // the object reader, yet stays plain text for the string readers. The string "[1]" gives {}
  // because it holds no object, and an empty slice because anySlice doesn't parse text. An empty
  // string counts as absent for the fallback and the nullable reader, while the text "null" is an
  // ordinary string.
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})", "", "[]", "fb", "null"},
      {R"("{\"a\":1.5}")", R"({"a":1.5})", R"({"a":1.5})", "[]", R"({"a":1.5})",
       R"("{\"a\":1.5}")"},
      {R"("[1]")", "{}", "[1]", "[]", "[1]", R"("[1]")"},
      {R"("null")", "{}", "null", "[]", "null", R"("null")"},
      {R"("{broken")", "{}", "{broken", "[]", "{broken", R"("{broken")"},
      {R"("")", "{}", "", "[]", "fb", "null"},
      {"null", "{}", "", "[]", "fb", "null"},
      {"[1,\"x\"]", "{}", "", "[1,\"x\"]", "fb", "null"},
      {"7", "{}", "", "[]", "fb", "null"},
      {"true", "{}", "", "[]", "fb", "null"},
  };
  for (const Case& c : cases) {
    const json::Value v = Parse(c.value);
    EXPECT_EQ(Text(objectFromJSONish(v)), c.object) << c.value;
    EXPECT_EQ(stringValue(v), c.string) << c.value;
    EXPECT_EQ(Text(json::Value(anySlice(v))), c.slice) << c.value;
    EXPECT_EQ(defaultString(v, "fb"), c.defaulted) << c.value;
    EXPECT_EQ(Text(nullableStringValue(v)), c.nullable) << c.value;
  }
  // Row values: jsonb decoded, text and bytes parsed, anything else empty.
  EXPECT_EQ(Text(objectFromJSONish(db::Value::Json(Parse(R"({"on":"x"})")))), R"({"on":"x"})");
  EXPECT_EQ(Text(objectFromJSONish(db::Value::Text(R"({"on":"y"})"))), R"({"on":"y"})");
  EXPECT_EQ(Text(objectFromJSONish(db::Value::Bytes(R"({"on":"z"})"))), R"({"on":"z"})");
  EXPECT_EQ(Text(objectFromJSONish(db::Value())), "{}");
  // A number in a row is neither an object nor text: the object reader gives {} here, and
  // stringValue below gives an empty string rather than "3".
  EXPECT_EQ(Text(objectFromJSONish(db::Value::Int(3))), "{}");
  EXPECT_EQ(stringValue(db::Value::Text("queued")), "queued");
  EXPECT_EQ(stringValue(db::Value::Int(3)), "");
}

// The mode is found whether write_scope is an object or JSON text holding one. A mode that is
// empty or not a string reads as null, the same as an absent scope or a job that isn't an object.
TEST(ReadValues, WriteScopeMode) {
  const struct {
    const char* job;
    const char* mode;
  } cases[] = {
      {R"({"write_scope":{"mode":"repo_write"}})", R"("repo_write")"},
      {R"({"write_scope":"{\"mode\":\"paths\"}"})", R"("paths")"},
      {R"({"write_scope":{"mode":""}})", "null"},
      {R"({"write_scope":{"mode":3}})", "null"},
      {R"({"write_scope":[]})", "null"},
      {R"({})", "null"},
      {R"("not a job")", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(writeScopeMode(Parse(c.job))), c.mode) << c.job;
}

TEST(RunGraph, StateClasses) {
  // Skipped jobs borrow the canceled class. An empty or unknown state falls back to pending, and
  // matching is case-sensitive, so "Completed" is unknown too.
  const struct {
    const char* state;
    const char* state_class;
  } cases[] = {
      {"completed", "state-completed"}, {"skipped", "state-canceled"},
      {"canceled", "state-canceled"},   {"stale_lease", "state-stale_lease"},
      {"acked", "state-acked"},         {"queued", "state-queued"},
      {"pending", "state-pending"},     {"", "state-pending"},
      {"bogus", "state-pending"},       {"Completed", "state-pending"},
  };
  for (const auto& c : cases) EXPECT_EQ(mermaidStateClass(c.state), c.state_class) << c.state;
  // One fill for each classDef line in the empty Mermaid chart below. A new state class changes
  // this count and that expected text together.
  EXPECT_EQ(mermaidStateFills().size(), 11u);
}

TEST(RunGraph, EmptyGraphRenderings) {
  // A document without jobs, edges or cycles still yields the three lists, empty rather than
  // absent.
  const json::Value graph = workflowGraph(json::Value::EmptyObject(), {});
  EXPECT_EQ(Text(graph), R"({"cycles":[],"edges":[],"nodes":[]})");
  // The class definitions are printed even with no nodes, and comparing the whole text fixes their
  // order as well as their colours.
  EXPECT_EQ(renderGraphMermaid(graph, {}),
            "flowchart TD\n"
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
            "  classDef state-pending fill:#f5f5f5\n");
  EXPECT_EQ(renderGraphDOT(graph),
            "digraph corvanel_workflow {\n  rankdir=TB;\n"
            "  node [shape=box, fontname=\"Helvetica\"];\n}\n");
  // With nothing to list, the ASCII form is a single newline, not an empty string.
  EXPECT_EQ(renderGraphASCII(graph, {}), "\n");
}

TEST(RunGraph, PlannedGraphFromAnOddDocument) {
  // Mixes well-formed entries with entries of the wrong type. The second job and the fourth edge
  // are JSON text and are read like objects. Of the five edges, the two with an empty or missing
  // end are dropped, and the repeated a to b edge stays twice, leaving three.
  const json::Value doc = Parse(R"({
    "jobs": [
      {"id": "a", "type": "", "role_id": 5, "lane_id": "", "parallel_group": "g",
       "fresh_session_required": "true",
       "expected_artifacts": [{"logical_name": "x", "required": "yes"}, 3]},
      "{\"id\": \"b\", \"type\": \"review\", \"fresh_session_required\": true}",
      42],
    "edges": [{"from": "a", "to": "b"}, {"from": "", "to": "b"}, {"from": "a"},
              "{\"from\": \"b\", \"to\": \"a\", \"on\": \"failed\"}",
              {"from": "a", "to": "b", "on": "", "requires_verdict": ["accept"]}],
    "cycles": [{"from": "b", "to": "a"}, 1]})");
  // Wrong types fall back field by field instead of dropping the job: role_id 5 becomes "", and
  // the strings "true" and "yes" don't count as true. The artifact 3 and the job 42 keep their
  // places as entries made of defaults, so three jobs give three nodes.
  EXPECT_EQ(
      Text(json::Value(plannedGraphNodes(doc))),
      R"([{"expected_artifacts":[{"kind":null,"logical_name":"x","path":null,"required":false},)"
      R"({"kind":null,"logical_name":null,"path":null,"required":false}],)"
      R"("fresh_session_required":false,"job_id":"a","lane_id":null,"parallel_group":"g",)"
      R"("role_id":"","type":"generic","write_scope_mode":null},)"
      R"({"expected_artifacts":[],"fresh_session_required":true,"job_id":"b","lane_id":null,)"
      R"("parallel_group":null,"role_id":"","type":"review","write_scope_mode":null},)"
      R"({"expected_artifacts":[],"fresh_session_required":false,"job_id":"","lane_id":null,)"
      R"("parallel_group":null,"role_id":"","type":"generic","write_scope_mode":null}])");
  // Snapshot edges never carry requires_verdict.
  EXPECT_EQ(Text(json::Value(plannedGraphEdges(doc))),
            R"([{"from":"a","gate":{"on":"completed"},"to":"b"},)"
            R"({"from":"b","gate":{"on":"failed"},"to":"a"},)"
            R"({"from":"a","gate":{"on":"completed"},"to":"b"}])");
  // Unlike an edge, a cycle without ends is kept, with null for each field.
  EXPECT_EQ(Text(json::Value(plannedGraphCycles(doc))),
            R"([{"from":"b","max_iterations":null,"on_verdict":null,"to":"a"},)"
            R"({"from":null,"max_iterations":null,"on_verdict":null,"to":null}])");

  // Parallel groups play no part: nodes in document order; an end without a node is unnamed.
  json::Value graph = workflowGraph(doc, {});
  // Adds an edge to an id that has no node, with its gate given as text. The ASCII form still
  // prints the id zz, while Mermaid leaves that end blank and labels the edge completed.
  graph["edges"].push_back(json::Obj({{"from", "a"}, {"to", "zz"}, {"gate", "{}"}}));
  // An empty state and a state missing from the map both print as pending. The cycles don't appear
  // in this form.
  EXPECT_EQ(renderGraphASCII(graph, {{"a", "queued"}, {"b", ""}}),
            "a [queued]\nb [pending]\n [pending]\na -> b\nb -> a\na -> b\na -> zz\n");
  // Mermaid names nodes by position, n0 to n2, so ids never serve as chart identifiers. The checks
  // below search for runs of adjacent lines, which pins their order without repeating the class
  // definitions. A cycle with no verdict or limit is labelled needs_revision with max <nil>.
  const std::string mermaid = renderGraphMermaid(graph, {{"a", "skipped"}});
  EXPECT_NE(mermaid.find("  n0[\"a<br/>generic \"]\n  n1[\"b<br/>review \"]\n"
                         "  n2[\"<br/>generic \"]\n  n0 -->|completed| n1\n"),
            std::string::npos)
      << mermaid;
  // The cycle without ends reads them as empty ids, which name the node without an id.
  EXPECT_NE(mermaid.find("  n0 -->|completed| \n  n1 -.->|needs_revision max <nil>| n0\n"
                         "  n2 -.->|needs_revision max <nil>| n2\n"),
            std::string::npos)
      << mermaid;
  // Only a has a state in this map, so the other two nodes take the pending class.
  EXPECT_NE(mermaid.find("  class n0 state-canceled\n  class n1 state-pending\n"
                         "  class n2 state-pending\n"),
            std::string::npos)
      << mermaid;
}

TEST(RunGraph, ParametersAreCheckedBeforeAnyQuery) {
  // The runner has no pool behind it, so each case must be refused by the parameter checks alone.
  // Don't add a row with valid parameters here.
  db::PoolRunner runner(nullptr);  // never reached
  Context ctx;
  // A missing, empty or wrongly typed id gives the same message, but a format that is present and
  // not a non-empty string has its own. Names are case-sensitive: "JSON" and "LR" are unknown. The
  // style is checked even for the dot format, and in the last row the bad orientation is what gets
  // reported, not the style that isn't a string.
  const struct {
    const char* params;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"run_id":"r"})", "repo_not_registered", "daemon RPC route requires repository_id"},
      {R"({"repository_id":"","run_id":"r"})", "repo_not_registered",
       "daemon RPC route requires repository_id"},
      {R"({"repository_id":"p"})", "schema_invalid", "run.graph requires run_id"},
      {R"({"repository_id":"p","run_id":7})", "schema_invalid", "run.graph requires run_id"},
      {R"({"repository_id":"p","run_id":"r","format":"svg"})", "schema_invalid",
       R"(unknown format: "svg" (valid options: ascii, dot, json, mermaid))"},
      {R"({"repository_id":"p","run_id":"r","format":"JSON"})", "schema_invalid",
       R"(unknown format: "JSON" (valid options: ascii, dot, json, mermaid))"},
      {R"({"repository_id":"p","run_id":"r","format":1})", "schema_invalid",
       "format must be a non-empty string when present"},
      {R"({"repository_id":"p","run_id":"r","format":""})", "schema_invalid",
       "format must be a non-empty string when present"},
      {R"({"repository_id":"p","run_id":"r","graph_orient":"LR"})", "schema_invalid",
       R"(unknown graph_orient: "LR" (valid options: lr, tb))"},
      {R"({"repository_id":"p","run_id":"r","format":"dot","graph_orient":"lr","graph_style":"x"})",
       "schema_invalid", R"(unknown graph_style: "x" (valid options: auto, fancy, layered, list))"},
      {R"({"repository_id":"p","run_id":"r","graph_style":false,"graph_orient":"up"})",
       "schema_invalid", R"(unknown graph_orient: "up" (valid options: lr, tb))"},
  };
  for (const auto& c : cases) {
    rpc::Envelope env;
    env.request_id = "req";
    env.method = "run.graph";
    env.params = Parse(c.params);
    auto got = HandleRunGraph(ctx, runner, env);
    // Fatal, because the lines below read the error, which a successful result doesn't have.
    ASSERT_FALSE(got.ok()) << c.params;
    const Error* rpc = got.error().AsRpc();
    // AsRpc gives a null pointer for an error of another kind, so this must stop the test before
    // the pointer is used.
    ASSERT_NE(rpc, nullptr) << c.params << ": " << got.error().text();
    EXPECT_EQ(rpc->code(), c.code) << c.params;
    EXPECT_EQ(rpc->text(), c.message) << c.params;
    EXPECT_TRUE(rpc->details().is_null()) << c.params;
  }
}

}  // namespace
}  // namespace corvaneld::runs
