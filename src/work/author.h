#pragma once
// The author line (byline) a session must sign a job's Markdown artifacts with, and the canonical
// form bylines found in files are compared in. A session whose agent runs under an attached
// supervisor signs with its role, its lane's display model and its ordinal; any other session
// signs as an operator. The work packet hands the line out at claim time; publishing and the
// recovery sweeps derive it again with expectedAuthorLine. The pure functions are safe from any
// thread; the database ones run on the caller's runner or transaction.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "work/bylines.h"

namespace corvaneld::work {

// The slug of one part of an attested line: lower-cased character by character, every run of
// characters other than a-z, 0-9 and "." made one "-", "-" trimmed at both ends; "unknown" when
// nothing is left.
std::string authorPart(std::string_view text);

// The workflow lane's `display_model` when the lane id is non-empty and the value is text, else "".
std::string laneDisplayModel(const json::Value& workflow, std::string_view lane_id);

// The author identity record {role_id, lane_id, display_model, workflow_job_id, ordinal, line}.
// `line` is null when the ordinal is below 1. Never fails.
json::Value artifactAuthorIdentity(const json::Value& workflow, std::string_view role_id,
                                   std::string_view lane_id, std::string_view workflow_job_id,
                                   int64_t ordinal, bool attested, std::string_view operator_label);

// The lane_id of the job's own lane selector when it is text, else "" (no fallback).
std::string jobLaneID(const db::Row& job);

// The lane a job is worked in: the lane_id of its lane selector when that is non-empty text, else
// the session's own lane.
std::string resolvedJobLane(const db::Row& job, const db::Row& session);

// The author identity of `session` on `job` as every caller derives it: the run's workflow, the
// job's role, resolved lane and workflow job id, the session's ordinal and operator label, and
// whether the session's lane attestation says attested.
json::Value sessionAuthorIdentity(const json::Value& workflow, const db::Row& job,
                                  const db::Row& session, bool attested);

// The line the session must write for the job, lower-cased, derived now (no locks). A missing
// session, run or snapshot row is the no-rows error; a session whose ordinal is below 1 is
// artifact_error "expected artifact author line could not be derived".
Result<std::string> expectedAuthorLine(Context& ctx, db::Queryer& runner,
                                       std::string_view repository_id, const db::Row& job,
                                       std::string_view session_id);

// Holds a Markdown artifact's bylines to the line expected of the session on the job, both in
// canonical form (so a label holding "_" matches its own byline). Files that are not Markdown
// pass unread. The expected line is derived even for a file without any byline, so its failure
// (no-rows, or artifact_error "expected artifact author line could not be derived") stands; a
// differing byline is artifact_error "markdown artifact author line must match expected work
// packet author line". A file without a byline passes.
Status validateMarkdownAuthorLine(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                                  const db::Row& job, std::string_view session_id,
                                  std::string_view path, std::string_view payload);

}  // namespace corvaneld::work
