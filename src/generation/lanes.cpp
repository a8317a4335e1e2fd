/*
 * Builds the lane objects of a workflow from a Spec. compileLanes makes a plain object for each
 * lane id and notes which lanes may write, then passes both to applyLaneModifiers, which adds
 * isolation, constraints and harness profiles to a copy. validateModifierMatrix calls the same
 * option readers beforehand, so a bad option can be refused before lanes are compiled. The readers
 * go through Spec::option and so see a parent's options as well.
 */
#include "generation/lanes.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "generation/errors.h"
#include "generation/shapes.h"
#include "workflowtemplates/catalog.h"

namespace corvaneld::generation {

namespace {

using Writers = std::set<std::string, std::less<>>;

// Serves two options: constraints() needs a value from the set of its name, while
// requiredEnforcement() uses only the names. A name added here therefore becomes valid in both.
const std::map<std::string, TextSet, std::less<>>& constraintValues() {
  static const std::map<std::string, TextSet, std::less<>> table = {
      {"network", {"allowed", "disabled", "loopback_only"}},
      {"transcript_capture", {"allowed", "disabled"}},
      {"repository_scope", {"full", "write_scope_only"}},
      {"filesystem_writes", {"allowed", "write_scope_only", "disabled"}},
      {"credential_exposure", {"allowed", "redacted", "disabled"}},
  };
  return table;
}

const TextSet& enforcementLevels() {
  static const TextSet s = {"not_enforced", "advisory", "best_effort", "enforced"};
  return s;
}

bool isToolFamily(std::string_view family) {
  const auto& families = workflowtemplates::kHarnessProfileToolFamilies;
  return std::find(families.begin(), families.end(), family) != families.end();
}

// Reads an option object of constraint names (absent or null is empty); each entry is checked
// by `allowed` in byte order of the names.
template <typename Allowed>
Result<json::Object> constraintOption(const Spec& spec, const char* key, const char* message,
                                      Allowed allowed) {
  // The option is taken whole from the track or from its parent; the two are never merged. A track
  // that sets it to null hides the parent's object and ends up with no constraints, since null
  // reads as empty.
  const json::Value* v = spec.option(key);
  if (v == nullptr || v->is_null()) return json::Object{};
  const std::string path = Sprintf("spec.options.%s", key);
  json::Object copy = TRY(object(v, path));
  for (const auto& [name, value] : copy) {
    if (!value.is_string() || !allowed(name, value.as_string())) {
      return genErr(message, path + "." + name);
    }
  }
  return copy;
}

// A lane member as text; empty when absent or null.
std::string laneText(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  if (v == nullptr || v->is_null()) return "";
  return textForm(*v);
}

}  // namespace

// The order matters to compileLanes, which reports the first lane missing in this order. A custom
// lane set has no required ids: it takes the keys of spec.Lanes in byte order.
std::vector<std::string> laneIDsFor(const Spec& spec) {
  if (spec.LaneSet == "local") return {"local"};
  if (spec.LaneSet == "single_agent") return {"agent"};
  if (spec.LaneSet == "author_reviewer") return {"author", "reviewer"};
  if (spec.LaneSet == "multi_review") {
    std::vector<std::string> ids = {"author"};
    const int64_t n = reviewerCount(spec);
    // Reviewers are numbered from 1, so a count of 3 gives author, reviewer_1, reviewer_2 and
    // reviewer_3. A count below 1 leaves the author alone.
    for (int64_t i = 1; i <= n; i++) ids.push_back(Sprintf("reviewer_%d", i));
    return ids;
  }
  std::vector<std::string> ids;
  for (const auto& [id, body] : spec.Lanes) ids.push_back(id);
  return ids;
}

Result<json::Object> compileLanes(const Spec& spec) {
  json::Object lanes;
  Writers writers;
  if (spec.LaneSet == "local") {
    // The local lane is fixed, and lanes given in the specification are not read for it. Its
    // command reads standard input to the end and discards it.
    lanes["local"] = json::Obj({{"adapter", "process"},
                                {"display_model", "Local Fixture"},
                                {"command", json::Arr({"sh", "-c", "cat >/dev/null"})},
                                {"capabilities", json::Arr({"write", "review"})}});
    writers.insert("local");
  } else {
    for (const auto& id : laneIDsFor(spec)) {
      auto it = spec.Lanes.find(id);
      // Catches a specification with fewer lanes than its lane set needs: multi_review with three
      // reviewers but no reviewer_3 fails at spec.lanes.reviewer_3. A custom set cannot fail here,
      // as its ids come from this same map.
      if (it == spec.Lanes.end()) {
        return genErr(Sprintf("lane_set %q requires lane %q", spec.LaneSet, id), "spec.lanes." + id);
      }
      const json::Value& body = it->second;
      const std::string path = "spec.lanes." + id;
      // TRY is left out on purpose of the message below: an absent command, one of the wrong type
      // and an empty list all get the same refusal.
      auto command = stringList(body.find("command"), path + ".command");
      if (!command.ok() || command.value().empty()) {
        return genErr("lane command must be a non-empty JSON string array", path + ".command");
      }
      std::string display = laneText(body, "display_model");
      std::string adapter = laneText(body, "adapter");
      json::Value capabilities = json::Arr({"write", "review", "synthesis"});
      // A given list replaces the three default capabilities and is not merged with them.
      if (const json::Value* caps = body.find("capabilities")) {
        capabilities = json::Value::EmptyArray();
        for (auto& c : TRY(stringList(caps, path + ".capabilities"))) capabilities.push_back(c);
      }
      json::Value cmd = json::Value::EmptyArray();
      for (auto& c : command.value()) cmd.push_back(c);
      // Only these four members reach the workflow; anything else in the lane body is dropped, so
      // a new lane member has to be copied here.
      lanes[id] = json::Obj({{"adapter", adapter.empty() ? "process" : adapter},
                             {"display_model", display.empty() ? id : display},
                             {"command", std::move(cmd)},
                             {"capabilities", std::move(capabilities)}});
      // Whether a lane writes is decided by its id and not by its capabilities: "author" is a
      // writer, "reviewer_2" and "code_reviewer" are not. This matters only for worktree
      // isolation.
      if (id.find("reviewer") == std::string::npos) writers.insert(id);
    }
  }
  return applyLaneModifiers(lanes, writers, spec);
}

Status validateModifierMatrix(std::vector<std::string>& warnings, const Spec& spec) {
  for (size_t i = 0; i < spec.LaneModifiers.size(); i++) {
    const std::string& m = spec.LaneModifiers[i];
    if ((m == "supervised" || m == "harness_profiled") && spec.LaneSet == "local") {
      return ToRpcError(Error{"lane modifier is incompatible with lane set",
                              Sprintf("spec.lane_modifiers[%d]", i),
                              Sprintf("modifier %q is forbidden for lane_set 'local'", m),
                              {}});
    }
    // Only a warning, so the modifier still takes effect on the writer lanes in
    // applyLaneModifiers.
    if (m == "worktree_isolated" && spec.Shape == "multi_review_synthesis") {
      warnings.emplace_back("worktree_isolated has no effect on review-only jobs except synthesis");
    }
  }
  // These calls are made for their refusals and the results are dropped; applyLaneModifiers reads
  // the options again. An option whose modifier is not listed is not examined here.
  if (spec.hasModifier("harness_profiled")) TRY(harnessProfiles(spec));
  if (spec.hasModifier("constrained")) {
    TRY(constraints(spec));
    TRY(requiredEnforcement(spec));
  }
  return OkStatus();
}

Result<json::Object> applyLaneModifiers(const json::Object& lanes, const Writers& writers,
                                        const Spec& spec) {
  json::Object out = lanes;
  if (spec.hasModifier("worktree_isolated")) {
    for (auto& [id, lane] : out) {
      if (writers.count(id) != 0) lane["worktree_isolation"] = "per_job";
    }
  }
  if (spec.hasModifier("constrained")) {
    // Every lane gets the same two objects. With no options given, a lane still receives an empty
    // constraints object, but required_enforcement is left out.
    json::Object c = TRY(constraints(spec));
    json::Object r = TRY(requiredEnforcement(spec));
    for (auto& [id, lane] : out) {
      lane["constraints"] = c;
      if (!r.empty()) lane["required_enforcement"] = r;
    }
  }
  if (spec.hasModifier("harness_profiled")) {
    json::Object profiles = TRY(harnessProfiles(spec));
    std::vector<std::string> ids;
    for (const auto& [id, body] : profiles) ids.push_back(id);
    size_t i = 0;
    // Both maps iterate in byte order: the lane at position i takes profile i, the trailing
    // lanes the last profile.
    for (auto& [id, lane] : out) {
      // harnessProfiles refuses an empty option, so ids has at least one entry and the subtraction
      // cannot wrap. Lanes author, reviewer_1, reviewer_2 with profiles a and b get a, b, b. In
      // byte order reviewer_10 comes before reviewer_2, so a position is not a reviewer number.
      lane["harness_profile_id"] = ids[std::min(i, ids.size() - 1)];
      i++;
    }
  }
  return out;
}

// An absent option, one that is not an object and an empty one are refused alike. Callers rely on
// a successful result having at least one profile.
Result<json::Object> harnessProfiles(const Spec& spec) {
  const json::Value* v = spec.option("harness_profiles");
  if (v == nullptr || !v->is_object() || v->as_object().empty()) {
    return genErr("harness_profiled requires options.harness_profiles",
                  "spec.options.harness_profiles");
  }
  json::Object out;
  for (const auto& [id, body] : v->as_object()) {
    const std::string path = "spec.options.harness_profiles." + id;
    if (!body.is_object()) return genErr("harness profile body must be an object", path);
    if (!isToolFamily(textOf(body, "tool_family"))) {
      return genErr("harness profile has unknown tool_family", path + ".tool_family");
    }
    out[id] = enrichHarnessProfile(body);
  }
  return out;
}

// The first fragment of the family wins. A catalog that fails to load looks the same as a family
// without a fragment, so enrichment is skipped and generation goes on. The fragment is returned as
// a copy because the catalog ends with this call.
std::optional<json::Value> harnessFragmentByToolFamily(std::string_view tool_family) {
  auto catalog = workflowtemplates::Load();
  if (!catalog.ok()) return std::nullopt;
  for (const auto& f : catalog.value().harness_profile_fragments) {
    const json::Value* family = f.find("tool_family");
    if (family != nullptr && family->is_string() && family->as_string() == tool_family) return f;
  }
  return std::nullopt;
}

// Works on its own copy of the profile and fills gaps from the catalog, so what the specification
// states comes first. A native_delegation that is not an object is replaced by a new one.
json::Value enrichHarnessProfile(json::Value body) {
  std::optional<json::Value> fragment = harnessFragmentByToolFamily(textOf(body, "tool_family"));
  if (!fragment) return body;
  json::Value native = json::Value::EmptyObject();
  if (const json::Value* n = body.find("native_delegation"); n && n->is_object()) native = *n;
  const json::Value* instruction = native.find("instruction");
  // An instruction of blanks alone counts as missing and is replaced.
  if (instruction == nullptr || !instruction->is_string() ||
      base::TrimSpace(instruction->as_string()).empty()) {
    native["instruction"] = textOf(*fragment, "native_delegation_instruction");
  }
  // Unlike the instruction, a mode is judged only by presence: a null or blank one given in the
  // profile stays as it is.
  if (native.find("mode") == nullptr) {
    std::string mode = textOf(*fragment, "native_delegation_mode");
    if (!mode.empty()) native["mode"] = mode;
  }
  body["native_delegation"] = std::move(native);
  return body;
}

Result<json::Object> constraints(const Spec& spec) {
  return constraintOption(spec, "constraints", "unknown adapter constraint value",
                          [](const std::string& name, const std::string& value) {
                            auto it = constraintValues().find(name);
                            return it != constraintValues().end() && it->second.count(value) != 0;
                          });
}

// The level is not tied to the values of the constraint it names: network with "enforced" passes,
// network with "disabled" is refused. The name need not appear in the constraints option.
Result<json::Object> requiredEnforcement(const Spec& spec) {
  return constraintOption(spec, "required_enforcement", "unknown required enforcement value",
                          [](const std::string& name, const std::string& value) {
                            return constraintValues().count(name) != 0 &&
                                   enforcementLevels().count(value) != 0;
                          });
}

}  // namespace corvaneld::generation
