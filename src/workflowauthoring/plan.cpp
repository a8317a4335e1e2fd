/*
 * Derives read-only JSON views from a workflow document: a step-by-step claim plan and a graph of
 * nodes, gated edges and cycles. The plan and graph builders validate first, then index the jobs
 * by id and reduce the edges to distinct from/to pairs. The plan feeds those pairs to a layering
 * routine that also detects loops, turns the layers into numbered steps and embeds the graph view.
 * The job index holds pointers into the document, so the document must outlive it and stay
 * unchanged meanwhile.
 */
#include "workflowauthoring/plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/format.h"
#include "workflowauthoring/document.h"
#include "workflowauthoring/render.h"
#include "workflowauthoring/validate.h"

namespace corvaneld::workflowauthoring {
namespace {

bool IsNonEmptyString(const json::Value* v) {
  return v != nullptr && v->is_string() && !v->as_string().empty();
}

// The member unchanged, or null when absent.
json::Value CopyOrNull(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v == nullptr ? json::Value() : *v;
}

json::Value NonEmptyStringOrNull(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return IsNonEmptyString(v) ? *v : json::Value();
}

std::string StringOf(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Returns a reference, so loops over a missing or wrongly typed member simply run zero times; the
// static empty array outlives the call.
const json::Array& ListOf(const json::Value& doc, std::string_view key) {
  static const json::Array kEmpty;
  const json::Value* v = doc.find(key);
  return v != nullptr && v->is_array() ? v->as_array() : kEmpty;
}

json::Value AcceptingVerdicts() {
  json::Value out = json::Value::EmptyArray();
  for (std::string_view v : kAcceptingVerdicts) out.push_back(v);
  return out;
}

}  // namespace

// Checks the edges in document order and stops at the first bad one. Both ends must name an
// indexed job, which lets Plan look up layer members without a miss.
Result<std::vector<DependencyPair>> EdgeDependencyPairs(const json::Value& document) {
  JobsById jobs = IndexJobs(document);
  std::vector<DependencyPair> pairs;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& edge : ListOf(document, "edges")) {
    if (!edge.is_object()) return MakeError("each edge must be an object");
    for (const char* key : {"from", "to"}) {
      if (!IsNonEmptyString(edge.find(key))) {
        return MakeError(Sprintf("workflow field %q must be a non-empty string", key));
      }
    }
    std::string from = edge.find("from")->as_string();
    std::string to = edge.find("to")->as_string();
    if (!jobs.count(from) || !jobs.count(to)) {
      return MakeError("workflow edge references an unknown job");
    }
    const json::Value* on = edge.find("on");
    if (on == nullptr || !on->is_string() || on->as_string() != "completed") {
      return MakeError("workflow edges must use on completed");
    }
    // The set takes copies of both ids before the vector takes the originals by move. With edges a
    // to b, a to c and a to b again, the third insert fails and the result is two pairs, a to b
    // then a to c.
    if (seen.emplace(from, to).second) pairs.push_back({std::move(from), std::move(to)});
  }
  return pairs;
}

json::Value DependencyPairValue(const DependencyPair& pair) {
  return json::Obj({{"on", "completed"}, {"from", pair.from}, {"to", pair.to}});
}

JobsById IndexJobs(const json::Value& document) {
  JobsById out;
  for (const auto& job : ListOf(document, "jobs")) {
    if (!job.is_object()) continue;
    const json::Value* id = job.find("id");
    if (id == nullptr || !id->is_string()) continue;
    // Assignment lets a later job replace an earlier one with the same id. The stored pointer
    // refers into the document's own array.
    out[id->as_string()] = &job;
  }
  return out;
}

// Reads members leniently: an artifact that is not an object is dropped, a missing text member
// becomes null or an empty string, and a flag counts as true only when it is the JSON boolean
// true, not the string "true".
json::Value PlannedJob(const json::Value& job) {
  json::Value artifacts = json::Value::EmptyArray();
  const json::Value* list = job.find("expected_artifacts");
  if (list != nullptr && list->is_array()) {
    for (const auto& art : list->as_array()) {
      if (!art.is_object()) continue;
      const json::Value* required = art.find("required");
      artifacts.push_back(json::Obj({
          {"logical_name", CopyOrNull(art, "logical_name")},
          {"kind", CopyOrNull(art, "kind")},
          {"path", CopyOrNull(art, "path")},
          {"required", required != nullptr && required->is_bool() && required->as_bool()},
      }));
    }
  }
  json::Value mode;
  if (const json::Value* scope = job.find("write_scope"); scope && scope->is_object()) {
    mode = NonEmptyStringOrNull(*scope, "mode");
  }
  const json::Value* fresh = job.find("fresh_session_required");
  return json::Obj({
      {"job_id", StringOf(job, "id")},
      {"type", JobType(job)},
      {"role_id", StringOf(job, "role_id")},
      {"lane_id", NonEmptyStringOrNull(job, "lane_id")},
      {"parallel_group", NonEmptyStringOrNull(job, "parallel_group")},
      {"fresh_session_required", fresh != nullptr && fresh->is_bool() && fresh->as_bool()},
      {"write_scope_mode", std::move(mode)},
      {"expected_artifacts", std::move(artifacts)},
  });
}

json::Value PlannedCycles(const json::Value& document) {
  json::Value out = json::Value::EmptyArray();
  for (const auto& cycle : ListOf(document, "cycles")) {
    if (!cycle.is_object()) continue;
    out.push_back(json::Obj({
        {"from", CopyOrNull(cycle, "from")},
        {"to", CopyOrNull(cycle, "to")},
        {"on_verdict", CopyOrNull(cycle, "on_verdict")},
        {"max_iterations", CopyOrNull(cycle, "max_iterations")},
    }));
  }
  return out;
}

json::Value PlannedReviewGates(const json::Value& document, const JobsById& jobs,
                               const std::vector<DependencyPair>& pairs) {
  // A later cycle leaving the same review job replaces an earlier one.
  json::Value cycles = PlannedCycles(document);
  // The pointers refer to elements of the local cycles value, which must therefore stay alive and
  // unmodified until the gates are built.
  std::map<std::string, const json::Value*> cycle_by_from;
  for (const auto& c : cycles.as_array()) {
    const json::Value* from = c.find("from");
    if (from != nullptr && from->is_string()) cycle_by_from[from->as_string()] = &c;
  }
  std::map<std::string, std::vector<std::string>> downstream;
  for (const auto& p : pairs) {
    auto it = jobs.find(p.from);
    if (it != jobs.end() && IsVerdictJobType(JobType(*it->second))) {
      downstream[p.from].push_back(p.to);
    }
  }
  std::string root_policy;
  if (const json::Value* policy = document.find("review_revision_policy");
      policy && policy->is_object()) {
    root_policy = StringOf(*policy, "root_review_needs_revision");
  }

  std::vector<std::pair<std::string, json::Value>> gates;
  for (const auto& job : ListOf(document, "jobs")) {
    if (!job.is_object() || JobType(job) != "review") continue;
    std::string id = StringOf(job, "id");
    json::Value down;  // null when no edge leaves the review job
    if (auto it = downstream.find(id); it != downstream.end()) {
      std::vector<std::string> ids = it->second;
      std::sort(ids.begin(), ids.end());
      down = json::Value::EmptyArray();
      for (auto& d : ids) down.push_back(std::move(d));
    }
    json::Value needs_revision;
    // A declared cycle wins over the root policy. If review job r has a cycle to a with
    // max_iterations 2 and the policy is human_checkpoint, the action is still "cycle", leading to
    // a with max_iterations 2.
    if (auto it = cycle_by_from.find(id); it != cycle_by_from.end()) {
      needs_revision = json::Obj({{"action", "cycle"},
                                  {"to", CopyOrNull(*it->second, "to")},
                                  {"max_iterations", CopyOrNull(*it->second, "max_iterations")}});
    } else if (root_policy == "human_checkpoint") {
      needs_revision = json::Obj({{"action", "human_checkpoint"}});
    } else {
      needs_revision = json::Obj({{"action", "no_declared_route"}});
    }
    gates.emplace_back(id, json::Obj({
                               {"review_job_id", id},
                               {"downstream_jobs", std::move(down)},
                               {"accepting_verdicts", AcceptingVerdicts()},
                               {"needs_revision", std::move(needs_revision)},
                               {"reject", json::Obj({{"action", "fail_review"}})},
                           }));
  }
  // Gates with equal ids keep their document order, which a plain sort would not promise.
  std::stable_sort(gates.begin(), gates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value out = json::Value::EmptyArray();
  for (auto& g : gates) out.push_back(std::move(g.second));
  return out;
}

// Edges come from the distinct pairs, nodes from the jobs array in document order. The pairs are
// not layered here; refusing loops is left to Plan through DependencyLayers.
Result<json::Value> GraphData(const json::Value& document) {
  TRY(Validate(document));
  JobsById jobs = IndexJobs(document);
  auto pairs = TRY(EdgeDependencyPairs(document));
  json::Value edges = json::Value::EmptyArray();
  for (const auto& p : pairs) {
    json::Value gate = json::Obj({{"on", "completed"}});
    auto it = jobs.find(p.from);
    // The verdict condition depends on the upstream job's type: an edge from a job of another type
    // gets a gate with just "on" set to "completed".
    if (it != jobs.end() && IsVerdictJobType(JobType(*it->second))) {
      gate["requires_verdict"] = AcceptingVerdicts();
    }
    edges.push_back(json::Obj({{"from", p.from}, {"to", p.to}, {"gate", std::move(gate)}}));
  }
  json::Value nodes = json::Value::EmptyArray();
  for (const auto& job : ListOf(document, "jobs")) nodes.push_back(PlannedJob(job));
  // Members are moved in rather than listed in an initializer, which would copy every node.
  json::Value graph = json::Value::EmptyObject();
  graph["nodes"] = std::move(nodes);
  graph["edges"] = std::move(edges);
  graph["cycles"] = PlannedCycles(document);
  json::Value out = json::Value::EmptyObject();
  out["workflow_id"] = CopyOrNull(document, "workflow_id");
  out["workflow_version"] = CopyOrNull(document, "workflow_version");
  out["graph"] = std::move(graph);
  return out;
}

Result<json::Value> Graph(const json::Value& document, std::string_view format) {
  if (format.empty()) format = "mermaid";
  // The data is built before the format is looked at, so a bad document is reported ahead of an
  // unknown format.
  json::Value data = TRY(GraphData(document));
  if (format == "json") return data;
  if (format == "mermaid") {
    return json::Obj({{"format", "mermaid"}, {"source", Mermaid(*data.find("graph"))}});
  }
  if (format == "dot") {
    return json::Obj({{"format", "dot"}, {"source", DOT(*data.find("graph"))}});
  }
  return MakeError(Sprintf("unknown format: %q (valid options: dot, json, mermaid)", format),
                   "format");
}

namespace {

// The layers, and the jobs left over when the pairs hold a loop (in byte order).
struct Layering {
  std::vector<std::vector<std::string>> layers;
  std::vector<std::string> unplaced;
};

// Counts the unplaced upstream jobs per id and releases a job when its count reaches zero. For
// pairs a-b, a-c, b-d and c-d the counts are a 0, b 1, c 1, d 2; placing a releases b and c, then
// b lowers d to 1 and c lowers it to 0, giving the layers a, then b and c, then d.
Layering layerJobs(const std::set<std::string>& job_ids, const std::vector<DependencyPair>& pairs) {
  std::map<std::string, std::vector<std::string>> downstream;
  std::map<std::string, size_t> in_degree;
  for (const auto& id : job_ids) {
    downstream[id];
    in_degree[id] = 0;
  }
  for (const auto& p : pairs) {
    downstream[p.from].push_back(p.to);
    // try_emplace leaves an existing count alone, whereas assigning 0 would lose upstream jobs
    // already counted. A source outside job_ids starts at 0, and the increment below creates a
    // missing target.
    in_degree.try_emplace(p.from, 0);
    // A repeated pair raises the count twice but is also listed twice downstream, so the two
    // decrements still reach zero.
    in_degree[p.to]++;
  }

  // Layering by in-degree: every layer holds the jobs whose dependencies all sit in earlier
  // layers. Iterative, so a long chain costs no stack.
  std::vector<std::string> ready;
  for (const auto& [id, degree] : in_degree) {
    if (degree == 0) ready.push_back(id);
  }
  std::set<std::string> placed;
  Layering out;
  while (!ready.empty()) {
    std::vector<std::string> next;
    for (const auto& id : ready) {
      placed.insert(id);
      std::vector<std::string>& down = downstream[id];
      std::sort(down.begin(), down.end());
      for (const auto& d : down) {
        // A count reaches zero at most once, so a job enters a single layer. Jobs on a loop wait
        // for each other and their counts stay above zero.
        if (--in_degree[d] == 0) next.push_back(d);
      }
    }
    std::sort(next.begin(), next.end());
    out.layers.push_back(std::move(ready));
    ready = std::move(next);
  }
  // With pairs a to b, b to a and b to c, no count starts at 0, so a, b and c all end up here: c
  // is on no loop but depends on one.
  if (placed.size() < in_degree.size()) {
    for (const auto& [id, degree] : in_degree) {  // the map iterates in byte order of id
      if (!placed.count(id)) out.unplaced.push_back(id);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::vector<std::string>>> DependencyLayers(
    const std::set<std::string>& job_ids, const std::vector<DependencyPair>& pairs) {
  Layering layering = layerJobs(job_ids, pairs);
  // Layers found before the loop are dropped, so a caller gets either the complete order or an
  // error.
  if (!layering.unplaced.empty()) {
    std::string unplaced;
    for (const auto& id : layering.unplaced) {
      if (!unplaced.empty()) unplaced += ", ";
      unplaced += id;
    }
    return MakeError(Sprintf("workflow edges contain a dependency cycle involving: %s", unplaced));
  }
  return std::move(layering.layers);
}

std::vector<std::string> DependencyLoopJobs(const std::set<std::string>& job_ids,
                                            const std::vector<DependencyPair>& pairs) {
  return layerJobs(job_ids, pairs).unplaced;
}

// Works in a fixed order of validation, pairs and layers, so a loop is refused before any output
// is built.
Result<json::Value> Plan(const json::Value& document) {
  TRY(Validate(document));
  JobsById jobs = IndexJobs(document);
  auto pairs = TRY(EdgeDependencyPairs(document));
  std::set<std::string> ids;
  for (const auto& [id, job] : jobs) ids.insert(id);
  auto layers = TRY(DependencyLayers(ids, pairs));

  json::Value claim_order = json::Value::EmptyArray();
  int64_t step = 1;
  for (const auto& layer : layers) {
    json::Value claimable = json::Value::EmptyArray();
    // The lookup cannot miss: the ids come from this index, and EdgeDependencyPairs has refused
    // pairs that name other jobs.
    for (const auto& id : layer) claimable.push_back(PlannedJob(*jobs.at(id)));
    json::Value entry = json::Value::EmptyObject();
    entry["step"] = json::Value(static_cast<long long>(step++));
    entry["claimable"] = std::move(claimable);
    claim_order.push_back(std::move(entry));
  }

  json::Value cycles = PlannedCycles(document);
  // GraphData validates and pairs the document again; of its result just the inner graph is used
  // below, since id and version are copied from the document directly.
  json::Value graph = TRY(GraphData(document));
  const auto count = [](size_t n) { return json::Value(static_cast<long long>(n)); };
  json::Value out = json::Value::EmptyObject();
  out["workflow_id"] = CopyOrNull(document, "workflow_id");
  out["workflow_version"] = CopyOrNull(document, "workflow_version");
  out["valid"] = true;
  // Must come before the moves below, which take the contents of claim_order and cycles. The edges
  // figure counts distinct pairs, so two identical edges count as one, whereas the jobs figure
  // counts the array's entries.
  out["summary"] = json::Obj({{"jobs", count(ListOf(document, "jobs").size())},
                              {"edges", count(pairs.size())},
                              {"cycles", count(cycles.as_array().size())},
                              {"claim_steps", count(claim_order.as_array().size())}});
  out["claim_order"] = std::move(claim_order);
  out["review_gates"] = PlannedReviewGates(document, jobs, pairs);
  out["cycles"] = std::move(cycles);
  out["graph"] = std::move(graph["graph"]);
  return out;
}

}  // namespace corvaneld::workflowauthoring
