#include "recovery/register.h"

#include "recovery/escalations.h"

namespace corvaneld::recovery {

const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  using toolkit::kNoFallback;
  // A handler arrives by replacing its nullptr with the function (and including its header).
  static const toolkit::MethodTable kBindings = {
      {"recovery.stale_leases", nullptr /* HandleRecoveryStaleLeases */, kFallback},
      {"recovery.requeue_stale", nullptr /* HandleRecoveryRequeueStale */, kFallback},
      {"recovery.cancel_job", nullptr /* HandleRecoveryCancelJob */, kFallback},
      {"recovery.process_reconcile", nullptr /* HandleRecoveryProcessReconcile */, kFallback},
      {"recovery.resume", nullptr /* HandleRecoveryResume */, kFallback},
      {"recovery.sweep", nullptr /* HandleRecoveryAuto */, kNoFallback},
      {"recovery.auto_publish_stale_artifacts", nullptr /* HandleRecoveryAuto */, kNoFallback},
      {"recovery.auto", nullptr /* HandleRecoveryAuto */, kFallback},
      {"recovery.auto_finalize", nullptr /* HandleRecoveryAutoFinalize */, kNoFallback},
      {"escalation.list", HandleEscalationList, kNoFallback},
      {"escalation.show", HandleEscalationShow, kNoFallback},
      {"escalation.resolve", HandleEscalationResolve, kNoFallback},
  };
  return kBindings;
}

}  // namespace corvaneld::recovery
