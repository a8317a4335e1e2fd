/*
 * Ties the method names of runs, branch confirmation and workflow reads to their handler functions
 * in one constant table, which callers get by reference.
 */
#include "runs/register.h"

#include "runs/branch.h"
#include "runs/prepare.h"
#include "runs/run.h"
#include "runs/run_graph.h"
#include "runs/workflow.h"

namespace corvaneld::runs {

const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  // Built on the first call, and only once even if threads race to it, so a caller running during
  // static initialization still gets a complete table. Later calls return the same object, so the
  // reference stays valid until static destruction at exit.
  static const toolkit::MethodTable kBindings = {
      {"run.prepare", HandleRunPrepare, kFallback},
      {"run.start", HandleRunStart, kFallback},
      {"run.pause", HandleRunPause, kFallback},
      {"run.resume", HandleRunResume, kFallback},
      {"run.cancel", HandleRunCancel, kFallback},
      {"run.retry_job", HandleRunRetryJob, kFallback},
      {"branch.confirm", HandleBranchConfirm, kFallback},
      {"run.graph", HandleRunGraph, kFallback},
      {"workflow.validate", HandleWorkflowValidate, kFallback},
      {"workflow.plan", HandleWorkflowPlan, kFallback},
      {"workflow.graph", HandleWorkflowGraph, kFallback},
      {"workflow.templates.list", HandleWorkflowTemplatesList, kFallback},
      {"workflow.templates.show", HandleWorkflowTemplatesShow, kFallback},
  };
  return kBindings;
}

}  // namespace corvaneld::runs
