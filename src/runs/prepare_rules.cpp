/*
 * Checks a workflow document before a run is made of it, and turns its edges and phases into pairs
 * that say which job waits for which. Validation goes from required keys to jobs, the phase index,
 * the edges and last to loops; the first failure ends it. The phase index tells the later steps a
 * job's phase and a phase's synthesis job, so it must come from the same document as the edges.
 * Declared phases add a pair from each other job of a phase to its synthesis job, and loops are
 * sought over both kinds.
 */
#include "runs/prepare_rules.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"
#include "toolkit/toolkit.h"
#include "workflowauthoring/plan.h"

namespace corvaneld::runs {

using toolkit::asList;
using toolkit::asMap;
using toolkit::member;
using toolkit::textMember;
namespace {

constexpr std::string_view kSchemaV1 = "corvanel.workflow.v1";
// The one version under which phases, phase_id and phase_synthesis jobs are accepted;
// workflowPhaseIndex refuses them under the other.
constexpr std::string_view kSchemaV1_1 = "corvanel.workflow.v1.1";

// Every refusal made here carries the same code, so only the message tells one from another.
Error refuse(std::string message) {
  return rpc::NewError(rpc::codes::kWorkflowError, std::move(message));
}

// A key of `object` whose value is not null.
bool namesEntry(const json::Value& object, const std::string& key) {
  const json::Value* v = object.find(key);
  return v != nullptr && !v->is_null();
}

bool allowedKind(std::string_view kind) {
  return std::find(allowedArtifactKinds.begin(), allowedArtifactKinds.end(), kind) !=
         allowedArtifactKinds.end();
}

// The test for ".." is on the text, not on path segments, so "a..b" is refused just as "../b" is.
bool invalidArtifactPath(const std::string& path) {
  return path.empty() || path.front() == '/' || path.find("..") != std::string::npos;
}

// `seen` gathers the ids across calls, so the caller passes the same set for each job. Once every
// job has passed, it is the full set of ids that edges may name.
Status checkJob(const json::Value& job, size_t index, const json::Value& roles,
                const json::Value& lanes, std::set<std::string>& seen) {
  const std::string id = textMember(job, "id");
  if (id.empty()) return refuse(Sprintf("jobs[%d].id must be a non-empty string", index));
  if (!seen.insert(id).second) return refuse(Sprintf("duplicate job id %q", id));
  const std::string role = textMember(job, "role_id");
  // A role is required: an empty role_id is looked up like any other name. A lane is optional and
  // is looked up only when it is given.
  if (!namesEntry(roles, role))
    return refuse(Sprintf("job %q references unknown role %q", id, role));
  const std::string lane = textMember(job, "lane_id");
  if (!lane.empty() && !namesEntry(lanes, lane)) {
    return refuse(Sprintf("job %q references unknown lane %q", id, lane));
  }
  json::Value artifacts_scratch;
  for (const json::Value& entry :
       toolkit::listView(member(job, "expected_artifacts"), artifacts_scratch).as_array()) {
    json::Value artifact_scratch;
    const json::Value& artifact = toolkit::mapView(entry, artifact_scratch);
    if (invalidArtifactPath(textMember(artifact, "path"))) {
      return refuse(Sprintf("job %q has invalid artifact path", id));
    }
    const std::string kind = textMember(artifact, "kind");
    // A kind may be left out; only one that is given must be in the allowed list.
    if (!kind.empty() && !allowedKind(kind)) {
      return refuse(Sprintf("job %s declares unknown artifact kind %s", id, kind));
    }
  }
  return OkStatus();
}

// Builds the index in two passes, phases before jobs, because a job's phase_id is checked against
// the positions already recorded. `phases` must be a list. On success each phase has exactly one
// synthesis job and at least one other job, and each entry of jobPhase names a phase that has a
// position.
Result<phaseIndex> declaredPhases(const json::Value& phases, const std::vector<json::Value>& jobs) {
  phaseIndex index;
  index.declared = true;
  for (const json::Value& entry : phases.as_array()) {
    const std::string id = textMember(asMap(entry), "id");
    if (id.empty() || index.phasePosition.count(id) != 0) {
      return refuse("phase id must be unique and non-empty");
    }
    // The size is taken before the id is appended, so positions start at 0 and match the index in
    // phaseOrder.
    index.phasePosition[id] = index.phaseOrder.size();
    index.phaseOrder.push_back(id);
  }
  // Counts the synthesis job along with its peers, so a phase holding only its synthesis job has a
  // count of 1 and fails the test for 2 below.
  std::map<std::string, int> job_count;
  for (const json::Value& job : jobs) {
    const std::string id = textMember(job, "id");
    const std::string phase = textMember(job, "phase_id");
    if (phase.empty() || index.phasePosition.count(phase) == 0) {
      return refuse(Sprintf("job %q references unknown phase_id %q", id, phase));
    }
    index.jobPhase[id] = phase;
    job_count[phase]++;
    if (textMember(job, "type") == "phase_synthesis") {
      auto it = index.synthesisByPhase.find(phase);
      if (it != index.synthesisByPhase.end()) {
        return refuse(
            Sprintf("phase %q has multiple phase_synthesis jobs: %s, %s", phase, it->second, id));
      }
      index.synthesisByPhase[phase] = id;
    }
  }
  // Goes over phaseOrder rather than the jobs, so that a phase no job names is refused too, and
  // the first faulty phase in document order is the one reported.
  for (const std::string& phase : index.phaseOrder) {
    if (index.synthesisByPhase.count(phase) == 0) {
      return refuse(Sprintf("phase %q must declare exactly one phase_synthesis job", phase));
    }
    if (job_count[phase] < 2) {
      return refuse(Sprintf("phase %q phase_synthesis job must have at least one peer job", phase));
    }
  }
  return index;
}

using JobTypes = std::unordered_map<std::string, std::string>;

// validatePhaseEdges over pairs and types the caller already has.
Status checkPhaseEdges(const std::vector<dependencyEdge>& edge_pairs, const phaseIndex& index,
                       const JobTypes& types) {
  // Without declared phases there are no positions to compare, and any edge passes.
  if (!index.declared) return OkStatus();
  auto phaseOf = [&](const std::string& job) {
    auto it = index.jobPhase.find(job);
    return it == index.jobPhase.end() ? std::string() : it->second;
  };
  for (const dependencyEdge& pair : edge_pairs) {
    const std::string from_phase = phaseOf(pair.fromID);
    const std::string to_phase = phaseOf(pair.toID);
    // Edges inside one phase are free of these rules. A job without a known phase is passed over
    // here as well, so unknown ids have to be refused elsewhere; validateWorkflowForPrepare does
    // that before it calls this.
    if (from_phase.empty() || to_phase.empty() || from_phase == to_phase) continue;
    const size_t from_pos = index.phasePosition.at(from_phase);
    const size_t to_pos = index.phasePosition.at(to_phase);
    // Tested before the skip rule, which would also catch a backward edge but would report it as
    // skipping phases.
    if (to_pos < from_pos) {
      return refuse(Sprintf("workflow edge %q -> %q points from later phase %q to earlier phase %q",
                            pair.fromID, pair.toID, from_phase, to_phase));
    }
    // With phases a, b, c at positions 0, 1, 2, an edge from a to b passes (1 is 0 + 1), while one
    // from a to c is refused (2 is not 1).
    if (to_pos != from_pos + 1) {
      return refuse(Sprintf(
          "workflow edge %q -> %q skips phases; cross-phase edges may target only the immediate "
          "next phase",
          pair.fromID, pair.toID));
    }
    // Only the source phase's synthesis job may lead out of the phase. As that job waits for its
    // peers through the phase pairs, work in the next phase that depends on it starts after the
    // whole source phase.
    auto synth = index.synthesisByPhase.find(from_phase);
    if (synth == index.synthesisByPhase.end() || synth->second != pair.fromID) {
      return refuse(Sprintf(
          "workflow edge %q -> %q crosses phases without using source phase %q synthesis job",
          pair.fromID, pair.toID, from_phase));
    }
    // The edge must land on an ordinary job of the next phase, not on its synthesis job. An id
    // missing from `types` is let through.
    auto to_type = types.find(pair.toID);
    if (to_type != types.end() && to_type->second == "phase_synthesis") {
      return refuse(Sprintf("workflow edge %q -> %q cannot target a later phase_synthesis job",
                            pair.fromID, pair.toID));
    }
  }
  return OkStatus();
}

std::vector<workflowauthoring::DependencyPair> authoringPairs(
    const std::vector<dependencyEdge>& pairs) {
  std::vector<workflowauthoring::DependencyPair> out;
  out.reserve(pairs.size());
  for (const dependencyEdge& pair : pairs) out.push_back({pair.fromID, pair.toID});
  return out;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string names;
  for (const std::string& id : ids) {
    if (!names.empty()) names += ", ";
    names += id;
  }
  return names;
}

// A loop among the dependencies would leave every job on it, and every job after one, blocked
// for good. A loop among the edges alone is refused as the plan refuses it (review loops are
// `cycles`, never edges); one that the phase pairs close (each job of a phase waits for nothing
// after its synthesis job) in words of its own. `all_pairs` are the edges' pairs followed by the
// phase pairs; without a loop among them there is none among the edges either, so one layering
// answers the common case.
Status checkLoops(const std::set<std::string>& job_ids,
                  const std::vector<dependencyEdge>& edge_pairs,
                  const std::vector<dependencyEdge>& all_pairs, bool phase_loops_only) {
  // No pairs, no loop: the layering is not run at all.
  if (all_pairs.empty()) return OkStatus();
  const std::vector<std::string> looped =
      workflowauthoring::DependencyLoopJobs(job_ids, authoringPairs(all_pairs));
  if (looped.empty()) return OkStatus();
  // The phase pairs only ever add to the edges' pairs, so equal sizes mean the same pairs and the
  // first answer is reused. Otherwise the edges are layered alone to learn which kind of loop it
  // is. With synthesis job S and peer A, an edge S -> A has no loop by itself, but the phase pair
  // A -> S closes one.
  const std::vector<std::string> edge_looped =
      all_pairs.size() == edge_pairs.size()
          ? looped
          : workflowauthoring::DependencyLoopJobs(job_ids, authoringPairs(edge_pairs));
  if (!edge_looped.empty()) {
    // A loop among the edges takes precedence: in this mode it ends the check with success, even
    // if the phase pairs close another loop as well.
    if (phase_loops_only) return OkStatus();
    return refuse("workflow edges contain a dependency cycle involving: " + joined(edge_looped));
  }
  return refuse("workflow dependencies contain a cycle through phase synthesis gates involving: " +
                joined(looped));
}

}  // namespace

// Each entry keeps its place in the list, so the index that checkJob prints in "jobs[2].id" is the
// entry's position in the document.
std::vector<json::Value> workflowJobDefinitions(const json::Value& workflow) {
  std::vector<json::Value> jobs;
  json::Value scratch;
  const json::Value& list = toolkit::listView(member(workflow, "jobs"), scratch);
  jobs.reserve(list.as_array().size());
  for (const json::Value& entry : list.as_array()) jobs.push_back(asMap(entry));
  return jobs;
}

// Any version other than v1 is handled as v1.1, so callers must have ruled out unknown versions.
// An index that is not declared is a success: it means the workflow has no phases, and the phase
// rules then do not apply.
Result<phaseIndex> workflowPhaseIndex(const json::Value& workflow,
                                      const std::vector<json::Value>& jobs,
                                      std::string_view schema_version) {
  const json::Value phases = asList(member(workflow, "phases"));
  // An empty list counts as no phases, so a v1 workflow may carry one.
  const bool has_phases = !phases.as_array().empty();
  if (schema_version == kSchemaV1) {
    if (has_phases) return refuse("corvanel.workflow.v1 workflows must not declare phases");
    for (const json::Value& job : jobs) {
      const std::string id = textMember(job, "id");
      // The key's presence alone is refused, whatever its value, so a phase_id of null or "" fails
      // too.
      if (job.find("phase_id") != nullptr) {
        return refuse(Sprintf("corvanel.workflow.v1 job %q must not declare phase_id", id));
      }
      if (textMember(job, "type") == "phase_synthesis") {
        return refuse(Sprintf("corvanel.workflow.v1 job %q must not use type phase_synthesis", id));
      }
    }
    return phaseIndex{};
  }
  if (!has_phases) {
    for (const json::Value& job : jobs) {
      const std::string id = textMember(job, "id");
      if (job.find("phase_id") != nullptr) {
        return refuse(
            Sprintf("job %q may declare phase_id only when workflow phases are declared", id));
      }
      if (textMember(job, "type") == "phase_synthesis") {
        return refuse(Sprintf(
            "job %q may use type phase_synthesis only when workflow phases are declared", id));
      }
    }
    return phaseIndex{};
  }
  return declaredPhases(phases, jobs);
}

// The pairs are distinct and ordered, the edges' first and the phase pairs after them. A phase
// pair that an edge already spells out is not added again; checkLoops relies on both when it
// compares sizes.
std::vector<dependencyEdge> edgeDependencyPairs(const json::Value& workflow,
                                                const phaseIndex& index, bool include_phase_pairs) {
  std::vector<dependencyEdge> pairs;
  std::set<std::pair<std::string, std::string>> seen;
  auto yield = [&](const std::string& from, const std::string& to) {
    if (seen.emplace(from, to).second) pairs.push_back({from, to});
  };
  json::Value edges_scratch;
  for (const json::Value& entry :
       toolkit::listView(member(workflow, "edges"), edges_scratch).as_array()) {
    json::Value edge_scratch;
    const json::Value& edge = toolkit::mapView(entry, edge_scratch);
    const std::string from = textMember(edge, "from");
    const std::string to = textMember(edge, "to");
    // An edge with an end missing, or whose `on` is anything but "completed", makes no dependency
    // and is dropped without an error.
    if (from.empty() || to.empty() || textMember(edge, "on") != "completed") continue;
    yield(from, to);
  }
  if (!include_phase_pairs || !index.declared) return pairs;
  json::Value list_scratch;
  for (const json::Value& entry : toolkit::listView(member(workflow, "jobs"), list_scratch)
                                      .as_array()) {
    json::Value job_scratch;
    const std::string id = textMember(toolkit::mapView(entry, job_scratch), "id");
    std::string synth;
    if (auto phase = index.jobPhase.find(id); phase != index.jobPhase.end()) {
      if (auto s = index.synthesisByPhase.find(phase->second); s != index.synthesisByPhase.end()) {
        synth = s->second;
      }
    }
    // The synthesis job must not wait for itself, which would be a loop of one job. For the
    // others, an index built from this same workflow supplies the synthesis job.
    if (id.empty() || id == synth) continue;
    yield(id, synth);
  }
  return pairs;
}

Status validatePhaseEdges(const json::Value& workflow, const phaseIndex& index) {
  if (!index.declared) return OkStatus();
  // Phase pairs are left out: both ends of one lie in the same phase, so the rules would pass over
  // them anyway.
  return checkPhaseEdges(edgeDependencyPairs(workflow, index, false), index,
                         workflowJobTypes(workflow));
}

// The first entry with the id decides, and its type is given as declared, so "phase_synthesis" is
// not turned into "review". The result is "" when no entry matches.
std::string workflowJobType(const json::Value& workflow, std::string_view workflow_job_id) {
  json::Value list_scratch;
  for (const json::Value& entry :
       toolkit::listView(member(workflow, "jobs"), list_scratch).as_array()) {
    json::Value job_scratch;
    const json::Value& job = toolkit::mapView(entry, job_scratch);
    const json::Value* id = job.find("id");
    if (id != nullptr && id->is_string() && id->as_string() == workflow_job_id) {
      return textMember(job, "type");
    }
  }
  return "";
}

// The same answers as workflowJobType, gathered in one pass for callers with many ids. emplace
// leaves an id already present alone, so here too the first entry wins.
std::unordered_map<std::string, std::string> workflowJobTypes(const json::Value& workflow) {
  std::unordered_map<std::string, std::string> types;
  json::Value list_scratch;
  const json::Value& jobs = toolkit::listView(member(workflow, "jobs"), list_scratch);
  types.reserve(jobs.as_array().size());
  for (const json::Value& entry : jobs.as_array()) {
    json::Value job_scratch;
    const json::Value& job = toolkit::mapView(entry, job_scratch);
    const json::Value* id = job.find("id");
    if (id != nullptr && id->is_string()) types.emplace(id->as_string(), textMember(job, "type"));
  }
  return types;
}

Result<phaseIndex> validateWorkflowForPrepare(const json::Value& workflow,
                                              std::vector<dependencyEdge>* pairs) {
  // Only presence is tested; a key holding null gets past this loop and is left to the checks that
  // read it.
  for (const char* key : {"schema_version", "workflow_id", "branch", "lanes", "roles", "jobs"}) {
    if (workflow.find(key) == nullptr) {
      return refuse(std::string("workflow is missing required field ") + key);
    }
  }
  const std::string version = textMember(workflow, "schema_version");
  if (version != kSchemaV1 && version != kSchemaV1_1) {
    return refuse(
        "workflow schema_version must be one of: corvanel.workflow.v1, corvanel.workflow.v1.1");
  }
  const json::Value roles = asMap(member(workflow, "roles"));
  const json::Value lanes = asMap(member(workflow, "lanes"));
  const std::vector<json::Value> jobs = workflowJobDefinitions(workflow);
  std::set<std::string> seen;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (auto st = checkJob(jobs[i], i, roles, lanes, seen); !st.ok()) return std::move(st).error();
  }
  phaseIndex index = TRY(workflowPhaseIndex(workflow, jobs, version));
  // The edges are read once; every check below goes over the same pairs.
  const std::vector<dependencyEdge> edge_pairs = edgeDependencyPairs(workflow, index, false);
  // Has to come before the phase checks, which pass over ids they do not know.
  for (const dependencyEdge& pair : edge_pairs) {
    if (seen.count(pair.fromID) == 0 || seen.count(pair.toID) == 0) {
      return refuse("workflow edge references an unknown job");
    }
  }
  if (index.declared) {
    JobTypes types;
    types.reserve(jobs.size());
    for (const json::Value& job : jobs) types.emplace(textMember(job, "id"), textMember(job, "type"));
    if (auto st = checkPhaseEdges(edge_pairs, index, types); !st.ok()) {
      return std::move(st).error();
    }
  }
  std::vector<dependencyEdge> all_pairs =
      index.declared ? edgeDependencyPairs(workflow, index, true) : edge_pairs;
  if (auto st = checkLoops(seen, edge_pairs, all_pairs, false); !st.ok()) {
    return std::move(st).error();
  }
  // Written only once every check has passed, so after a refusal the caller's list is as it was.
  // It includes the phase pairs, from which preparation makes dependency rows just as it does from
  // edges.
  if (pairs != nullptr) *pairs = std::move(all_pairs);
  return index;
}

// Reports nothing but loops closed by phase pairs. An unknown version, a faulty phase declaration
// or a workflow without phases gives success, so success here does not mean the workflow is valid.
Status checkPhaseGateCycles(const json::Value& workflow) {
  const std::string version = textMember(workflow, "schema_version");
  if (version != kSchemaV1 && version != kSchemaV1_1) return OkStatus();
  const std::vector<json::Value> jobs = workflowJobDefinitions(workflow);
  auto index = workflowPhaseIndex(workflow, jobs, version);
  // The index's own error is dropped on purpose: without a complete index the phase pairs cannot
  // be formed.
  if (!index.ok() || !index->declared) return OkStatus();
  std::set<std::string> ids;
  for (const json::Value& job : jobs) {
    std::string id = textMember(job, "id");
    if (!id.empty()) ids.insert(std::move(id));
  }
  // A loop among the edges alone passes here: the plan refuses it in its own words.
  return checkLoops(ids, edgeDependencyPairs(workflow, *index, false),
                    edgeDependencyPairs(workflow, *index, true), true);
}

}  // namespace corvaneld::runs
