/*
 * Reads and changes the database rows that describe a session's supervisor, which are spread over
 * a supervisor row, a pointer row and, where one is linked, a daemon row. State changes and
 * heartbeats go to these tables together, so callers pass a transaction and the rows cannot drift
 * apart. The control lookup also returns the daemon id that the update functions need. Marking a
 * supervisor lost runs the whole path: it finds the daemon id, changes the state, appends an event
 * and then releases the input pipe. The integer conversions at the end serve values from JSON and
 * from database columns under the same rules.
 */
#include "supervisor/records.h"

#include <cmath>

#include "base/format.h"
#include "base/numbers.h"
#include "db/jsonb.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"
#include "supervisor/transport.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::supervisor {
namespace {

using toolkit::OptText;

// A macro, so that the plain and the locking query are joined from one text at compile time and
// cannot differ in their columns. The LEFT JOIN keeps a supervisor that has no pointer row; its
// daemon id and metadata are then null. Of several active supervisors the latest started wins, and
// the id settles equal start times, so that repeated calls pick the same row. The three states
// must match isActiveSupervisorState.
#define CV_CONTROL_SELECT                                                                     \
  "SELECT ps.supervisor_id, ps.run_id, ps.session_id, ps.state, ps.stdin_pipe_path, ps.cwd, " \
  "ps.scratch_path, ps.pid, "                                                                 \
  "ps.pid_start_time, p.daemon_supervisor_id, p.metadata_json "                               \
  "FROM corvaneld.process_supervisors ps LEFT JOIN corvaneld.process_supervisor_pointers p "  \
  "ON p.repository_id = ps.repository_id AND p.supervisor_id = ps.supervisor_id "             \
  "WHERE ps.repository_id = $1::text AND ps.session_id = $2::text "                           \
  "AND ps.state IN ('starting', 'attached', 'detached') "                                     \
  "ORDER BY ps.started_at DESC, ps.supervisor_id DESC LIMIT 1"

constexpr std::string_view kActiveControl = CV_CONTROL_SELECT;
// The lock names ps alone because PostgreSQL refuses FOR UPDATE on the nullable side of an outer
// join. The pointer row is therefore read without a lock.
constexpr std::string_view kActiveControlLocked = CV_CONTROL_SELECT " FOR UPDATE OF ps";
#undef CV_CONTROL_SELECT

constexpr std::string_view kPointerMetadata =
    "SELECT metadata_json FROM corvaneld.process_supervisor_pointers "
    "WHERE repository_id = $1::text AND supervisor_id = $2::text";
constexpr std::string_view kStorePointerMetadata =
    "UPDATE corvaneld.process_supervisor_pointers SET metadata_json = $3::jsonb "
    "WHERE repository_id = $1::text AND supervisor_id = $2::text";
constexpr std::string_view kPointerDaemonID =
    "SELECT daemon_supervisor_id FROM corvaneld.process_supervisor_pointers "
    "WHERE repository_id = $1::text AND supervisor_id = $2::text";
constexpr std::string_view kSupervisorPipe =
    "SELECT stdin_pipe_path, cwd FROM corvaneld.process_supervisors "
    "WHERE repository_id = $1::text AND supervisor_id = $2::text";

// A null pid, start token or heartbeat keeps the stored value, so a change can leave out what it
// does not know. ended_at and stop_reason are written as given: a null there clears an earlier
// end.
constexpr std::string_view kStateSupervisor =
    "UPDATE corvaneld.process_supervisors SET state = $3::text, "
    "pid = COALESCE($4::integer, pid), pid_start_time = COALESCE($5::text, pid_start_time), "
    "heartbeat_at = COALESCE($6::timestamptz, heartbeat_at), ended_at = $7::timestamptz, "
    "stop_reason = $8::text WHERE repository_id = $1::text AND supervisor_id = $2::text";
// updated_at has no COALESCE here, so every state change has to bring a time for it.
constexpr std::string_view kStatePointer =
    "UPDATE corvaneld.process_supervisor_pointers SET state = $3::text, "
    "pid = COALESCE($4::integer, pid), pid_start_time = COALESCE($5::text, pid_start_time), "
    "updated_at = $6::timestamptz WHERE repository_id = $1::text AND supervisor_id = $2::text";
// Takes the same parameters in the same order as kStateSupervisor, except that $2 is the daemon
// supervisor's id. Keep the two in step.
constexpr std::string_view kStateDaemon =
    "UPDATE corvaneld.daemon_supervisors SET state = $3::text, "
    "pid = COALESCE($4::integer, pid), pid_start_time = COALESCE($5::text, pid_start_time), "
    "heartbeat_at = COALESCE($6::timestamptz, heartbeat_at), ended_at = $7::timestamptz, "
    "stop_reason = $8::text WHERE repository_id = $1::text AND daemon_supervisor_id = $2::text";

constexpr std::string_view kHeartbeatSupervisor =
    "UPDATE corvaneld.process_supervisors SET heartbeat_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND supervisor_id = $2::text";
// The pointer table has no heartbeat column in these statements; its updated_at carries the time
// instead.
constexpr std::string_view kHeartbeatPointer =
    "UPDATE corvaneld.process_supervisor_pointers SET updated_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND supervisor_id = $2::text";
constexpr std::string_view kHeartbeatDaemon =
    "UPDATE corvaneld.daemon_supervisors SET heartbeat_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND daemon_supervisor_id = $2::text";

constexpr std::string_view kSessionExists =
    "SELECT session_id FROM corvaneld.sessions WHERE repository_id = $1::text AND "
    "session_id = $2::text LIMIT 1";

// Zero and negative numbers mean an unknown pid and become null, which the COALESCE in the state
// updates turns into "keep the stored pid".
db::Arg pidArg(int64_t pid) { return pid > 0 ? db::Arg(static_cast<long long>(pid)) : db::Arg(); }

// A missing column, a null and an empty text all come out as "", so callers cannot tell them
// apart. Where null matters, as for the pid, the column is read directly.
std::string textOrEmpty(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || it->second.is_null()) return "";
  return it->second.TextForm();
}

}  // namespace

// Holds the same three states as the IN list of the control query. A state added to only one of
// them would make the lookup and this check disagree.
bool isActiveSupervisorState(std::string_view state) {
  return state == "starting" || state == "attached" || state == "detached";
}

// Finds the supervisor that control calls for a session act on. With `lock` set, the row stays
// locked until the transaction ends, so the runner has to be inside one for the lock to outlast
// this call. Finding no active supervisor is reported as an invalid transition; other database
// errors pass through unchanged.
Result<supervisorControlRow> requireActiveControlSupervisor(Context& ctx, db::Queryer& runner,
                                                            std::string_view repository_id,
                                                            std::string_view session_id,
                                                            bool lock) {
  auto found = toolkit::oneRow(ctx, runner, lock ? kActiveControlLocked : kActiveControl,
                               {repository_id, session_id});
  if (!found.ok()) {
    if (toolkit::errorsIsNoRows(found.error())) {
      return rpc::NewError(rpc::codes::kInvalidTransition,
                           Sprintf("no active supervisor for session_id=%q", session_id));
    }
    return std::move(found).error();
  }
  const db::Row& row = *found;
  supervisorControlRow out;
  out.SupervisorID = textOrEmpty(row, "supervisor_id");
  out.RunID = textOrEmpty(row, "run_id");
  out.SessionID = textOrEmpty(row, "session_id");
  out.State = textOrEmpty(row, "state");
  out.StdinPipePath = textOrEmpty(row, "stdin_pipe_path");
  out.Cwd = textOrEmpty(row, "cwd");
  out.ScratchPath = textOrEmpty(row, "scratch_path");
  const db::Value& pid = row.at("pid");
  // HasPID keeps a null pid apart from a number; PID alone would show 0.
  out.HasPID = !pid.is_null();
  out.PID = out.HasPID ? pid.as_int() : 0;
  out.PIDStartTime = textOrEmpty(row, "pid_start_time");
  // Empty when there is no pointer row or it names no daemon. The update functions below skip the
  // daemon table for an empty id.
  out.DaemonSupervisorID = textOrEmpty(row, "daemon_supervisor_id");
  out.Metadata = toolkit::asMap(row.at("metadata_json"));
  return out;
}

Result<json::Value> pointerMetadata(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                    std::string_view supervisor_id) {
  auto row = toolkit::oneRow(ctx, tx, kPointerMetadata, {repository_id, supervisor_id});
  if (!row.ok()) {
    // No pointer row reads as no metadata, so a merge starts from an empty object instead of
    // failing.
    if (toolkit::errorsIsNoRows(row.error())) return json::Value::EmptyObject();
    return std::move(row).error();
  }
  return toolkit::asMap(row->at("metadata_json"));
}

// Reads the stored metadata, lays the overlay's keys over it and writes the whole back. The merge
// is one level deep: stored {"a":1,"b":{"x":1}} with overlay {"b":{"y":2}} becomes
// {"a":1,"b":{"y":2}}. Without a pointer row the UPDATE matches nothing, and the overlay is not
// kept.
Status mergePointerMetadata(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                            std::string_view supervisor_id, const json::Value& overlay) {
  json::Value merged = TRY(pointerMetadata(ctx, tx, repository_id, supervisor_id));
  // JSON objects come in two forms, and both are accepted. An overlay of any other kind adds no
  // key.
  if (overlay.is_object()) {
    for (const auto& [key, value] : overlay.as_object()) merged[key] = value;
  } else if (overlay.is_record()) {
    for (const auto& [key, value] : overlay.as_record()) merged[key] = value;
  }
  db::Arg stored = TRY(db::JSONBArg(merged));
  return tx.Exec(ctx, kStorePointerMetadata, {repository_id, supervisor_id, std::move(stored)});
}

// Writes one state to all the tables without checking that the move from the old state is allowed;
// that is up to the caller. The tables are updated in the same order as in
// refreshSupervisorHeartbeat, so two transactions on one supervisor ask for their row locks in the
// same order. If a later update fails, the earlier ones are undone only by rolling back the
// caller's transaction.
Status updateSupervisorState(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                             std::string_view supervisor_id, std::string_view daemon_supervisor_id,
                             const SupervisorStateChange& change) {
  const db::Arg pid = pidArg(change.pid);
  const db::Arg token = OptText(change.pid_start_time).ToArg();
  const db::Arg heartbeat = OptText(change.heartbeat_at).ToArg();
  const db::Arg ended = OptText(change.ended_at).ToArg();
  const db::Arg reason = OptText(change.stop_reason).ToArg();
  TRY(tx.Exec(ctx, kStateSupervisor,
              {repository_id, supervisor_id, change.state, pid, token, heartbeat, ended, reason}));
  TRY(tx.Exec(ctx, kStatePointer,
              {repository_id, supervisor_id, change.state, pid, token, change.updated_at}));
  if (!daemon_supervisor_id.empty()) {
    TRY(tx.Exec(
        ctx, kStateDaemon,
        {repository_id, daemon_supervisor_id, change.state, pid, token, heartbeat, ended, reason}));
  }
  return OkStatus();
}

// Writes the same time to each table and does not look at the state, so the caller decides whether
// the supervisor should still get a heartbeat.
Status refreshSupervisorHeartbeat(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                  std::string_view supervisor_id,
                                  std::string_view daemon_supervisor_id, std::string_view at) {
  TRY(tx.Exec(ctx, kHeartbeatSupervisor, {repository_id, supervisor_id, at}));
  TRY(tx.Exec(ctx, kHeartbeatPointer, {repository_id, supervisor_id, at}));
  if (!daemon_supervisor_id.empty()) {
    TRY(tx.Exec(ctx, kHeartbeatDaemon, {repository_id, daemon_supervisor_id, at}));
  }
  return OkStatus();
}

// Runs inside the caller's transaction, so that the state and the supervisor.lost event are
// committed together or not at all.
Status markSupervisorLostInTx(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                              const SupervisorLoss& loss) {
  // Taken once, so that updated_at and ended_at are equal.
  const std::string now = toolkit::nowString();
  const std::string daemon_id =
      TRY(tx.QueryScalar(ctx, kPointerDaemonID, {repository_id, loss.supervisor_id}));
  // No heartbeat is passed, so the last one received stays readable beside the end time.
  TRY(updateSupervisorState(ctx, tx, repository_id, loss.supervisor_id, daemon_id,
                            {.state = "lost",
                             .updated_at = now,
                             .pid = loss.pid,
                             .ended_at = now,
                             .stop_reason = loss.reason}));
  json::Value payload = json::Obj({
      {"supervisor_id", json::Value(loss.supervisor_id)},
      {"daemon_supervisor_id", OptText(daemon_id).ToJson()},
      {"pid", loss.pid > 0 ? json::Value(static_cast<long long>(loss.pid)) : json::Value()},
      {"reason", json::Value(loss.reason)},
  });
  // Added last, so an extra key replaces a standard one of the same name: an extra "reason" wins
  // over loss.reason in the event, while the stop_reason in the tables stays. The extra payload
  // has to be in object form to be added.
  if (loss.extra_payload.is_object()) {
    for (const auto& [key, value] : loss.extra_payload.as_object()) payload[key] = value;
  }
  TRY(toolkit::appendEvent(ctx, tx, repository_id,
                           {.run_id = loss.run_id,
                            .actor_session_id = loss.session_id,
                            .type = "supervisor.lost",
                            .payload = std::move(payload)}));
  // A lost supervisor takes no packet: the pipe and the write end kept for it are let go.
  auto pipe = toolkit::oneRow(ctx, tx, kSupervisorPipe, {repository_id, loss.supervisor_id});
  // Releasing the pipe is no database change, and a rollback would not undo it. It therefore comes
  // after the updates and the event, which return early when they fail.
  if (pipe.ok()) {
    releaseSupervisorPipe(textOrEmpty(*pipe, "cwd"), textOrEmpty(*pipe, "stdin_pipe_path"));
  }
  return OkStatus();
}

// The same for callers that have no transaction open. withTx expects a JSON result, so the
// callback returns a null value that is dropped here.
Status markSupervisorLost(Context& ctx, db::Runner& runner, std::string_view repository_id,
                          const SupervisorLoss& loss) {
  auto done =
      toolkit::withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
        TRY(markSupervisorLostInTx(ctx, tx, repository_id, loss));
        return json::Value();
      });
  if (!done.ok()) return std::move(done).error();
  return OkStatus();
}

// Turns a session id unknown in this repository into a not_found error, while a failed query keeps
// its own error.
Status requireSessionExists(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                            std::string_view session_id) {
  const bool found =
      TRY(toolkit::existsRow(ctx, runner, kSessionExists, {repository_id, session_id}));
  if (!found) {
    return rpc::NewError(rpc::codes::kNotFound, "session not found: " + std::string(session_id));
  }
  return OkStatus();
}

// Converts only what is exactly a 64-bit integer and never rounds. Text must parse as a whole, and
// booleans, nulls, arrays and objects give no value. agentPIDFromEvents relies on this to refuse a
// pid such as 42.5.
std::optional<int64_t> intValueOptional(const json::Value& value) {
  int64_t out = 0;
  if (value.is_string()) {
    if (base::ParseInt64(value.as_string(), &out) == base::IntParse::kOk) return out;
    return std::nullopt;
  }
  if (!value.is_number()) return std::nullopt;
  const json::Number& n = value.as_number();
  switch (n.kind) {
    case json::NumberKind::kInt:
      return n.i;
    // A number kept as its source text goes through the same parser as a string, so it does not
    // lose digits by passing through a double.
    case json::NumberKind::kText:
      if (base::ParseInt64(n.text, &out) == base::IntParse::kOk) return out;
      return std::nullopt;
    case json::NumberKind::kDouble: {
      // 2^63 is the first double beyond int64; -2^63 itself is in range.
      if (!std::isfinite(n.d) || n.d != std::trunc(n.d)) return std::nullopt;
      // The range is checked before the cast because converting a double outside int64 is
      // undefined behaviour in C++. The upper test is >= because the largest int64,
      // 9223372036854775807, has no double of its own and would round up to 2^63.
      if (n.d >= 9223372036854775808.0 || n.d < -9223372036854775808.0) return std::nullopt;
      return static_cast<int64_t>(n.d);
    }
  }
  return std::nullopt;
}

// Wraps doubles and text as JSON values so that a database column follows the rules above: text
// "42" gives 42, a double 42.5 gives nothing. A null column falls to the default case and gives no
// value.
std::optional<int64_t> intValueOptional(const db::Value& value) {
  switch (value.kind()) {
    case db::Value::Kind::kInt:
      return value.as_int();
    case db::Value::Kind::kDouble:
      return intValueOptional(json::Value(value.as_double()));
    case db::Value::Kind::kText:
      return intValueOptional(json::Value(value.as_text()));
    case db::Value::Kind::kJson:
      return intValueOptional(value.as_json());
    default:
      return std::nullopt;
  }
}

}  // namespace corvaneld::supervisor
