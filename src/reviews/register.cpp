/*
 * Maps the review room's request names to their handlers, with older names pointing at the same
 * handler as the current ones.
 */
#include "reviews/register.h"

#include "reviews/checkpoints.h"
#include "reviews/decisions.h"
#include "reviews/reviews.h"
#include "reviews/verdicts.h"

namespace corvaneld::reviews {

const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  // Built on the first call; C++ initialises a local static once even if threads race, and callers
  // share it by reference.
  static const toolkit::MethodTable kBindings = {
      {"review.verdict", HandleRecordVerdict, kFallback},
      {"verdict", HandleRecordVerdict, kFallback},
      {"review.submit", HandleSubmitReview, kFallback},
      {"submit_review", HandleSubmitReview, kFallback},
      {"review.override", HandleOverrideVerdict, kFallback},
      {"decision.record", HandleDecisionRecord, kFallback},
      {"checkpoint.resolve", HandleCheckpointResolve, kFallback},
  };
  return kBindings;
}

}  // namespace corvaneld::reviews
