#include "generation/register.h"

namespace corvaneld::generation {

const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  // A handler arrives by replacing its nullptr with the function (and including its header).
  static const toolkit::MethodTable kBindings = {
      {"workflow.init", nullptr /* HandleWorkflowInit */, kFallback},
      {"workflow.generate", nullptr /* HandleWorkflowGenerate */, kFallback},
      {"workflow.generate.preview", nullptr /* HandleWorkflowGeneratePreview */, kFallback},
      {"workflow.upgrade", nullptr /* HandleWorkflowUpgrade */, kFallback},
  };
  return kBindings;
}

}  // namespace corvaneld::generation
