#pragma once
// The multi-phase shape: ordered phases of parallel tracks, each track a fixed shape expanded
// under its own name space and artifact directory, each phase closed by one synthesis job that
// opens the next. Pure functions of the specification.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "generation/generator_input.h"

namespace corvaneld::generation {

struct Compiled;

Result<Compiled> compileMultiPhase(const Spec& spec);

using IdMap = std::map<std::string, std::string, std::less<>>;

// The shape options of `spec` its tracks inherit, with its posture list checked once: built once
// per expansion and shared by every track, so that no track copies or checks them again.
std::shared_ptr<const InheritedOptions> inheritedOptions(const Spec& spec);
// The track's own specification, holding what a fixed shape reads: the parent's lane set, the
// track's shape and artifact directory, and its own options overlay over `inherited` (the
// parent's, from inheritedOptions). `lanes` are the lane ids the parent's lane set requires.
Result<Spec> trackSpec(const Spec& spec, const std::shared_ptr<const InheritedOptions>& inherited,
                       const TextSet& lanes, std::string_view phase_id, std::string_view track_id,
                       std::string_view shape, const json::Value& track);
json::Array remapEdges(const json::Array& edges, const IdMap& ids);
json::Array remapCycles(const json::Array& cycles, const IdMap& ids);
// Mapped ids of the jobs no track edge points to (entry) or starts from (terminal).
std::vector<std::string> entryJobIDs(const json::Array& jobs, const json::Array& edges,
                                     const IdMap& ids);
std::vector<std::string> terminalJobIDs(const json::Array& jobs, const json::Array& edges,
                                        const IdMap& ids);
Result<std::string> phaseSynthesisLane(const Spec& spec, const TextSet& lanes,
                                       const json::Value& phase);
json::Value phaseSynthesisJob(std::string_view phase_id, std::string_view phase_name,
                              std::string_view job_id, std::string_view lane,
                              std::string_view artifact_root);

// Jobs the phases of `spec` expand to, counted without building them (saturating); a track's
// reviewer_count above the bound is refused at its own field path.
Result<int64_t> multiPhaseJobCount(const Spec& spec);

}  // namespace corvaneld::generation
