#pragma once
// Structural validation of a parsed workflow document: required keys and types, unique job
// ids, known roles and lanes, well-formed paths that agree with each job's write scope, edges
// that agree with `needs`, well-formed and sound review cycles, and no artifact path claimed by
// two jobs. Only the first problem is reported. Pure functions over read-only tables: safe from
// any thread.
#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace corvaneld::workflowauthoring {

inline constexpr char kSchemaV1[] = "corvanel.workflow.v1";
inline constexpr char kSchemaV1_1[] = "corvanel.workflow.v1.1";

// The thirteen required top-level keys, in the order the checks name them.
inline constexpr std::array<std::string_view, 13> kRequiredTopLevel = {
    "schema_version", "workflow_id",  "workflow_version", "name", "branch", "coordinator", "lanes",
    "roles",          "context_docs", "parallelism",      "jobs", "edges",  "cycles"};

// The artifact kinds an expected artifact may declare ("escalation" passes here only; run
// preparation refuses it).
inline constexpr std::array<std::string_view, 14> kAllowedArtifactKinds = {
    "prompt",
    "finding",
    "findings_ledger",
    "synthesis",
    "marker",
    "handoff",
    "decision",
    "patch_summary",
    "test_report",
    "other",
    "support_ledger",
    "action_item_ledger",
    "harness_improvement_proposal",
    "escalation"};

// Job types whose outgoing edges also wait for an accepting verdict.
inline constexpr std::array<std::string_view, 2> kVerdictJobTypes = {"review", "phase_synthesis"};
// The verdicts that open such an edge.
inline constexpr std::array<std::string_view, 2> kAcceptingVerdicts = {"accept",
                                                                       "accept_with_findings"};

// Null when the document passes, else the first problem found (see MakeError).
Status Validate(const json::Value& document);

// A job's type: its `type` text, or "generic" when that is absent, empty or not a string.
std::string JobType(const json::Value& job);
bool IsVerdictJobType(std::string_view type);

// Repository-relative paths ("/" separated). Invalid: empty, absolute, or any ".." element.
bool RepoPathInvalid(std::string_view path);
// The non-empty elements other than "." joined with "/" (".." elements stay).
std::string NormalizeRepoPath(std::string_view path);
// True when `inner` lies within `outer`, by whole elements, both in normal form; an empty
// `outer` is the whole repository.
bool RepoPathWithin(std::string_view inner, std::string_view outer);

// Decimal text of a signed 64-bit integer above 0, a whole double of at least 1 that converts to
// a 64-bit integer unchanged, or an integer above 0. Null (absent) is not one.
bool PositiveWholeNumber(const json::Value* value);

}  // namespace corvaneld::workflowauthoring
