/*
 * Holds the read package's method table and its object-storage client, and hands both to the RPC
 * server at start-up. Register stores the client first, then adds one extra entry to the shared
 * method table, then passes the whole table to the toolkit for binding. LookupHandler searches the
 * same table, so tests that call by name reach the handlers the server would use. The client lives
 * in one process-wide slot without a lock, so it has to be set before handlers run on other
 * threads.
 */
#include "reads/register.h"

#include <utility>

#include "reads/content.h"
#include "reads/corpus.h"
#include "reads/run_graph.h"
#include "reads/supervision.h"
#include "reads/workflow.h"
#include "reads/worktrees.h"
#include "rpc/methods.h"
#include "rpc/server.h"

namespace corvaneld::reads {
namespace {

// Built on the first call, so a test can set the client without going through Register.
// Initialisation is thread-safe, but later assignments to the slot are not.
std::shared_ptr<blob::Client>& blobClientSlot() {
  static std::shared_ptr<blob::Client> client;
  return client;
}

}  // namespace

// A row with a null handler still reserves its name and its fallback choice; LookupHandler gives
// null for it, just as for a name that is not in the table.
const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  using toolkit::kNoFallback;
  // A handler arrives by replacing its nullptr with the function (and including its header).
  static const toolkit::MethodTable kBindings = {
      {"status", nullptr /* HandleStatus */, kFallback},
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
      {"worktree.list", HandleWorktreeList, kFallback},
      {"run.summary", nullptr /* HandleRunSummary */, kFallback},
      {"run.graph", HandleRunGraph, kFallback},
      {"run.detail", nullptr /* HandleRunDetail */, kNoFallback},
      {"job.detail", nullptr /* HandleJobDetail */, kNoFallback},
      {"run.events", nullptr /* HandleRunEvents */, kNoFallback},
      {"run.posture_verdicts", nullptr /* HandleRunPostureVerdicts */, kNoFallback},
      {"artifact.show", nullptr /* HandleArtifactShow */, kNoFallback},
      {"artifact.get_content", HandleArtifactGetContent, kNoFallback},
      {"artifact.list_for_run", HandleArtifactListForRun, kNoFallback},
      {"corpus.list_historical_dogfoods", HandleCorpusListHistoricalDogfoods, kNoFallback},
      {"corpus.list_historical_dogfood_files", HandleCorpusListHistoricalDogfoodFiles, kNoFallback},
      {"corpus.fetch_historical_dogfood_file", HandleCorpusFetchHistoricalDogfoodFile, kNoFallback},
      {"archive.create", nullptr /* HandleArchiveCreate */, kNoFallback},
      {"workflow.validate", HandleWorkflowValidate, kFallback},
      {"workflow.plan", HandleWorkflowPlan, kFallback},
      {"workflow.graph", HandleWorkflowGraph, kFallback},
      {"workflow.templates.list", HandleWorkflowTemplatesList, kFallback},
      {"workflow.templates.show", HandleWorkflowTemplatesShow, kFallback},
      {"workflow.generate.preview", nullptr /* HandleWorkflowGeneratePreview */, kFallback},
      {"evidence.export", nullptr /* HandleEvidenceExport */, kFallback},
      {"corpus.export", nullptr /* HandleCorpusExport */, kFallback},
      {"escalation.list", nullptr /* HandleEscalationList */, kNoFallback},
      {"escalation.show", nullptr /* HandleEscalationShow */, kNoFallback},
      {"escalation.resolve", nullptr /* HandleEscalationResolve */, kNoFallback},
      {"supervise.status", HandleSuperviseStatus, kFallback},
      {"supervise.list", HandleSuperviseList, kFallback},
      {"supervise.reattach_status", HandleSuperviseReattachStatus, kFallback},
  };
  return kBindings;
}

handlerFn LookupHandler(std::string_view method) {
  return toolkit::lookupHandler(Bindings(), method);
}

void Register(rpc::Server& server, db::Runner& runner, const std::vector<Options>& options) {
  // Only the first record counts. With an empty list the slot becomes null, which also drops a
  // client set earlier.
  setPackageBlobClient(options.empty() ? nullptr : options.front().BlobClient);
  rpc::AddMethod(rpc::NewMethodEntry(std::string(kDoctorBlobBlock), std::string("read"),
                                     rpc::kScopeDaemonGlobal));
  toolkit::bindTable(server, runner, Bindings());
}

// Returns a reference to the slot itself, so a later set shows through it; a caller that must keep
// the client alive across a set needs its own copy of the pointer.
const std::shared_ptr<blob::Client>& packageBlobClient() { return blobClientSlot(); }

void setPackageBlobClient(std::shared_ptr<blob::Client> client) {
  // Replacing the pointer gives up the slot's share of the previous client, which is destroyed
  // here if nobody else holds it.
  blobClientSlot() = std::move(client);
}

// The transparent comparator lets callers search with a string_view without building a string.
const std::map<std::string, std::string, std::less<>>& archiveJSONFiles() {
  static const std::map<std::string, std::string, std::less<>> kFiles = {
      {"run", "run.json"}, {"workflow_snapshot", "workflow_snapshot.json"}};
  return kFiles;
}

// Shares no member with the active set; a state name found in neither is unknown to both, so a new
// state has to be added to one of them.
const std::set<std::string, std::less<>>& supervisorTerminalStates() {
  static const std::set<std::string, std::less<>> kStates = {"lost", "stopped"};
  return kStates;
}

// A detached supervisor still counts as active here.
const std::set<std::string, std::less<>>& supervisorActiveStates() {
  static const std::set<std::string, std::less<>> kStates = {"starting", "attached", "detached"};
  return kStates;
}

}  // namespace corvaneld::reads
