/*
 * Ties the workflow method names to their handlers in one static table, which is built on the
 * first call of Bindings and returned by reference from then on.
 */
#include "generation/register.h"

#include "generation/methods.h"
#include "generation/upgrade.h"

namespace corvaneld::generation {

const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  static const toolkit::MethodTable kBindings = {
      {"workflow.init", HandleWorkflowInit, kFallback},
      {"workflow.generate", HandleWorkflowGenerate, kFallback},
      {"workflow.generate.preview", HandleWorkflowGeneratePreview, kFallback},
      {"workflow.upgrade", HandleWorkflowUpgrade, kFallback},
  };
  return kBindings;
}

}  // namespace corvaneld::generation
