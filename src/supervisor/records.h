#pragma once
// The three records of one supervised agent process and the state writes that keep them in step:
// the repository's `process_supervisors` row, the daemon-wide `daemon_supervisors` row, and the
// `process_supervisor_pointers` row that ties the two together and carries a flat metadata object
// about the transport. Every state change goes through updateSupervisorState, every sign of life
// through refreshSupervisorHeartbeat and every loss through markSupervisorLostInTx, so the three
// rows always carry the same state. A missing pointer or daemon row is no failure: it is simply
// not changed. Functions taking a TxRunner run inside the caller's transaction; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"

namespace corvaneld::supervisor {

// The active supervisor states (starting, attached, detached); lost and stopped are terminal.
bool isActiveSupervisorState(std::string_view state);

// One supervisor as packet delivery and stopping see it.
struct supervisorControlRow {
  std::string SupervisorID;
  std::string RunID;
  std::string SessionID;
  std::string State;
  std::string StdinPipePath;  // "" when null
  std::string Cwd;            // the repository root it was started in; "" when null
  std::string ScratchPath;    // "" when null
  int64_t PID = 0;
  bool HasPID = false;             // false when the stored pid is null
  std::string PIDStartTime;        // "" when null
  std::string DaemonSupervisorID;  // the pointer's; "" without a pointer row
  json::Value Metadata;            // the pointer's metadata_json; {} without a pointer row
};

// The session's newest supervisor in an active state (newest started_at, then the higher id),
// its process_supervisors row locked FOR UPDATE when `lock`; none gives invalid_transition
// "no active supervisor for session_id=%q".
Result<supervisorControlRow> requireActiveControlSupervisor(Context& ctx, db::Queryer& runner,
                                                            std::string_view repository_id,
                                                            std::string_view session_id, bool lock);

// The pointer's metadata object; {} when there is no pointer row.
Result<json::Value> pointerMetadata(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                    std::string_view supervisor_id);
// Sets each top-level key of `overlay` in the pointer's metadata (a key replaces the stored value
// whole) and stores the object. Without a pointer row nothing is stored and it succeeds.
Status mergePointerMetadata(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                            std::string_view supervisor_id, const json::Value& overlay);

// The values of one state change. Optional values are SQL null when absent, empty or (pid) 0 or
// below: pid, start token and heartbeat then keep the stored value; ended_at and stop_reason are
// always written, so null clears them.
struct SupervisorStateChange {
  std::string_view state;
  std::string_view updated_at;  // the pointer's updated_at
  int64_t pid = 0;
  std::string_view pid_start_time{};
  std::string_view heartbeat_at{};
  std::string_view ended_at{};
  std::string_view stop_reason{};
};
// Moves the process_supervisors row, the pointer row and (when `daemon_supervisor_id` is not
// empty) the daemon_supervisors row to the change's state, in that order; the first failure is
// returned and the later statements do not run.
Status updateSupervisorState(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                             std::string_view supervisor_id, std::string_view daemon_supervisor_id,
                             const SupervisorStateChange& change);

// Records a sign of life: heartbeat_at of the supervisor and daemon rows, updated_at of the
// pointer. No event.
Status refreshSupervisorHeartbeat(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                  std::string_view supervisor_id,
                                  std::string_view daemon_supervisor_id, std::string_view at);

// What a loss mark needs to know.
struct SupervisorLoss {
  std::string_view supervisor_id;
  std::string_view run_id;
  std::string_view session_id;
  std::string_view reason;
  int64_t pid = 0;              // kept as stored when 0 or below
  json::Value extra_payload{};  // keys added to (and replacing those of) the event payload
};
// Marks the supervisor lost whatever its state and appends supervisor.lost.
Status markSupervisorLostInTx(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                              const SupervisorLoss& loss);
// The same in a transaction of its own.
Status markSupervisorLost(Context& ctx, db::Runner& runner, std::string_view repository_id,
                          const SupervisorLoss& loss);

// Succeeds when the session is recorded in the repository, in any state; otherwise not_found
// "session not found: <id>".
Status requireSessionExists(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                            std::string_view session_id);

// A whole number out of a metadata, event or parameter value: integers; doubles that equal their
// truncation (3.0, not 3.5, NaN or beyond int64); text, or exact number text, that parses whole
// as a base-10 int64 with an optional sign and no blanks. Anything else: nothing.
std::optional<int64_t> intValueOptional(const json::Value& value);
std::optional<int64_t> intValueOptional(const db::Value& value);

}  // namespace corvaneld::supervisor
