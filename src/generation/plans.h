#pragma once
// Custom block plans "corvanel.workflow_plan.v1": typed blocks bound to lanes, with dependency
// edges and revision cycles, each block becoming one workflow job. Pure functions.
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "generation/generator_input.h"

namespace corvaneld::generation {

struct Compiled;
using IdSet = std::set<std::string, std::less<>>;

inline constexpr char kPlanSchema[] = "corvanel.workflow_plan.v1";

Result<Compiled> compileCustom(const Spec& spec, const json::Object& lanes);
Result<json::Value> customJob(std::string_view id, std::string_view kind, std::string_view lane,
                              std::string_view artifact_path, const json::Value& block,
                              size_t index);
Result<json::Array> customEdges(const json::Object& plan, const IdSet& ids);
Result<json::Array> customCycles(const json::Object& plan, const IdSet& ids,
                                 const json::Array& jobs);
Status safeArtifactPath(std::string_view artifact_path, std::string_view root,
                        std::string_view field_path);
Status assertAcyclic(const IdSet& ids, const json::Array& edges);
bool isReviewKind(std::string_view kind);

}  // namespace corvaneld::generation
