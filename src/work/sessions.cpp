/*
 * Registers and closes agent sessions in one database transaction per call. Each handler reads and
 * checks its parameters first, then hands them to a worker inside `withTx`, so a malformed request
 * is refused before any row is locked. The worker locks its row, applies the rules, writes the
 * session and appends the matching event in the same transaction, so session and event are stored
 * together or not at all. The answer is assembled last, mostly from the values just written.
 */
#include "work/sessions.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "db/jsonb.h"
#include "rpc/codes.h"
#include "runs/run.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::work {

using runs::WorkflowDocument;
using runs::workflowForRun;

using runs::sessionLaneAttestation;
using runs::validateOperatorLabel;
using runs::workflowDeclaresFreshReviewer;

using toolkit::appendEvent;
using toolkit::asMap;
using toolkit::boolParam;
using toolkit::errorsIsNoRows;
using toolkit::existsRow;
using toolkit::intValue;
using toolkit::newID;
using toolkit::nowString;
using toolkit::oneRow;
using toolkit::OptText;
using toolkit::queryRows;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::stringSliceParam;
using toolkit::textForm;
using toolkit::timestampString;
using toolkit::withTx;
namespace {

// Only an active author counts, so closing the last one lets fresh reviewers in again.
constexpr char kActiveAuthorSession[] =
    "SELECT 1 FROM corvaneld.sessions WHERE repository_id = $1::text AND run_id = $2::text AND "
    "role_id = 'author' AND state = 'active' LIMIT 1";
// There is no filter on state, so ended sessions are counted too. FOR UPDATE can lock only rows
// that exist: the first registration of a lane finds none and relies on the run lock that
// `registerSession` already holds.
constexpr char kLockOrdinals[] =
    "SELECT ordinal FROM corvaneld.sessions WHERE repository_id = $1::text AND run_id = $2::text "
    "AND role_id = $3::text AND lane_id = $4::text FOR UPDATE";
// The state is fixed to 'active', and $11 fills both times, so a new session's last heartbeat
// equals its registration time. The arguments in `registerSession` must keep this order.
constexpr char kInsertSession[] =
    "INSERT INTO corvaneld.sessions (repository_id, session_id, run_id, role_id, lane_id, slug, "
    "ordinal, capabilities_json, parent_session_id, fresh_context, state, registered_at, "
    "last_heartbeat_at, non_fresh_reason, operator_label) VALUES ($1::text, $2::text, $3::text, "
    "$4::text, $5::text, $6::text, $7::integer, $8::jsonb, $9::text, $10::boolean, 'active', "
    "$11::timestamptz, $11::timestamptz, $12::text, $13::text)";
constexpr char kActiveLeaseOfSession[] =
    "SELECT lease_id FROM corvaneld.leases WHERE repository_id = $1::text AND "
    "owner_session_id = $2::text AND state = 'active' LIMIT 1";
// The WHERE clause does not look at the state, so `closeSession` must first have locked the row
// and seen that it is not terminal. Otherwise an earlier close time and reason would be
// overwritten.
constexpr char kCloseSession[] =
    "UPDATE corvaneld.sessions SET state = 'closed', closed_at = $3::timestamptz, "
    "close_reason = $4::text WHERE repository_id = $1::text AND session_id = $2::text";

constexpr char kFreshReviewerRefused[] =
    "workflow declares reviewer_context_policy: fresh and an active author session already "
    "exists on this run; pass --force-non-fresh --reason \"...\" to register a non-fresh reviewer "
    "explicitly";

Error invalidTransition(std::string message) {
  return rpc::NewError(rpc::codes::kInvalidTransition, std::move(message));
}

// A workflow that lacks the whole section counts as not having the key, so the caller refuses with
// "unknown role" or "unknown lane".
bool hasKey(const json::Value& workflow, std::string_view section, std::string_view key) {
  const json::Value* entries = workflow.find(section);
  return entries != nullptr && asMap(*entries).find(key) != nullptr;
}

// The request as read from the envelope, before any rule is applied. An empty string stands for an
// absent parameter, and becomes null when an optional column is stored.
struct Registration {
  std::string repository_id;
  std::string run_id;
  std::string role;
  std::string lane;
  std::vector<std::string> capabilities;
  bool fresh = false;
  std::string parent_session_id;
  bool force_non_fresh = false;
  std::string non_fresh_reason;
  std::string operator_label;
};

// The recorded non-fresh reason: "" unless the fresh-reviewer rule applies and an active author
// session exists, in which case registering needs force_non_fresh and a reason.
Result<std::string> freshReviewerRule(Context& ctx, db::TxRunner& tx, const Registration& r,
                                      const json::Value& workflow) {
  // Outside this rule the force flag and the reason are ignored, so a reason sent needlessly is
  // neither checked nor recorded.
  if (r.role != "reviewer" || !workflowDeclaresFreshReviewer(workflow)) return std::string();
  const bool author_active =
      TRY(existsRow(ctx, tx, kActiveAuthorSession, {r.repository_id, r.run_id}));
  if (!author_active) return std::string();
  // Force is checked before the reason: a reason alone does not open the way.
  if (!r.force_non_fresh) return invalidTransition(kFreshReviewerRefused);
  // The trimmed text is what gets stored: " only " is recorded as "only", while a reason of blanks
  // is refused.
  std::string reason = base::TrimSpace(r.non_fresh_reason);
  if (reason.empty()) return invalidTransition("--force-non-fresh requires a non-empty --reason");
  return reason;
}

Result<json::Value> registerSession(Context& ctx, db::TxRunner& tx, const Registration& r) {
  // Taken with the lock, and before the ordinals are read. Two registrations in an empty lane
  // would otherwise both see no siblings and both choose 1.
  const db::Row run = TRY(rowByID(ctx, tx, r.repository_id, "runs", "run_id", r.run_id, true));
  const WorkflowDocument document = TRY(workflowForRun(ctx, tx, r.repository_id, run));
  const json::Value& workflow = *document;
  if (!hasKey(workflow, "roles", r.role)) {
    return invalidTransition(Sprintf("unknown role %q for run", r.role));
  }
  if (!hasKey(workflow, "lanes", r.lane)) {
    return invalidTransition(Sprintf("unknown lane %q for run", r.lane));
  }
  std::string label;
  // The validated label replaces the raw one from here on; "  Ops.Team " is stored and answered as
  // "ops.team".
  if (!r.operator_label.empty()) label = TRY(validateOperatorLabel(r.operator_label, workflow));
  const std::string non_fresh_reason = TRY(freshReviewerRule(ctx, tx, r, workflow));

  // Closed sessions keep their ordinals, so an ordinal is never handed out twice.
  const db::Rows siblings =
      TRY(queryRows(ctx, tx, kLockOrdinals, {r.repository_id, r.run_id, r.role, r.lane}));
  // Takes one more than the highest ordinal found, whatever order the rows arrive in: none gives
  // 1, while 1 and 3 give 4. Counting the rows instead would give 3 again.
  int64_t ordinal = 1;
  for (const db::Row& sibling : siblings) {
    ordinal = std::max(ordinal, intValue(sibling.at("ordinal")) + 1);
  }
  const std::string session_id = TRY(newID("sess"));
  const std::string slug = Sprintf("%s-%s-%d", r.role, r.lane, static_cast<long long>(ordinal));
  // Starts as an empty array, so a session without capabilities stores [] and not null.
  json::Value capabilities = json::Value::EmptyArray();
  for (const std::string& c : r.capabilities) capabilities.push_back(c);
  db::Arg capabilities_arg = TRY(db::JSONBArg(capabilities));
  const std::string now = nowString();
  TRY(tx.Exec(ctx, kInsertSession,
              {r.repository_id, session_id, r.run_id, r.role, r.lane, slug, ordinal,
               std::move(capabilities_arg), OptText(r.parent_session_id).ToArg(), r.fresh, now,
               OptText(non_fresh_reason).ToArg(), OptText(label).ToArg()}));

  // The optional keys are left out of the event when empty, whereas the answer below carries
  // `operator_label` as null.
  json::Value payload = json::Obj({{"role", r.role}, {"lane", r.lane}, {"slug", slug}});
  if (!non_fresh_reason.empty()) payload["non_fresh_reason"] = non_fresh_reason;
  if (!label.empty()) payload["operator_label"] = label;
  TRY(appendEvent(ctx, tx, r.repository_id,
                  {.run_id = r.run_id,
                   .actor_session_id = session_id,
                   .type = "session.registered",
                   .payload = payload}));

  // Read after the insert, because it looks up the session by its new id. The result is not an
  // error type, so a key it lacks is answered as null and does not undo the registration.
  const json::Value attestation = sessionLaneAttestation(ctx, tx, r.repository_id, session_id);
  auto field = [&](const char* key) {
    const json::Value* v = attestation.find(key);
    return v != nullptr ? *v : json::Value();
  };
  return json::Obj({{"session_id", session_id},
                    {"slug", slug},
                    {"lane_attestation", field("state")},
                    {"lane_attestation_reason", field("reason")},
                    {"operator_label", OptText(label).ToJson()},
                    {"supervise_hint", "corvanel supervise start --session-id " + session_id}});
}

// Every state outside these four is treated as still open, so a new final state must be added here
// or `closeSession` would close such a session again.
bool terminalSessionState(const std::string& state) {
  return state == "closed" || state == "expired" || state == "stopped" || state == "lost";
}

// A stored time as the answers write times; null stays null.
json::Value storedTime(const db::Value& v) {
  return v.is_null() ? json::Value() : json::Value(timestampString(v));
}

Result<json::Value> closeSession(Context& ctx, db::TxRunner& tx, const std::string& repository_id,
                                 const std::string& session_id, const std::string& reason) {
  // The lock makes two closes of one session take turns: the second reads the state the first left
  // and gets the "already" answer.
  const db::Row session =
      TRY(rowByID(ctx, tx, repository_id, "sessions", "session_id", session_id, true));
  const std::string state = textForm(session, "state");
  json::Value answer = json::Obj({{"session_id", session_id},
                                  {"run_id", session.at("run_id").ToJson()},
                                  {"role_id", session.at("role_id").ToJson()},
                                  {"lane_id", session.at("lane_id").ToJson()}});
  // Comes before the lease check, so a session that has ended is answered even if a lease still
  // names it. The stored time and reason are returned, the caller's reason is dropped, and nothing
  // is written.
  if (terminalSessionState(state)) {
    answer["state"] = state;
    answer["closed_at"] = storedTime(session.at("closed_at"));
    answer["close_reason"] = session.at("close_reason").ToJson();
    answer["note"] = "session was already " + state;
    return answer;
  }
  // Finding a row is the refusal here and finding none is the way forward. Any other error is
  // passed on, so a failed query is never taken for "no lease".
  auto lease = oneRow(ctx, tx, kActiveLeaseOfSession, {repository_id, session_id});
  if (lease.ok()) {
    return rpc::NewError(rpc::codes::kLeaseError,
                         Sprintf("session has an active lease (%s); release the lease (corvanel "
                                 "release) before closing the session",
                                 textForm(*lease, "lease_id")));
  }
  if (!errorsIsNoRows(lease.error())) return std::move(lease).error();
  // One reading of the clock serves the column and the answer, so a later repeat of the call
  // reports the same time.
  const std::string now = nowString();
  TRY(tx.Exec(ctx, kCloseSession, {repository_id, session_id, now, reason}));
  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = textForm(session, "run_id"),
                   .actor_session_id = session_id,
                   .type = "session.closed",
                   .payload = json::Obj({{"session_id", session_id},
                                         {"role_id", session.at("role_id").ToJson()},
                                         {"lane_id", session.at("lane_id").ToJson()},
                                         {"reason", reason},
                                         {"source", "explicit"}})}));
  answer["state"] = "closed";
  answer["closed_at"] = now;
  answer["close_reason"] = reason;
  return answer;
}

}  // namespace

Result<json::Value> HandleRegisterSession(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope) {
  Registration r;
  r.repository_id = TRY(requireRepositoryID(envelope));
  r.run_id = stringParam(envelope, "run_id");
  r.role = stringParam(envelope, "role");
  r.lane = stringParam(envelope, "lane");
  // A parameter of the wrong type also ends up here: a numeric role reads as empty.
  if (r.run_id.empty() || r.role.empty() || r.lane.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "session.register requires run_id, role, and lane");
  }
  r.capabilities = stringSliceParam(envelope, {"capabilities", "capability"});
  r.fresh = boolParam(envelope, "fresh");
  r.parent_session_id = stringParam(envelope, "parent_session_id");
  r.force_non_fresh = boolParam(envelope, "force_non_fresh");
  r.non_fresh_reason = stringParam(envelope, "non_fresh_reason");
  // `reason` is only a fallback: with "a" in `non_fresh_reason` and "b" in `reason`, "a" is used.
  if (r.non_fresh_reason.empty()) r.non_fresh_reason = stringParam(envelope, "reason");
  r.operator_label = stringParam(envelope, "operator_label");
  return withTx(ctx, runner, r.repository_id,
                [&](db::TxRunner& tx) { return registerSession(ctx, tx, r); });
}

Result<json::Value> HandleCloseSession(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string session_id = stringParam(envelope, "session_id");
  if (session_id.empty())
    return rpc::NewError(rpc::codes::kSchemaInvalid, "session.close requires session_id");
  // Checked before the session is looked up, so closing a session that has already ended needs a
  // reason too.
  const std::string reason = base::TrimSpace(stringParam(envelope, "reason"));
  if (reason.empty()) {
    return rpc::NewError(rpc::codes::kInvalidTransition, "session close reason must not be empty");
  }
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) {
    return closeSession(ctx, tx, repository_id, session_id, reason);
  });
}

}  // namespace corvaneld::work
