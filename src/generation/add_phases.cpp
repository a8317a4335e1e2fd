#include "generation/add_phases.h"

#include <cctype>
#include <cstddef>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "generation/errors.h"
#include "generation/readers.h"

namespace corvaneld::generation {

namespace {

constexpr char kVersion1[] = "corvanel.workflow.v1";
constexpr char kVersion11[] = "corvanel.workflow.v1.1";
constexpr char kApplyHint[] = "rerun with --apply to write the rewritten workflow";

// A value's text form; an absent or null value is missing (empty text).
std::string idText(const json::Value* v) {
  if (v == nullptr || v->is_null()) return "";
  return textForm(*v);
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string splitPhaseKey(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  const size_t cut = trimmed.find_first_of("_:-");
  std::string key = cut == std::string::npos ? trimmed : trimmed.substr(0, cut);
  return key.empty() ? "main" : key;
}

// Phase ids handed out so far, with the next numeric suffix to try per base id: every suffix
// below it is taken already (ids are only ever added), so each clash costs one probe overall.
class PhaseIDs {
 public:
  std::string take(std::string_view key) {
    std::string base = slug(key);
    if (base.rfind("phase_", 0) != 0) base = "phase_" + base;
    std::string id = base;
    if (given_.count(id) != 0) {
      int& n = next_[base];
      if (n < 2) n = 2;
      for (;; ++n) {
        id = Sprintf("%s_%d", base, n);
        if (given_.count(id) == 0) break;
      }
    }
    given_.insert(id);
    return id;
  }

 private:
  std::unordered_set<std::string> given_;
  std::unordered_map<std::string, int> next_;
};

bool isSynthesisLike(const json::Value& job) {
  const json::Value* type = job.find("type");
  if (type != nullptr && type->is_string() && type->as_string() == "phase_synthesis") return true;
  std::string words = idText(job.find("id")) + " " + idText(type) + " " + idText(job.find("title"));
  for (char& c : words) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return words.find("synthesis") != std::string::npos ||
         words.find("synthesize") != std::string::npos ||
         words.find("consolidate") != std::string::npos;
}

// The first key in byte order whose lower-cased text contains `needle`, else the first key,
// else empty text; a value that is no object has no keys.
std::string firstMatchingKey(const json::Value* value, std::string_view needle) {
  if (value == nullptr || !value->is_object() || value->as_object().empty()) return "";
  for (const auto& [key, unused] : value->as_object()) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(needle) != std::string::npos) return key;
  }
  return value->as_object().begin()->first;
}

std::string uniqueJobID(const std::string& base,
                        const std::unordered_map<std::string, size_t>& jobs_by_id) {
  if (jobs_by_id.count(base) == 0) return base;
  for (int n = 2;; ++n) {
    std::string id = Sprintf("%s_%d", base, n);
    if (jobs_by_id.count(id) == 0) return id;
  }
}

// An object built from keys given in ascending byte order, each value moved in (json::Obj copies
// every value, which a conversion of a large workflow pays for millions of times).
class Members {
 public:
  Members& add(const char* key, json::Value value) {
    object_.emplace_hint(object_.end(), key, std::move(value));
    return *this;
  }
  json::Value done() { return json::Value(std::move(object_)); }

 private:
  json::Object object_;
};

json::Value textList(std::string text) {
  json::Array list;
  list.emplace_back(std::move(text));
  return json::Value(std::move(list));
}

json::Value newPhaseSynthesisJob(const std::string& phase_id, const std::string& job_id,
                                 const std::string& role_id, const std::string& lane_id) {
  json::Array artifacts;
  artifacts.push_back(Members()
                          .add("kind", "synthesis")
                          .add("logical_name", "synthesis")
                          .add("path", "corvanel/" + phase_id + "/SYNTHESIS.md")
                          .add("required", true)
                          .done());
  Members job;
  job.add("expected_artifacts", json::Value(std::move(artifacts))).add("id", job_id);
  if (!lane_id.empty()) job.add("lane_id", lane_id);
  return job.add("objective", "Synthesize the phase outputs and record a phase verdict.")
      .add("phase_id", phase_id)
      .add("role_id", role_id.empty() ? std::string("reviewer") : role_id)
      .add("task_prompt",
           Members()
               .add("inline", "Review the phase outputs and publish the synthesis artifact.")
               .done())
      .add("title", phaseNameFromID(phase_id) + " Synthesis")
      .add("type", "phase_synthesis")
      .add("write_scope", Members()
                              .add("allowed_paths", textList("corvanel/" + phase_id + "/"))
                              .add("forbidden_paths", textList(".corvanel/"))
                              .add("mode", "repo_write")
                              .add("repo_write", true)
                              .done())
      .done();
}

constexpr size_t kNoPhase = static_cast<size_t>(-1);

struct Phase {
  std::string id;
  std::vector<std::string> ordinary;  // job ids, in job order
  size_t candidate = kNoPhase;        // index of the first synthesis-like job
  std::string synthesis;
};

using PhaseOfJob = std::unordered_map<std::string, size_t>;

size_t phaseOf(const PhaseOfJob& phase_of_job, const std::string& job) {
  auto it = phase_of_job.find(job);
  return it == phase_of_job.end() ? kNoPhase : it->second;
}

// The conversion's edge list: each pair once, never a self-edge or a missing end; for every
// phase, the targets of the edges that lie wholly inside it. Pairs are kept where they do not
// move, so the sets refer to them instead of holding copies.
class Edges {
 public:
  // `expected`: about how many edges there will be, so the set is sized once.
  Edges(const PhaseOfJob& phase_of_job, size_t phases, size_t expected)
      : phase_of_job_(phase_of_job),
        seen_(expected, PairHash{&list_}, PairEqual{&list_}),
        inner_targets_(phases) {}

  void append(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty() || from == to) return;
    list_.emplace_back(from, to);
    if (!seen_.insert(list_.size() - 1).second) {
      list_.pop_back();
      return;
    }
    const size_t pf = phaseOf(phase_of_job_, from);
    if (pf != kNoPhase && pf == phaseOf(phase_of_job_, to)) {
      inner_targets_[pf].insert(list_.back().second);
    }
  }

  // The ordinary jobs of the phase that no edge inside the phase leads to; the first ordinary
  // job alone when every one is such a target.
  std::vector<std::string> entryJobs(size_t phase, const Phase& p) const {
    const auto& targets = inner_targets_[phase];
    std::vector<std::string> out;
    for (const auto& job : p.ordinary) {
      if (targets.count(job) == 0) out.push_back(job);
    }
    if (out.empty() && !p.ordinary.empty()) out.push_back(p.ordinary.front());
    return out;
  }

  json::Array take() {
    json::Array out;
    out.reserve(list_.size());
    for (auto& [from, to] : list_) {
      out.push_back(Members()
                        .add("from", std::move(from))
                        .add("on", "completed")
                        .add("to", std::move(to))
                        .done());
    }
    return out;
  }

 private:
  using Pairs = std::deque<std::pair<std::string, std::string>>;
  struct PairHash {
    const Pairs* list;
    size_t operator()(size_t i) const {
      const auto& [from, to] = (*list)[i];
      return std::hash<std::string>()(from) * 31 + std::hash<std::string>()(to);
    }
  };
  struct PairEqual {
    const Pairs* list;
    bool operator()(size_t a, size_t b) const { return (*list)[a] == (*list)[b]; }
  };

  const PhaseOfJob& phase_of_job_;
  Pairs list_;
  std::unordered_set<size_t, PairHash, PairEqual> seen_;
  std::vector<std::unordered_set<std::string_view>> inner_targets_;
};

}  // namespace

std::string slug(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  std::string out;
  bool gap = false;
  for (char c : trimmed) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80) {
      if (gap && !out.empty()) out.push_back('_');
      gap = false;
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      gap = true;
    }
  }
  // A run at either end would only be trimmed off again.
  return out.empty() ? "main" : out;
}

std::string phaseKeyForJob(const json::Value& job) {
  const json::Value* group = job.find("parallel_group");
  if (group != nullptr && group->is_string() && !base::TrimSpace(group->as_string()).empty()) {
    return splitPhaseKey(group->as_string());
  }
  std::string id = idText(job.find("id"));
  return splitPhaseKey(id.empty() ? std::string("main") : id);
}

std::string phaseNameFromID(std::string_view phase_id) {
  std::string_view rest = phase_id;
  if (rest.rfind("phase_", 0) == 0) rest.remove_prefix(6);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') digits++;
  if (digits > 0 && digits < rest.size() && rest[digits] == '_') rest.remove_prefix(digits + 1);
  std::string name(rest);
  for (char& c : name) {
    if (c == '_') c = ' ';
  }
  name = base::TrimSpace(name);
  if (name.empty()) return std::string(phase_id);
  for (size_t i = 0; i < name.size(); i++) {
    if (isWordChar(name[i]) && (i == 0 || !isWordChar(name[i - 1]))) {
      name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    }
  }
  return name;
}

Result<PhaseUpgrade> inferPhaseUpgrade(json::Value document) {
  json::Value* jobs_in = document.is_object() ? &document["jobs"] : nullptr;
  if (jobs_in == nullptr || !jobs_in->is_array()) {
    return genErr("workflow jobs must be a list", "jobs");
  }
  const json::Value* edges_in = document.find("edges");
  if (edges_in == nullptr || !edges_in->is_array()) {
    return genErr("workflow edges must be a list", "edges");
  }
  for (size_t i = 0; i < jobs_in->as_array().size(); i++) {
    if (!jobs_in->as_array()[i].is_object()) {
      return genErr("each job must be an object", Sprintf("jobs[%d]", i));
    }
  }
  // The document is this call's own: its jobs are changed in place and its edges read, then
  // both are replaced in it.
  json::Array jobs = std::move(jobs_in->as_array());
  const json::Array edges_list = std::move(document["edges"].as_array());

  // Phases in the order their keys first occur.
  std::unordered_map<std::string, size_t> phase_of_key;
  PhaseOfJob phase_of_job;
  phase_of_job.reserve(jobs.size());
  std::vector<size_t> job_phase(jobs.size(), kNoPhase);
  std::vector<Phase> phases;
  PhaseIDs phase_ids;
  json::Array relabelled;
  for (size_t i = 0; i < jobs.size(); i++) {
    std::string id = idText(jobs[i].find("id"));
    if (id.empty()) continue;
    auto [it, fresh] = phase_of_key.try_emplace(phaseKeyForJob(jobs[i]), phases.size());
    if (fresh) phases.push_back(Phase{phase_ids.take(it->first), {}, kNoPhase, {}});
    const size_t phase = it->second;
    const std::string& pid = phases[phase].id;
    json::Value& current = jobs[i]["phase_id"];
    if (!current.is_string() || current.as_string() != pid) {
      relabelled.push_back(Members().add("job_id", id).add("phase_id", pid).done());
      current = pid;
    }
    job_phase[i] = phase;
    phase_of_job[std::move(id)] = phase;
  }

  // Jobs by their text ids.
  std::unordered_map<std::string, size_t> jobs_by_id;
  jobs_by_id.reserve(jobs.size() + phases.size());
  for (size_t i = 0; i < jobs.size(); i++) {
    const json::Value* id = jobs[i].find("id");
    if (id != nullptr && id->is_string()) jobs_by_id[id->as_string()] = i;
  }

  for (size_t i = 0; i < jobs.size(); i++) {
    if (job_phase[i] == kNoPhase) continue;
    Phase& phase = phases[job_phase[i]];
    if (!isSynthesisLike(jobs[i])) {
      phase.ordinary.push_back(idText(jobs[i].find("id")));
    } else if (phase.candidate == kNoPhase) {
      phase.candidate = i;
    }
  }

  // The sources of the edges into each candidate whose id is text (a candidate whose id is no
  // text cannot be looked up, so it is never adopted).
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> incoming;
  for (const Phase& phase : phases) {
    const json::Value* cid =
        phase.candidate == kNoPhase ? nullptr : jobs[phase.candidate].find("id");
    if (cid != nullptr && cid->is_string()) incoming[cid->as_string()];
  }
  if (!incoming.empty()) {
    for (const json::Value& e : edges_list) {
      const json::Value* from = e.is_object() ? e.find("from") : nullptr;
      const json::Value* to = e.is_object() ? e.find("to") : nullptr;
      if (from == nullptr || to == nullptr || !from->is_string() || !to->is_string()) continue;
      auto in = incoming.find(to->as_string());
      if (in != incoming.end()) in->second.insert(from->as_string());
    }
  }

  // One synthesis job per phase: the candidate when it already follows every ordinary job.
  const std::string role_id = firstMatchingKey(document.find("roles"), "review");
  const std::string lane_id = firstMatchingKey(document.find("lanes"), "review");
  json::Array inserted;
  for (size_t k = 0; k < phases.size(); k++) {
    Phase& phase = phases[k];
    const json::Value* cid =
        phase.candidate == kNoPhase ? nullptr : jobs[phase.candidate].find("id");
    if (cid != nullptr && cid->is_string()) {
      const auto& sources = incoming.at(cid->as_string());
      bool follows_all = true;
      for (const auto& job : phase.ordinary) {
        if (sources.count(job) == 0) {
          follows_all = false;
          break;
        }
      }
      if (follows_all) {
        phase.synthesis = cid->as_string();
        json::Value& adopted = jobs[jobs_by_id.at(phase.synthesis)];
        adopted["type"] = "phase_synthesis";
        adopted["phase_id"] = phase.id;
        continue;
      }
    }
    std::string job_id = uniqueJobID(phase.id + "__synthesis", jobs_by_id);
    jobs.push_back(newPhaseSynthesisJob(phase.id, job_id, role_id, lane_id));
    jobs_by_id[job_id] = jobs.size() - 1;
    phase_of_job[job_id] = k;
    inserted.push_back(Members().add("job_id", job_id).add("type", "phase_synthesis").done());
    phase.synthesis = std::move(job_id);
  }

  Edges edges(phase_of_job, phases.size(), edges_list.size() + jobs.size() + phases.size());
  json::Array rewritten;
  for (const json::Value& e : edges_list) {
    if (!e.is_object()) continue;
    std::string from = idText(e.find("from"));
    std::string to = idText(e.find("to"));
    const size_t pf = phaseOf(phase_of_job, from);
    const size_t pt = phaseOf(phase_of_job, to);
    if (pf != kNoPhase && pt != kNoPhase && pf != pt) {
      const std::string& synthesis = phases[pf].synthesis;
      rewritten.push_back(Members()
                              .add("from", synthesis)
                              .add("rewritten_from", std::move(from))
                              .add("to", to)
                              .done());
      from = synthesis;
    }
    edges.append(from, to);
  }
  for (const Phase& phase : phases) {
    for (const auto& job : phase.ordinary) edges.append(job, phase.synthesis);
  }
  for (size_t k = 0; k + 1 < phases.size(); k++) {
    for (const auto& entry : edges.entryJobs(k + 1, phases[k + 1])) {
      edges.append(phases[k].synthesis, entry);
    }
  }

  json::Array entries;
  entries.reserve(phases.size());
  for (const Phase& phase : phases) {
    entries.push_back(Members()
                          .add("id", phase.id)
                          .add("name", phaseNameFromID(phase.id))
                          .add("synthesis_job_id", phase.synthesis)
                          .done());
  }
  PhaseUpgrade out;
  document["schema_version"] = kVersion11;
  document["phases"] = entries;
  document["jobs"] = std::move(jobs);
  document["edges"] = edges.take();
  out.document = std::move(document);
  out.summary = Members()
                    .add("edges_rewritten", std::move(rewritten))
                    .add("jobs_inserted", std::move(inserted))
                    .add("jobs_relabelled", std::move(relabelled))
                    .add("phases_added", std::move(entries))
                    .add("warnings", json::Value::EmptyArray())
                    .done();
  return out;
}

Result<json::Value> upgradeAddPhases(Context& ctx, db::Queryer* runner,
                                     std::string_view repository_id, std::string_view repo_root,
                                     WorkflowFile& file, bool apply) {
  const json::Value* version = file.document.find("schema_version");
  if (version == nullptr || !version->is_string() || version->as_string() != kVersion1) {
    return genErr("workflow upgrade --add-phases only accepts corvanel.workflow.v1 inputs",
                  "schema_version");
  }
  const json::Value* declared = file.document.find("phases");
  if (declared != nullptr && declared->is_array() && !declared->as_array().empty()) {
    return json::Obj({{"workflow_path", file.target.abs},
                      {"status", apply ? "no_changes" : "would_no_changes"},
                      {"mode", "add_phases"},
                      {"phases_added", json::Value::EmptyArray()},
                      {"jobs_relabelled", json::Value::EmptyArray()},
                      {"jobs_inserted", json::Value::EmptyArray()},
                      {"edges_rewritten", json::Value::EmptyArray()},
                      {"warnings", json::Arr({"workflow already declares phases"})}});
  }
  const std::vector<std::string> running =
      TRY(RunningRunsForWorkflow(ctx, runner, repository_id, repo_root, file.target.abs));
  if (!running.empty() && apply) return genErr(kRefuseRunning + joinTexts(running, ", "), "path");

  PhaseUpgrade upgrade = TRY(inferPhaseUpgrade(std::move(file.document)));
  json::Value out = std::move(upgrade.summary);
  out["workflow_path"] = file.target.abs;
  out["status"] = apply ? "updated" : "would_update";
  out["mode"] = "add_phases";
  if (!running.empty()) {
    json::Value ids = json::Value::EmptyArray();
    for (const auto& id : running) ids.push_back(id);
    out["running_runs"] = std::move(ids);
    out["status"] = "would_refuse_running";
  }
  if (apply) {
    TRY(rewriteWorkflowFile(file, upgrade.document));
  } else {
    out["hint"] = kApplyHint;
  }
  return out;
}

}  // namespace corvaneld::generation
