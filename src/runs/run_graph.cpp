/*
 * Answers run.graph by drawing a run's workflow as JSON, Mermaid, DOT or plain text.
 * HandleRunGraph checks the parameters, then reads the workflow snapshot, the dependency rows, the
 * newest attempt of each job and the verdicts of the review jobs. workflowGraph merges the
 * document and the dependency rows into one object with nodes, edges and cycles, and the renderers
 * work from that object without touching the database. Nodes, edges and states are matched by the
 * job id written in the workflow, while verdicts are matched by the id of the database job row, so
 * the two kinds of key must not be mixed.
 */
#include "runs/run_graph.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "rpc/codes.h"
#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "workflowauthoring/render.h"

namespace corvaneld::runs {

using toolkit::anySlice;
using toolkit::collectRows;
using toolkit::defaultString;
using toolkit::graphChoice;
using toolkit::nullableStringValue;
using toolkit::objectFromJSONish;
using toolkit::stringValue;
using toolkit::textArrayLiteral;
using toolkit::writeScopeMode;
namespace {

using toolkit::member;
using workflowauthoring::NodeNames;

// Built when the program starts, before any thread but main exists.
[[maybe_unused]] const bool kGraphTablesBuilt =
    (graphFormats(), graphOrients(), graphStyles(), mermaidStateFills(), true);

// Gives the identifier a job is drawn under. An id that is not among the graph's nodes yields the
// empty string, not an error.
std::string nameOf(const NodeNames& names, const json::Value& job_id) {
  auto it = names.find(stringValue(job_id));
  return it == names.end() ? std::string() : it->second;
}

// A renderer calls this once and passes the same map to its node, edge and class lines, so that
// they refer to a job by one identifier.
NodeNames namesOf(const json::Value& graph) {
  return workflowauthoring::nodeNames(member(graph, "nodes"));
}

// The members of a graph list that are objects, in order.
std::vector<json::Value> objectsOf(const json::Value& graph, std::string_view key) {
  std::vector<json::Value> out;
  for (json::Value& item : anySlice(member(graph, key))) {
    if (item.is_map()) out.push_back(std::move(item));
  }
  return out;
}

// Only the presence of requires_verdict counts, not its contents: {"on": "completed",
// "requires_verdict": [...]} is labeled "accepted review", {"on": "completed"} is labeled
// "completed". Edges taken from the workflow document carry no requires_verdict, so they get the
// second label.
std::string edgeLabel(const json::Value& edge) {
  const json::Value gate = objectFromJSONish(member(edge, "gate"));
  return gate.find("requires_verdict") != nullptr ? "accepted review" : "completed";
}

// The wording is fixed and only the bound is read from the cycle, so a max_iterations of 3 reads
// "needs_revision max 3".
std::string cycleLabel(const json::Value& cycle) {
  return "needs_revision max " + PlainValue(member(cycle, "max_iterations"));
}

// The state a node is drawn with: its newest attempt's, "pending" when it has none.
std::string nodeState(const NodeStates& states, const json::Value& node) {
  auto it = states.find(stringValue(member(node, "job_id")));
  // A job row whose state is empty is drawn like a job that has no row.
  if (it == states.end() || it->second.empty()) return "pending";
  return it->second;
}

// Puts a newline between the lines and one after the last: {"a", "b"} becomes "a\nb\n", and an
// empty list becomes a single newline.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += '\n';
  return out;
}

// The verdict of a review job as answered: stored values, an empty posture as "neutral".
json::Value verdictJSON(const db::Row& row) {
  // A column that the query did not select becomes JSON null, where row.at would fail.
  auto column = [&](std::string_view key) {
    auto it = row.find(key);
    return it == row.end() ? json::Value() : it->second.ToJson();
  };
  std::string posture;
  if (auto it = row.find("posture"); it != row.end()) posture = stringValue(it->second);
  return json::Obj({{"verdict_id", column("verdict_id")},
                    {"verdict", column("verdict")},
                    {"rationale", column("rationale")},
                    {"findings_artifact_id", column("findings_artifact_id")},
                    {"posture", posture.empty() ? "neutral" : posture}});
}

// An absent column reads as empty text. Code that must have the column uses row.at instead.
std::string rowText(const db::Row& row, std::string_view key) {
  auto it = row.find(key);
  return it == row.end() ? std::string() : stringValue(it->second);
}

}  // namespace

// The function-local static is constructed on the first call, which lets kGraphTablesBuilt force
// it during static initialization without relying on the order of globals. A format added here
// also needs a branch in HandleRunGraph, where whatever is not json, ascii or dot is rendered as
// Mermaid.
const toolkit::ChoiceSet& graphFormats() {
  static const toolkit::ChoiceSet kSet = {"json", "mermaid", "dot", "ascii"};
  return kSet;
}

const toolkit::ChoiceSet& graphOrients() {
  static const toolkit::ChoiceSet kSet = {"tb", "lr"};
  return kSet;
}

const toolkit::ChoiceSet& graphStyles() {
  static const toolkit::ChoiceSet kSet = {"auto", "layered", "list", "fancy"};
  return kSet;
}

// This table is both the source of the classDef lines and the list of classes that
// mermaidStateClass accepts. A job state without a row here is therefore drawn as pending, and
// adding a row is enough to give it a color of its own.
const std::vector<StateFill>& mermaidStateFills() {
  static const std::vector<StateFill> kFills = {
      {"state-completed", "#c8e6c9"},     {"state-running", "#bbdefb"},
      {"state-claimed", "#bbdefb"},       {"state-acked", "#bbdefb"},
      {"state-blocked", "#fff59d"},       {"state-stale_lease", "#fff59d"},
      {"state-waiting_human", "#fff59d"}, {"state-failed", "#ffcdd2"},
      {"state-canceled", "#ffcdd2"},      {"state-queued", "#e0e0e0"},
      {"state-pending", "#f5f5f5"},
  };
  return kFills;
}

// Maps a job state to a class that the table defines, so a class line cannot name an undefined
// one. "running" gives "state-running", "skipped" borrows "state-canceled", and a state the table
// does not know gives "state-pending".
std::string mermaidStateClass(std::string_view state) {
  if (state == "skipped") return "state-canceled";
  const std::string candidate = "state-" + std::string(state);
  for (const StateFill& f : mermaidStateFills()) {
    if (candidate == f.state_class) return candidate;
  }
  return "state-pending";
}

// Reads the snapshot the run points to, so the graph shows the workflow as it was stored for this
// run.
Result<json::Value> graphWorkflowForRun(Context& ctx, db::Queryer& runner,
                                        std::string_view repository_id, std::string_view run_id) {
  auto row = runner.QueryRow(
      ctx,
      "SELECT s.workflow_json, s.workflow_id, s.workflow_version FROM corvaneld.runs r "
      "JOIN corvaneld.workflow_snapshots s ON s.repository_id = r.repository_id AND "
      "s.workflow_snapshot_id = r.workflow_snapshot_id "
      "WHERE r.repository_id = $1::text AND r.run_id = $2::text",
      {repository_id, run_id});
  if (!row.ok()) {
    // The query is an inner join, so no row comes back when either the run or its snapshot is
    // absent, and both cases get this answer. Other database errors are passed on unchanged.
    if (row.error().Is(ErrorKind::kNoRows)) {
      return rpc::NewError(rpc::codes::kNotFound, "run not found: " + std::string(run_id));
    }
    return std::move(row).error();
  }
  json::Value workflow = objectFromJSONish(row->at("workflow_json"));
  // The document's own values win. The snapshot's columns fill in only a key that is missing or
  // null, so the JSON payload can take both from the workflow object.
  for (const char* key : {"workflow_id", "workflow_version"}) {
    const json::Value* v = workflow.find(key);
    if (v == nullptr || v->is_null()) workflow[key] = row->at(key).ToJson();
  }
  return workflow;
}

// Reduces dependencies between job rows, which exist per attempt, to one edge per pair of workflow
// job ids. It indexes the run's jobs, pairs each dependency row with its two jobs, sorts the pairs
// and keeps the first of each group.
Result<json::Array> graphDependencyEdges(Context& ctx, db::Queryer& runner,
                                         std::string_view repository_id, std::string_view run_id) {
  // The run's jobs, each with its dependency rows (looked up by the job's key), read once: the
  // edges are paired with their upstream jobs here, so that no plan can pair the run's jobs with
  // one another whatever the tables' statistics say. An upstream job of another run (none is
  // written so) draws no edge.
  const db::Rows rows = TRY(
      collectRows(ctx, runner,
                  "SELECT j.job_id, j.workflow_job_id, j.attempt, d.depends_on_job_id, d.gate_json "
                  "FROM corvaneld.jobs j LEFT JOIN corvaneld.job_dependencies d ON "
                  "d.repository_id = j.repository_id AND d.job_id = j.job_id "
                  "WHERE j.repository_id = $1::text AND j.run_id = $2::text",
                  {repository_id, run_id}));
  struct RunJob {
    std::string workflow_job_id;
    int64_t attempt = 0;
  };
  // A job with several dependencies appears in several rows with the same job columns, so keeping
  // the first is enough. The map must be complete before the pairing loop starts, because a
  // dependency row may come before the row of its upstream job.
  std::unordered_map<std::string, RunJob> jobs;
  jobs.reserve(rows.size());
  for (const db::Row& row : rows) {
    jobs.try_emplace(rowText(row, "job_id"),
                     RunJob{rowText(row, "workflow_job_id"), toolkit::intValue(row.at("attempt"))});
  }
  // These pointers borrow from jobs and rows. They stay valid because neither container changes
  // after the first loop and both outlive the list; sorting moves only the pointers.
  struct Edge {
    const RunJob* up;
    const RunJob* down;
    const db::Row* row;
  };
  std::vector<Edge> found;
  for (const db::Row& row : rows) {
    // The left join returns a job without dependencies as one row with a null here. That row draws
    // no edge, but it had to be read: an inner join would leave root jobs out of the map, and the
    // edges starting at them would be dropped by the next check.
    if (row.at("depends_on_job_id").is_null()) continue;
    auto up = jobs.find(rowText(row, "depends_on_job_id"));
    if (up == jobs.end()) continue;
    // The lookup with at cannot miss, since the first loop entered the job of each row.
    found.push_back({&up->second, &jobs.at(rowText(row, "job_id")), &row});
  }
  // Byte order for the ids, whatever the database's collation; the newest attempts first
  // within each pair, so the first row of a pair carries the gate that counts.
  std::sort(found.begin(), found.end(), [](const Edge& a, const Edge& b) {
    if (a.up->workflow_job_id != b.up->workflow_job_id) {
      return a.up->workflow_job_id < b.up->workflow_job_id;
    }
    if (a.down->workflow_job_id != b.down->workflow_job_id) {
      return a.down->workflow_job_id < b.down->workflow_job_id;
    }
    // The downstream attempt decides before the upstream one. With two attempts on both sides, the
    // order as (down, up) is (2, 2), (2, 1), (1, 2), (1, 1), so the gate comes from the first of
    // these that exists.
    if (a.down->attempt != b.down->attempt) return a.down->attempt > b.down->attempt;
    return a.up->attempt > b.up->attempt;
  });
  json::Array edges;
  const Edge* previous = nullptr;
  for (const Edge& edge : found) {
    const std::string& from = edge.up->workflow_job_id;
    const std::string& to = edge.down->workflow_job_id;
    // Sorting has put equal pairs next to each other, so comparing with the row just before finds
    // each repeat without a set of seen pairs.
    const bool repeated = previous != nullptr && previous->up->workflow_job_id == from &&
                          previous->down->workflow_job_id == to;
    previous = &edge;
    if (repeated) continue;
    const json::Value stored = objectFromJSONish(edge.row->at("gate_json"));
    // The gate is rebuilt from known keys instead of being copied whole. A requires_verdict that
    // is not an array is left out, and edgeLabel then labels the edge "completed".
    json::Value gate = json::Obj({{"on", defaultString(member(stored, "on"), "completed")}});
    const json::Value* verdicts = stored.find("requires_verdict");
    if (verdicts != nullptr && verdicts->is_array()) gate["requires_verdict"] = *verdicts;
    edges.push_back(json::Obj({{"from", from}, {"to", to}, {"gate", std::move(gate)}}));
  }
  return edges;
}

// Reads the attempts of each job newest first. emplace does not replace an existing entry, so with
// attempts 2 and 1 of one job the row of attempt 2 stays. The key is the workflow job id, which is
// what a graph node carries as job_id.
Result<RowsByKey> graphLatestJobs(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                                  std::string_view run_id) {
  const db::Rows rows = TRY(
      collectRows(ctx, runner,
                  "SELECT job_id, workflow_job_id, state, attempt, job_type FROM corvaneld.jobs "
                  "WHERE repository_id = $1::text AND run_id = $2::text "
                  "ORDER BY workflow_job_id COLLATE \"C\", attempt DESC",
                  {repository_id, run_id}));
  RowsByKey latest;
  for (const db::Row& row : rows) latest.emplace(rowText(row, "workflow_job_id"), row);
  return latest;
}

// DISTINCT ON keeps the first row of each job_id, so the ORDER BY must begin with job_id and then
// choose the winner: the latest created_at, and on a tie the greater verdict_id in byte order. The
// result is keyed by the database job id, unlike that of graphLatestJobs.
Result<RowsByKey> graphLatestVerdicts(Context& ctx, db::Queryer& runner,
                                      std::string_view repository_id,
                                      const std::vector<std::string>& job_ids) {
  RowsByKey latest;
  // Without review jobs there is nothing to look up, so the query is skipped.
  if (job_ids.empty()) return latest;
  const db::Rows rows =
      TRY(collectRows(ctx, runner,
                      "SELECT DISTINCT ON (job_id) job_id, verdict_id, verdict, rationale, "
                      "findings_artifact_id, posture, created_at FROM corvaneld.verdicts "
                      "WHERE repository_id = $1::text AND job_id = ANY($2::text[]) "
                      "ORDER BY job_id, created_at DESC, verdict_id COLLATE \"C\" DESC",
                      {repository_id, textArrayLiteral(job_ids)}));
  for (const db::Row& row : rows) latest.emplace(rowText(row, "job_id"), row);
  return latest;
}

// Builds the nodes from the workflow document alone, so jobs that have no database row yet are
// drawn too. A node's job_id is the "id" from the document, not the job_id of the jobs table.
json::Array plannedGraphNodes(const json::Value& workflow) {
  json::Array nodes;
  for (const json::Value& element : anySlice(member(workflow, "jobs"))) {
    const json::Value job = objectFromJSONish(element);
    json::Array artifacts;
    for (const json::Value& a : anySlice(member(job, "expected_artifacts"))) {
      const json::Value artifact = objectFromJSONish(a);
      const json::Value required = member(artifact, "required");
      // Only a JSON true counts. A missing value, a string "true" or a number 1 gives false, and
      // fresh_session_required below follows the same rule.
      artifacts.push_back(json::Obj({{"logical_name", member(artifact, "logical_name")},
                                     {"kind", member(artifact, "kind")},
                                     {"path", member(artifact, "path")},
                                     {"required", required.is_bool() && required.as_bool()}}));
    }
    const json::Value fresh = member(job, "fresh_session_required");
    nodes.push_back(json::Obj({
        {"job_id", stringValue(member(job, "id"))},
        {"type", defaultString(member(job, "type"), "generic")},
        {"role_id", stringValue(member(job, "role_id"))},
        {"lane_id", nullableStringValue(member(job, "lane_id"))},
        {"parallel_group", nullableStringValue(member(job, "parallel_group"))},
        {"fresh_session_required", fresh.is_bool() && fresh.as_bool()},
        {"write_scope_mode", writeScopeMode(job)},
        {"expected_artifacts", json::Value(std::move(artifacts))},
    }));
  }
  return nodes;
}

// Supplies the edges when the run has no dependency edges. An entry lacking either end is skipped,
// and a pair listed twice stays listed twice, whereas graphDependencyEdges returns it once.
json::Array plannedGraphEdges(const json::Value& workflow) {
  json::Array edges;
  for (const json::Value& element : anySlice(member(workflow, "edges"))) {
    const json::Value edge = objectFromJSONish(element);
    const std::string from = stringValue(member(edge, "from"));
    const std::string to = stringValue(member(edge, "to"));
    if (from.empty() || to.empty()) continue;
    edges.push_back(
        json::Obj({{"from", from},
                   {"to", to},
                   {"gate", json::Obj({{"on", defaultString(member(edge, "on"), "completed")}})}}));
  }
  return edges;
}

// Copies the four values as the document holds them, with their types. Unlike an edge, a cycle
// with a missing end is kept.
json::Array plannedGraphCycles(const json::Value& workflow) {
  json::Array cycles;
  for (const json::Value& element : anySlice(member(workflow, "cycles"))) {
    const json::Value cycle = objectFromJSONish(element);
    cycles.push_back(json::Obj({{"from", member(cycle, "from")},
                                {"to", member(cycle, "to")},
                                {"on_verdict", member(cycle, "on_verdict")},
                                {"max_iterations", member(cycle, "max_iterations")}}));
  }
  return cycles;
}

// The two sources of edges are never mixed: a single dependency edge is enough to set the
// document's edges aside. The fallback serves a run whose rows yield none, for example one with a
// single job.
json::Value workflowGraph(const json::Value& workflow, const json::Array& dependency_edges) {
  return json::Obj(
      {{"nodes", plannedGraphNodes(workflow)},
       {"edges", dependency_edges.empty() ? plannedGraphEdges(workflow) : dependency_edges},
       {"cycles", plannedGraphCycles(workflow)}});
}

// Adds the live state to a copy of the graph, leaving the caller's graph as it was. Edges and
// cycles go out unchanged; only the node list is replaced.
json::Value graphJSONPayload(std::string_view run_id, const json::Value& workflow,
                             const json::Value& graph, const RowsByKey& latest_jobs,
                             const RowsByKey& latest_verdicts) {
  json::Array annotated;
  for (json::Value node : anySlice(member(graph, "nodes"))) {
    if (!node.is_object()) node = objectFromJSONish(node);
    auto job = latest_jobs.find(stringValue(member(node, "job_id")));
    // No attempt exists for this job yet. The null attempt tells this apart from a job row that is
    // itself in a pending state.
    if (job == latest_jobs.end()) {
      node["current_state"] = "pending";
      node["attempt"] = json::Value();
      node["state_class"] = "state-pending";
    } else {
      const db::Row& row = job->second;
      const std::string state = rowText(row, "state");
      node["current_state"] = state;
      node["attempt"] = toolkit::intValue(row.at("attempt"));
      // The class may differ from the state beside it: a skipped job keeps "skipped" as
      // current_state but gets "state-canceled" here.
      node["state_class"] = mermaidStateClass(state);
      // The type is taken from the job row, not from the node. A review job without a verdict gets
      // an explicit null, while other jobs, and jobs without a row, do not get the key at all.
      if (rowText(row, "job_type") == "review") {
        auto verdict = latest_verdicts.find(rowText(row, "job_id"));
        node["latest_verdict"] =
            verdict == latest_verdicts.end() ? json::Value() : verdictJSON(verdict->second);
      }
    }
    annotated.push_back(std::move(node));
  }
  json::Value out_graph = graph;
  out_graph["nodes"] = json::Value(std::move(annotated));
  return json::Obj({{"run_id", run_id},
                    {"workflow_id", member(workflow, "workflow_id")},
                    {"workflow_version", member(workflow, "workflow_version")},
                    {"graph", std::move(out_graph)}});
}

// Writes the nodes first, then solid arrows for edges and dotted ones for cycles, then the class
// definitions and one class line per node. States affect only those last lines, so the shape of
// the drawing does not change as the run advances.
std::string renderGraphMermaid(const json::Value& graph, const NodeStates& states) {
  const NodeNames names = namesOf(graph);
  const std::vector<json::Value> nodes = objectsOf(graph, "nodes");
  std::vector<std::string> lines{"flowchart TD"};
  for (const json::Value& n : nodes) {
    lines.push_back(workflowauthoring::mermaidNodeLine(n, names, "  "));
  }
  for (const json::Value& e : objectsOf(graph, "edges")) {
    lines.push_back("  " + nameOf(names, member(e, "from")) + " -->|" + edgeLabel(e) + "| " +
                    nameOf(names, member(e, "to")));
  }
  for (const json::Value& c : objectsOf(graph, "cycles")) {
    lines.push_back("  " + nameOf(names, member(c, "from")) + " -.->|" + cycleLabel(c) + "| " +
                    nameOf(names, member(c, "to")));
  }
  for (const StateFill& f : mermaidStateFills()) {
    lines.push_back(Sprintf("  classDef %s fill:%s", f.state_class, f.fill));
  }
  for (const json::Value& n : nodes) {
    lines.push_back("  class " + nameOf(names, member(n, "job_id")) + " " +
                    mermaidStateClass(nodeState(states, n)));
  }
  return joinLines(lines);
}

// Takes no states, so its text depends on the graph alone. Cycles are told apart from edges by the
// dashed style, and labels pass through dotLabel because they stand inside a quoted DOT string.
std::string renderGraphDOT(const json::Value& graph) {
  const NodeNames names = namesOf(graph);
  std::vector<std::string> lines{"digraph corvanel_workflow {", "  rankdir=TB;",
                                 "  node [shape=box, fontname=\"Helvetica\"];"};
  for (const json::Value& n : objectsOf(graph, "nodes")) {
    lines.push_back(workflowauthoring::dotNodeLine(n, names, "  "));
  }
  for (const json::Value& e : objectsOf(graph, "edges")) {
    lines.push_back("  " + nameOf(names, member(e, "from")) + " -> " +
                    nameOf(names, member(e, "to")) + " [label=\"" +
                    workflowauthoring::dotLabel(edgeLabel(e)) + "\"];");
  }
  for (const json::Value& c : objectsOf(graph, "cycles")) {
    lines.push_back("  " + nameOf(names, member(c, "from")) + " -> " +
                    nameOf(names, member(c, "to")) + " [style=dashed, label=\"" +
                    workflowauthoring::dotLabel(cycleLabel(c)) + "\"];");
  }
  lines.push_back("}");
  return joinLines(lines);
}

// Prints job ids as the workflow writes them, since plain text needs no drawing identifiers. A
// completed draft that leads to review gives "draft [completed]" and, after the nodes, "draft ->
// review". Gates and cycles do not appear.
std::string renderGraphASCII(const json::Value& graph, const NodeStates& states) {
  std::vector<std::string> lines;
  for (const json::Value& n : objectsOf(graph, "nodes")) {
    lines.push_back(stringValue(member(n, "job_id")) + " [" + nodeState(states, n) + "]");
  }
  for (const json::Value& e : objectsOf(graph, "edges")) {
    lines.push_back(stringValue(member(e, "from")) + " -> " + stringValue(member(e, "to")));
  }
  return joinLines(lines);
}

// Every parameter is checked before the first query, so a malformed request costs no database
// work.
Result<json::Value> HandleRunGraph(Context& ctx, db::Runner& runner,
                                   const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string run_id = toolkit::stringParam(envelope, "run_id");
  if (run_id.empty()) return rpc::NewError(rpc::codes::kSchemaInvalid, "run.graph requires run_id");
  const std::string format = TRY(graphChoice(envelope, "format", "mermaid", graphFormats()));
  // Orientation and style are checked and then ignored: every rendering runs top to bottom.
  TRY(graphChoice(envelope, "graph_orient", "tb", graphOrients()));
  TRY(graphChoice(envelope, "graph_style", "layered", graphStyles()));

  // This read comes first because it is the one that refuses an unknown run; the job and
  // dependency queries would just return no rows for it.
  const json::Value workflow = TRY(graphWorkflowForRun(ctx, runner, repository_id, run_id));
  const json::Array dependency_edges =
      TRY(graphDependencyEdges(ctx, runner, repository_id, run_id));
  const json::Value graph = workflowGraph(workflow, dependency_edges);
  const RowsByKey latest_jobs = TRY(graphLatestJobs(ctx, runner, repository_id, run_id));

  NodeStates states;
  std::vector<std::string> review_job_ids;
  // Two different ids are collected here. States are keyed by the workflow job id, to match the
  // nodes, while the verdict query needs the database job id. Since latest_jobs holds only newest
  // attempts, a verdict given to an earlier attempt is not shown for the current one.
  for (const auto& [workflow_job_id, row] : latest_jobs) {
    states[workflow_job_id] = rowText(row, "state");
    if (rowText(row, "job_type") == "review") review_job_ids.push_back(rowText(row, "job_id"));
  }
  const RowsByKey latest_verdicts =
      TRY(graphLatestVerdicts(ctx, runner, repository_id, review_job_ids));

  // The JSON form is returned as the payload itself, while the text forms are wrapped as {format,
  // source}.
  if (format == "json") {
    return graphJSONPayload(run_id, workflow, graph, latest_jobs, latest_verdicts);
  }
  std::string source;
  if (format == "ascii") {
    source = renderGraphASCII(graph, states);
  } else if (format == "dot") {
    source = renderGraphDOT(graph);
  } else {
    source = renderGraphMermaid(graph, states);
  }
  return json::Obj({{"format", format}, {"source", std::move(source)}});
}

}  // namespace corvaneld::runs
