#pragma once
// What the phase conversion of workflow.upgrade must keep of the workflow it converts, checked on
// the document it was given and the one it wrote, both read as trees. Used by the conversion's
// tests and by its fuzz target; nothing of the daemon includes it.
//
// - Every dependency of the input (an edge on "completed" between two ids given as non-empty
//   texts) is a path of the output's edges, with or without its phase pairs: a job never loses
//   something it waited for, and every job of a phase leads into its synthesis job by an edge.
// - The output's edges together with its phase pairs (each job of a phase before that phase's
//   synthesis job, the order run.prepare adds) have no cycle, whenever the input allowed one
//   order: its job ids are unique texts, its edges join jobs it has, and its edges with the phase
//   order laid over them (every job of a phase before every job of the next) have no cycle. An
//   input that is not so ordered cannot be phased without a cycle, whatever the conversion does.
// - Every edge of the output that crosses phases keeps run.prepare's rules for such edges (from a
//   phase's synthesis job to a job of the next phase that is no phase_synthesis job), whenever the
//   input allowed one order, has no job of type phase_synthesis, and each of its edges between two
//   phases leads to the next one (NextPhaseOnly).
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace corvaneld::generation::check {

namespace detail {

inline std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

inline const std::vector<json::Value>* List(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m != nullptr && m->is_array() ? &m->as_array() : nullptr;
}

// The input's jobs and edges beside the output's jobs, and each of the output's phases' places.
struct Phased {
  const std::vector<json::Value>* jobs = nullptr;
  const std::vector<json::Value>* edges = nullptr;
  const std::vector<json::Value>* out_jobs = nullptr;
  std::map<std::string, size_t> position;  // phase id -> its place in the output's phases
};

// False when a list is missing or the output has fewer jobs than the input.
inline bool ReadPhased(const json::Value& input, const json::Value& output, Phased& out) {
  out.jobs = List(input, "jobs");
  out.edges = List(input, "edges");
  out.out_jobs = List(output, "jobs");
  const auto* phases = List(output, "phases");
  if (out.jobs == nullptr || out.edges == nullptr || out.out_jobs == nullptr ||
      phases == nullptr || out.out_jobs->size() < out.jobs->size()) {
    return false;
  }
  for (const json::Value& phase : *phases) {
    out.position.emplace(Text(phase, "id"), out.position.size());
  }
  return true;
}

// Node numbers of texts and the edges between them.
class Graph {
 public:
  int node(const std::string& name) {
    auto [it, fresh] = index_.emplace(name, static_cast<int>(names_.size()));
    if (fresh) {
      names_.push_back(name);
      out_.emplace_back();
    }
    return it->second;
  }
  void edge(int from, int to) { out_[from].push_back(to); }
  void edge(const std::string& from, const std::string& to) { edge(node(from), node(to)); }
  const std::string& name(int n) const { return names_[n]; }
  int find(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? -1 : it->second;
  }

  // Whether `to` can be reached from `from` by one edge or more.
  bool reaches(int from, int to) const {
    std::vector<bool> seen(names_.size(), false);
    std::vector<int> stack(out_[from].begin(), out_[from].end());
    while (!stack.empty()) {
      const int n = stack.back();
      stack.pop_back();
      if (n == to) return true;
      if (seen[n]) continue;
      seen[n] = true;
      stack.insert(stack.end(), out_[n].begin(), out_[n].end());
    }
    return false;
  }

  // The nodes left when every node without a predecessor is taken away again and again: empty
  // exactly when there is no cycle; otherwise they hold every cycle.
  std::vector<int> cyclic() const {
    std::vector<int> in(names_.size(), 0);
    for (const auto& targets : out_) {
      for (int t : targets) in[t]++;
    }
    std::vector<int> ready;
    for (size_t n = 0; n < in.size(); n++) {
      if (in[n] == 0) ready.push_back(static_cast<int>(n));
    }
    size_t taken = 0;
    while (!ready.empty()) {
      const int n = ready.back();
      ready.pop_back();
      taken++;
      for (int t : out_[n]) {
        if (--in[t] == 0) ready.push_back(t);
      }
    }
    std::vector<int> left;
    if (taken == in.size()) return left;
    for (size_t n = 0; n < in.size(); n++) {
      if (in[n] > 0) left.push_back(static_cast<int>(n));
    }
    return left;
  }

 private:
  std::map<std::string, int> index_;
  std::vector<std::string> names_;
  std::vector<std::vector<int>> out_;
};

}  // namespace detail

// Whether the input allows an order of its phases (see the top of this file). The phases are
// the output's: the phase ids of its first jobs, which are the input's, and its phase order.
inline bool Ordered(const json::Value& input, const json::Value& output) {
  using detail::Graph;
  using detail::Text;
  detail::Phased p;
  if (!detail::ReadPhased(input, output, p)) return false;
  const std::vector<json::Value>* jobs = p.jobs;
  const std::vector<json::Value>* edges = p.edges;
  const std::vector<json::Value>* out_jobs = p.out_jobs;
  const std::map<std::string, size_t>& position = p.position;
  Graph g;
  std::vector<std::vector<int>> members(position.size());
  for (size_t i = 0; i < jobs->size(); i++) {
    const json::Value& job = (*jobs)[i];
    const json::Value* id = job.is_object() ? job.find("id") : nullptr;
    if (id == nullptr || id->is_null() || (id->is_string() && id->as_string().empty())) continue;
    if (!id->is_string()) return false;
    const int n = g.node(id->as_string());
    auto phase = position.find(Text((*out_jobs)[i], "phase_id"));
    if (phase == position.end()) return false;
    members[phase->second].push_back(n);
  }
  std::set<std::string> ids;
  for (size_t i = 0; i < jobs->size(); i++) {
    const std::string id = Text((*jobs)[i], "id");
    if (!id.empty() && !ids.insert(id).second) return false;
  }
  for (const json::Value& e : *edges) {
    if (!e.is_object()) continue;
    const json::Value* from = e.find("from");
    const json::Value* to = e.find("to");
    auto missing = [](const json::Value* v) {
      return v == nullptr || v->is_null() || (v->is_string() && v->as_string().empty());
    };
    if (missing(from) || missing(to)) continue;
    if (!from->is_string() || !to->is_string()) return false;
    if (ids.count(from->as_string()) == 0 || ids.count(to->as_string()) == 0) return false;
    if (from->as_string() != to->as_string()) g.edge(from->as_string(), to->as_string());
  }
  for (size_t k = 0; k < members.size(); k++) {
    const int gate = g.node(std::string(1, '\0') + std::to_string(k));
    for (int n : members[k]) g.edge(n, gate);
    if (k + 1 < members.size()) {
      for (int n : members[k + 1]) g.edge(gate, n);
    }
  }
  return g.cyclic().empty();
}

// The first refusal run.prepare would give an edge of `output` that crosses phases, by its rules
// for such edges: the only edge that may cross phases runs from a phase's synthesis job to a job
// of the phase right after it that is no phase_synthesis job. Empty when every edge keeps to them.
// A job's phase is its `phase_id`; a phase's synthesis job is the one its entry names.
inline std::string CrossPhaseRefusal(const json::Value& output) {
  using detail::List;
  using detail::Text;
  const auto* jobs = List(output, "jobs");
  const auto* edges = List(output, "edges");
  const auto* phases = List(output, "phases");
  if (jobs == nullptr || edges == nullptr || phases == nullptr) {
    return "the document lacks jobs, edges or phases";
  }
  std::map<std::string, size_t> position;
  std::map<std::string, std::string> synthesis;
  for (const json::Value& phase : *phases) {
    position.emplace(Text(phase, "id"), position.size());
    synthesis.emplace(Text(phase, "id"), Text(phase, "synthesis_job_id"));
  }
  std::map<std::string, std::string> phase_of;
  std::map<std::string, std::string> type_of;
  for (const json::Value& job : *jobs) {
    const std::string id = Text(job, "id");
    if (id.empty()) continue;
    phase_of.emplace(id, Text(job, "phase_id"));
    type_of.emplace(id, Text(job, "type"));
  }
  for (const json::Value& e : *edges) {
    const std::string from = Text(e, "from");
    const std::string to = Text(e, "to");
    const auto pf = position.find(phase_of[from]);
    const auto pt = position.find(phase_of[to]);
    if (pf == position.end() || pt == position.end() || pf == pt) continue;
    const std::string edge = "the edge " + from + " -> " + to;
    if (pt->second < pf->second) return edge + " leads back to an earlier phase";
    if (pt->second != pf->second + 1) return edge + " skips a phase";
    if (synthesis[pf->first] != from) return edge + " leaves its phase from no synthesis job";
    if (type_of[to] == "phase_synthesis") return edge + " leads into a phase_synthesis job";
  }
  return "";
}

// Whether run.prepare could take the input's edges once phased, the phases allowing an order
// (Ordered): no job has the type phase_synthesis, which a document without phases may not use,
// and every edge between jobs of two phases leads to the phase right after its source's (an edge
// that skips a phase keeps doing so, starting at its source phase's synthesis job).
inline bool NextPhaseOnly(const json::Value& input, const json::Value& output) {
  using detail::Text;
  detail::Phased p;
  if (!detail::ReadPhased(input, output, p)) return false;
  const std::vector<json::Value>* jobs = p.jobs;
  const std::vector<json::Value>* edges = p.edges;
  const std::vector<json::Value>* out_jobs = p.out_jobs;
  const std::map<std::string, size_t>& position = p.position;
  std::map<std::string, size_t> phase_of;
  for (size_t i = 0; i < jobs->size(); i++) {
    if (Text((*jobs)[i], "type") == "phase_synthesis") return false;
    const auto phase = position.find(Text((*out_jobs)[i], "phase_id"));
    const std::string id = Text((*jobs)[i], "id");
    if (!id.empty() && phase != position.end()) phase_of.emplace(id, phase->second);
  }
  for (const json::Value& e : *edges) {
    const auto from = phase_of.find(Text(e, "from"));
    const auto to = phase_of.find(Text(e, "to"));
    if (from == phase_of.end() || to == phase_of.end() || from->second == to->second) continue;
    if (to->second != from->second + 1) return false;
  }
  return true;
}

// The first promise the conversion of `input` into `output` broke, in words; empty when it kept
// them all.
inline std::string BrokenPromise(const json::Value& input, const json::Value& output) {
  using detail::List;
  using detail::Text;
  const auto* in_edges = List(input, "edges");
  const auto* out_edges = List(output, "edges");
  const auto* out_jobs = List(output, "jobs");
  const auto* phases = List(output, "phases");
  if (in_edges == nullptr || out_edges == nullptr || out_jobs == nullptr || phases == nullptr) {
    return "the documents lack jobs, edges or phases";
  }

  // The output's edges, and with them its phase pairs.
  detail::Graph edges;
  for (const json::Value& e : *out_edges) edges.edge(Text(e, "from"), Text(e, "to"));
  detail::Graph paired = edges;
  std::map<std::string, std::string> synthesis;
  for (const json::Value& phase : *phases) {
    synthesis.emplace(Text(phase, "id"), Text(phase, "synthesis_job_id"));
  }
  for (const json::Value& job : *out_jobs) {
    const std::string id = Text(job, "id");
    auto s = synthesis.find(Text(job, "phase_id"));
    if (id.empty() || s == synthesis.end() || s->second.empty() || s->second == id) continue;
    paired.edge(id, s->second);
  }

  for (const json::Value& e : *in_edges) {
    const std::string from = Text(e, "from");
    const std::string to = Text(e, "to");
    if (from.empty() || to.empty() || from == to || Text(e, "on") != "completed") continue;
    auto reaches = [&](const detail::Graph& g) {
      const int a = g.find(from);
      const int b = g.find(to);
      return a >= 0 && b >= 0 && g.reaches(a, b);
    };
    if (!reaches(paired)) {
      return "the dependency " + from + " -> " + to + " is lost: no path of the converted edges " +
             "and phase pairs";
    }
    // Every job of a phase leads into its synthesis job by an edge of its own, so the edges
    // alone keep the path too.
    if (!reaches(edges)) {
      return "the dependency " + from + " -> " + to + " is a path only through the phase pairs";
    }
  }

  if (!Ordered(input, output)) return "";
  const std::vector<int> left = paired.cyclic();
  if (!left.empty()) {
    std::string names;
    for (size_t i = 0; i < left.size() && i < 8; i++) names += " " + paired.name(left[i]);
    return "the converted edges and phase pairs form a cycle through some of:" + names;
  }
  if (!NextPhaseOnly(input, output)) return "";
  const std::string refusal = CrossPhaseRefusal(output);
  return refusal.empty() ? "" : "run.prepare refuses the converted edges: " + refusal;
}

}  // namespace corvaneld::generation::check
