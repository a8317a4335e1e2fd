/*
 * Builds a workflow document from a specification and derives the files, metadata and lint report
 * from it. Generate bounds the job count, compiles lanes and jobs, assembles the document and
 * validates it twice before rendering. A failing step returns at once through TRY, so callers get
 * a complete result or an error. The document is moved into the result last, because the steps
 * before that still read it.
 */
#include "generation/generate.h"

#include <utility>

#include "base/format.h"
#include "generation/errors.h"
#include "generation/lanes.h"
#include "generation/lint.h"
#include "generation/phases.h"
#include "generation/plans.h"
#include "generation/render.h"
#include "generation/shapes.h"
#include "workflowauthoring/document.h"
#include "workflowauthoring/validate.h"

namespace corvaneld::generation {

namespace {

json::Value textList(const std::vector<std::string>& texts) {
  json::Value out = json::Value::EmptyArray();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

json::Value memberOrNull(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m == nullptr ? json::Value() : *m;
}

// Counted before anything is built, so a huge count cannot make the generator exhaust memory.
Status checkJobBound(const Spec& spec) {
  // Runs ahead of the counting, so an excessive reviewer count is refused under its own field path
  // and not under "spec".
  TRY(checkReviewerCountBound(spec, "spec.options.reviewer_count"));
  int64_t jobs = 0;
  if (spec.Shape == "custom") {
    // A missing plan, or blocks that are not an array, counts as zero jobs and passes: only size
    // is judged here.
    if (!spec.Plan) return OkStatus();
    auto blocks = spec.Plan->find("blocks");
    if (blocks != spec.Plan->end() && blocks->second.is_array()) {
      jobs = static_cast<int64_t>(blocks->second.as_array().size());
    }
  } else if (spec.Shape == "multi_phase") {
    jobs = TRY(multiPhaseJobCount(spec));
  } else {
    jobs = fixedShapeJobCount(spec);
  }
  // The limit is inclusive: exactly kMaxGeneratedJobs jobs pass, one more is refused.
  if (jobs > kMaxGeneratedJobs) {
    return genErr(Sprintf("generated workflow exceeds %d jobs", kMaxGeneratedJobs), "spec");
  }
  return OkStatus();
}

// The document must also load where runs are prepared from it: a refusal there is reported in
// the generator's terms instead of being written as a file nobody can use.
Status checkLoadable(const json::Value& document) {
  Status valid = workflowauthoring::Validate(document);
  if (valid.ok()) return valid;
  auto problem = workflowauthoring::AsDocumentError(valid.error());
  // A failure that is not a document error has no field path to translate, so it is returned
  // unchanged.
  if (!problem) return valid;
  // The path is rooted at the document: "jobs" becomes "workflow.jobs", and an empty path becomes
  // "workflow".
  return genErr(problem->message, problem->field_path.empty()
                                      ? std::string("workflow")
                                      : "workflow." + problem->field_path);
}

}  // namespace

// The temporary copy selects the moving overload below, so both share one body and this object
// keeps its members.
json::Value Generated::Map() const& { return Generated(*this).Map(); }

// Leaves the moved members unspecified, so the object should not be read afterwards. Warnings
// alone is copied, by textList.
json::Value Generated::Map() && {
  // Members are moved in one by one: an initializer list would copy each of them once more.
  json::Value out = json::Value::EmptyObject();
  out["workflow"] = std::move(Workflow);
  out["files"] = std::move(Files);
  out["metadata"] = std::move(Metadata);
  out["warnings"] = textList(Warnings);
  out["validation"] = std::move(Validation);
  out["lint"] = std::move(Lint);
  return out;
}

json::Object rolesFor(const json::Array& jobs) {
  json::Object roles;
  for (const auto& j : jobs) {
    std::string role = textOf(j, "role_id");
    // Jobs sharing a role write the same value under the same key, so two jobs with role_id "dev"
    // leave one entry, "roles/dev.md".
    roles[role] = json::Obj({{"definition_path", "roles/" + role + ".md"}});
  }
  return roles;
}

// Members the document or a job lacks become null, while missing or non-array jobs give an empty
// node list. The values are copied, so the graph stays valid after the document is moved.
json::Value graphData(const json::Value& document) {
  json::Value nodes = json::Value::EmptyArray();
  if (const json::Value* jobs = document.find("jobs"); jobs && jobs->is_array()) {
    for (const auto& j : jobs->as_array()) {
      nodes.push_back(json::Obj({{"id", memberOrNull(j, "id")},
                                 {"label", memberOrNull(j, "title")},
                                 {"type", memberOrNull(j, "type")}}));
    }
  }
  json::Value graph = json::Value::EmptyObject();
  graph["nodes"] = std::move(nodes);
  graph["edges"] = memberOrNull(document, "edges");
  graph["cycles"] = memberOrNull(document, "cycles");
  return graph;
}

Result<Generated> Generate(const Spec& spec) {
  // Must stay first: the compile steps below build the jobs whose number this bounds.
  TRY(checkJobBound(spec));
  std::vector<std::string> warnings;
  TRY(validateModifierMatrix(warnings, spec));
  json::Object lanes = TRY(compileLanes(spec));
  Compiled compiled;
  if (spec.Shape == "custom") {
    compiled = TRY(compileCustom(spec, lanes));
  } else {
    compiled = TRY(compileShape(spec));
  }
  // Taken before compiled.jobs is moved into the document; later the list could no longer be
  // relied on to hold the jobs.
  json::Object roles = rolesFor(compiled.jobs);
  json::Value parallelism =
      spec.Parallelism ? json::Value(*spec.Parallelism) : defaultParallelism(spec);

  json::Value doc = json::Obj({
      {"schema_version", spec.Shape == "multi_phase" ? "corvanel.workflow.v1.1"
                                                     : "corvanel.workflow.v1"},
      {"workflow_id", spec.WorkflowID},
      {"workflow_version", spec.WorkflowVer},
      {"name", spec.Name},
      {"branch", spec.Branch},
      {"coordinator", coordinator(lanes)},
      {"lanes", lanes},
      {"roles", roles},
      // Always a list, empty included: the workflow loader requires one.
      {"context_docs", spec.ContextDocs},
  });
  // The large members are moved in, not copied through the initializer list.
  doc["parallelism"] = std::move(parallelism);
  doc["jobs"] = std::move(compiled.jobs);
  doc["edges"] = std::move(compiled.edges);
  doc["cycles"] = std::move(compiled.cycles);
  // The same shape test chose schema version v1.1 above, so phases appears only together with that
  // version.
  if (spec.Shape == "multi_phase") doc["phases"] = std::move(compiled.phases);
  if (spec.hasModifier("harness_profiled")) doc["harness_profiles"] = TRY(harnessProfiles(spec));

  // Both checks come after the last member is added and before rendering, so files are made only
  // from a document that passed them.
  TRY(ValidateWorkflow(doc));
  TRY(checkLoadable(doc));
  json::Value graph = graphData(doc);
  json::Array files = TRY(renderFiles(doc, roles, spec));

  Generated out;
  // Without lane modifiers the member is null, not an empty list.
  out.Metadata = json::Obj({
      {"shape", spec.Shape},
      {"lane_set", spec.LaneSet},
      {"lane_modifiers",
       spec.LaneModifiers.empty() ? json::Value() : textList(spec.LaneModifiers)},
      {"catalog_templates", json::Arr({spec.Shape, spec.LaneSet})},
      {"scaffold_root", spec.ScaffoldRoot},
      {"workflow_path", spec.ScaffoldRoot + "/workflow.json"},
  });
  out.Metadata["graph"] = std::move(graph);
  // The constant true holds because a failed validation has already returned above.
  out.Validation = json::Obj({{"ok", true}, {"workflow_id", spec.WorkflowID}});
  // Lint runs on the validated document, and its report travels in the result without stopping
  // generation.
  out.Lint = lintWorkflow(doc);
  out.Warnings = std::move(warnings);
  out.Files = std::move(files);
  out.Workflow = std::move(doc);
  return out;
}

Result<Generated> GenerateFromMap(const json::Value& doc) {
  // A refused specification returns here, before any generation step runs.
  Spec spec = TRY(SpecFromMap(doc));
  return Generate(spec);
}

}  // namespace corvaneld::generation
