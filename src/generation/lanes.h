#pragma once
// The lanes of a generated workflow: the lane ids each lane set requires, the lane objects
// compiled from the specification, and the lane modifiers (worktree isolation, adapter
// constraints, harness profiles enriched from the template catalog). Pure functions apart from
// loading the catalog, which is read anew on every enrichment.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "generation/generator_input.h"

namespace corvaneld::generation {

// Lane ids the lane set requires, in order.
std::vector<std::string> laneIDsFor(const Spec& spec);
Result<json::Object> compileLanes(const Spec& spec);

// The first step of every generation: modifiers that cannot go with the lane set, and the
// options the listed modifiers rely on. May append warnings.
Status validateModifierMatrix(std::vector<std::string>& warnings, const Spec& spec);
Result<json::Object> applyLaneModifiers(const json::Object& lanes,
                                        const std::set<std::string, std::less<>>& writers,
                                        const Spec& spec);
Result<json::Object> harnessProfiles(const Spec& spec);
json::Value enrichHarnessProfile(json::Value body);
std::optional<json::Value> harnessFragmentByToolFamily(std::string_view tool_family);
Result<json::Object> constraints(const Spec& spec);
Result<json::Object> requiredEnforcement(const Spec& spec);

}  // namespace corvaneld::generation
