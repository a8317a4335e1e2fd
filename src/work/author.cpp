/*
 * Works out the author line a session is expected to put on its artifacts and checks markdown
 * payloads against it. expectedAuthorLine reads the session, its run, the workflow and the lane
 * attestation; the identity functions turn these into an object whose "line" member is the text.
 * An attested session is named by role, model and ordinal, any other as an operator. The validator
 * then compares that line with the bylines found in the payload. Nothing is kept between calls.
 */
#include "work/author.h"

#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"
#include "runs/artifact_kinds.h"
#include "runs/run.h"
#include "runs/transitions.h"
#include "toolkit/toolkit.h"

namespace corvaneld::work {

using runs::WorkflowDocument;
using runs::workflowForRun;

using runs::sessionLaneAttestation;

using toolkit::asMap;
using toolkit::intValue;
using toolkit::rowByID;
using toolkit::textForm;
namespace {

// Characters an attested line part keeps; every run of others becomes one "-". After lower-casing
// a multi-byte character never matches, so deciding byte by byte is the same as by character.
bool keptInPart(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'; }

// Treats a member of another type like a missing one. The pointer refers into the object, so
// callers keep the map in a local variable while they use it.
const json::Value* textMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

}  // namespace

// "Big Model_4.5 " becomes "big-model-4.5". A separator is only remembered and is written just
// before the next kept character, so none appears at either end and runs shrink to one. Text
// without any kept character gives "unknown".
std::string authorPart(std::string_view text) {
  const std::string lowered = base::SimpleLower(text);
  std::string slug;
  bool separator = false;
  for (char c : lowered) {
    if (keptInPart(c)) {
      if (separator && !slug.empty()) slug += '-';
      separator = false;
      slug += c;
    } else {
      separator = true;
    }
  }
  return slug.empty() ? "unknown" : slug;
}

// Gives an empty string whenever a step of the lookup fails, so callers need to handle only that
// one case.
std::string laneDisplayModel(const json::Value& workflow, std::string_view lane_id) {
  if (lane_id.empty()) return "";
  const json::Value* lanes = workflow.find("lanes");
  if (lanes == nullptr) return "";
  const json::Value lane_map = asMap(*lanes);
  const json::Value* lane = lane_map.find(lane_id);
  if (lane == nullptr) return "";
  const json::Value settings = asMap(*lane);
  const json::Value* model = textMember(settings, "display_model");
  return model != nullptr ? model->as_string() : "";
}

json::Value artifactAuthorIdentity(const json::Value& workflow, std::string_view role_id,
                                   std::string_view lane_id, std::string_view workflow_job_id,
                                   int64_t ordinal, bool attested,
                                   std::string_view operator_label) {
  const std::string model = laneDisplayModel(workflow, lane_id);
  json::Value line;
  // Ordinals count from 1. For anything lower the line stays null, which expectedAuthorLine
  // reports as an error.
  if (ordinal >= 1) {
    if (attested) {
      std::string number = std::to_string(ordinal);
      // Pads to at least three digits: 7 becomes 007 and 1234 stays as it is. With role "Code
      // Builder" and no model the line is "author: code-builder-unknown-model-007".
      if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
      line = Sprintf("author: %s-%s-%s", authorPart(role_id),
                     authorPart(model.empty() ? "unknown-model" : model), number);
    } else if (operator_label.empty()) {
      line = "author: operator";
    } else {
      // The label goes in as it was given, without the reduction that authorPart applies to role
      // and model.
      line = Sprintf("author: operator [self-declared: %s]", operator_label);
    }
  }
  return json::Obj({{"role_id", role_id},
                    {"lane_id", lane_id.empty() ? json::Value() : json::Value(lane_id)},
                    {"display_model", model.empty() ? json::Value() : json::Value(model)},
                    {"workflow_job_id", workflow_job_id},
                    {"ordinal", static_cast<long long>(ordinal)},
                    {"line", std::move(line)}});
}

std::string jobLaneID(const db::Row& job) {
  auto selector = job.find("lane_selector_json");
  if (selector == job.end()) return "";
  const json::Value selector_map = asMap(selector->second);
  const json::Value* lane = textMember(selector_map, "lane_id");
  return lane != nullptr ? lane->as_string() : "";
}

// The lane the job asks for wins; the session's own lane is only the fallback.
std::string resolvedJobLane(const db::Row& job, const db::Row& session) {
  std::string lane = jobLaneID(job);
  if (!lane.empty()) return lane;
  return textForm(session, "lane_id");
}

json::Value sessionAuthorIdentity(const json::Value& workflow, const db::Row& job,
                                  const db::Row& session, bool attested) {
  auto label = session.find("operator_label");
  const std::string operator_label =
      label == session.end() || label->second.is_null() ? "" : label->second.TextForm();
  auto ordinal = session.find("ordinal");
  // A session row without an ordinal is passed on as 0 and so ends up without a line.
  return artifactAuthorIdentity(workflow, textForm(job, "role_id"), resolvedJobLane(job, session),
                                textForm(job, "workflow_job_id"),
                                ordinal == session.end() ? 0 : intValue(ordinal->second), attested,
                                operator_label);
}

Result<std::string> expectedAuthorLine(Context& ctx, db::Queryer& runner,
                                       std::string_view repository_id, const db::Row& job,
                                       std::string_view session_id) {
  db::Row session =
      TRY(rowByID(ctx, runner, repository_id, "sessions", "session_id", session_id, false));
  db::Row run =
      TRY(rowByID(ctx, runner, repository_id, "runs", "run_id", textForm(job, "run_id"), false));
  const WorkflowDocument document = TRY(workflowForRun(ctx, runner, repository_id, run));
  const json::Value& workflow = *document;
  const json::Value attestation = sessionLaneAttestation(ctx, runner, repository_id, session_id);
  // An "attested" member that is missing or not a boolean counts as not attested, which leads to
  // the operator form of the line.
  const json::Value* attested = attestation.find("attested");
  const json::Value identity = sessionAuthorIdentity(
      workflow, job, session, attested != nullptr && attested->is_bool() && attested->as_bool());
  const json::Value* line = identity.find("line");
  if (line == nullptr || !line->is_string()) {
    return rpc::NewError(rpc::codes::kArtifactError,
                         "expected artifact author line could not be derived");
  }
  return base::SimpleLower(line->as_string());
}

// Other file types pass without a database read. For markdown the expected line must be derivable
// even if the payload has no byline; a payload without one then passes, and where there are
// several, each has to match.
Status validateMarkdownAuthorLine(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                                  const db::Row& job, std::string_view session_id,
                                  std::string_view path, std::string_view payload) {
  if (!runs::isMarkdownPath(path)) return OkStatus();
  // Both sides go through canonicalBylineForm, so they must be compared in that form and not as
  // raw text.
  const std::string expected =
      canonicalBylineForm(TRY(expectedAuthorLine(ctx, runner, repository_id, job, session_id)));
  for (const std::string& byline : markdownTitleBlockAuthorLines(payload)) {
    if (canonicalBylineForm(byline) != expected) {
      return rpc::NewError(rpc::codes::kArtifactError,
                           "markdown artifact author line must match expected work packet "
                           "author line");
    }
  }
  return OkStatus();
}

}  // namespace corvaneld::work
