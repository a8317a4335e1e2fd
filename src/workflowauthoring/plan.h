#pragma once
// Read-only views of a valid workflow document: the claim-order plan (the steps in which jobs
// become claimable when every job completes, with review gates and cycles), the graph data
// (nodes, gated edges, review cycles) and the graph in a chosen format. Planning is where
// dependency loops among edges are refused. Pure functions: safe from any thread.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvaneld::workflowauthoring {

struct DependencyPair {
  std::string from;
  std::string to;
};

// One pair per distinct from/to combination of `edges`, in order of first appearance. Fails on
// malformed edges (never after validation), without field path.
Result<std::vector<DependencyPair>> EdgeDependencyPairs(const json::Value& document);
// The pair as the object {on: "completed", from, to}.
json::Value DependencyPairValue(const DependencyPair& pair);

// The node of a graph and the entry of a claim step.
json::Value PlannedJob(const json::Value& job);

using JobsById = std::map<std::string, const json::Value*, std::less<>>;
// The job objects of a document by id (entries that are not objects or lack a string id are
// left out; later duplicates replace earlier ones).
JobsById IndexJobs(const json::Value& document);

// One gate per job of type exactly "review", sorted by review job id.
json::Value PlannedReviewGates(const json::Value& document, const JobsById& jobs,
                               const std::vector<DependencyPair>& pairs);
// The document's cycles, each {from, to, on_verdict, max_iterations} copied (null when absent).
json::Value PlannedCycles(const json::Value& document);

// {workflow_id, workflow_version, graph: {nodes, edges, cycles}}; validates first.
Result<json::Value> GraphData(const json::Value& document);
// The graph data for "json", or {format, source} for "mermaid" (also for "") and "dot".
Result<json::Value> Graph(const json::Value& document, std::string_view format);
// The jobs in claim layers: each layer (sorted by id) holds the jobs whose upstream jobs all
// sit in earlier layers. Pairs naming ids outside `job_ids` add those ids as jobs. Fails with
// "workflow edges contain a dependency cycle involving: ..." (the jobs that no layer can hold,
// in byte order, without field path) when the pairs form a loop.
Result<std::vector<std::vector<std::string>>> DependencyLayers(
    const std::set<std::string>& job_ids, const std::vector<DependencyPair>& pairs);
// The jobs that no layer can hold, in byte order: those on a loop among the pairs and every job
// after one. Empty when the pairs form no loop.
std::vector<std::string> DependencyLoopJobs(const std::set<std::string>& job_ids,
                                            const std::vector<DependencyPair>& pairs);
// The claim-order plan; validates first.
Result<json::Value> Plan(const json::Value& document);

}  // namespace corvaneld::workflowauthoring
