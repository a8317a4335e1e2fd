/*
 * Maps the supervise.* method names to their handlers, each with a fallback flag; supervise.report
 * is the one entry marked kNoFallback.
 */
#include "supervisor/register.h"

#include "supervisor/report.h"
#include "supervisor/status.h"
#include "supervisor/supervise.h"

namespace corvaneld::supervisor {

const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  using toolkit::kNoFallback;
  // Built on the first call, once even with concurrent callers, and handed out by reference, so
  // callers share one table.
  static const toolkit::MethodTable kBindings = {
      {"supervise.start", HandleSuperviseStart, kFallback},
      {"supervise.send", HandleSuperviseSend, kFallback},
      {"supervise.stop", HandleSuperviseStop, kFallback},
      {"supervise.report", HandleSuperviseReport, kNoFallback},
      {"supervise.status", HandleSuperviseStatus, kFallback},
      {"supervise.list", HandleSuperviseList, kFallback},
      {"supervise.reattach_status", HandleSuperviseReattachStatus, kFallback},
  };
  return kBindings;
}

}  // namespace corvaneld::supervisor
