/*
 * Maps the recovery and escalation method names to their handlers, each with a flag for whether a
 * fallback applies, in one table handed out by reference.
 */
#include "recovery/register.h"

#include "recovery/cancel.h"
#include "recovery/escalations.h"
#include "recovery/finalize.h"
#include "recovery/reconcile.h"
#include "recovery/stale.h"
#include "recovery/sweep.h"

namespace corvaneld::recovery {

const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  using toolkit::kNoFallback;
  // Built on the first call and shared by later ones. Being local to the function, it is ready
  // even when another file's static initialiser asks for it, as the test fixture does. Three names
  // lead to HandleRecoveryAuto, so a change there reaches all three, though only recovery.auto
  // carries kFallback.
  static const toolkit::MethodTable kBindings = {
      {"recovery.stale_leases", HandleRecoveryStaleLeases, kFallback},
      {"recovery.requeue_stale", HandleRecoveryRequeueStale, kFallback},
      {"recovery.cancel_job", HandleRecoveryCancelJob, kFallback},
      {"recovery.process_reconcile", HandleRecoveryProcessReconcile, kFallback},
      {"recovery.resume", HandleRecoveryResume, kFallback},
      {"recovery.sweep", HandleRecoveryAuto, kNoFallback},
      {"recovery.auto_publish_stale_artifacts", HandleRecoveryAuto, kNoFallback},
      {"recovery.auto", HandleRecoveryAuto, kFallback},
      {"recovery.auto_finalize", HandleRecoveryAutoFinalize, kNoFallback},
      {"escalation.list", HandleEscalationList, kNoFallback},
      {"escalation.show", HandleEscalationShow, kNoFallback},
      {"escalation.resolve", HandleEscalationResolve, kNoFallback},
  };
  return kBindings;
}

}  // namespace corvaneld::recovery
