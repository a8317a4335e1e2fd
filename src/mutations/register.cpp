/*
 * Ties RPC method names to their handlers in one static table and gives that table to the server.
 * Register stores the blob client in a process-wide slot first and binds the table second, so the
 * client is in place before the server has the handlers. LookupHandler searches the same table by
 * name, without a server. Some methods are listed under both a dotted and a short name that share
 * one handler.
 */
#include "mutations/register.h"

#include <string>
#include <utility>

#include "rpc/server.h"

// Run engine handlers.
#include "mutations/branch.h"
#include "mutations/prepare.h"
#include "mutations/run.h"

// Agent work protocol handlers.
#include "mutations/backfill.h"
#include "mutations/claim.h"
#include "mutations/complete.h"
#include "mutations/corpus.h"
#include "mutations/lease.h"
#include "mutations/messages.h"
#include "mutations/publish.h"
#include "mutations/sessions.h"
#include "mutations/worktrees.h"

// Review handlers.
#include "mutations/checkpoints.h"
#include "mutations/decisions.h"
#include "mutations/reviews.h"
#include "mutations/verdicts.h"

// Supervision handlers.
#include "supervisor/report.h"
#include "supervisor/supervise.h"

namespace corvaneld::mutations {
namespace {

// The static is constructed on first use, so it does not depend on initialisation order between
// source files. It stays null until a client is set. The language guards only the construction, so
// set the client before other threads read it.
std::shared_ptr<blob::Client>& blobClientSlot() {
  static std::shared_ptr<blob::Client> client;
  return client;
}

}  // namespace

// Built once and kept for the life of the process, so the returned reference stays valid. The
// fallback flag belongs to the method name and not to the handler: the three rows marked
// HandleRecoveryAuto do not all carry the same one. Where a method has two names, such as
// "work.ack" and "ack", change both rows together or callers get different behaviour depending on
// the name they use.
const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  using toolkit::kNoFallback;
  // A handler arrives by replacing its nullptr with the function (and including its header).
  static const toolkit::MethodTable kBindings = {
      {"session.register", HandleRegisterSession, kFallback},
      {"session.close", HandleCloseSession, kFallback},
      {"work.claim_next", HandleClaimNext, kFallback},
      {"claim_next", HandleClaimNext, kFallback},
      {"work.ack", HandleAckWork, kFallback},
      {"ack", HandleAckWork, kFallback},
      {"work.heartbeat", HandleHeartbeat, kFallback},
      {"heartbeat", HandleHeartbeat, kFallback},
      {"work.release", HandleReleaseWork, kFallback},
      {"release", HandleReleaseWork, kFallback},
      {"work.send_message", HandleSendMessage, kFallback},
      {"work.block", HandleBlockWork, kFallback},
      {"block", HandleBlockWork, kFallback},
      {"work.complete", HandleCompleteWork, kFallback},
      {"complete", HandleCompleteWork, kFallback},
      {"worktree.create", HandleWorktreeCreate, kFallback},
      {"worktree.release", HandleWorktreeRelease, kFallback},
      {"artifact.publish", HandlePublishArtifact, kFallback},
      {"publish_artifact", HandlePublishArtifact, kFallback},
      {"review.verdict", HandleRecordVerdict, kFallback},
      {"verdict", HandleRecordVerdict, kFallback},
      {"review.submit", HandleSubmitReview, kFallback},
      {"submit_review", HandleSubmitReview, kFallback},
      {"review.override", HandleOverrideVerdict, kFallback},
      {"decision.record", HandleDecisionRecord, kFallback},
      {"checkpoint.resolve", HandleCheckpointResolve, kFallback},
      {"corpus.migrate_historical_dogfood_file", HandleCorpusMigrateHistoricalDogfoodFile,
       kNoFallback},
      {"artifact.backfill_blob", HandleArtifactBackfillBlob, kNoFallback},
      {"supervise.start", supervisor::HandleSuperviseStart, kFallback},
      {"supervise.send", supervisor::HandleSuperviseSend, kFallback},
      {"supervise.stop", supervisor::HandleSuperviseStop, kFallback},
      {"supervise.report", supervisor::HandleSuperviseReport, kNoFallback},
      {"recovery.stale_leases", nullptr /* HandleRecoveryStaleLeases */, kFallback},
      {"recovery.requeue_stale", nullptr /* HandleRecoveryRequeueStale */, kFallback},
      {"recovery.cancel_job", nullptr /* HandleRecoveryCancelJob */, kFallback},
      {"recovery.process_reconcile", nullptr /* HandleRecoveryProcessReconcile */, kFallback},
      {"recovery.resume", nullptr /* HandleRecoveryResume */, kFallback},
      {"recovery.sweep", nullptr /* HandleRecoveryAuto */, kNoFallback},
      {"recovery.auto_publish_stale_artifacts", nullptr /* HandleRecoveryAuto */, kNoFallback},
      {"recovery.auto", nullptr /* HandleRecoveryAuto */, kFallback},
      {"recovery.auto_finalize", nullptr /* HandleRecoveryAutoFinalize */, kNoFallback},
      {"workflow.init", nullptr /* HandleWorkflowInit */, kFallback},
      {"workflow.generate", nullptr /* HandleWorkflowGenerate */, kFallback},
      {"workflow.upgrade", nullptr /* HandleWorkflowUpgrade */, kFallback},
      {"run.prepare", HandleRunPrepare, kFallback},
      {"run.start", HandleRunStart, kFallback},
      {"run.pause", HandleRunPause, kFallback},
      {"run.resume", HandleRunResume, kFallback},
      {"run.cancel", HandleRunCancel, kFallback},
      {"run.retry_job", HandleRunRetryJob, kFallback},
      {"branch.confirm", HandleBranchConfirm, kFallback},
  };
  return kBindings;
}

handlerFn LookupHandler(std::string_view method) {
  return toolkit::lookupHandler(Bindings(), method);
}

// Only the first element of options is looked at, and only for its BlobClient. An empty vector
// stores null, which also clears a client set by an earlier call.
void Register(rpc::Server& server, db::Runner& runner, const std::vector<Options>& options) {
  setPackageBlobClient(options.empty() ? nullptr : options.front().BlobClient);
  toolkit::bindTable(server, runner, Bindings());
}

// Returns a reference to the slot itself, so a later set shows through it. A caller that needs the
// client to outlive such a change must copy the shared_ptr.
const std::shared_ptr<blob::Client>& packageBlobClient() { return blobClientSlot(); }

// Takes its own share of the client and moves it into the slot; passing null empties the slot. The
// previous client is destroyed only once no other holder is left.
void setPackageBlobClient(std::shared_ptr<blob::Client> client) {
  blobClientSlot() = std::move(client);
}

}  // namespace corvaneld::mutations
