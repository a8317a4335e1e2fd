#pragma once
// The six fixed workflow shapes expanded into jobs, edges and cycles, the job builders the
// multi-phase shape and custom plans reuse, and the option rules for review postures, reviewer
// counts and revision limits. Pure functions of the specification.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "generation/generator_input.h"

namespace corvaneld::generation {

struct Compiled {
  json::Array jobs;
  json::Array edges;
  json::Array cycles;
  json::Array phases;  // multi_phase only
};

Result<Compiled> compileShape(const Spec& spec);

json::Value job(std::string_view id, std::string_view type, std::string_view title,
                std::string_view role, std::string_view lane, std::string_view root,
                std::string_view file, std::string_view kind, std::string_view logical,
                std::string_view prompt, std::string_view objective);
json::Value reviewJob(std::string_view id, std::string_view lane, std::string_view artifact_path,
                      std::string_view posture);
json::Value edge(std::string_view from, std::string_view to);

std::string authorLane(const Spec& spec);
std::string reviewerLane(const Spec& spec, int64_t i);
int64_t reviewerCount(const Spec& spec);
// The first `count` postures of the review_postures option, padded with "neutral"; every entry
// is checked, the first bad one refused. A track that inherits the list reads the parent's check.
Result<std::vector<std::string>> postures(const Spec& spec, int64_t count);
// The review_postures value `list` (nullptr when absent) read and checked entry by entry.
CheckedPostures checkPostures(const json::Value* list);
std::string firstPosture(const Spec& spec);
Result<int64_t> maxCycles(const Spec& spec);
Status validatePosture(std::string_view posture, std::string_view field_path);
// The document's coordinator over the compiled lanes.
json::Value coordinator(const json::Object& lanes);
json::Value defaultParallelism(const Spec& spec);

// How many jobs the shape of `spec` expands to, counted without building them (saturating).
int64_t fixedShapeJobCount(const Spec& spec);

}  // namespace corvaneld::generation
