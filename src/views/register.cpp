#include "views/register.h"

#include "views/dashboard.h"
#include "views/detail.h"
#include "views/listings.h"
#include "views/status.h"

namespace corvaneld::views {

const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  using toolkit::kNoFallback;
  // A handler arrives by replacing its nullptr with the function (and including its header).
  static const toolkit::MethodTable kBindings = {
      {"status", HandleStatus, kFallback},
      {"dashboard", HandleDashboard, kFallback},
      {"dashboard.all", HandleDashboardAll, kFallback},
      {"doctor", nullptr /* HandleDoctor */, kFallback},
      {"doctor.blob_block", nullptr /* HandleDoctorBlobBlock */, kNoFallback},
      {"why", HandleWhy, kFallback},
      {"list.runs", HandleListRuns, kFallback},
      {"list.sessions", HandleListSessions, kFallback},
      {"list.jobs", HandleListJobs, kFallback},
      {"list.artifacts", HandleListArtifacts, kFallback},
      {"list.workflows", HandleListWorkflows, kFallback},
      {"run.summary", nullptr /* HandleRunSummary */, kFallback},
      {"run.detail", HandleRunDetail, kNoFallback},
      {"job.detail", HandleJobDetail, kNoFallback},
      {"run.events", HandleRunEvents, kNoFallback},
      {"run.posture_verdicts", HandleRunPostureVerdicts, kNoFallback},
      {"artifact.show", HandleArtifactShow, kNoFallback},
      {"archive.create", nullptr /* HandleArchiveCreate */, kNoFallback},
      {"evidence.export", nullptr /* HandleEvidenceExport */, kFallback},
      {"corpus.export", nullptr /* HandleCorpusExport */, kFallback},
  };
  return kBindings;
}

const std::map<std::string, std::string, std::less<>>& archiveJSONFiles() {
  static const std::map<std::string, std::string, std::less<>> kFiles = {
      {"run", "run.json"}, {"workflow_snapshot", "workflow_snapshot.json"}};
  return kFiles;
}

}  // namespace corvaneld::views
