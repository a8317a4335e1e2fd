#pragma once
// workflow.upgrade with add_phases: a version 1 document without phases becomes a phased version
// 1.1 document. Phases are inferred from job ids and parallel groups, each phase ends in one
// synthesis job (the first synthesis-like job of the phase is adopted when it already follows
// every other job of the phase, otherwise one is inserted; a synthesis-like job alone in its phase
// is that phase's ordinary job, never its synthesis job), every other job of a phase, synthesis-
// like or not, leads into that synthesis job, edges between phases start at the source phase's
// synthesis job, and each phase starts after the previous one's synthesis. Every dependency of the
// input remains a path of the output. The conversion works on
// the file's Flat document and writes the new document straight from it: only what changes is
// built, and job ids are numbered once so that the edge work runs on integers. It runs in time
// linear in the jobs and edges. Written only with `apply`. Any thread.
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "generation/upgrade.h"

namespace corvaneld::generation {

// A conversion: its summary, and the new document, written on demand from the document it was
// converted from (which must outlive it).
class PhaseUpgrade {
 public:
  PhaseUpgrade();
  PhaseUpgrade(PhaseUpgrade&&) noexcept;
  PhaseUpgrade& operator=(PhaseUpgrade&&) noexcept;
  ~PhaseUpgrade();

  // {phases_added, jobs_relabelled, jobs_inserted, edges_rewritten, warnings}
  json::Value summary;
  // The new document's file content: two-space indented JSON, keys sorted by bytes, "<", ">" and
  // "&" escaped, numbers in their shortest form, one closing newline (workflowFileContent's form).
  std::string Content() const;

  struct Plan;

 private:
  friend Result<PhaseUpgrade> inferPhaseUpgrade(const json::Flat& document);
  std::unique_ptr<Plan> plan_;
};

Result<json::Value> upgradeAddPhases(Context& ctx, db::Queryer* runner,
                                     std::string_view repository_id, std::string_view repo_root,
                                     const WorkflowFile& file, bool apply);
Result<PhaseUpgrade> inferPhaseUpgrade(const json::Flat& document);

// The phase key of a job: its non-blank parallel group, else its id, up to the first "_", ":"
// or "-"; "main" when nothing is left.
std::string phaseKeyForJob(json::Flat::Ref job);
// "phase_" and the key's slug; the display name of a phase id (phase_01_intro gives Intro).
std::string phaseNameFromID(std::string_view phase_id);
std::string slug(std::string_view text);

}  // namespace corvaneld::generation
