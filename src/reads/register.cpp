#include "reads/register.h"

#include "reads/run_graph.h"
#include "reads/supervision.h"
#include "reads/workflow.h"
#include "rpc/methods.h"
#include "rpc/server.h"

namespace corvaneld::reads {
namespace {

std::shared_ptr<blob::Client>& blobClientSlot() {
  static std::shared_ptr<blob::Client> client;
  return client;
}

// The server's handler shape over a package handler and the shared runner; nothing in between.
rpc::Handler makeHandler(handlerFn fn, db::Runner& runner) {
  db::Runner* r = &runner;
  return [fn, r](Context& ctx, const rpc::Envelope& envelope) { return fn(ctx, *r, envelope); };
}

// Built when the program starts, before any thread but main exists.
[[maybe_unused]] const bool kTablesBuilt = (archiveJSONFiles(), supervisorTerminalStates(),
                           supervisorActiveStates(), true);

}  // namespace

const std::vector<Binding>& Bindings() {
  // A handler arrives by replacing its nullptr with the function (and including its header).
  static const std::vector<Binding> kBindings = {
      {"status", nullptr /* HandleStatus */},
      {"dashboard", nullptr /* HandleDashboard */},
      {"dashboard.all", nullptr /* HandleDashboardAll */},
      {"doctor", nullptr /* HandleDoctor */},
      {"doctor.blob_block", nullptr /* HandleDoctorBlobBlock */},
      {"why", nullptr /* HandleWhy */},
      {"list.runs", nullptr /* HandleListRuns */},
      {"list.sessions", nullptr /* HandleListSessions */},
      {"list.jobs", nullptr /* HandleListJobs */},
      {"list.artifacts", nullptr /* HandleListArtifacts */},
      {"list.workflows", nullptr /* HandleListWorkflows */},
      {"worktree.list", nullptr /* HandleWorktreeList */},
      {"run.summary", nullptr /* HandleRunSummary */},
      {"run.graph", HandleRunGraph},
      {"run.detail", nullptr /* HandleRunDetail */},
      {"job.detail", nullptr /* HandleJobDetail */},
      {"run.events", nullptr /* HandleRunEvents */},
      {"run.posture_verdicts", nullptr /* HandleRunPostureVerdicts */},
      {"artifact.show", nullptr /* HandleArtifactShow */},
      {"artifact.get_content", nullptr /* HandleArtifactGetContent */},
      {"artifact.list_for_run", nullptr /* HandleArtifactListForRun */},
      {"corpus.list_historical_dogfoods", nullptr /* HandleCorpusListHistoricalDogfoods */},
      {"corpus.list_historical_dogfood_files",
       nullptr /* HandleCorpusListHistoricalDogfoodFiles */},
      {"corpus.fetch_historical_dogfood_file",
       nullptr /* HandleCorpusFetchHistoricalDogfoodFile */},
      {"archive.create", nullptr /* HandleArchiveCreate */},
      {"workflow.validate", HandleWorkflowValidate},
      {"workflow.plan", HandleWorkflowPlan},
      {"workflow.graph", HandleWorkflowGraph},
      {"workflow.templates.list", HandleWorkflowTemplatesList},
      {"workflow.templates.show", HandleWorkflowTemplatesShow},
      {"workflow.generate.preview", nullptr /* HandleWorkflowGeneratePreview */},
      {"evidence.export", nullptr /* HandleEvidenceExport */},
      {"corpus.export", nullptr /* HandleCorpusExport */},
      {"escalation.list", nullptr /* HandleEscalationList */},
      {"escalation.show", nullptr /* HandleEscalationShow */},
      {"escalation.resolve", nullptr /* HandleEscalationResolve */},
      {"supervise.status", HandleSuperviseStatus},
      {"supervise.list", HandleSuperviseList},
      {"supervise.reattach_status", HandleSuperviseReattachStatus},
  };
  return kBindings;
}

handlerFn LookupHandler(std::string_view method) {
  for (const Binding& b : Bindings()) {
    if (method == b.method) return b.handler;
  }
  return nullptr;
}

void Register(rpc::Server& server, db::Runner& runner, const std::vector<Options>& options) {
  blobClientSlot() = options.empty() ? nullptr : options.front().BlobClient;
  rpc::AddMethod(rpc::NewMethodEntry(std::string(kDoctorBlobBlock), std::string("read"),
                                     rpc::kScopeDaemonGlobal));
  for (const Binding& b : Bindings()) {
    if (b.handler != nullptr) server.Register(b.method, makeHandler(b.handler, runner));
  }
}

const std::shared_ptr<blob::Client>& packageBlobClient() { return blobClientSlot(); }

const std::map<std::string, std::string, std::less<>>& archiveJSONFiles() {
  static const std::map<std::string, std::string, std::less<>> kFiles = {
      {"run", "run.json"}, {"workflow_snapshot", "workflow_snapshot.json"}};
  return kFiles;
}

const std::set<std::string, std::less<>>& supervisorTerminalStates() {
  static const std::set<std::string, std::less<>> kStates = {"lost", "stopped"};
  return kStates;
}

const std::set<std::string, std::less<>>& supervisorActiveStates() {
  static const std::set<std::string, std::less<>> kStates = {"starting", "attached", "detached"};
  return kStates;
}

}  // namespace corvaneld::reads
