/*
 * Serves list, show and resolve over the blocker rows that meet one shared SQL condition, so a
 * blocker outside it is answered as not found although its row exists. The two reads share one
 * SELECT, and shapeEscalation turns each of its rows into the JSON object. Resolve checks its
 * parameters first, then in one transaction locks the row, requires it to be open, rewrites state
 * and payload and appends the event. Afterwards it reads the escalation again through the same
 * helper as show, so both answer in one shape.
 */
#include "recovery/escalations.h"

#include <optional>
#include <string>

#include "db/jsonb.h"
#include "rpc/codes.h"
#include "toolkit/events.h"
#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "toolkit/values.h"

namespace corvaneld::recovery {

using toolkit::appendEvent;
using toolkit::boundedLimit;
using toolkit::collectRows;
using toolkit::columnText;
using toolkit::nowString;
using toolkit::optionalNonEmptyString;
using toolkit::requireRepositoryID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// ---------------------------------------------------------------------------------------------
// Statements. Every one of them carries the escalation condition on the blocker b, and every
// value a request gives is bound, never written into the text.

#define CV_ESCALATION_CONDITION                                                               \
  "(b.severity = 'human_checkpoint' OR b.blocker_kind IN ('ai_self_declared', "               \
  "'ambiguous_goal', 'committee_stalemate', 'contradicting_decisions', 'missing_authority', " \
  "'no_available_reviewer_lane', 'override_required'))"

// The joins are LEFT joins so that a blocker without a job, a session or a linked artifact still
// gives a row, with nulls in those columns. `#>>` yields null when the path is absent or the
// payload is an array or a scalar, and such a blocker then matches no artifact. shapeEscalation
// reads these aliases by name, so a rename here must be made there too.
#define CV_ESCALATION_QUERY                                                                    \
  "SELECT b.blocker_id AS escalation_id, b.blocker_id, b.run_id, b.job_id, b.session_id, "     \
  "b.severity, b.blocker_kind AS class, b.description, b.state, b.created_at, b.resolved_at, " \
  "b.payload_json, j.workflow_job_id, s.role_id AS session_role_id, "                          \
  "s.lane_id AS session_lane_id, a.artifact_id AS linked_artifact_id, "                        \
  "a.repo_path AS linked_repo_path, a.content_sha256 AS linked_content_sha256 "                \
  "FROM corvaneld.blockers b "                                                                 \
  "LEFT JOIN corvaneld.jobs j ON j.repository_id = b.repository_id AND j.job_id = b.job_id "   \
  "LEFT JOIN corvaneld.sessions s "                                                            \
  "ON s.repository_id = b.repository_id AND s.session_id = b.session_id "                      \
  "LEFT JOIN corvaneld.artifacts a ON a.repository_id = b.repository_id "                      \
  "AND a.artifact_id = (b.payload_json #>> '{escalation_artifact,artifact_id}') "

// $2 run (null: every run), $3 state (null: every state), $4 the limit.
constexpr char kListEscalations[] = CV_ESCALATION_QUERY
    "WHERE b.repository_id = $1::text AND " CV_ESCALATION_CONDITION
    " AND ($2::text IS NULL OR b.run_id = $2::text)"
    " AND ($3::text IS NULL OR b.state = $3::text)"
    " ORDER BY b.created_at ASC, b.blocker_id COLLATE \"C\" ASC LIMIT $4::bigint";

// $2 blocker id. There is no filter on state, so resolved and canceled escalations can be shown as
// well; the read that follows a resolution depends on this.
constexpr char kShowEscalation[] = CV_ESCALATION_QUERY
    "WHERE b.repository_id = $1::text AND b.blocker_id = $2::text AND " CV_ESCALATION_CONDITION;

// Reads the blocker alone because PostgreSQL refuses FOR UPDATE on the nullable side of an outer
// join. The row keeps the table's own column names (`blocker_kind`, not `class`) and therefore
// cannot be given to shapeEscalation.
constexpr char kLockEscalation[] =
    "SELECT b.* FROM corvaneld.blockers b WHERE b.repository_id = $1::text AND "
    "b.blocker_id = $2::text AND " CV_ESCALATION_CONDITION " FOR UPDATE";

// $3 now, $4 the whole new payload, which replaces the stored one. Neither the escalation
// condition nor the open state is tested again here: run it only in the transaction that locked
// the row with kLockEscalation and checked its state.
constexpr char kResolveEscalation[] =
    "UPDATE corvaneld.blockers SET state = 'resolved', resolved_at = $3::timestamptz, "
    "payload_json = $4::jsonb WHERE repository_id = $1::text AND blocker_id = $2::text";

#undef CV_ESCALATION_QUERY
#undef CV_ESCALATION_CONDITION

// One answer for two cases: no blocker has the id, or the blocker is not an escalation. The
// statements return no row in either case and cannot tell them apart.
Error escalationNotFound(std::string_view id) {
  return rpc::NewError(rpc::codes::kNotFound, "escalation not found: " + std::string(id));
}

// `escalation_id`, else `blocker_id`; one of them must be non-empty text.
Result<std::string> escalationID(const rpc::Envelope& envelope) {
  // A parameter that is missing or not text reads as "", so {escalation_id: 7, blocker_id:
  // "blk_1"} resolves to blk_1.
  std::string id = stringParam(envelope, "escalation_id");
  if (id.empty()) id = stringParam(envelope, "blocker_id");
  if (id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "escalation_id must be a non-empty string");
  }
  return id;
}

// The linked artifact summary, when the payload's escalation_artifact names an artifact of the
// repository; null otherwise.
json::Value escalationArtifactSummary(const db::Row& row) {
  // Tests the joined artifact id, not the payload. A payload that names an artifact without a row
  // gives null here, while the reference stays visible under `payload`.
  const db::Value& linked = row.at("linked_artifact_id");
  if (linked.is_null()) return json::Value();
  return json::Obj({{"artifact_id", linked.ToJson()},
                    {"repo_path", row.at("linked_repo_path").ToJson()},
                    {"content_sha256", row.at("linked_content_sha256").ToJson()},
                    {"linked_at", json::Value()},
                    {"link_source", json::Value()},
                    {"summary_partial", true}});
}

// The escalation of the repository with that blocker id, read on `runner`.
Result<json::Value> loadEscalationProjection(Context& ctx, db::Queryer& runner,
                                             std::string_view repository_id,
                                             std::string_view escalation_id) {
  const db::Rows rows =
      TRY(collectRows(ctx, runner, kShowEscalation, {repository_id, escalation_id}));
  if (rows.empty()) return escalationNotFound(escalation_id);
  return shapeEscalation(rows.front());
}

}  // namespace

// The row must come from the joined query above, not from kLockEscalation. Null columns become
// JSON null, so the key set does not vary from row to row. `source` follows the severity alone: a
// missing_authority blocker is "human_checkpoint" if that is its severity, else "blocker".
json::Value shapeEscalation(const db::Row& row) {
  const db::Value& payload = row.at("payload_json");
  // A payload such as [1, 2] or "text" is answered as {}, so a client can count on an object. The
  // kind is tested first, so as_json is reached only for a JSON value.
  const bool object_payload =
      payload.kind() == db::Value::Kind::kJson && payload.as_json().is_object();
  return json::Obj({
      {"escalation_id", row.at("escalation_id").ToJson()},
      {"blocker_id", row.at("blocker_id").ToJson()},
      {"run_id", row.at("run_id").ToJson()},
      {"job_id", row.at("job_id").ToJson()},
      {"workflow_job_id", row.at("workflow_job_id").ToJson()},
      {"session_id", row.at("session_id").ToJson()},
      {"session_role_id", row.at("session_role_id").ToJson()},
      {"session_lane_id", row.at("session_lane_id").ToJson()},
      {"source", textForm(row, "severity") == "human_checkpoint" ? "human_checkpoint" : "blocker"},
      {"class", row.at("class").ToJson()},
      {"severity", row.at("severity").ToJson()},
      {"description", row.at("description").ToJson()},
      {"state", row.at("state").ToJson()},
      {"created_at", row.at("created_at").ToJson()},
      {"resolved_at", row.at("resolved_at").ToJson()},
      {"escalation_artifact", escalationArtifactSummary(row)},
      {"payload", object_payload ? payload.as_json() : json::Value::EmptyObject()},
  });
}

Result<json::Value> HandleEscalationList(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  // A state that is absent, empty or not text means open. Text is matched exactly, so "OPEN" is
  // refused.
  std::string state = stringParam(envelope, "state");
  if (state.empty()) state = "open";
  if (state != "open" && state != "resolved" && state != "canceled" && state != "all") {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "state must be open, resolved, canceled, or all");
  }
  // 100 applies when the request gives no positive whole number; 1000 is the cap, so 5000 lists at
  // most 1000.
  const int64_t limit = boundedLimit(envelope, 100, 1000);
  const std::string run_id = stringParam(envelope, "run_id");

  // An empty run id and the state "all" are bound as null, which the statement takes as no filter.
  // The escalation condition still applies.
  const db::Rows rows = TRY(collectRows(ctx, runner, kListEscalations,
                                        {repository_id, db::Arg::NullIfEmpty(run_id),
                                         state == "all" ? db::Arg() : db::Arg(state), limit}));
  json::Value escalations = json::Value::EmptyArray();
  for (const db::Row& row : rows) escalations.push_back(shapeEscalation(row));
  // Counts the rows returned, not the rows that match: with 1100 open escalations and no limit
  // given it is 100.
  const int64_t count = static_cast<int64_t>(rows.size());
  return json::Obj({{"repository_id", repository_id},
                    {"run_id", run_id},
                    {"state", state},
                    {"count", count},
                    {"escalations", std::move(escalations)}});
}

Result<json::Value> HandleEscalationShow(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string escalation_id = TRY(escalationID(envelope));
  json::Value escalation = TRY(loadEscalationProjection(ctx, runner, repository_id, escalation_id));
  return json::Obj({{"escalation", std::move(escalation)}});
}

Result<json::Value> HandleEscalationResolve(Context& ctx, db::Runner& runner,
                                            const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string escalation_id = TRY(escalationID(envelope));
  // Unlike the ids, these two are refused when present but empty or not text, and before the
  // transaction opens. A JSON null counts as absent.
  const std::optional<std::string> decision_id =
      TRY(optionalNonEmptyString(envelope, "decision_id"));
  const std::optional<std::string> resolution_note =
      TRY(optionalNonEmptyString(envelope, "resolution_note"));

  // withTx takes the repository lock before the blocker's row lock, like every other writer of
  // the repository, so this append can neither fork the chain nor deadlock with them; two
  // resolutions of one escalation run one after the other and the second finds it resolved.
  TRY(withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    const db::Rows rows =
        TRY(collectRows(ctx, tx, kLockEscalation, {repository_id, escalation_id}));
    if (rows.empty()) return escalationNotFound(escalation_id);
    const db::Row& blocker = rows.front();
    // Canceled is refused like resolved. Repeating a resolution is thus an error and leaves the
    // first record as it was.
    if (textForm(blocker, "state") != "open") {
      return rpc::NewError(rpc::codes::kInvalidTransition, "escalation is not open");
    }

    // Works on a copy of the stored payload. One that is not an object cannot take a key, so it is
    // replaced by {}, even when no decision or note is given.
    json::Value payload = blocker.at("payload_json").kind() == db::Value::Kind::kJson &&
                                  blocker.at("payload_json").as_json().is_object()
                              ? blocker.at("payload_json").as_json()
                              : json::Value::EmptyObject();
    json::Value event_payload = json::Obj({{"escalation_id", escalation_id}});
    if (decision_id || resolution_note) {
      // The new record replaces an earlier one whole, without merging: {decision_id: "old", x: 1}
      // resolved with the note "fine" becomes {resolution_note: "fine"}. With neither parameter
      // given, the earlier record stays.
      json::Value record = json::Value::EmptyObject();
      if (decision_id) record["decision_id"] = event_payload["decision_id"] = *decision_id;
      if (resolution_note) {
        record["resolution_note"] = event_payload["resolution_note"] = *resolution_note;
      }
      payload["escalation_resolution"] = std::move(record);
    }
    // Converted before the UPDATE, so a payload that cannot be bound ends the resolution with
    // nothing written.
    const db::Arg stored = TRY(db::JSONBArg(payload));
    TRY(tx.Exec(ctx, kResolveEscalation, {repository_id, escalation_id, nowString(), stored}));
    // Shares the transaction with the UPDATE, so the new state and its event are committed
    // together or not at all. A blocker without a job gives an event whose job_id is null.
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = textForm(blocker, "run_id"),
                     .job_id = columnText(blocker, "job_id"),
                     .type = "escalation.resolved",
                     .payload = std::move(event_payload)}));
    return json::Value::EmptyObject();
  }));

  // Reads through the joins that the locked row lacks. If this read fails the caller gets its
  // error, while the resolution stays committed.
  json::Value escalation = TRY(loadEscalationProjection(ctx, runner, repository_id, escalation_id));
  return json::Obj({{"status", "resolved"}, {"escalation", std::move(escalation)}});
}

}  // namespace corvaneld::recovery
