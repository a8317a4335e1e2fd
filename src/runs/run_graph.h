#pragma once
// run.graph: the job graph of one prepared run with the live state of its jobs. Nodes come from
// the workflow document frozen in the run's snapshot (in document order, no parallel groups),
// edges from the run's dependency rows (or the snapshot's edges when there are none), and every
// node shows the state of its job's newest attempt; review jobs also carry their newest verdict.
// Answered as JSON or as Mermaid (coloured by state), DOT or plain text. Reads only: at most four
// queries on the shared runner, no transaction. Safe from any connection thread at once.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"
#include "toolkit/values.h"

namespace corvaneld::runs {

// Parameters: repository_id, run_id, format (json, mermaid, dot, ascii; default mermaid),
// graph_orient (tb, lr) and graph_style (auto, layered, list, fancy), the last two checked and
// otherwise without effect. Result: the JSON payload, or {format, source}.
Result<json::Value> HandleRunGraph(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope);

// The parameter sets, built at start-up and only read afterwards.
const toolkit::ChoiceSet& graphFormats();
const toolkit::ChoiceSet& graphOrients();
const toolkit::ChoiceSet& graphStyles();

struct StateFill {
  const char* state_class;
  const char* fill;
};
// The Mermaid class definitions, in the order they are written.
const std::vector<StateFill>& mermaidStateFills();
// "skipped" draws as canceled; a state without a class of its own draws as pending.
std::string mermaidStateClass(std::string_view state);

// The newest row of a key (a job's attempt, a job's verdict) by that key.
using RowsByKey = std::map<std::string, db::Row, std::less<>>;
// Workflow job id -> state of its newest attempt. A node without an entry is pending.
using NodeStates = std::map<std::string, std::string, std::less<>>;

// The run's workflow document from its snapshot, with the snapshot's workflow_id and
// workflow_version filled in where the document has none. not_found "run not found: <id>".
Result<json::Value> graphWorkflowForRun(Context& ctx, db::Queryer& runner,
                                        std::string_view repository_id, std::string_view run_id);
// One edge per (from, to) pair of the run's dependency rows, with the gate of the newest
// attempts, ordered by from and to in byte order.
Result<json::Array> graphDependencyEdges(Context& ctx, db::Queryer& runner,
                                         std::string_view repository_id, std::string_view run_id);
// Workflow job id -> its newest attempt's row (job_id, workflow_job_id, state, attempt,
// job_type).
Result<RowsByKey> graphLatestJobs(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                                  std::string_view run_id);
// Job id -> its newest verdict (latest created_at, then greatest verdict_id). No ids, no query.
Result<RowsByKey> graphLatestVerdicts(Context& ctx, db::Queryer& runner,
                                      std::string_view repository_id,
                                      const std::vector<std::string>& job_ids);

// {nodes, edges, cycles}: the dependency edges when there are any, else the document's.
json::Value workflowGraph(const json::Value& workflow, const json::Array& dependency_edges);
json::Array plannedGraphNodes(const json::Value& workflow);
json::Array plannedGraphEdges(const json::Value& workflow);
json::Array plannedGraphCycles(const json::Value& workflow);

// {run_id, workflow_id, workflow_version, graph} with every node annotated by its job's newest
// attempt (current_state, attempt, state_class, and latest_verdict for review jobs).
json::Value graphJSONPayload(std::string_view run_id, const json::Value& workflow,
                             const json::Value& graph, const RowsByKey& latest_jobs,
                             const RowsByKey& latest_verdicts);

std::string renderGraphMermaid(const json::Value& graph, const NodeStates& states);
std::string renderGraphDOT(const json::Value& graph);
std::string renderGraphASCII(const json::Value& graph, const NodeStates& states);

}  // namespace corvaneld::runs
