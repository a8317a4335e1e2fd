/*
 * Ties each read method's name to its handler in one table, and the archive's JSON names to their
 * file names in a second, both built on first use and handed out by const reference.
 */
#include "views/register.h"

#include "views/archive.h"
#include "views/dashboard.h"
#include "views/detail.h"
#include "views/doctor.h"
#include "views/exports.h"
#include "views/listings.h"
#include "views/status.h"

namespace corvaneld::views {

const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  using toolkit::kNoFallback;
  // C++ initialises a function-local static once, even when several threads make the first call,
  // so the returned reference needs no lock. Rows keep the order written here.
  static const toolkit::MethodTable kBindings = {
      {"status", HandleStatus, kFallback},
      {"dashboard", HandleDashboard, kFallback},
      {"dashboard.all", HandleDashboardAll, kFallback},
      {"doctor", HandleDoctor, kFallback},
      {"doctor.blob_block", HandleDoctorBlobBlock, kNoFallback},
      {"why", HandleWhy, kFallback},
      {"list.runs", HandleListRuns, kFallback},
      {"list.sessions", HandleListSessions, kFallback},
      {"list.jobs", HandleListJobs, kFallback},
      {"list.artifacts", HandleListArtifacts, kFallback},
      {"list.workflows", HandleListWorkflows, kFallback},
      {"run.summary", HandleRunSummary, kFallback},
      {"run.detail", HandleRunDetail, kNoFallback},
      {"job.detail", HandleJobDetail, kNoFallback},
      {"run.events", HandleRunEvents, kNoFallback},
      {"run.posture_verdicts", HandleRunPostureVerdicts, kNoFallback},
      {"artifact.show", HandleArtifactShow, kNoFallback},
      {"archive.create", HandleArchiveCreate, kNoFallback},
      {"evidence.export", HandleEvidenceExport, kFallback},
      {"corpus.export", HandleCorpusExport, kFallback},
  };
  return kBindings;
}

const std::map<std::string, std::string, std::less<>>& archiveJSONFiles() {
  // With std::less<> a lookup can take a string_view without building a std::string. Iteration
  // follows the keys, run before workflow_snapshot, whatever order they are written in.
  static const std::map<std::string, std::string, std::less<>> kFiles = {
      {"run", "run.json"}, {"workflow_snapshot", "workflow_snapshot.json"}};
  return kFiles;
}

}  // namespace corvaneld::views
