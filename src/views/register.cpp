#include "views/register.h"

#include "views/status.h"

namespace corvaneld::views {

const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  using toolkit::kNoFallback;
  // A handler arrives by replacing its nullptr with the function (and including its header).
  static const toolkit::MethodTable kBindings = {
      {"status", HandleStatus, kFallback},
      {"dashboard", nullptr /* HandleDashboard */, kFallback},
      {"dashboard.all", nullptr /* HandleDashboardAll */, kFallback},
      {"doctor", nullptr /* HandleDoctor */, kFallback},
      {"doctor.blob_block", nullptr /* HandleDoctorBlobBlock */, kNoFallback},
      {"why", nullptr /* HandleWhy */, kFallback},
      {"list.runs", nullptr /* HandleListRuns */, kFallback},
      {"list.sessions", nullptr /* HandleListSessions */, kFallback},
      {"list.jobs", nullptr /* HandleListJobs */, kFallback},
      {"list.artifacts", nullptr /* HandleListArtifacts */, kFallback},
      {"list.workflows", nullptr /* HandleListWorkflows */, kFallback},
      {"run.summary", nullptr /* HandleRunSummary */, kFallback},
      {"run.detail", nullptr /* HandleRunDetail */, kNoFallback},
      {"job.detail", nullptr /* HandleJobDetail */, kNoFallback},
      {"run.events", nullptr /* HandleRunEvents */, kNoFallback},
      {"run.posture_verdicts", nullptr /* HandleRunPostureVerdicts */, kNoFallback},
      {"artifact.show", nullptr /* HandleArtifactShow */, kNoFallback},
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
