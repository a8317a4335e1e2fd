#pragma once
// The second, stricter look run preparation takes at a workflow document before it writes
// anything: required keys, job ids, roles, lanes and expected artifacts, the phase rules of
// "corvanel.workflow.v1.1" documents, the rules for edges that cross phases, and no loop among
// the edges, nor among the edges with the phase pairs. The same
// functions derive the phase index and the dependency pairs that preparation turns into
// job_dependencies rows. Every refusal is workflow_error with its message and no details; the
// first refusal ends the check. Pure functions over the document: safe from any thread.
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "runs/artifact_kinds.h"

namespace corvaneld::runs {

// The artifact kinds artifact publishing accepts; an expected artifact of any other kind (say
// "escalation", which the document validator lets through) cannot be prepared into a run.

struct phaseIndex {
  bool declared = false;                                // phases are declared and in force
  std::vector<std::string> phaseOrder;                  // phase ids in declaration order
  std::map<std::string, size_t> phasePosition;          // phase id -> position in `phases`
  std::map<std::string, std::string> jobPhase;          // workflow job id -> phase id
  std::map<std::string, std::string> synthesisByPhase;  // phase id -> its phase_synthesis job
};

// `fromID` is the upstream job, `toID` the job that waits for it.
struct dependencyEdge {
  std::string fromID;
  std::string toID;
  friend bool operator==(const dependencyEdge&, const dependencyEdge&) = default;
};

// The prepare-time checks in their fixed order; returns the phase index on success, and, when
// `pairs` is given, edgeDependencyPairs with phase pairs (the rows preparation writes) into it.
Result<phaseIndex> validateWorkflowForPrepare(const json::Value& workflow,
                                              std::vector<dependencyEdge>* pairs = nullptr);

// A loop that only the phase pairs close (a synthesis job with an edge to a job of its own phase,
// which waits for the synthesis job in turn): refused with "workflow dependencies contain a cycle
// through phase synthesis gates involving: ...", the jobs no claim order can reach in byte order.
// A document without declared phases, whose phase rules fail, or whose edges alone loop, passes
// here (the edge loop has a refusal of its own). For workflow.plan, which checks documents that
// need not pass the other prepare-time rules.
Status checkPhaseGateCycles(const json::Value& workflow);

// The document's `jobs` list, each entry read as an object (non-objects as empty ones).
std::vector<json::Value> workflowJobDefinitions(const json::Value& workflow);

// The phase rules for the document's schema version (one of the two accepted ones).
Result<phaseIndex> workflowPhaseIndex(const json::Value& workflow,
                                      const std::vector<json::Value>& jobs,
                                      std::string_view schema_version);

// The document's completed-edges in order, each from/to pair once; with `include_phase_pairs`
// and declared phases, then every job -> its phase's synthesis job (unless already yielded).
std::vector<dependencyEdge> edgeDependencyPairs(const json::Value& workflow,
                                                const phaseIndex& index, bool include_phase_pairs);

// The only edge that may cross phases runs from a phase's synthesis job to a non-synthesis job
// of the immediately following phase.
Status validatePhaseEdges(const json::Value& workflow, const phaseIndex& index);

// The `type` text of the first job whose `id` is `workflow_job_id`; "" when none or not text.
std::string workflowJobType(const json::Value& workflow, std::string_view workflow_job_id);

// workflowJobType of every job at once: each text id to the `type` text of its first job ("" when
// not text). Built in one pass, for callers that look up many jobs.
std::unordered_map<std::string, std::string> workflowJobTypes(const json::Value& workflow);

}  // namespace corvaneld::runs
