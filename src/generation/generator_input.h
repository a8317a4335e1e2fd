#pragma once
// The generator specification "corvanel.workflow_generator.v1": the package tables that name
// shapes, lane sets, modifiers, options and block kinds, the checked `Spec` record every step of
// generation reads, and the starter specification of a new scaffold. The tables are built once
// and only read; every function is pure apart from DefaultSpec reading the clock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "generation/readers.h"

namespace corvaneld::generation {

inline constexpr char kGeneratorSchema[] = "corvanel.workflow_generator.v1";
// Generation is bounded so that a huge count in a request cannot exhaust memory.
inline constexpr int64_t kMaxReviewerCount = 256;
inline constexpr int64_t kMaxGeneratedJobs = 10000;

const TextSet& shapes();
const TextSet& laneSets();
const TextSet& laneModifiers();
const TextSet& optionKeys();
const TextSet& blockKinds();
const TextSet& allowedPostures();
// The six shapes with a fixed expansion (every shape but multi_phase and custom).
const TextSet& fixedShapes();

// A review_postures option read and checked once: the postures it gives in order (the default
// pair when it is no list or an empty one), and the refusal of its first bad entry, if any.
struct CheckedPostures {
  std::vector<std::string> List;
  Status Refusal;
};

// What the tracks of a multi-phase specification read from their parent, taken once and shared
// by all of them: the parent's shape options (reviewer count, postures, revision limit) and its
// posture list as checked once.
struct InheritedOptions {
  json::Object Values;
  CheckedPostures Postures;
};

struct Spec {
  std::string SchemaVersion;
  std::string Shape;
  std::string LaneSet;
  std::string WorkflowID;
  std::string Name;
  std::string WorkflowVer;
  json::Object Branch;
  std::string ScaffoldRoot;
  std::string ArtifactRoot;
  json::Object Lanes;
  json::Object Options;
  std::vector<std::string> LaneModifiers;
  std::optional<json::Object> Plan;
  json::Array ContextDocs;
  std::optional<json::Object> Parallelism;
  // A track's parent options, read where Options has no such key; null for a whole specification.
  std::shared_ptr<const InheritedOptions> Inherited;

  // The option `key` (the track's own, else the inherited one), or nullptr.
  const json::Value* option(std::string_view key) const;
  bool hasModifier(std::string_view modifier) const;
};

// Checks a decoded specification object and turns it into a Spec.
Result<Spec> SpecFromMap(const json::Value& doc);
// The starter specification of a scaffold, dated `today` (YYYY-MM-DD) when given, else with the
// current UTC date.
Result<Spec> DefaultSpec(std::string_view scaffoldRoot, std::string_view artifactRoot,
                         std::string_view shape, std::string_view laneSet,
                         const json::Object& lanes, const json::Object& options,
                         std::string_view today = {});

// Refuses a `reviewer_count` option of `spec` above kMaxReviewerCount, reported at `field_path`.
Status checkReviewerCountBound(const Spec& spec, std::string_view field_path);

}  // namespace corvaneld::generation
