/*
 * Checks a workflow document in two separate ways. ValidateWorkflow goes through the header
 * fields, lanes, jobs, edges and cycles, and returns the first refusal with its path. Its pass
 * over the jobs collects the id sets that edges and cycles are looked up in, so that pass has to
 * come first. lintWorkflow refuses nothing: it gathers warnings and derives a coverage level from
 * their number. The small readers turn an absent or mistyped member into an empty one, so both can
 * iterate without testing for null.
 */
#include "generation/lint.h"

#include <set>
#include <string>
#include <utility>

#include "base/format.h"
#include "generation/errors.h"
#include "generation/readers.h"

namespace corvaneld::generation {

namespace {

// Static because the readers below return references; a temporary would be gone before the caller
// used it.
const json::Value& emptyObject() {
  static const json::Value v = json::Value::EmptyObject();
  return v;
}
const json::Value& emptyList() {
  static const json::Value v = json::Value::EmptyArray();
  return v;
}
// The member when it is an object (a list), else an empty one.
const json::Value& objectMember(const json::Value& v, std::string_view key) {
  // The result refers into v or to the shared empty value, so v has to outlive it. A member of the
  // wrong type reads as empty: "lanes" given as a list is refused as having no lanes.
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_object() ? *m : emptyObject();
}
const json::Value& listMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_array() ? *m : emptyList();
}
const json::Value& asObject(const json::Value& v) { return v.is_object() ? v : emptyObject(); }

// A key whose value is null counts as absent, so a job cannot refer to a lane or role that is set
// to null.
bool hasEntry(const json::Value& map, const std::string& key) {
  const json::Value* v = map.find(key);
  return v != nullptr && !v->is_null();
}

std::string endText(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  // Job ids are never empty, so an absent end matches none.
  return m == nullptr || m->is_null() ? std::string() : textForm(*m);
}

}  // namespace

Status ValidateWorkflow(const json::Value& doc) {
  std::string version = textOf(doc, "schema_version");
  if (version != "corvanel.workflow.v1" && version != "corvanel.workflow.v1.1") {
    return genErr("workflow has unsupported schema_version", "workflow.schema_version");
  }
  for (const char* key : {"workflow_id", "workflow_version", "name"}) {
    if (textOf(doc, key).empty()) {
      return genErr(Sprintf("workflow missing required field %s", key),
                    Sprintf("workflow.%s", key));
    }
  }
  const json::Value& lanes = objectMember(doc, "lanes");
  if (lanes.as_object().empty()) {
    return genErr("workflow must declare at least one lane", "workflow.lanes");
  }
  // Missing roles are not refused here, but every job needs a role, so the first job to be checked
  // fails in their place.
  const json::Value& roles = objectMember(doc, "roles");
  const json::Array& jobs = listMember(doc, "jobs").as_array();
  if (jobs.empty()) return genErr("workflow must declare at least one job", "workflow.jobs");
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> reviews;
  for (size_t i = 0; i < jobs.size(); i++) {
    const json::Value& job = asObject(jobs[i]);
    std::string id = textOf(job, "id");
    if (id.empty()) return genErr("workflow job is missing id", Sprintf("workflow.jobs[%d].id", i));
    // insert reports false in second when the id is already there, so the later of two equal ids
    // is the one named in the error.
    if (!ids.insert(id).second) {
      return genErr("duplicate workflow job id", Sprintf("workflow.jobs[%d].id", i));
    }
    // Keeps the ids of jobs whose type is exactly "review", a subset of ids; the cycle check below
    // accepts no other source.
    if (const json::Value* t = job.find("type"); t && t->is_string() && t->as_string() == "review") {
      reviews.insert(id);
    }
    std::string role = textOf(job, "role_id");
    if (role.empty() || !hasEntry(roles, role)) {
      return genErr("job references missing role", Sprintf("workflow.jobs[%d].role_id", i));
    }
    // A role is required but a lane is optional: an empty lane_id passes, while one that is named
    // has to exist.
    std::string lane = textOf(job, "lane_id");
    if (!lane.empty() && !hasEntry(lanes, lane)) {
      return genErr("job references missing lane", Sprintf("workflow.jobs[%d].lane_id", i));
    }
    const json::Array& artifacts = listMember(job, "expected_artifacts").as_array();
    for (size_t j = 0; j < artifacts.size(); j++) {
      // Only the verdict is used, not the returned path. An artifact that is not an object reads
      // as an empty one, so its path is checked as empty text.
      TRY(SafeRelativePath(textOf(asObject(artifacts[j]), "path"),
                           Sprintf("workflow.jobs[%d].expected_artifacts[%d].path", i, j)));
    }
    const json::Value& scope = objectMember(job, "write_scope");
    for (const auto& allowed : listMember(scope, "allowed_paths").as_array()) {
      if (!allowed.is_string()) continue;
      std::string_view p = allowed.as_string();
      // Directories may be written with a closing slash: "docs/out/" is checked as "docs/out". One
      // slash at most is removed, and the document itself is not changed.
      if (!p.empty() && p.back() == '/') p.remove_suffix(1);
      TRY(SafeRelativePath(p, Sprintf("workflow.jobs[%d].write_scope.allowed_paths", i)));
    }
  }
  const json::Array& edges = listMember(doc, "edges").as_array();
  for (size_t k = 0; k < edges.size(); k++) {
    const json::Value& e = asObject(edges[k]);
    for (const char* end : {"from", "to"}) {
      // By now ids holds every job, so an edge may name a job that stands later in the list than
      // its other end.
      if (ids.count(endText(e, end)) == 0) {
        return genErr("edge references missing job", Sprintf("workflow.edges[%d].%s", k, end));
      }
    }
  }
  const json::Array& cycles = listMember(doc, "cycles").as_array();
  for (size_t k = 0; k < cycles.size(); k++) {
    const json::Value& c = asObject(cycles[k]);
    // An unknown job and a known job of another type get the same refusal here; the target below
    // may be a job of any type.
    if (reviews.count(endText(c, "from")) == 0) {
      return genErr("cycle source must be a review job", Sprintf("workflow.cycles[%d].from", k));
    }
    if (ids.count(endText(c, "to")) == 0) {
      return genErr("cycle references missing job", Sprintf("workflow.cycles[%d].to", k));
    }
  }
  return OkStatus();
}

json::Value lintWorkflow(const json::Value& doc) {
  const json::Value& lanes = objectMember(doc, "lanes");
  auto model = [&](const char* lane) {
    const json::Value* l = lanes.find(lane);
    return l == nullptr ? std::string() : textOf(*l, "display_model");
  };
  json::Value warnings = json::Value::EmptyArray();
  std::string author = model("author");
  // A missing lane or model reads as empty text, and the first test keeps two lanes without a
  // model from counting as the same.
  if (!author.empty() && author == model("reviewer")) {
    warnings.push_back("author and reviewer lanes use the same display_model");
  }
  if (hasEntry(lanes, "local")) {
    warnings.push_back("local fixture lane is suitable for tests and operator-by-hand starts only");
  }
  // Has to be taken before the warnings are moved into the result, which would leave nothing to
  // count.
  const int64_t count = static_cast<int64_t>(warnings.as_array().size());
  // One warning is enough for "weak" and none gives "adequate"; the score is 1 in both cases, so
  // only the level tells them apart.
  return json::Obj({{"valid", true},
                    {"warnings", std::move(warnings)},
                    {"warning_count", count},
                    {"coverage", json::Obj({{"level", count > 0 ? "weak" : "adequate"},
                                            {"score", 1},
                                            {"max_score", 3}})}});
}

}  // namespace corvaneld::generation
