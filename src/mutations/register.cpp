#include "mutations/register.h"

#include <string>

#include "rpc/server.h"

// Run engine handlers.
#include "mutations/branch.h"
#include "mutations/prepare.h"
#include "mutations/run.h"

// Agent work protocol handlers.
#include "mutations/claim.h"
#include "mutations/sessions.h"
#include "mutations/complete.h"
#include "mutations/lease.h"
#include "mutations/messages.h"

// Supervision handlers.
#include "supervisor/report.h"

namespace corvaneld::mutations {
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

}  // namespace

const std::vector<Binding>& Bindings() {
  // A handler arrives by replacing its nullptr with the function (and including its header).
  static const std::vector<Binding> kBindings = {
      {"session.register", HandleRegisterSession},
      {"session.close", HandleCloseSession},
      {"work.claim_next", HandleClaimNext},
      {"claim_next", HandleClaimNext},
      {"work.ack", HandleAckWork},
      {"ack", HandleAckWork},
      {"work.heartbeat", HandleHeartbeat},
      {"heartbeat", HandleHeartbeat},
      {"work.release", HandleReleaseWork},
      {"release", HandleReleaseWork},
      {"work.send_message", HandleSendMessage},
      {"work.block", HandleBlockWork},
      {"block", HandleBlockWork},
      {"work.complete", HandleCompleteWork},
      {"complete", HandleCompleteWork},
      {"worktree.create", nullptr /* HandleWorktreeCreate */},
      {"worktree.release", nullptr /* HandleWorktreeRelease */},
      {"artifact.publish", nullptr /* HandlePublishArtifact */},
      {"publish_artifact", nullptr /* HandlePublishArtifact */},
      {"review.verdict", nullptr /* HandleRecordVerdict */},
      {"verdict", nullptr /* HandleRecordVerdict */},
      {"review.submit", nullptr /* HandleSubmitReview */},
      {"submit_review", nullptr /* HandleSubmitReview */},
      {"review.override", nullptr /* HandleOverrideVerdict */},
      {"decision.record", nullptr /* HandleDecisionRecord */},
      {"checkpoint.resolve", nullptr /* HandleCheckpointResolve */},
      {"corpus.migrate_historical_dogfood_file",
       nullptr /* HandleCorpusMigrateHistoricalDogfoodFile */},
      {"artifact.backfill_blob", nullptr /* HandleArtifactBackfillBlob */},
      {"supervise.start", nullptr /* HandleSuperviseStart */},
      {"supervise.send", nullptr /* HandleSuperviseSend */},
      {"supervise.stop", nullptr /* HandleSuperviseStop */},
      {"supervise.report", supervisor::HandleSuperviseReport},
      {"recovery.stale_leases", nullptr /* HandleRecoveryStaleLeases */},
      {"recovery.requeue_stale", nullptr /* HandleRecoveryRequeueStale */},
      {"recovery.cancel_job", nullptr /* HandleRecoveryCancelJob */},
      {"recovery.process_reconcile", nullptr /* HandleRecoveryProcessReconcile */},
      {"recovery.resume", nullptr /* HandleRecoveryResume */},
      {"recovery.sweep", nullptr /* HandleRecoveryAuto */},
      {"recovery.auto_publish_stale_artifacts", nullptr /* HandleRecoveryAuto */},
      {"recovery.auto", nullptr /* HandleRecoveryAuto */},
      {"recovery.auto_finalize", nullptr /* HandleRecoveryAutoFinalize */},
      {"workflow.init", nullptr /* HandleWorkflowInit */},
      {"workflow.generate", nullptr /* HandleWorkflowGenerate */},
      {"workflow.upgrade", nullptr /* HandleWorkflowUpgrade */},
      {"run.prepare", HandleRunPrepare},
      {"run.start", HandleRunStart},
      {"run.pause", HandleRunPause},
      {"run.resume", HandleRunResume},
      {"run.cancel", HandleRunCancel},
      {"run.retry_job", HandleRunRetryJob},
      {"branch.confirm", HandleBranchConfirm},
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
  for (const Binding& b : Bindings()) {
    if (b.handler != nullptr) server.Register(b.method, makeHandler(b.handler, runner));
  }
}

const std::shared_ptr<blob::Client>& packageBlobClient() { return blobClientSlot(); }

}  // namespace corvaneld::mutations
