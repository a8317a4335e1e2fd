#pragma once
// workflow.upgrade with add_phases: a version 1 document without phases becomes a phased version
// 1.1 document. Phases are inferred from job ids and parallel groups, each phase ends in one
// synthesis job (an existing synthesis-like job that already follows every other job of the
// phase is adopted, otherwise one is inserted), edges between phases start at the source phase's
// synthesis job, and each phase starts after the previous one's synthesis. The conversion runs in
// time linear in the jobs and edges. Written only with `apply`. Any thread.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "generation/upgrade.h"

namespace corvaneld::generation {

struct PhaseUpgrade {
  json::Value document;
  // {phases_added, jobs_relabelled, jobs_inserted, edges_rewritten, warnings}
  json::Value summary;
};

Result<json::Value> upgradeAddPhases(Context& ctx, db::Queryer* runner,
                                     std::string_view repository_id, std::string_view repo_root,
                                     WorkflowFile& file, bool apply);
// Takes the document by value: a caller that is done with it moves it in, and its jobs are then
// converted without a copy.
Result<PhaseUpgrade> inferPhaseUpgrade(json::Value document);

// The phase key of a job: its non-blank parallel group, else its id, up to the first "_", ":"
// or "-"; "main" when nothing is left.
std::string phaseKeyForJob(const json::Value& job);
// "phase_" and the key's slug; the display name of a phase id (phase_01_intro gives Intro).
std::string phaseNameFromID(std::string_view phase_id);
std::string slug(std::string_view text);

}  // namespace corvaneld::generation
