/*
 * Answers read-only questions about recorded supervisors: how the newest one of a session is
 * doing, which ones a run has, and whether each could be taken up again. The handlers check their
 * parameters, read rows with the fixed queries below and turn them into JSON. Verdicts are not
 * stored but worked out on each call from the rows, the daemon's clock and probes of the recorded
 * process. Because the system reuses pids, a live pid is compared with its recorded start token
 * before it counts as the same process. The status answer combines process liveness, lease
 * progress and the reattach verdict into one attestation.
 */
#include "supervisor/status.h"

#include <chrono>
#include <cmath>

#include "base/format.h"
#include "base/numbers.h"
#include "base/probes.h"
#include "rpc/codes.h"
#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "toolkit/values.h"

namespace corvaneld::supervisor {

using readviews::intValueOptional;

using toolkit::collectRows;
using toolkit::objectFromJSONish;
namespace {

// Used through rowExists, which looks at whether a row came back and not at its content, hence the
// constant column.
constexpr std::string_view kSessionExists =
    "SELECT 1 FROM corvaneld.sessions WHERE repository_id = $1::text AND session_id = $2::text "
    "LIMIT 1";
constexpr std::string_view kRunExists =
    "SELECT 1 FROM corvaneld.runs WHERE repository_id = $1::text AND run_id = $2::text LIMIT 1";

// A session can have several supervisor rows over time. Ordering by supervisor_id after started_at
// makes the choice repeatable when two started at the same moment.
constexpr std::string_view kNewestSupervisor =
    "SELECT * FROM corvaneld.process_supervisors WHERE repository_id = $1::text AND "
    "session_id = $2::text ORDER BY started_at DESC, supervisor_id DESC LIMIT 1";

// An empty $3 switches the state filter off. A state that no row has gives an empty list and not
// an error.
constexpr std::string_view kRunSupervisors =
    "SELECT * FROM corvaneld.process_supervisors WHERE repository_id = $1::text AND "
    "run_id = $2::text AND ($3::text = '' OR state = $3::text) "
    "ORDER BY started_at DESC, supervisor_id DESC";

// The inner joins let a row through only if everything agrees: the supervisor is attached, its
// session owns an active job lease in the same run, and the job is claimed or running and names
// that lease as its current one. A lease the job has moved on from is thus ignored. The message is
// a LEFT JOIN, so a job without one still counts. enrichSupervisorProgress finds the times by
// these aliases, so renaming one here silently drops it from the calculation.
constexpr std::string_view kSupervisorProgress =
    "SELECT ps.supervisor_id, ps.run_id, ps.session_id, ps.pid, ps.state AS supervisor_state, "
    "ps.heartbeat_at AS supervisor_heartbeat_at, s.last_heartbeat_at AS "
    "session_last_heartbeat_at, l.lease_id, l.resource_id AS job_id, l.acquired_at, "
    "l.expires_at, l.last_heartbeat_at AS lease_last_heartbeat_at, j.workflow_job_id, "
    "j.state AS job_state, j.current_message_id AS message_id, qm.state AS message_state "
    "FROM corvaneld.process_supervisors ps "
    "JOIN corvaneld.sessions s ON s.repository_id = ps.repository_id AND "
    "s.session_id = ps.session_id "
    "JOIN corvaneld.leases l ON l.repository_id = ps.repository_id AND l.run_id = ps.run_id AND "
    "l.owner_session_id = ps.session_id AND l.state = 'active' AND l.resource_type = 'job' "
    "JOIN corvaneld.jobs j ON j.repository_id = l.repository_id AND j.job_id = l.resource_id AND "
    "j.current_lease_id = l.lease_id AND j.state IN ('claimed', 'running') "
    "LEFT JOIN corvaneld.queue_messages qm ON qm.repository_id = j.repository_id AND "
    "qm.message_id = j.current_message_id "
    "WHERE ps.repository_id = $1::text AND ps.session_id = $2::text AND ps.state = 'attached' "
    "ORDER BY ps.started_at DESC, ps.supervisor_id DESC LIMIT 1";

// Filters $2 run, $3 session, $4 supervisor: "" means no filter.
constexpr std::string_view kReattachRows =
    "SELECT ps.supervisor_id, ps.run_id, ps.session_id, ps.adapter, ps.cwd, ps.scratch_path, "
    "ps.stdin_pipe_path, ps.pid, ps.pid_start_time, ps.state, ps.started_at, ps.heartbeat_at, "
    "ps.ended_at, ps.stop_reason, p.daemon_supervisor_id AS pointer_daemon_supervisor_id, "
    "p.pid AS pointer_pid, p.pid_start_time AS pointer_pid_start_time, p.state AS "
    "pointer_state, p.updated_at AS pointer_updated_at, p.metadata_json AS "
    "pointer_metadata_json, d.daemon_supervisor_id, d.daemon_instance_id, d.pid AS daemon_pid, "
    "d.pid_start_time AS daemon_pid_start_time, d.state AS daemon_state, d.heartbeat_at AS "
    "daemon_heartbeat_at, d.ended_at AS daemon_ended_at, d.stop_reason AS daemon_stop_reason "
    "FROM corvaneld.process_supervisors ps "
    "LEFT JOIN corvaneld.process_supervisor_pointers p ON p.repository_id = ps.repository_id "
    "AND p.supervisor_id = ps.supervisor_id "
    "LEFT JOIN corvaneld.daemon_supervisors d ON d.repository_id = ps.repository_id AND "
    "d.daemon_supervisor_id = p.daemon_supervisor_id "
    "WHERE ps.repository_id = $1::text AND ($2::text = '' OR ps.run_id = $2::text) AND "
    "($3::text = '' OR ps.session_id = $3::text) AND ($4::text = '' OR ps.supervisor_id = "
    "$4::text) "
    "ORDER BY ps.started_at DESC, ps.supervisor_id DESC";

Error schemaInvalid(std::string message) {
  return rpc::NewError(rpc::codes::kSchemaInvalid, std::move(message));
}

// A column the row lacks reads as kNull, so a misspelt name looks like missing data and raises no
// error. The default value is static because a reference to it is returned; any other result
// points into the row and must not outlive it.
const db::Value& column(const db::Row& row, std::string_view name) {
  static const db::Value kNull;
  auto it = row.find(name);
  return it == row.end() ? kNull : it->second;
}

// An optional text parameter: "" when absent or null, else it must be text.
Result<std::string> optionalStringParam(const rpc::Envelope& envelope, std::string_view key) {
  const json::Value* v = envelope.params.find(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return schemaInvalid(std::string(key) + " must be a string");
  return v->as_string();
}

// Whole numbers held as text come out as JSON numbers; whatever cannot be read as an integer
// becomes null.
json::Value intOrNull(const db::Value& value) {
  std::optional<int64_t> i = intValueOptional(value);
  return i ? json::Value(static_cast<long long>(*i)) : json::Value();
}

// Inside this code "" means "no filter" or "no reason"; this turns it into null for the reply.
json::Value textOrNull(std::string_view s) { return s.empty() ? json::Value() : json::Value(s); }

// The daemon's clock in UTC, truncated to the whole second.
base::TimePoint nowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(toolkit::clock().Now());
}

// Drops fractions, so 59.9 seconds count as 59, and raises negative spans to 0. Negative ones do
// arise: the caller's clock is cut to the second, and a stored heartbeat may lie slightly after
// it.
int64_t wholeSeconds(base::TimePoint::duration d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
}

// Every column of a process_supervisors row, the three times as whole-second UTC texts.
json::Value supervisorView(const db::Row& row) {
  // Walks over whatever columns the SELECT * returned, so a column added to the table appears in
  // the status and list replies without a change here.
  json::Value view = json::Value::EmptyObject();
  for (const auto& [name, value] : row) {
    if (name == "started_at" || name == "heartbeat_at" || name == "ended_at") {
      view[name] = timestampValue(value);
    } else if (name == "pid") {
      view[name] = intOrNull(value);
    } else {
      view[name] = value.ToJson();
    }
  }
  return view;
}

Result<db::Rows> reattachStatusRows(Context& ctx, db::Runner& runner,
                                    std::string_view repository_id, std::string_view run_id,
                                    std::string_view session_id, std::string_view supervisor_id) {
  // The order of the arguments must match $1 to $4 in the query. With the last three empty, it
  // returns all supervisors of the repository.
  return collectRows(ctx, runner, kReattachRows,
                     {repository_id, run_id, session_id, supervisor_id});
}

// Probes the process once and hands the same two findings to reattachState and pidIdentity, so
// that the fields of one view cannot contradict each other because the process exited in between.
json::Value reattachStatusView(const db::Row& row) {
  const std::optional<int64_t> pid = intValueOptional(column(row, "pid"));
  const bool alive = pid && base::pidAlive(*pid);
  // The start token is asked for only when the pid is alive. It can still be missing then, and
  // both classifiers treat that as unverified, not as a mismatch.
  const std::optional<std::string> current =
      alive ? base::processStartToken(*pid) : std::optional<std::string>();
  const reattachClass cls = reattachState(row, alive, current);

  // When the LEFT JOIN found no pointer its columns are null, yet the object is still built with
  // its usual keys, so a client does not have to test for the object itself.
  json::Value pointer = json::Obj({
      {"daemon_supervisor_id", column(row, "pointer_daemon_supervisor_id").ToJson()},
      {"state", column(row, "pointer_state").ToJson()},
      {"pid", intOrNull(column(row, "pointer_pid"))},
      {"pid_start_time", column(row, "pointer_pid_start_time").ToJson()},
      {"updated_at", timestampValue(column(row, "pointer_updated_at"))},
      {"metadata", objectFromJSONish(column(row, "pointer_metadata_json"))},
  });
  // The query reaches the daemon row through the pointer's daemon_supervisor_id, so a supervisor
  // without a pointer shows nulls here too, even if a daemon row for it exists.
  json::Value daemon = json::Obj({
      {"daemon_supervisor_id", column(row, "daemon_supervisor_id").ToJson()},
      {"daemon_instance_id", column(row, "daemon_instance_id").ToJson()},
      {"state", column(row, "daemon_state").ToJson()},
      {"pid", intOrNull(column(row, "daemon_pid"))},
      {"pid_start_time", column(row, "daemon_pid_start_time").ToJson()},
      {"heartbeat_at", timestampValue(column(row, "daemon_heartbeat_at"))},
      {"ended_at", timestampValue(column(row, "daemon_ended_at"))},
      {"stop_reason", column(row, "daemon_stop_reason").ToJson()},
  });
  return json::Obj({
      {"supervisor_id", column(row, "supervisor_id").ToJson()},
      {"run_id", column(row, "run_id").ToJson()},
      {"session_id", column(row, "session_id").ToJson()},
      {"state", column(row, "state").ToJson()},
      {"pid", pid ? json::Value(static_cast<long long>(*pid)) : json::Value()},
      {"pid_liveness", json::Value(alive ? "alive" : "gone")},
      {"pid_start_time", column(row, "pid_start_time").ToJson()},
      {"current_pid_start_time", current ? json::Value(*current) : json::Value()},
      {"pid_identity", json::Value(pidIdentity(row, alive, current))},
      {"reattach_state", json::Value(cls.state)},
      {"reattach_reason", textOrNull(cls.reason)},
      {"recommended_action", json::Value(cls.action)},
      {"started_at", timestampValue(column(row, "started_at"))},
      {"heartbeat_at", timestampValue(column(row, "heartbeat_at"))},
      {"ended_at", timestampValue(column(row, "ended_at"))},
      {"stop_reason", column(row, "stop_reason").ToJson()},
      {"stdin_pipe_path", column(row, "stdin_pipe_path").ToJson()},
      {"pointer", std::move(pointer)},
      {"daemon_supervisor", std::move(daemon)},
  });
}

// The enriched progress of the session's attached supervisor with an active job lease; nothing
// when there is none.
Result<std::optional<json::Value>> supervisorProgressForSession(Context& ctx, db::Runner& runner,
                                                                std::string_view repository_id,
                                                                std::string_view session_id,
                                                                int64_t stall_after_seconds) {
  const db::Rows rows =
      TRY(collectRows(ctx, runner, kSupervisorProgress, {repository_id, session_id}));
  if (rows.empty()) return std::optional<json::Value>();
  // The query is limited to one row, so the front is the whole result; the clock is read once here
  // and used for both the age and the expiry.
  return std::optional<json::Value>(
      enrichSupervisorProgress(rows.front(), nowSeconds(), stall_after_seconds));
}

}  // namespace

// A state in this set ends the reattach check before any look at the process. A state in neither
// this set nor the active one is not terminal and goes on through the process checks.
const std::set<std::string, std::less<>>& supervisorTerminalStates() {
  static const std::set<std::string, std::less<>> kStates = {"lost", "stopped"};
  return kStates;
}

// These are the states for which the status handler probes the pid and looks for progress.
// Progress itself needs "attached", so a starting or detached supervisor with a live process
// reports "alive" without lease data.
const std::set<std::string, std::less<>>& supervisorActiveStates() {
  static const std::set<std::string, std::less<>> kStates = {"starting", "attached", "detached"};
  return kStates;
}

// A failed query comes back as an error and not as false, so callers do not mistake a database
// fault for "not found".
Result<bool> rowExists(Context& ctx, db::Queryer& runner, std::string_view sql,
                       const db::Args& args) {
  const db::Rows rows = TRY(collectRows(ctx, runner, sql, args));
  return !rows.empty();
}

// Accepts an integer, a decimal string or a double without a fraction: 42, "42" and 42.0 all give
// 42, while 42.5 gives nothing. The caller cannot tell unreadable from absent, and the users here
// treat both as no value.
std::optional<int64_t> readviews::intValueOptional(const json::Value& value) {
  int64_t out = 0;
  if (value.is_string()) {
    if (base::ParseInt64(value.as_string(), &out) == base::IntParse::kOk) return out;
    return std::nullopt;
  }
  if (!value.is_number()) return std::nullopt;
  const json::Number& n = value.as_number();
  if (n.kind == json::NumberKind::kInt) return n.i;
  if (n.kind == json::NumberKind::kDouble) {
    if (!std::isfinite(n.d) || n.d != std::trunc(n.d)) return std::nullopt;
    // Casting a double outside the int64 range is undefined, so the range is tested first. The
    // upper limit is 2^63, which a double holds exactly but int64 does not, hence >=. The lower
    // limit, -2^63, is itself a valid int64, hence <.
    if (n.d >= 9223372036854775808.0 || n.d < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(n.d);
  }
  return std::nullopt;  // exact JSON-number text is not read here
}

// Doubles and text are wrapped as JSON values so that the rules above apply to them unchanged.
// Null, times and the remaining kinds give nothing.
std::optional<int64_t> readviews::intValueOptional(const db::Value& value) {
  switch (value.kind()) {
    case db::Value::Kind::kInt:
      return value.as_int();
    case db::Value::Kind::kDouble:
      return intValueOptional(json::Value(value.as_double()));
    case db::Value::Kind::kText:
      return intValueOptional(json::Value(value.as_text()));
    default:
      return std::nullopt;
  }
}

// Null and empty text both become "". The classifiers rely on this: an unrecorded start token and
// an empty one are handled alike.
std::string superviseString(const db::Value& value) {
  if (value.is_null()) return "";
  if (value.kind() == db::Value::Kind::kText) return value.as_text();
  return value.TextForm();
}

// A time column becomes RFC 3339 text in whole seconds and null stays null. Text, or a time that
// cannot be converted, is passed on in its ordinary JSON form, so the reply shows the stored value
// and does not lose it.
json::Value timestampValue(const db::Value& value) {
  if (value.is_null()) return json::Value();
  if (value.kind() == db::Value::Kind::kTime) {
    auto t = value.AsTimePoint();
    if (t.ok()) return json::Value(base::RFC3339Seconds(*t));
  }
  return value.ToJson();
}

// Null, empty and unreadable times all give nothing. A malformed heartbeat therefore drops out of
// the progress calculation and does not fail the request.
std::optional<base::TimePoint> parseTimeValue(const db::Value& value) {
  if (value.kind() == db::Value::Kind::kTime) {
    auto t = value.AsTimePoint();
    if (t.ok()) return *t;
    return std::nullopt;
  }
  if (value.kind() == db::Value::Kind::kText && !value.as_text().empty()) {
    auto t = base::ParseRFC3339(value.as_text());
    if (t.ok()) return *t;
  }
  return std::nullopt;
}

// Adds the stall verdict to a copy of the row. It reads no clock of its own; age and expiry are
// both measured against `now`. With a limit of 300 and the newest sign of life at 12:00:00, the
// age is 299 at 12:04:59 and not yet stale, and 300 at 12:05:00, which is.
json::Value enrichSupervisorProgress(const db::Row& row, base::TimePoint now,
                                     int64_t stall_after_seconds) {
  json::Value out = json::Value::EmptyObject();
  for (const auto& [name, value] : row) out[name] = value.ToJson();
  for (const char* name :
       {"lease_last_heartbeat_at", "session_last_heartbeat_at", "supervisor_heartbeat_at"}) {
    // Overwrites the raw form from the loop above, and only for columns the row has, so that a
    // narrower query does not gain extra null keys.
    if (row.find(name) != row.end()) out[name] = timestampValue(column(row, name));
  }

  std::optional<base::TimePoint> last;
  // The newest of the four times counts. Including acquired_at means that a lease taken a moment
  // ago is not called stalled merely because the heartbeats are older or missing.
  for (const char* name : {"lease_last_heartbeat_at", "session_last_heartbeat_at",
                           "supervisor_heartbeat_at", "acquired_at"}) {
    std::optional<base::TimePoint> t = parseTimeValue(column(row, name));
    if (t && (!last || *t > *last)) last = t;
  }
  std::optional<int64_t> age;
  if (last) age = wholeSeconds(now - *last);
  // With no readable time at all there is no age, and a missing age does not count as stale.
  const bool stale_by_age = age && *age >= stall_after_seconds;

  const std::optional<base::TimePoint> expires = parseTimeValue(column(row, "expires_at"));
  const std::optional<base::TimePoint> acquired = parseTimeValue(column(row, "acquired_at"));
  // The comparison is strict: a lease that expires exactly at `now` is not yet expired.
  const bool expired = expires && *expires < now;
  std::optional<int64_t> duration;
  if (expires && acquired) duration = wholeSeconds(*expires - *acquired);
  // Heartbeat age is held against leases of at most kTrackedLeaseSeconds. A longer lease can stall
  // only by expiring. If either end of the lease is unreadable the length is unknown, and the age
  // rule applies.
  const bool tracked = !duration || *duration <= kTrackedLeaseSeconds;

  out["last_progress_at"] = last ? json::Value(base::RFC3339Seconds(*last)) : json::Value();
  out["last_progress_age_seconds"] =
      age ? json::Value(static_cast<long long>(*age)) : json::Value();
  out["stall_after_seconds"] = json::Value(static_cast<long long>(stall_after_seconds));
  out["lease_duration_seconds"] =
      duration ? json::Value(static_cast<long long>(*duration)) : json::Value();
  out["lease_expired"] = json::Value(expired);
  // Expiry alone is enough, however fresh the heartbeats are; silence needs a tracked lease as
  // well.
  out["stalled"] = json::Value(expired || (stale_by_age && tracked));
  // The row's own expires_at stays in the output beside this one; the status handler copies this
  // whole-second form.
  out["lease_expires_at"] = timestampValue(column(row, "expires_at"));
  return out;
}

// The checks run in order and the first that applies decides, from the supervisor's own state
// through its process to the pointer and daemon rows, so each step may assume the earlier ones
// passed. For example, an attached supervisor with a live pid, matching tokens and a pointer
// saying "detached" gets needs_repair with pointer_state_mismatch, and its daemon row is not
// looked at.
reattachClass reattachState(const db::Row& row, bool pid_alive,
                            const std::optional<std::string>& current_start_token) {
  const std::string state = superviseString(column(row, "state"));
  const std::string recorded = superviseString(column(row, "pid_start_time"));
  // Comes before the pid checks, since a finished supervisor is expected to have no process and
  // would otherwise be reported as lost. The state itself serves as the reason.
  if (supervisorTerminalStates().count(state) > 0) return {"terminal", state, "no_action"};
  if (!intValueOptional(column(row, "pid"))) {
    return {"lost_candidate", "pid_missing", "mark_lost_or_reconcile"};
  }
  if (!pid_alive) return {"lost_candidate", "pid_gone", "mark_lost_or_reconcile"};
  // Without both tokens a reused pid cannot be told from the original process, so the answer is to
  // verify first, neither lost nor reattachable.
  if (recorded.empty() || !current_start_token) {
    return {"needs_verification", "pid_identity_unavailable", "verify_before_reattach"};
  }
  // The pid is alive but belongs to another process: recorded "777" against a current "901" means
  // that the supervisor's own process is gone.
  if (*current_start_token != recorded) {
    return {"lost_candidate", "pid_identity_mismatch", "mark_lost_or_reconcile"};
  }
  if (column(row, "pointer_daemon_supervisor_id").is_null()) {
    return {"needs_repair", "pointer_missing", "repair_supervisor_pointer"};
  }
  // A null pointer state reads as "" here and so counts as a mismatch.
  if (superviseString(column(row, "pointer_state")) != state) {
    return {"needs_repair", "pointer_state_mismatch", "repair_supervisor_pointer"};
  }
  // Reached when the pointer names a daemon supervisor for which the join found no row.
  if (column(row, "daemon_supervisor_id").is_null()) {
    return {"needs_repair", "daemon_supervisor_missing", "repair_daemon_supervisor"};
  }
  // The reattachable verdict has an empty reason, which the view shows as null.
  if (superviseString(column(row, "daemon_state")) == state)
    return {"reattachable", "", "reattach"};
  return {"needs_repair", "daemon_state_mismatch", "repair_daemon_supervisor"};
}

// Looks at the process alone and ignores the supervisor's state, so a stopped supervisor can show
// "matched" next to a terminal verdict. A row without a pid arrives as not alive and gives
// "pid_gone", where reattachState says pid_missing.
std::string pidIdentity(const db::Row& row, bool pid_alive,
                        const std::optional<std::string>& current_start_token) {
  if (!pid_alive) return "pid_gone";
  const std::string recorded = superviseString(column(row, "pid_start_time"));
  if (recorded.empty() || !current_start_token) return "unverified";
  return *current_start_token == recorded ? "matched" : "mismatch";
}

// Starts from the session's newest supervisor row, adds liveness and lease progress, and finally
// the attestation, which needs both the liveness and the reattach verdict and so has to come last.
Result<json::Value> HandleSuperviseStatus(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const json::Value* session = envelope.params.find("session_id");
  if (session == nullptr || !session->is_string() || session->as_string().empty()) {
    return schemaInvalid("supervise.status requires session_id");
  }
  const std::string& session_id = session->as_string();
  // Checked separately so that an unknown session and a session that had no supervisor get
  // different messages.
  if (!TRY(rowExists(ctx, runner, kSessionExists, {repository_id, session_id}))) {
    return rpc::NewError(rpc::codes::kNotFound, "session not found: " + session_id);
  }
  const db::Rows newest =
      TRY(collectRows(ctx, runner, kNewestSupervisor, {repository_id, session_id}));
  if (newest.empty()) {
    return rpc::NewError(rpc::codes::kNotFound,
                         Sprintf("no supervisor recorded for session_id=%q", session_id));
  }
  // Refers into `newest`, which has to stay alive and unchanged until the end of the function.
  const db::Row& row = newest.front();
  json::Value out = supervisorView(row);

  const std::string state = superviseString(column(row, "state"));
  const std::optional<int64_t> pid = intValueOptional(column(row, "pid"));
  // "gone" is the answer unless a branch below finds a live process. A supervisor in state "lost"
  // stays "gone" without a probe, even if its pid is in use.
  std::string liveness = "gone";
  std::optional<json::Value> progress;
  if (supervisorActiveStates().count(state) > 0 && pid) {
    if (base::pidAlive(*pid)) {
      // Without an active job lease there is no progress and hence no stalled flag, and an idle
      // supervisor with a live process counts as "alive".
      progress = TRY(supervisorProgressForSession(ctx, runner, repository_id, session_id,
                                                  kSupervisorStallSeconds));
      const json::Value* stalled = progress ? progress->find("stalled") : nullptr;
      liveness =
          stalled != nullptr && stalled->is_bool() && stalled->as_bool() ? "stalled" : "alive";
    }
  } else if (state == "stopped" && pid && base::pidAlive(*pid)) {
    // A supervisor recorded as stopped can still have a live process, and this makes it visible.
    // No progress is read for it, so it cannot be "stalled".
    liveness = "alive";
  }
  out["liveness"] = json::Value(liveness);

  // Without progress these keys are missing from the reply, not null. Inside the block, a field
  // absent from the progress object is written as null.
  if (progress) {
    auto copy = [&](const char* to, const char* from) {
      const json::Value* v = progress->find(from);
      out[to] = v != nullptr ? *v : json::Value();
    };
    copy("active_lease_id", "lease_id");
    copy("active_lease_expires_at", "lease_expires_at");
    copy("active_lease_last_heartbeat_at", "lease_last_heartbeat_at");
    copy("last_progress_at", "last_progress_at");
    copy("last_progress_age_seconds", "last_progress_age_seconds");
    copy("stall_after_seconds", "stall_after_seconds");
    copy("lease_expired", "lease_expired");
  }

  std::string reattach_state;
  std::string reattach_reason;
  // Filtered by the id of the row already chosen, so the verdict belongs to the same supervisor as
  // the fields above. The view probes the process again; if it exited since the first probe,
  // liveness says "alive" while the verdict is lost_candidate, and attestation is refused below.
  const db::Rows reattach = TRY(reattachStatusRows(ctx, runner, repository_id, "", "",
                                                   superviseString(column(row, "supervisor_id"))));
  if (!reattach.empty()) {
    // Both keys looked up here are put in by reattachStatusView whatever the row holds, which is
    // why the pointers are used without a null test.
    const json::Value view = reattachStatusView(reattach.front());
    reattach_state = view.find("reattach_state")->as_string();
    const json::Value* reason = view.find("reattach_reason");
    if (reason->is_string()) reattach_reason = reason->as_string();
  }

  // Attestation needs an attached state, a live process that is not stalled, and a reattach
  // verdict that does not object. An empty verdict, when the second read found no row, does not
  // object.
  if (state == "attached" && liveness == "alive" &&
      (reattach_state.empty() || reattach_state == "reattachable")) {
    out["lane_attestation"] = json::Value("attested");
    out["lane_attestation_reason"] = json::Value();
  } else {
    // The reasons go from specific to general. A stall wins over a repair reason; a dead process,
    // a mismatched pid or a detached supervisor ends in the general last one.
    out["lane_attestation"] = json::Value("unattested");
    if (liveness == "stalled") {
      out["lane_attestation_reason"] = json::Value("supervisor_stalled");
    } else if (reattach_state == "needs_repair" || reattach_state == "needs_verification") {
      out["lane_attestation_reason"] = textOrNull(reattach_reason);
    } else {
      out["lane_attestation_reason"] = json::Value("no_live_attached_supervisor");
    }
  }
  return out;
}

Result<json::Value> HandleSuperviseList(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const json::Value* run = envelope.params.find("run_id");
  if (run == nullptr || !run->is_string() || run->as_string().empty()) {
    return schemaInvalid("supervise.list requires run_id");
  }
  const std::string& run_id = run->as_string();
  // An absent, null or empty state lists all states and is echoed as null. Other values are passed
  // to the query as they are, with no check against the known states.
  const std::string state = TRY(optionalStringParam(envelope, "state"));
  // Tells an unknown run, which is an error, from a run without supervisors, which gives an empty
  // list.
  if (!TRY(rowExists(ctx, runner, kRunExists, {repository_id, run_id}))) {
    return rpc::NewError(rpc::codes::kNotFound, "run not found: " + run_id);
  }
  const db::Rows rows =
      TRY(collectRows(ctx, runner, kRunSupervisors, {repository_id, run_id, state}));
  json::Value list = json::Value::EmptyArray();
  // Shows the recorded rows as they stand, without probing processes, so a supervisor may be
  // listed as attached after its process has died.
  for (const db::Row& row : rows) list.push_back(supervisorView(row));
  return json::Obj({{"run_id", json::Value(run_id)},
                    {"state", textOrNull(state)},
                    {"supervisors", std::move(list)}});
}

// The three filters are optional and combine with AND; with none of them it reports on the whole
// repository.
Result<json::Value> HandleSuperviseReattachStatus(Context& ctx, db::Runner& runner,
                                                  const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string run_id = TRY(optionalStringParam(envelope, "run_id"));
  const std::string session_id = TRY(optionalStringParam(envelope, "session_id"));
  const std::string supervisor_id = TRY(optionalStringParam(envelope, "supervisor_id"));
  // Run and session are checked by themselves, so a wrong id is reported as such and is not hidden
  // behind an empty list.
  if (!run_id.empty() && !TRY(rowExists(ctx, runner, kRunExists, {repository_id, run_id}))) {
    return rpc::NewError(rpc::codes::kNotFound, "run not found: " + run_id);
  }
  if (!session_id.empty() &&
      !TRY(rowExists(ctx, runner, kSessionExists, {repository_id, session_id}))) {
    return rpc::NewError(rpc::codes::kNotFound, "session not found: " + session_id);
  }
  const db::Rows rows =
      TRY(reattachStatusRows(ctx, runner, repository_id, run_id, session_id, supervisor_id));
  // Tests the filtered result and not the supervisor alone: one that exists but belongs to another
  // run or session than the one asked for is also "not found".
  if (!supervisor_id.empty() && rows.empty()) {
    return rpc::NewError(rpc::codes::kNotFound,
                         Sprintf("no supervisor recorded for supervisor_id=%q", supervisor_id));
  }
  int64_t total = 0;
  // Filled in advance with the five states reattachState can return, so the summary shows a zero
  // for a state that did not occur. A new state there needs an entry here to keep that true.
  std::map<std::string, int64_t> counts = {{"reattachable", 0},
                                           {"lost_candidate", 0},
                                           {"needs_repair", 0},
                                           {"needs_verification", 0},
                                           {"terminal", 0}};
  json::Value list = json::Value::EmptyArray();
  for (const db::Row& row : rows) {
    json::Value view = reattachStatusView(row);
    ++total;
    // The state has to be read before the view is moved into the list on the next line. Each row
    // adds to one count, so the counts add up to total.
    ++counts[view.find("reattach_state")->as_string()];
    list.push_back(std::move(view));
  }
  json::Value summary = json::Obj({{"total", json::Value(static_cast<long long>(total))}});
  for (const auto& [name, n] : counts) summary[name] = json::Value(static_cast<long long>(n));
  return json::Obj({{"run_id", textOrNull(run_id)},
                    {"session_id", textOrNull(session_id)},
                    {"supervisor_id", textOrNull(supervisor_id)},
                    {"summary", std::move(summary)},
                    {"supervisors", std::move(list)}});
}

}  // namespace corvaneld::supervisor
