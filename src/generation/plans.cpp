/*
 * Turns a custom plan into jobs, edges and cycles, refusing it at the first rule it breaks.
 * compileCustom drives the work: it checks the schema version, then gives each block a unique id,
 * a known kind, a bound lane and an artifact path under the root before customJob builds its job.
 * Edges and cycles come afterwards because their ends are checked against the ids of the finished
 * jobs. Edges must form a graph without loops, while cycles are kept in a separate list where a
 * step back to earlier work is allowed.
 */
#include "generation/plans.h"

#include <cctype>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "generation/errors.h"
#include "generation/shapes.h"

namespace corvaneld::generation {

namespace {

// What a block kind contributes to its job. The pointers refer to string literals, so copies of
// the struct stay valid for the life of the program.
struct KindJob {
  const char* type;
  const char* role;
  const char* artifact;
};

// Built on first use and shared from then on. Every kind that blockKinds() accepts needs a row
// here, because customJob looks it up with at(), which throws on a missing key. The kinds
// isReviewKind names must keep the type "review", since customCycles picks its sources by that
// type.
const std::map<std::string, KindJob, std::less<>>& kindJobs() {
  static const std::map<std::string, KindJob, std::less<>> table = {
      {"draft", {"draft", "author", "handoff"}},
      {"review", {"review", "reviewer", "finding"}},
      {"evidence_audit", {"review", "reviewer", "finding"}},
      {"final_review", {"review", "reviewer", "finding"}},
      {"synthesis", {"synthesis", "author", "handoff"}},
      {"implementation", {"build", "author", "handoff"}},
      {"test", {"build", "author", "handoff"}},
      {"support_ledger", {"build", "author", "support_ledger"}},
      {"human_checkpoint", {"human_checkpoint", "author", "handoff"}},
  };
  return table;
}

// The parameter is unsigned because std::isalnum is undefined for negative values other than EOF,
// which a plain char above 127 may give.
bool isWordByte(unsigned char c) { return std::isalnum(c) != 0 || c == '_'; }

// "draft_api_notes" reads "Draft Api Notes": underscores become blanks, and a word starts at the
// beginning and after any byte that is not a letter, a digit or an underscore.
std::string defaultTitle(std::string_view id) {
  std::string out(id);
  bool start = true;
  for (char& c : out) {
    if (c == '_') c = ' ';
    // Read after the underscore has become a blank, so that blank ends the word. A digit does not:
    // "2nd_pass" becomes "2nd Pass", as the "n" follows a word byte.
    const unsigned char u = static_cast<unsigned char>(c);
    if (start && std::isalpha(u)) c = static_cast<char>(std::toupper(u));
    start = !isWordByte(u);
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A non-empty text member kept as given, else the default.
std::string textOr(const json::Value& obj, std::string_view key, std::string_view fallback) {
  std::string t = textOf(obj, key);
  return t.empty() ? std::string(fallback) : t;
}

// The result points into `plan` or at `empty`, so both must outlive its use. A present value of
// the wrong type is returned as it is and left for objectList to refuse.
const json::Value* listOrEmpty(const json::Object& plan, std::string_view key,
                               const json::Value& empty) {
  auto it = plan.find(key);
  if (it == plan.end() || it->second.is_null()) return &empty;
  return &it->second;
}

// The required ends of an edge or a cycle, each naming a block.
Result<std::pair<std::string, std::string>> ends(const json::Value& item, const std::string& path,
                                                 const IdSet& ids, const char* missing) {
  std::string from = TRY(requiredString(item, "from", path));
  std::string to = TRY(requiredString(item, "to", path));
  if (ids.count(from) == 0) return genErr(missing, path + ".from");
  if (ids.count(to) == 0) return genErr(missing, path + ".to");
  return std::make_pair(std::move(from), std::move(to));
}

}  // namespace

// Decides which blocks receive a posture and may carry review_posture.
bool isReviewKind(std::string_view kind) {
  return kind == "review" || kind == "evidence_audit" || kind == "final_review";
}

Status safeArtifactPath(std::string_view artifact_path, std::string_view root,
                        std::string_view field_path) {
  std::string path = TRY(SafeRelativePath(artifact_path, field_path));
  std::string base = TRY(SafeRelativePath(root, field_path));
  // The byte after the shared prefix must be a slash, since a prefix alone proves nothing: under
  // root "out/a", "out/a/X.md" passes and "out/ab/X.md" is refused. A path equal to the root
  // passes too.
  if (path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                       path[base.size()] == '/')) {
    return OkStatus();
  }
  return genErr("derived artifact path escapes artifact root", std::string(field_path));
}

// `kind` must already have been checked against blockKinds(), and `index` serves only to name the
// block in an error.
Result<json::Value> customJob(std::string_view id, std::string_view kind, std::string_view lane,
                              std::string_view artifact_path, const json::Value& block,
                              size_t index) {
  const KindJob& k = kindJobs().at(std::string(kind));
  std::string title;
  // A title that is not text is written out as text. A missing, null or empty one is derived from
  // the id.
  if (const json::Value* t = block.find("title"); t != nullptr && !t->is_null()) title = textForm(*t);
  if (title.empty()) title = defaultTitle(id);
  // Splits at the last slash: "out/docs/API.md" gives directory "out/docs" and file "API.md". A
  // path without a slash gets the directory ".".
  size_t slash = artifact_path.rfind('/');
  std::string dir =
      slash == std::string_view::npos ? "." : base::Clean(artifact_path.substr(0, slash));
  std::string file(slash == std::string_view::npos ? artifact_path : artifact_path.substr(slash + 1));
  json::Value j = job(id, k.type, title, k.role, lane, dir, file, k.artifact, id, kind, "");
  if (isReviewKind(kind)) {
    std::string posture = "neutral";
    // review_posture wins over posture when both are text, and "neutral" stands when neither is.
    // The chosen value is validated in each case.
    if (const json::Value* p = block.find("review_posture"); p && p->is_string()) {
      posture = p->as_string();
    } else if (const json::Value* q = block.find("posture"); q && q->is_string()) {
      posture = q->as_string();
    }
    TRY(validatePosture(posture, Sprintf("spec.plan.blocks[%d].posture", index)));
    j["review_posture"] = posture;
    j["fresh_session_required"] = true;
  }
  return j;
}

// Repeated edges are kept as given, and a missing, empty or non-text "on" becomes "completed".
Result<json::Array> customEdges(const json::Object& plan, const IdSet& ids) {
  const json::Value empty = json::Value::EmptyArray();
  json::Array list = TRY(objectList(listOrEmpty(plan, "edges", empty), "spec.plan.edges"));
  json::Array out;
  for (size_t i = 0; i < list.size(); i++) {
    auto [from, to] =
        TRY(ends(list[i], Sprintf("spec.plan.edges[%d]", i), ids, "edge references missing block"));
    out.push_back(json::Obj({{"from", from}, {"to", to}, {"on", textOr(list[i], "on", "completed")}}));
  }
  return out;
}

// Removes blocks that wait for nothing, one at a time, and releases those that follow them. Blocks
// on a loop never reach a count of zero, so fewer blocks are visited than exist: for a to b and b
// to a, 0 of 2. Both ends of each edge must be in `ids`, or the comparison of the two counts would
// not hold.
Status assertAcyclic(const IdSet& ids, const json::Array& edges) {
  std::map<std::string, int64_t, std::less<>> incoming;
  std::map<std::string, std::vector<std::string>, std::less<>> forward;
  // Seeding all ids with zero lets a block without edges start as ready and be counted.
  for (const auto& id : ids) incoming[id] = 0;
  for (const auto& e : edges) {
    std::string to = textOf(e, "to");
    // A repeated edge raises the count twice and is also listed twice in `forward`, so the two
    // balance out. `to` is moved from last because the count still needs it as a key.
    incoming[to]++;
    forward[textOf(e, "from")].push_back(std::move(to));
  }
  std::deque<std::string> ready;
  for (const auto& [id, n] : incoming) {
    if (n == 0) ready.push_back(id);
  }
  size_t visited = 0;
  while (!ready.empty()) {
    std::string at = std::move(ready.front());
    ready.pop_front();
    visited++;
    for (const auto& next : forward[at]) {
      if (--incoming[next] == 0) ready.push_back(next);
    }
  }
  if (visited < ids.size()) return genErr("custom plan base edges contain a cycle", "spec.plan.edges");
  return OkStatus();
}

Result<json::Array> customCycles(const json::Object& plan, const IdSet& ids,
                                 const json::Array& jobs) {
  const json::Value empty = json::Value::EmptyArray();
  json::Array list = TRY(objectList(listOrEmpty(plan, "cycles", empty), "spec.plan.cycles"));
  // Sources are chosen by job type, so evidence_audit and final_review blocks may start a cycle as
  // well as review blocks.
  IdSet reviews;
  for (const auto& j : jobs) {
    if (textOf(j, "type") == "review") reviews.insert(textOf(j, "id"));
  }
  json::Array out;
  for (size_t i = 0; i < list.size(); i++) {
    const std::string C = Sprintf("spec.plan.cycles[%d]", i);
    auto [from, to] = TRY(ends(list[i], C, ids, "cycle references missing block"));
    if (reviews.count(from) == 0) return genErr("cycle source must be a review block", C + ".from");
    // A missing, non-numeric, zero or negative limit is refused, so each accepted cycle has a
    // finite bound.
    auto max = intFrom(list[i].find("max_iterations"));
    if (!max || *max <= 0) {
      return genErr("cycle max_iterations must be positive", C + ".max_iterations");
    }
    out.push_back(json::Obj({{"from", from},
                             {"to", to},
                             {"on_verdict", textOr(list[i], "on_verdict", "needs_revision")},
                             {"max_iterations", *max}}));
  }
  return out;
}

// spec.Plan must be set, as it is dereferenced without a test. A missing block list is refused by
// objectList, while an empty one passes and yields no jobs.
Result<Compiled> compileCustom(const Spec& spec, const json::Object& lanes) {
  const json::Object& plan = *spec.Plan;
  auto version = plan.find("schema_version");
  if (version == plan.end() || !version->second.is_string() ||
      version->second.as_string() != kPlanSchema) {
    return genErr("custom plan has unsupported schema_version", "spec.plan.schema_version");
  }
  auto blocksIt = plan.find("blocks");
  json::Array blocks = TRY(objectList(blocksIt == plan.end() ? nullptr : &blocksIt->second,
                                      "spec.plan.blocks"));
  // Without bindings this stays empty, and the first block then fails with a missing lane binding.
  json::Object bindings;
  if (auto b = plan.find("job_lane_bindings"); b != plan.end() && !b->second.is_null()) {
    bindings = TRY(object(&b->second, "spec.plan.job_lane_bindings"));
  }
  Compiled out;
  IdSet ids;
  for (size_t i = 0; i < blocks.size(); i++) {
    const json::Value& block = blocks[i];
    const std::string B = Sprintf("spec.plan.blocks[%d]", i);
    std::string id = TRY(requiredString(block, "id", B));
    if (!ids.insert(id).second) return genErr("duplicate custom block id", B + ".id");
    std::string kind = TRY(choice(block, "kind", blockKinds(), B));
    const std::string bindingPath = "spec.plan.job_lane_bindings." + id;
    auto bound = bindings.find(id);
    if (bound == bindings.end() || !bound->second.is_string() || bound->second.as_string().empty()) {
      return genErr("custom block missing lane binding", bindingPath);
    }
    const std::string& lane = bound->second.as_string();
    if (lanes.count(lane) == 0) {
      return genErr("custom lane binding references missing lane", bindingPath);
    }
    // The mere presence of the member is enough to refuse the block, even when its value is null.
    if (!isReviewKind(kind) && block.find("review_posture") != nullptr) {
      return genErr("review-only fields on non-review block", B + ".review_posture");
    }
    std::string artifact = textOf(block, "artifact_path");
    // Root "out" and id "api" give "out/API.md". The default goes through the same check as a
    // given path, because the id becomes part of it unfiltered.
    if (artifact.empty()) artifact = Sprintf("%s/%s.md", spec.ArtifactRoot, upper(id));
    TRY(safeArtifactPath(artifact, spec.ArtifactRoot, B + ".artifact_path"));
    out.jobs.push_back(TRY(customJob(id, kind, lane, artifact, block, i)));
  }
  IdSet jobIDs;
  for (const auto& j : out.jobs) jobIDs.insert(textOf(j, "id"));
  out.edges = TRY(customEdges(plan, jobIDs));
  // Runs after customEdges, which guarantees that both ends of each edge are known blocks. Cycles
  // are read afterwards and do not enter this check.
  TRY(assertAcyclic(jobIDs, out.edges));
  out.cycles = TRY(customCycles(plan, jobIDs, out.jobs));
  return out;
}

}  // namespace corvaneld::generation
