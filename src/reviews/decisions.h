#pragma once
// decision.record: an operator records a decision about a run. The daemon writes the decision
// document (Markdown with decision front matter) into the run's repository, created exclusively
// beneath the repository root without following links, and records it as a run-level artifact of
// kind decision with a decision.recorded event. A checkpoint resolution may cite it later.
// Handlers may run on any thread, each with its own transaction.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::reviews {

// decision.record. Parameters: repository_id, run_id, path, outcome, title, decision_id
// (optional), rationale (optional), follow_up (required for "accepted_with_follow_up").
// Result: {run_state_transition null, status "recorded", run_id, decision_id, artifact_id, path,
// outcome, sha256, superseded_verdict_count 0}.
Result<json::Value> HandleDecisionRecord(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope);

// The text of a decision document. `title`, `rationale` and `follow_up` are taken as given
// (the handler trims them); the rationale and follow-up sections appear when they are not empty.
struct DecisionDocument {
  std::string_view decision_id;
  std::string_view run_id;
  std::string_view outcome;
  std::string_view title;
  std::string_view created_at;
  std::string_view rationale;
  std::string_view follow_up;
};
Result<std::string> renderDecisionMarkdown(const DecisionDocument& doc);

// Whether the text holds no line break and no other control character (C0, DEL, C1, U+2028,
// U+2029): decision outcomes and titles are written into single lines of the document.
bool isSingleLineText(std::string_view text);

}  // namespace corvaneld::reviews
