/*
 * Turns a decoded JSON specification into a Spec and stops at the first fault, naming the path of
 * the field at fault. SpecFromMap goes from unknown keys through the single fields to the rules
 * that span several fields, and ends with a number check over the whole document. DefaultSpec
 * builds a JSON document and sends it through SpecFromMap, so a starter has to meet the same rules
 * as a request. The name tables are local statics, built on first use and then only read. Later
 * steps read options through Spec::option, which lets a track fall back on its parent.
 */
#include "generation/generator_input.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "base/paths.h"
#include "generation/errors.h"

namespace corvaneld::generation {

namespace {

// SpecFromMap refuses a key that is not listed here before it reads any field, so a new top-level
// field needs an entry here as well as a reader there.
const TextSet& specKeys() {
  static const TextSet keys = {"schema_version", "shape",         "lane_set",       "workflow_id",
                               "name",           "workflow_version", "branch",      "scaffold_root",
                               "artifact_root",  "lanes",         "options",        "lane_modifiers",
                               "plan",           "context_docs",  "parallelism"};
  return keys;
}

// A number literal that no double holds (1e400) would be written back as text no reader of the
// workflow file can keep; it is refused where it stands.
Status checkNumberRange(const json::Value& v, const std::string& path) {
  // Goes depth first and stops at the first bad number; the path grows on the way down, so a bad
  // number in the second phase is reported under spec.options.phases[1].
  switch (v.type()) {
    case json::Type::kNumber: {
      const json::Number& n = v.as_number();
      bool finite = true;
      // A kText number is still the literal from the document. strtod gives infinity for "1e400",
      // which is refused, while a literal too small for a double comes back as zero or a tiny
      // value and passes.
      if (n.kind == json::NumberKind::kText) {
        errno = 0;
        finite = std::isfinite(std::strtod(n.text.c_str(), nullptr));
      } else if (n.kind == json::NumberKind::kDouble) {
        finite = std::isfinite(n.d);
      }
      if (!finite) return genErr("number is out of range", path);
      return OkStatus();
    }
    case json::Type::kArray: {
      const json::Array& list = v.as_array();
      for (size_t i = 0; i < list.size(); i++) {
        TRY(checkNumberRange(list[i], Sprintf("%s[%d]", path, i)));
      }
      return OkStatus();
    }
    case json::Type::kObject:
      for (const auto& [k, m] : v.as_object()) TRY(checkNumberRange(m, path + "." + k));
      return OkStatus();
    default:
      return OkStatus();
  }
}

// An absent or non-string root is handed on as empty text, so SafeRelativePath alone decides what
// is refused and the error carries the spec path either way.
Result<std::string> rootPath(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  std::string text = v != nullptr && v->is_string() ? v->as_string() : std::string();
  return SafeRelativePath(text, Sprintf("spec.%s", key));
}

}  // namespace

const TextSet& shapes() {
  static const TextSet s = {"minimal",         "review",
                            "code_change",     "human_checkpoint",
                            "evidence_backed", "multi_review_synthesis",
                            "multi_phase",     "custom"};
  return s;
}

const TextSet& fixedShapes() {
  static const TextSet s = {"minimal",          "review",          "code_change",
                            "human_checkpoint", "evidence_backed", "multi_review_synthesis"};
  return s;
}

const TextSet& laneSets() {
  static const TextSet s = {"local", "single_agent", "author_reviewer", "multi_review", "custom"};
  return s;
}

const TextSet& laneModifiers() {
  static const TextSet s = {"supervised", "worktree_isolated", "constrained", "harness_profiled"};
  return s;
}

// SpecFromMap checks option names against this table, but of the values only the reviewer_count
// bound and the range of numbers. The form of the other values is left to the code that reads
// them, such as constraints().
const TextSet& optionKeys() {
  static const TextSet s = {"review_postures",       "max_revision_cycles",
                            "include_support_ledger", "constraints",
                            "required_enforcement",  "harness_profiles",
                            "reviewer_count",        "custom_job_artifacts",
                            "supervision_compatible", "phases"};
  return s;
}

const TextSet& blockKinds() {
  static const TextSet s = {"draft",     "review",         "evidence_audit",
                            "final_review", "synthesis",   "implementation",
                            "test",      "support_ledger", "human_checkpoint"};
  return s;
}

const TextSet& allowedPostures() {
  static const TextSet s = {"neutral",       "devils_advocate",     "security",
                            "threat_model",  "latency_performance", "ergonomics_dx",
                            "accessibility", "compliance_license",  "supply_chain"};
  return s;
}

// Only the presence of the key counts: an own value of null still hides the parent's value. With
// reviewer_count 2 here and 5 in the parent the result is 2. The pointer leads into Options or the
// shared Inherited record, so it must not be kept past a change to either.
const json::Value* Spec::option(std::string_view key) const {
  if (auto it = Options.find(key); it != Options.end()) return &it->second;
  if (Inherited == nullptr) return nullptr;
  auto it = Inherited->Values.find(key);
  return it == Inherited->Values.end() ? nullptr : &it->second;
}

bool Spec::hasModifier(std::string_view modifier) const {
  for (const auto& m : LaneModifiers) {
    if (m == modifier) return true;
  }
  return false;
}

Status checkReviewerCountBound(const Spec& spec, std::string_view field_path) {
  // Only the upper bound is checked: 256 passes and 257 is refused. A value from which intFrom
  // yields no number passes here, as does a small or negative one.
  std::optional<int64_t> n = intFrom(spec.option("reviewer_count"));
  if (n && *n > kMaxReviewerCount) {
    return genErr(Sprintf("reviewer_count must be at most %d", kMaxReviewerCount),
                  std::string(field_path));
  }
  return OkStatus();
}

Result<Spec> SpecFromMap(const json::Value& doc) {
  if (!doc.is_object()) return genErr("value must be an object", "spec");
  // Byte order of the keys: the first unknown key by that order is the one reported.
  for (const auto& [key, value] : doc.as_object()) {
    if (specKeys().count(key) == 0) {
      return genErr("unknown generator spec field: " + key, "spec." + key);
    }
  }
  Spec spec;
  spec.SchemaVersion = TRY(requiredString(doc, "schema_version", "spec"));
  // Comes before the other fields are read, so a document of another schema is refused for its
  // version and not for a field that schema may lack.
  if (spec.SchemaVersion != kGeneratorSchema) {
    return genErr("unsupported generator schema_version", "spec.schema_version");
  }
  spec.Shape = TRY(choice(doc, "shape", shapes(), "spec"));
  spec.LaneSet = TRY(choice(doc, "lane_set", laneSets(), "spec"));
  spec.WorkflowID = TRY(requiredString(doc, "workflow_id", "spec"));
  spec.Name = TRY(requiredString(doc, "name", "spec"));
  spec.WorkflowVer = TRY(requiredString(doc, "workflow_version", "spec"));
  spec.Branch = TRY(object(doc.find("branch"), "spec.branch"));
  spec.ScaffoldRoot = TRY(rootPath(doc, "scaffold_root"));
  spec.ArtifactRoot = TRY(rootPath(doc, "artifact_root"));
  // Reads spec.LaneSet, so the lane set has to be stored before this call.
  spec.Lanes = TRY(lanesFrom(doc.find("lanes"), spec.LaneSet));

  json::Value options = defaultAny(doc.find("options"), json::Value::EmptyObject());
  if (!options.is_object()) return genErr("value must be an object", "spec.options");
  for (const auto& [key, value] : options.as_object()) {
    if (optionKeys().count(key) == 0) {
      return genErr("unknown generator option: " + key, "spec.options." + key);
    }
  }
  // The move empties only the local copy; doc stays whole for the number check at the end.
  spec.Options = std::move(options.as_object());

  json::Value modifiers = defaultAny(doc.find("lane_modifiers"), json::Value::EmptyArray());
  spec.LaneModifiers = TRY(stringList(&modifiers, "spec.lane_modifiers"));
  for (size_t i = 0; i < spec.LaneModifiers.size(); i++) {
    if (laneModifiers().count(spec.LaneModifiers[i]) == 0) {
      return genErr("unknown lane modifier", Sprintf("spec.lane_modifiers[%d]", i));
    }
  }
  if (const json::Value* docs = doc.find("context_docs")) {
    spec.ContextDocs = TRY(objectList(docs, "spec.context_docs"));
  }
  // An absent key leaves the optional unset, which later code can tell apart from an empty object.
  if (const json::Value* p = doc.find("parallelism")) {
    spec.Parallelism = TRY(object(p, "spec.parallelism"));
  }
  if (const json::Value* p = doc.find("plan")) spec.Plan = TRY(object(p, "spec.plan"));
  // After this check and the next, Plan holds a value exactly when the shape is custom, so code
  // that handles a custom shape can rely on it.
  if (spec.Shape == "custom" && !spec.Plan) {
    return genErr("custom shape requires a plan", "spec.plan");
  }
  if (spec.Shape != "custom" && spec.Plan) {
    return genErr("plan is valid only for custom shape", "spec.plan");
  }
  // Looks the count up through spec.option, so it has to come after the options are moved into
  // spec. Inherited is still null here, so only the document's own count is tested.
  TRY(checkReviewerCountBound(spec, "spec.options.reviewer_count"));
  // Walks doc and not the Spec, which also covers numbers deep in lanes, options or the plan that
  // no reader above has looked at.
  TRY(checkNumberRange(doc, "spec"));
  return spec;
}

Result<Spec> DefaultSpec(std::string_view scaffoldRoot, std::string_view artifactRoot,
                         std::string_view shape, std::string_view laneSet,
                         const json::Object& lanes, const json::Object& options,
                         std::string_view today) {
  // The trimmed view serves only the slug; scaffold_root below receives the argument as it was
  // given.
  std::string_view root = scaffoldRoot;
  if (!root.empty() && root.back() == '/') root.remove_suffix(1);
  size_t slash = root.rfind('/');
  // Takes the last path segment: "flows/demo/" gives "demo". Only one trailing slash was removed,
  // so "flows//" leaves an empty segment and falls back to the fixed name.
  std::string slug(slash == std::string_view::npos ? root : root.substr(slash + 1));
  if (slug.empty() || slug == "." || slug == "/") slug = "starter-workflow";
  std::string dashed(shape);
  // The dashes are for the display name alone, as in "demo starter (code-change)"; the shape field
  // keeps its underscore because shapes() lists it that way.
  for (char& c : dashed) {
    if (c == '_') c = '-';
  }
  std::string date(today);
  // An RFC 3339 timestamp begins with its YYYY-MM-DD date, which is ten characters long.
  if (date.empty()) date = base::RFC3339Seconds(base::DefaultClock().Now()).substr(0, 10);
  json::Value doc = json::Obj({
      {"schema_version", kGeneratorSchema},
      {"shape", std::string(shape)},
      {"lane_set", std::string(laneSet)},
      {"lane_modifiers", json::Value::EmptyArray()},
      {"workflow_id", slug + "-starter"},
      {"name", Sprintf("%s starter (%s)", slug, dashed)},
      {"workflow_version", date},
      {"branch", json::Obj({{"mode", "confirm"},
                            {"suggested_name", "corvanel/" + slug},
                            {"allow_dirty", false}})},
      {"scaffold_root", std::string(scaffoldRoot)},
      {"artifact_root", std::string(artifactRoot)},
      {"lanes", lanes},
      {"options", options},
      {"context_docs", json::Value::EmptyArray()},
  });
  // The document carries no plan, so the shape "custom" is refused here; unknown shapes and lane
  // sets are refused here too.
  return SpecFromMap(doc);
}

}  // namespace corvaneld::generation
