/*
 * Checks a workflow document and reports the first problem found. Validate works from the outside
 * in: required fields, their types, every job on its own, and then the rules that span jobs, edges
 * and cycles. The order matters because later steps dereference members and look up ids that
 * earlier ones have already proved present. The path functions compare repository paths as text,
 * segment by segment, and do not touch the file system.
 */
#include "workflowauthoring/validate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "workflowauthoring/document.h"
#include "workflowauthoring/plan.h"

namespace corvaneld::workflowauthoring {
namespace {

const json::Value* Member(const json::Value& v, std::string_view key) { return v.find(key); }

// Accepts a null pointer, so the result of a lookup can be passed in directly.
bool IsNonEmptyString(const json::Value* v) {
  return v != nullptr && v->is_string() && !v->as_string().empty();
}

// The document readers name the key in their message and give no field path.
Status RequireObject(const json::Value& doc, std::string_view key) {
  const json::Value* v = Member(doc, key);
  if (v == nullptr || !v->is_object()) {
    return MakeError(Sprintf("workflow field %q must be an object", key));
  }
  return OkStatus();
}

Status RequireList(const json::Value& doc, std::string_view key) {
  const json::Value* v = Member(doc, key);
  if (v == nullptr || !v->is_array()) {
    return MakeError(Sprintf("workflow field %q must be a list", key));
  }
  return OkStatus();
}

Result<std::string> StringField(const json::Value& v, std::string_view key) {
  const json::Value* f = Member(v, key);
  if (!IsNonEmptyString(f)) {
    return MakeError(Sprintf("workflow field %q must be a non-empty string", key));
  }
  return f->as_string();
}

// The string entries of a list member (none when absent or not a list).
std::vector<std::string> StringEntries(const json::Value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& e : list->as_array()) {
    // Entries of other types are dropped without an error: ["a", 3] yields just "a".
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

bool KnownArtifactKind(std::string_view kind) {
  return std::find(kAllowedArtifactKinds.begin(), kAllowedArtifactKinds.end(), kind) !=
         kAllowedArtifactKinds.end();
}

// Checks one job's write scope first and then its expected artifacts against that scope. `index`
// is used only to build the field path. A job without a write_scope object has two empty lists, so
// its artifacts are checked for path and kind alone.
Status ValidateJobPaths(const json::Value& job, size_t index, const std::string& id) {
  const json::Value* scope = Member(job, "write_scope");
  std::vector<std::string> allowed;
  std::vector<std::string> forbidden;
  if (scope != nullptr && scope->is_object()) {
    allowed = StringEntries(Member(*scope, "allowed_paths"));
    forbidden = StringEntries(Member(*scope, "forbidden_paths"));
  }
  for (const auto& a : allowed) {
    if (RepoPathInvalid(a)) {
      return MakeError(Sprintf("job %q has invalid write_scope allowed_path", id));
    }
    for (const auto& f : forbidden) {
      if (RepoPathInvalid(f)) {
        return MakeError(Sprintf("job %q has invalid write_scope forbidden_path", id));
      }
      // Only this direction is an error. Allowing "src/gen" while forbidding "src" could never
      // permit anything, but allowing "src" and forbidding "src/gen" is a valid way to carve out a
      // part.
      if (RepoPathWithin(a, f)) {
        return MakeError(
            Sprintf("job %q write_scope allowed_path %q is inside forbidden_path %q", id, a, f));
      }
    }
  }

  const json::Value* artifacts = Member(job, "expected_artifacts");
  if (artifacts == nullptr || !artifacts->is_array()) return OkStatus();
  const auto& list = artifacts->as_array();
  for (size_t j = 0; j < list.size(); j++) {
    const json::Value& art = list[j];
    if (!art.is_object()) {
      return MakeError(Sprintf("job %q expected artifact must be an object", id));
    }
    const json::Value* path = Member(art, "path");
    // From here on `path` is known to be non-empty text, which the dereference further down relies
    // on.
    if (!IsNonEmptyString(path) || RepoPathInvalid(path->as_string())) {
      return MakeError(Sprintf("job %q has invalid artifact path", id),
                       Sprintf("jobs[%d].expected_artifacts[%d].path", index, j));
    }
    const json::Value* kind = Member(art, "kind");
    // The kind is optional: an absent or empty one passes, and only a non-empty text has to be in
    // the known list.
    if (IsNonEmptyString(kind) && !KnownArtifactKind(kind->as_string())) {
      return MakeError(Sprintf("job %s declares unknown artifact kind %s", id, kind->as_string()));
    }
    // An artifact is held to the scope only when allowed_paths has at least one text entry.
    if (allowed.empty()) continue;
    const std::string& p = path->as_string();
    // Forbidden paths are tested before allowed ones and win over them: with "out" allowed and
    // "out/tmp" forbidden, "out/tmp/x" is refused although it lies inside "out".
    for (const auto& f : forbidden) {
      if (RepoPathWithin(p, f)) {
        return MakeError(
            Sprintf("job %q expected artifact %q is inside forbidden_path %q", id, p, f));
      }
    }
    bool inside = std::any_of(allowed.begin(), allowed.end(),
                              [&](const std::string& a) { return RepoPathWithin(p, a); });
    if (!inside) {
      return MakeError(
          Sprintf("job %q expected artifact %q is not inside any allowed_path", id, p));
    }
  }
  return OkStatus();
}

Status ValidateEdges(const json::Value& doc, const JobsById& jobs) {
  // For each job, the set of jobs with an edge into it. Being a set, it counts a repeated edge
  // once.
  std::map<std::string, std::set<std::string>> incoming;
  for (const auto& edge : Member(doc, "edges")->as_array()) {
    if (!edge.is_object()) return MakeError("each edge must be an object");
    std::string from = TRY(StringField(edge, "from"));
    std::string to = TRY(StringField(edge, "to"));
    if (!jobs.count(from) || !jobs.count(to)) {
      return MakeError("workflow edge references an unknown job");
    }
    const json::Value* on = Member(edge, "on");
    if (on == nullptr || !on->is_string() || on->as_string() != "completed") {
      return MakeError("workflow edges must use on completed");
    }
    incoming[to].insert(from);
  }
  // Document order, so the report is the same on every call.
  for (const auto& job : Member(doc, "jobs")->as_array()) {
    const json::Value* needs = Member(job, "needs");
    // `needs` is optional. When present it must name exactly the sources of the job's incoming
    // edges, in any order: with edges from a and b, ["b", "a", "b"] agrees and ["a"] does not.
    if (needs == nullptr) continue;
    const std::string& id = Member(job, "id")->as_string();
    std::set<std::string> wanted;
    // A `needs` that is not a list is treated as empty, so it agrees only with a job that has no
    // incoming edge.
    if (needs->is_array()) {
      for (const auto& n : needs->as_array()) {
        if (!n.is_string()) return MakeError(Sprintf("job %q has non-string dependency", id));
        wanted.insert(n.as_string());
      }
    }
    auto it = incoming.find(id);
    const std::set<std::string> none;
    if (wanted != (it == incoming.end() ? none : it->second)) {
      return MakeError(Sprintf("job %q needs disagree with workflow edges", id));
    }
  }
  return OkStatus();
}

Status ValidateCycles(const json::Value& doc, const JobsById& jobs) {
  const auto& cycles = Member(doc, "cycles")->as_array();
  for (size_t i = 0; i < cycles.size(); i++) {
    const json::Value& cycle = cycles[i];
    if (!cycle.is_object()) return MakeError("each cycle must be an object");
    std::string from = TRY(StringField(cycle, "from"));
    std::string to = TRY(StringField(cycle, "to"));
    if (!jobs.count(from) || !jobs.count(to)) {
      return MakeError("workflow cycle references an unknown job", Sprintf("cycles[%d].from", i));
    }
    const json::Value* verdict = Member(cycle, "on_verdict");
    if (verdict == nullptr || !verdict->is_string() || verdict->as_string() != "needs_revision") {
      return MakeError("workflow cycles must use on_verdict needs_revision");
    }
    // The limit is required, so an absent one fails here just like zero, a negative number or a
    // fraction.
    if (!PositiveWholeNumber(Member(cycle, "max_iterations"))) {
      return MakeError("workflow cycles must declare max_iterations >= 1",
                       Sprintf("cycles[%d].max_iterations", i));
    }
  }
  return OkStatus();
}

Status ValidateArtifactUniqueness(const json::Value& doc) {
  std::map<std::string, std::string> owners;  // normal path -> first job declaring it
  for (const auto& job : Member(doc, "jobs")->as_array()) {
    const std::string& id = Member(job, "id")->as_string();
    const json::Value* artifacts = Member(job, "expected_artifacts");
    if (artifacts == nullptr || !artifacts->is_array()) continue;
    for (const auto& art : artifacts->as_array()) {
      const json::Value* path = Member(art, "path");
      if (path == nullptr || !path->is_string()) continue;
      // Different spellings of one path have to collide: "out//a.md" and "./out/a.md" both become
      // "out/a.md".
      std::string normal = NormalizeRepoPath(path->as_string());
      // A path such as "." normalises to nothing and takes no part in the comparison.
      if (normal.empty()) continue;
      auto [it, inserted] = owners.emplace(normal, id);
      // The first job to declare a path stays its owner. The same job may repeat its own path;
      // only a second job is an error.
      if (!inserted && it->second != id) {
        return MakeError(Sprintf("jobs %q and %q both declare expected artifact path %q",
                                 it->second, id, normal));
      }
    }
  }
  return OkStatus();
}

// A review cycle sends work from `from` back to `to`; it only makes sense when `to` leads back
// into `from` through edges. Cycles are answered together, one search per distinct `to` that
// stops once every `from` asked of it is reached, over jobs numbered once: a document with many
// cycles costs one walk of its graph per target, not one per cycle. The search keeps its own
// stack so a long chain of jobs cannot exhaust the thread's. The first unsound cycle in document
// order is the one reported.
Status ValidateCycleTargets(const json::Value& doc, const JobsById& jobs) {
  auto pairs = TRY(EdgeDependencyPairs(doc));
  std::map<std::string_view, size_t> number;
  // The size is read before the insertion, so the ids get 0, 1, 2 and so on. The keys are views
  // rather than copies and rely on `jobs` staying in place.
  for (const auto& [id, job] : jobs) number.emplace(id, number.size());
  std::vector<std::vector<size_t>> forward(number.size());
  // `at` throws on an unknown id, so ValidateEdges has to run first; it guarantees that both ends
  // of every edge are known jobs.
  for (const auto& p : pairs) forward[number.at(p.from)].push_back(number.at(p.to));

  struct Asked {
    // Both pointers refer to texts inside the document and are used only for the error message.
    const std::string* from;
    const std::string* to;
    size_t from_n;
    bool reached = false;
  };
  std::vector<Asked> asked;
  // This map is walked in job number order, not document order, which is why results are stored in
  // `asked` and reported in a separate pass.
  std::map<size_t, std::vector<size_t>> by_target;  // `to` -> positions in `asked`
  for (const auto& cycle : Member(doc, "cycles")->as_array()) {
    const json::Value* f = Member(cycle, "from");
    const json::Value* t = Member(cycle, "to");
    if (f == nullptr || t == nullptr || !f->is_string() || !t->is_string()) continue;
    auto from = number.find(f->as_string());
    auto to = number.find(t->as_string());
    if (from == number.end() || to == number.end()) continue;
    by_target[to->second].push_back(asked.size());
    asked.push_back({&f->as_string(), &t->as_string(), from->second});
  }

  // Marks per search, told apart by the search's own number so that nothing is cleared between.
  std::vector<size_t> seen(number.size(), 0), wanted(number.size(), 0);
  // Raised before each use, so real searches start at 1 and never match the 0 that means unmarked.
  size_t search = 0;
  std::vector<size_t> stack;
  for (const auto& [to, positions] : by_target) {
    search++;
    size_t left = 0;
    for (size_t a : positions) {
      // Counts distinct sources: two cycles with the same `from` and `to` add one to `left`, not
      // two.
      if (wanted[asked[a].from_n] != search) left++;
      wanted[asked[a].from_n] = search;
    }
    seen[to] = search;
    stack.assign(1, to);
    // With edges a to b and b to c and a cycle from c back to a, the search starts at a with left
    // = 1, visits b and then c, and stops there. If the stack runs empty first, some source cannot
    // be reached.
    while (!stack.empty() && left > 0) {
      const size_t at = stack.back();
      stack.pop_back();
      // The target itself is tested too, so a cycle from a job to itself counts as reached without
      // any edge.
      if (wanted[at] == search) {
        // Clearing the mark prevents a second count and also records the success, which is read
        // once the search ends.
        wanted[at] = 0;
        left--;
      }
      for (size_t next : forward[at]) {
        if (seen[next] != search) {
          // Marking on push rather than on pop keeps a job from entering the stack twice, so even
          // a loop among the edges cannot keep the search running.
          seen[next] = search;
          stack.push_back(next);
        }
      }
    }
    // A mark that still holds this search's number was never cleared, so that source was not
    // reached. This must be read before the next search, which may mark the same job again.
    for (size_t a : positions) asked[a].reached = wanted[asked[a].from_n] != search;
  }
  for (const auto& a : asked) {
    if (!a.reached) {
      return MakeError(
          Sprintf("workflow cycle from %q to %q is unsound: %q does not feed back into %q through "
                  "workflow edges",
                  *a.from, *a.to, *a.to, *a.from));
    }
  }
  return OkStatus();
}

}  // namespace

// A missing, empty or non-text type becomes "generic", so callers need no case of their own for
// it.
std::string JobType(const json::Value& job) {
  const json::Value* t = job.find("type");
  if (IsNonEmptyString(t)) return t->as_string();
  return "generic";
}

bool IsVerdictJobType(std::string_view type) {
  return std::find(kVerdictJobTypes.begin(), kVerdictJobTypes.end(), type) !=
         kVerdictJobTypes.end();
}

bool RepoPathInvalid(std::string_view path) {
  if (path.empty() || path.front() == '/') return true;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Whole segments are compared, so "a/../b" is invalid while "a/..b" passes.
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// Drops empty and "." segments and joins the rest with single slashes, so "./out//a/" becomes
// "out/a". A ".." segment is kept as it is; RepoPathInvalid is what rejects those.
std::string NormalizeRepoPath(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    i = j + 1;
  }
  return out;
}

bool RepoPathWithin(std::string_view inner, std::string_view outer) {
  std::string in = NormalizeRepoPath(inner);
  std::string out = NormalizeRepoPath(outer);
  // An outer path that normalises to nothing, such as ".", stands for the whole repository and
  // contains everything.
  if (out.empty() || in == out) return true;
  // The slash test stops a shared prefix from counting as containment: "src/gen" is within "src"
  // but "srcgen" is not. The length test comes first so that the index is in range.
  return in.size() > out.size() && in.compare(0, out.size(), out) == 0 && in[out.size()] == '/';
}

bool PositiveWholeNumber(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return false;
  const json::Number& n = value->as_number();
  switch (n.kind) {
    case json::NumberKind::kText: {
      int64_t parsed = 0;
      const char* begin = n.text.data();
      const char* end = begin + n.text.size();
      auto [ptr, ec] = std::from_chars(begin, end, parsed, 10);
      // The whole text must be a decimal integer that fits 64 bits. "2" passes; "2.0" and "1e3"
      // leave characters unread, and a larger number sets an error code.
      return ec == std::errc() && ptr == end && !n.text.empty() && parsed > 0;
    }
    case json::NumberKind::kDouble:
      // 2^63 is the first double that no signed 64-bit integer holds.
      return std::isfinite(n.d) && n.d >= 1 && std::trunc(n.d) == n.d &&
             n.d < 9223372036854775808.0;
    case json::NumberKind::kInt:
      // Integers need only the sign test.
      return n.i > 0;
  }
  return false;
}

Status Validate(const json::Value& doc) {
  std::vector<std::string> missing;
  for (std::string_view key : kRequiredTopLevel) {
    // All absent names are gathered before reporting, so one message lists them together, sorted.
    if (doc.find(key) == nullptr) missing.emplace_back(key);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    std::string joined;
    for (const auto& m : missing) {
      if (!joined.empty()) joined += ", ";
      joined += m;
    }
    return MakeError(Sprintf("workflow is missing required fields: %s", joined));
  }

  const json::Value* version = doc.find("schema_version");
  // The unchecked dereference relies on schema_version being among the required names tested
  // above.
  if (!version->is_string() ||
      (version->as_string() != kSchemaV1 && version->as_string() != kSchemaV1_1)) {
    return MakeError(
        Sprintf("workflow schema_version must be one of: %s, %s", kSchemaV1, kSchemaV1_1),
        "schema_version");
  }

  // These checks make the unchecked object and list accesses in the rest of the validation valid,
  // so they must stay ahead of the job loop.
  TRY(RequireObject(doc, "branch"));
  TRY(RequireObject(doc, "lanes"));
  TRY(RequireObject(doc, "roles"));
  TRY(RequireList(doc, "context_docs"));
  TRY(RequireObject(doc, "parallelism"));
  TRY(RequireList(doc, "jobs"));
  TRY(RequireList(doc, "edges"));
  TRY(RequireList(doc, "cycles"));

  const json::Value& roles = *doc.find("roles");
  const json::Value& lanes = *doc.find("lanes");
  const auto& jobs = doc.find("jobs")->as_array();
  std::set<std::string> seen;
  for (size_t i = 0; i < jobs.size(); i++) {
    const json::Value& job = jobs[i];
    if (!job.is_object()) return MakeError("each job must be an object", Sprintf("jobs[%d]", i));
    std::string id = TRY(StringField(job, "id"));
    // Unique ids are needed before the index is built, because edges and cycles refer to jobs by
    // id alone.
    if (!seen.insert(id).second) {
      return MakeError(Sprintf("duplicate job id %q", id), Sprintf("jobs[%d].id", i));
    }
    std::string role = TRY(StringField(job, "role_id"));
    if (roles.find(role) == nullptr) {
      return MakeError(Sprintf("job %q references unknown role %q", id, role),
                       Sprintf("jobs[%d].role_id", i));
    }
    const json::Value* lane = job.find("lane_id");
    // A lane is optional, so an absent, empty or non-text value is skipped and only a named lane
    // has to exist.
    if (IsNonEmptyString(lane) && lanes.find(lane->as_string()) == nullptr) {
      return MakeError(Sprintf("job %q references unknown lane %q", id, lane->as_string()),
                       Sprintf("jobs[%d].lane_id", i));
    }
    TRY(ValidateJobPaths(job, i, id));
  }

  // Built only after the loop, when every job is known to be an object with a unique, non-empty
  // id.
  JobsById by_id = IndexJobs(doc);
  TRY(ValidateEdges(doc, by_id));
  TRY(ValidateCycles(doc, by_id));
  TRY(ValidateArtifactUniqueness(doc));
  // Comes last because the search assumes that the edges and cycles already name known jobs.
  TRY(ValidateCycleTargets(doc, by_id));
  return OkStatus();
}

}  // namespace corvaneld::workflowauthoring
