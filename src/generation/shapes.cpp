/*
 * Compiles a specification of a fixed shape into the jobs, edges and revision cycles of a
 * workflow. compileShape chooses the branch, small builders make the JSON objects, and the lane
 * helpers turn the lane set into lane ids. Options that can be refused return their error with its
 * field path, and compilation stops there. fixedShapeJobCount states how many jobs a branch will
 * add without building them, so the two must change together. A track may reuse the posture list
 * already checked for its parent.
 */
#include "generation/shapes.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "generation/errors.h"
#include "generation/phases.h"

namespace corvaneld::generation {

// `file` is relative to `root`: "docs/w" and "DRAFT.md" give the artifact docs/w/DRAFT.md and a
// write scope of docs/w/, the whole directory. An empty objective falls back to the title.
json::Value job(std::string_view id, std::string_view type, std::string_view title,
                std::string_view role, std::string_view lane, std::string_view root,
                std::string_view file, std::string_view kind, std::string_view logical,
                std::string_view prompt, std::string_view objective) {
  std::string r(root);
  return json::Obj({
      {"id", id},
      {"type", type},
      {"title", title},
      {"role_id", role},
      {"lane_id", lane},
      {"objective", objective.empty() ? title : objective},
      {"task_prompt", json::Obj({{"path", Sprintf("prompts/%s.md", prompt)}})},
      {"write_scope", json::Obj({{"mode", "repo_write"},
                                 {"repo_write", true},
                                 {"allowed_paths", json::Arr({r + "/"})},
                                 {"forbidden_paths", json::Arr({".corvanel/"})}})},
      {"expected_artifacts", json::Arr({json::Obj({{"logical_name", logical},
                                                   {"kind", kind},
                                                   {"path", r + "/" + std::string(file)},
                                                   {"required", true}})})},
  });
}

// The path is split at its last slash, so docs/w/review/REVIEW.md gives the directory
// docs/w/review and the file REVIEW.md. A path without a slash belongs to ".".
json::Value reviewJob(std::string_view id, std::string_view lane, std::string_view artifact_path,
                      std::string_view posture) {
  size_t slash = artifact_path.rfind('/');
  std::string dir = slash == std::string_view::npos
                        ? "."
                        : base::Clean(artifact_path.substr(0, slash));
  std::string file(slash == std::string_view::npos ? artifact_path
                                                   : artifact_path.substr(slash + 1));
  json::Value j = job(id, "review", "Review the draft", "reviewer", lane, dir, file, "finding",
                      "review", "review", "Review the draft and record a finding.");
  j["fresh_session_required"] = true;
  // Replaces the writable scope that job() has set, so a review may write only below its
  // artifact's directory.
  j["write_scope"] = json::Obj({{"mode", "review_only_artifact"},
                                {"repo_write", false},
                                {"allowed_paths", json::Arr({dir + "/"})},
                                {"forbidden_paths", json::Arr({".corvanel/"})}});
  // A neutral review is expressed by leaving the member out.
  if (posture != "neutral") j["review_posture"] = posture;
  return j;
}

json::Value edge(std::string_view from, std::string_view to) {
  return json::Obj({{"from", from}, {"to", to}, {"on", "completed"}});
}

std::string authorLane(const Spec& spec) {
  if (spec.LaneSet == "local") return "local";
  if (spec.LaneSet == "single_agent") return "agent";
  return "author";
}

// `i` counts from 1 and matters only for multi_review, where 2 gives "reviewer_2". In the other
// lane sets all reviews share one lane.
std::string reviewerLane(const Spec& spec, int64_t i) {
  if (spec.LaneSet == "local") return "local";
  if (spec.LaneSet == "single_agent") return "agent";
  if (spec.LaneSet == "multi_review") return Sprintf("reviewer_%d", i);
  return "reviewer";
}

// A positive reviewer_count wins, then the length of the posture list, then 2, which matches the
// two default postures. A count of 0 with three postures gives 3. No upper limit is applied here.
int64_t reviewerCount(const Spec& spec) {
  if (auto n = intFrom(spec.option("reviewer_count")); n && *n > 0) return *n;
  const json::Value* list = spec.option("review_postures");
  if (list != nullptr && list->is_array() && !list->as_array().empty()) {
    return static_cast<int64_t>(list->as_array().size());
  }
  return 2;
}

Status validatePosture(std::string_view posture, std::string_view field_path) {
  if (allowedPostures().count(posture) != 0) return OkStatus();
  constexpr std::string_view kCustom = "custom:";
  // substr shortens to what is there, so a posture shorter than the prefix simply fails to match.
  // The rest is read only after a match, when the start cannot lie past the end.
  if (posture.substr(0, kCustom.size()) == kCustom &&
      !base::TrimSpace(posture.substr(kCustom.size())).empty()) {
    return OkStatus();
  }
  return genErr("invalid review posture", std::string(field_path));
}

// Stops at the first bad item, leaving only the earlier ones in List, so Refusal must be looked at
// first. A missing, empty or wrongly typed list gives the defaults; List is therefore never empty
// on success, which firstPosture relies on.
CheckedPostures checkPostures(const json::Value* list) {
  CheckedPostures out;
  if (list == nullptr || !list->is_array() || list->as_array().empty()) {
    out.List = {"devils_advocate", "security"};
    return out;
  }
  const json::Array& items = list->as_array();
  out.List.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    std::string p = textForm(items[i]);
    out.Refusal = validatePosture(p, Sprintf("spec.options.review_postures[%d]", i));
    if (!out.Refusal.ok()) return out;
    out.List.push_back(std::move(p));
  }
  return out;
}

namespace {

// The checked review_postures of `spec`: the parent's check when a track inherits the list,
// else its own list checked now (kept in `own`).
const CheckedPostures& postureList(const Spec& spec, CheckedPostures& own) {
  // A track without its own list takes the parent's result, so a long list is not checked again
  // for every track. The reference returned may point into `own`, which the caller must keep
  // alive.
  if (spec.Inherited != nullptr && spec.Options.count("review_postures") == 0) {
    return spec.Inherited->Postures;
  }
  own = checkPostures(spec.option("review_postures"));
  return own;
}

}  // namespace

// Returns exactly `count` postures for a positive count, cutting the list or filling it with
// "neutral". With the two defaults, a count of 4 gives devils_advocate, security, neutral,
// neutral.
Result<std::vector<std::string>> postures(const Spec& spec, int64_t count) {
  CheckedPostures own;
  const CheckedPostures& checked = postureList(spec, own);
  if (!checked.Refusal.ok()) return checked.Refusal.error();
  // The sign is tested before the cast, since a negative count would turn into a huge size.
  const size_t n = count > 0 ? std::min(checked.List.size(), static_cast<size_t>(count)) : 0;
  std::vector<std::string> out(checked.List.begin(), checked.List.begin() + n);
  while (static_cast<int64_t>(out.size()) < count) out.emplace_back("neutral");
  return out;
}

// An absent option means neutral, but an empty list takes the defaults and gives
// "devils_advocate".
std::string firstPosture(const Spec& spec) {
  if (spec.option("review_postures") == nullptr) return "neutral";
  CheckedPostures own;
  const CheckedPostures& checked = postureList(spec, own);
  return checked.Refusal.ok() ? checked.List.front() : "neutral";
}

// Absent and null both mean one cycle; any other value must be a whole number above zero.
Result<int64_t> maxCycles(const Spec& spec) {
  const json::Value* v = spec.option("max_revision_cycles");
  if (v == nullptr || v->is_null()) return int64_t{1};
  auto n = intFrom(v);
  if (!n || *n <= 0) {
    return genErr("max_revision_cycles must be a positive integer",
                  "spec.options.max_revision_cycles");
  }
  return *n;
}

// Prefers "local", then "author", then the first lane of the map. With no lanes the answer is
// still "local".
json::Value coordinator(const json::Object& lanes) {
  std::string lane = "local";
  if (lanes.count("local") != 0) {
    lane = "local";
  } else if (lanes.count("author") != 0) {
    lane = "author";
  } else if (!lanes.empty()) {
    lane = lanes.begin()->first;
  }
  return json::Obj({{"role_id", "author"}, {"lane_id", lane}});
}

json::Value defaultParallelism(const Spec& spec) {
  // The reviews of this shape do not depend on each other and may all run at once. The other fixed
  // shapes are chains with one job ready at a time.
  int64_t active = spec.Shape == "multi_review_synthesis" ? reviewerCount(spec) : 1;
  return json::Obj({{"mode", "declared"},
                    {"max_active_jobs", active},
                    {"require_disjoint_write_scopes", true}});
}

int64_t fixedShapeJobCount(const Spec& spec) {
  if (spec.Shape == "minimal") return 1;
  if (spec.Shape == "evidence_backed") return 4;
  if (spec.Shape == "multi_review_synthesis") {
    int64_t n = reviewerCount(spec);
    // Five reviewers give 7 jobs: the reviews, the synthesis and the final review. Near the top of
    // the range the count stops at INT64_MAX, because a signed overflow would be undefined.
    return n > INT64_MAX - 2 ? INT64_MAX : n + 2;
  }
  // Covers review, code_change and human_checkpoint, each a chain of three.
  return 3;
}

namespace {

json::Value draftJob(const Spec& spec, std::string_view title, std::string_view objective) {
  return job("draft", "draft", title, "author", authorLane(spec), spec.ArtifactRoot, "DRAFT.md",
             "handoff", "draft", "draft", objective);
}

constexpr char kStarterTitle[] = "Draft starter artifact";
constexpr char kStarterObjective[] = "Produce the starter artifact for this workflow.";

json::Value applyJob(const Spec& spec, std::string_view title, std::string_view objective) {
  return job("apply", "synthesis", title, "author", authorLane(spec), spec.ArtifactRoot,
             "SUMMARY.md", "synthesis", "summary", "apply", objective);
}

json::Value cycle(std::string_view from, std::string_view to, int64_t max) {
  return json::Obj({{"from", from},
                    {"to", to},
                    {"on_verdict", "needs_revision"},
                    {"max_iterations", max}});
}

}  // namespace

Result<Compiled> compileShape(const Spec& spec) {
  if (spec.Shape == "multi_phase") return compileMultiPhase(spec);
  const std::string author = authorLane(spec);
  const std::string reviewer1 = reviewerLane(spec, 1);
  const std::string& R = spec.ArtifactRoot;
  Compiled out;
  if (spec.Shape == "minimal") {
    out.jobs.push_back(draftJob(spec, kStarterTitle, kStarterObjective));
  } else if (spec.Shape == "review" || spec.Shape == "code_change") {
    int64_t max = 0;
    // Read before any job is made, so a bad limit is refused at once. A plain review never looks
    // at the option.
    if (spec.Shape == "code_change") max = TRY(maxCycles(spec));
    out.jobs.push_back(draftJob(spec, kStarterTitle, kStarterObjective));
    out.jobs.push_back(reviewJob("review", reviewer1, R + "/review/REVIEW.md", firstPosture(spec)));
    out.jobs.push_back(
        applyJob(spec, "Apply the accepted review", "Apply the accepted review findings."));
    out.edges = {edge("draft", "review"), edge("review", "apply")};
    // The way back from review to draft is kept apart from the edges, which stay free of cycles;
    // it is taken on the verdict needs_revision, at most `max` times.
    if (spec.Shape == "code_change") out.cycles.push_back(cycle("review", "draft", max));
  } else if (spec.Shape == "human_checkpoint") {
    out.jobs.push_back(job("analysis", "draft", "Analyze the requested decision", "author", author,
                           R, "ANALYSIS.md", "handoff", "analysis", "draft", ""));
    out.jobs.push_back(job("checkpoint", "human_checkpoint", "Open a human checkpoint", "reviewer",
                           reviewer1, R, "CHECKPOINT.md", "handoff", "checkpoint", "review", ""));
    out.jobs.push_back(applyJob(spec, "Apply the owner decision", ""));
    out.edges = {edge("analysis", "checkpoint"), edge("checkpoint", "apply")};
  } else if (spec.Shape == "evidence_backed") {
    out.jobs.push_back(draftJob(spec, "Draft evidence-backed artifact", ""));
    out.jobs.push_back(job("support_ledger", "build", "Map claims to evidence", "author", author,
                           R + "/support", "SUPPORT_LEDGER.md", "support_ledger",
                           "support_ledger", "support_ledger", ""));
    // The audit always has this posture; the review_postures option affects only the final review.
    out.jobs.push_back(
        reviewJob("evidence_audit", reviewer1, R + "/audit/EVIDENCE_AUDIT.md", "devils_advocate"));
    out.jobs.push_back(
        reviewJob("final_review", reviewer1, R + "/final/FINAL_REVIEW.md", firstPosture(spec)));
    out.edges = {edge("draft", "support_ledger"), edge("support_ledger", "evidence_audit"),
                 edge("evidence_audit", "final_review")};
  } else if (spec.Shape == "multi_review_synthesis") {
    const int64_t n = reviewerCount(spec);
    // The list has exactly n entries, so the index i - 1 below stays in range.
    std::vector<std::string> list = TRY(postures(spec, n));
    for (int64_t i = 1; i <= n; i++) {
      out.jobs.push_back(reviewJob(Sprintf("review_%d", i), reviewerLane(spec, i),
                                   Sprintf("%s/review_%d/REVIEW.md", R, i),
                                   list[static_cast<size_t>(i - 1)]));
    }
    out.jobs.push_back(job("synthesis", "synthesis", "Synthesize independent reviews", "author",
                           author, R, "SYNTHESIS.md", "synthesis", "synthesis", "apply", ""));
    out.jobs.push_back(reviewJob("final_review", reviewer1, R + "/final/FINAL_REVIEW.md", "neutral"));
    // Every review leads into the synthesis. Three reviews give three such edges, and the one to
    // final_review makes four.
    for (int64_t i = 1; i <= n; i++) out.edges.push_back(edge(Sprintf("review_%d", i), "synthesis"));
    out.edges.push_back(edge("synthesis", "final_review"));
  } else {
    // "custom" has no branch here either and would end at this refusal.
    return genErr("unknown workflow shape", "spec.shape");
  }
  return out;
}

}  // namespace corvaneld::generation
