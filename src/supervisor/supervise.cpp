#include "supervisor/supervise.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "base/children.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/probes.h"
#include "base/turns.h"
#include "db/jsonb.h"
#include "rpc/codes.h"
#include "supervisor/helper_transport.h"
#include "supervisor/records.h"
#include "supervisor/report.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::supervisor {
namespace {

using toolkit::OptText;

constexpr std::string_view kStartConfig =
    "SELECT s.session_id, s.run_id, s.lane_id, s.state, r.workflow_snapshot_id, rp.repo_root "
    "FROM corvaneld.sessions s JOIN corvaneld.runs r ON r.repository_id = s.repository_id AND "
    "r.run_id = s.run_id JOIN corvaneld.repositories rp ON rp.repository_id = s.repository_id "
    "WHERE s.repository_id = $1::text AND s.session_id = $2::text LIMIT 1";
constexpr std::string_view kSnapshotWorkflow =
    "SELECT workflow_json FROM corvaneld.workflow_snapshots WHERE repository_id = $1::text AND "
    "workflow_snapshot_id = $2::text";
constexpr std::string_view kActiveSupervisor =
    "SELECT supervisor_id, state FROM corvaneld.process_supervisors WHERE repository_id = $1::text "
    "AND session_id = $2::text AND state IN ('starting', 'attached', 'detached') "
    "ORDER BY started_at DESC, supervisor_id DESC LIMIT 1";
constexpr std::string_view kInsertSupervisor =
    "INSERT INTO corvaneld.process_supervisors (repository_id, supervisor_id, run_id, session_id, "
    "adapter, command_json, cwd, scratch_path, stdin_pipe_path, state, started_at) VALUES "
    "($1::text, $2::text, $3::text, $4::text, 'process', $5::jsonb, $6::text, $7::text, $8::text, "
    "'starting', $9::timestamptz)";
constexpr std::string_view kInsertPointer =
    "INSERT INTO corvaneld.process_supervisor_pointers (repository_id, supervisor_id, "
    "daemon_supervisor_id, run_id, session_id, state, updated_at, metadata_json) VALUES "
    "($1::text, $2::text, $3::text, $4::text, $5::text, 'starting', $6::timestamptz, $7::jsonb)";
constexpr std::string_view kInsertDaemon =
    "INSERT INTO corvaneld.daemon_supervisors (daemon_supervisor_id, repository_id, run_id, "
    "session_id, repo_supervisor_id, daemon_instance_id, adapter, command_json, command_sha256, "
    "cwd, stdin_pipe_path, state, started_at) VALUES ($1::text, $2::text, $3::text, $4::text, "
    "$5::text, $6::text, 'process', $7::jsonb, $8::text, $9::text, $10::text, 'starting', "
    "$11::timestamptz)";
constexpr std::string_view kWorkPacket =
    "SELECT packet_id, run_id, job_id, lease_id, session_id, packet_json FROM "
    "corvaneld.work_packets WHERE repository_id = $1::text AND packet_id = $2::text";
constexpr std::string_view kPacketLease =
    "SELECT state, owner_session_id, resource_id, expires_at FROM corvaneld.leases WHERE "
    "repository_id = $1::text AND lease_id = $2::text FOR UPDATE";
constexpr std::string_view kPointerForDelivery =
    "SELECT state, daemon_supervisor_id FROM corvaneld.process_supervisor_pointers WHERE "
    "repository_id = $1::text AND supervisor_id = $2::text FOR UPDATE";
constexpr std::string_view kDaemonForDelivery =
    "SELECT state FROM corvaneld.daemon_supervisors WHERE repository_id = $1::text AND "
    "daemon_supervisor_id = $2::text FOR UPDATE";
constexpr std::string_view kLatestTerminal =
    "SELECT supervisor_id, run_id, session_id, state, stdin_pipe_path, cwd, scratch_path, pid, "
    "pid_start_time, ended_at, stop_reason FROM corvaneld.process_supervisors WHERE repository_id "
    "= $1::text AND "
    "session_id = $2::text AND state IN ('lost', 'stopped') "
    "ORDER BY started_at DESC, supervisor_id DESC LIMIT 1";

#define CV_SUPERVISOR_END                                                                       \
  "SELECT state || chr(10) || coalesce(ended_at::text, '') || chr(10) || "                     \
  "coalesce(stop_reason, '') FROM corvaneld.process_supervisors WHERE repository_id = $1::text " \
  "AND supervisor_id = $2::text"
constexpr std::string_view kSupervisorEnd = CV_SUPERVISOR_END;
constexpr std::string_view kSupervisorEndLocked = CV_SUPERVISOR_END " FOR UPDATE";
#undef CV_SUPERVISOR_END

constexpr std::string_view kPipeName = "stdin.pipe";
constexpr std::string_view kEventsName = "helper-events.jsonl";
constexpr std::string_view kStopDrainSavepoint = "supervise_stop_drain";

std::atomic<OutsideActHook> outside_act_hook{nullptr};

// What the request recorded is made durable before it acts on it outside the database.
Status beforeOutsideAct(Context& ctx, db::Runner& runner, std::string_view act) {
  TRY(toolkit::payOwedFlush(ctx, runner));
  if (OutsideActHook hook = outside_act_hook.load(std::memory_order_acquire)) hook(ctx, act);
  return OkStatus();
}

Error invalidTransition(std::string message) {
  return rpc::NewError(rpc::codes::kInvalidTransition, std::move(message));
}
Error schemaInvalid(std::string message) {
  return rpc::NewError(rpc::codes::kSchemaInvalid, std::move(message));
}

std::string textOf(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || it->second.is_null()) return "";
  return it->second.TextForm();
}

json::Value pidJson(int64_t pid) {
  return pid > 0 ? json::Value(static_cast<long long>(pid)) : json::Value();
}

std::string daemonInstanceID() {
  const char* v = getenv("CORVANEL_DAEMON_INSTANCE_ID");
  return v != nullptr && *v != '\0' ? v : "zelo-pg-handler";
}

// Refuses a session that has a supervisor in an active state.
Status ensureNoActiveSupervisor(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                                std::string_view session_id) {
  auto row = toolkit::oneRow(ctx, runner, kActiveSupervisor, {repository_id, session_id});
  if (!row.ok()) {
    if (toolkit::errorsIsNoRows(row.error())) return OkStatus();
    return std::move(row).error();
  }
  return invalidTransition(Sprintf("session already has an active supervisor: %s (state=%s)",
                                   textOf(*row, "supervisor_id"), textOf(*row, "state")));
}

// The supervisor's files beneath the repository root, made without following a symbolic link:
// .corvanel/scratch (with its parents) and the supervisor's own directory in it, which must not
// exist yet, then the named pipe in that directory. The directory stays open for the cleanup of
// the pipe.
struct ScratchFiles {
  base::UniqueFd dir;
  std::string scratch_dir;
  std::string pipe_path;
  std::string events_path;

  void RemovePipe() const {
    if (dir.valid()) ::unlinkat(dir.get(), std::string(kPipeName).c_str(), 0);
  }
};

Result<ScratchFiles> makeScratchFiles(const std::string& repo_root,
                                      const std::string& supervisor_id) {
  ScratchFiles out;
  out.scratch_dir = base::Join(repo_root, ".corvanel", "scratch", supervisor_id);
  out.pipe_path = base::Join(out.scratch_dir, kPipeName);
  out.events_path = base::Join(out.scratch_dir, kEventsName);
  base::UniqueFd root = TRY(base::OpenRoot(repo_root));
  TRY(base::MkdirAllBeneath(root.get(), kScratchRel, 0700));
  base::UniqueFd scratch = TRY(base::OpenBeneath(root.get(), kScratchRel, O_RDONLY | O_DIRECTORY));
  if (::mkdirat(scratch.get(), supervisor_id.c_str(), 0700) != 0) {
    return base::PathError("mkdir", out.scratch_dir, errno);
  }
  const int dir = ::openat(scratch.get(), supervisor_id.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return base::PathError("open", out.scratch_dir, errno);
  out.dir.reset(dir);
  if (::fchmod(out.dir.get(), 0700) != 0) return base::PathError("chmod", out.scratch_dir, errno);
  if (::mkfifoat(out.dir.get(), std::string(kPipeName).c_str(), 0600) != 0) {
    return base::PathError("mkfifo", out.pipe_path, errno);
  }
  return out;
}

Status insertStartingSupervisorRows(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                    std::string_view supervisor_id,
                                    const supervisionStartConfig& config,
                                    std::string_view daemon_supervisor_id,
                                    const ScratchFiles& files, std::string_view started_at) {
  json::Value command = json::Value::EmptyArray();
  for (const auto& part : config.Command) command.push_back(json::Value(part));
  const std::string command_text = TRY(json::Write(command));
  const std::string instance = daemonInstanceID();
  json::Value metadata = json::Obj({
      {"source", json::Value("zelo_supervision_control_handler")},
      {"daemon_instance_id", json::Value(instance)},
      {"transport", json::Value(config.Transport)},
      {"stdin_delivery", json::Value(config.StdinDelivery)},
  });
  if (config.Transport == "pty_helper") {
    metadata["helper_events_path"] = json::Value(files.events_path);
    metadata["helper_events_offset"] = json::Value(0);
  }
  db::Arg metadata_arg = TRY(db::JSONBArg(metadata));
  TRY(tx.Exec(ctx, kInsertSupervisor,
              {repository_id, supervisor_id, config.RunID, config.SessionID, command_text,
               config.RepoRoot, files.scratch_dir, files.pipe_path, started_at}));
  TRY(tx.Exec(ctx, kInsertPointer,
              {repository_id, supervisor_id, daemon_supervisor_id, config.RunID, config.SessionID,
               started_at, std::move(metadata_arg)}));
  TRY(tx.Exec(ctx, kInsertDaemon,
              {daemon_supervisor_id, repository_id, config.RunID, config.SessionID, supervisor_id,
               instance, command_text, toolkit::sha256Hex(command_text), config.RepoRoot,
               files.pipe_path, started_at}));
  return OkStatus();
}

// A required string parameter: missing, another type or empty gives schema_invalid `message`.
Result<std::string> requiredString(const rpc::Envelope& envelope, std::string_view key,
                                   std::string_view message) {
  std::string value = toolkit::stringParam(envelope, key);
  if (value.empty()) return schemaInvalid(std::string(message));
  return value;
}

// The kind word of an id that belongs to another kind of record.
std::optional<std::string_view> wrongKindPacketID(std::string_view packet_id) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"msg_", "message"},  {"lease_", "lease"},    {"job_", "job"},
      {"sess_", "session"}, {"sup_", "supervisor"},
  };
  for (const auto& [prefix, kind] : kKinds) {
    if (packet_id.substr(0, prefix.size()) == prefix) return kind;
  }
  return std::nullopt;
}

struct supervisionPacketRow {
  std::string PacketID, RunID, JobID, LeaseID, SessionID;
  json::Value Packet;
};

Result<supervisionPacketRow> loadWorkPacket(Context& ctx, db::TxRunner& tx,
                                            std::string_view repository_id,
                                            std::string_view packet_id) {
  if (auto kind = wrongKindPacketID(packet_id)) {
    return rpc::NewError(rpc::codes::kNotFound,
                         Sprintf("%s is a %s id, not a work packet id; use data.packet_id (or "
                                 "data.packet.packet_id) from claim-next JSON for supervise send",
                                 packet_id, *kind));
  }
  auto row = toolkit::oneRow(ctx, tx, kWorkPacket, {repository_id, packet_id});
  if (!row.ok()) {
    if (toolkit::errorsIsNoRows(row.error())) {
      return rpc::NewError(rpc::codes::kNotFound,
                           Sprintf("could not find work packet for packet_id=%q", packet_id));
    }
    return std::move(row).error();
  }
  supervisionPacketRow out;
  out.PacketID = textOf(*row, "packet_id");
  out.RunID = textOf(*row, "run_id");
  out.JobID = textOf(*row, "job_id");
  out.LeaseID = textOf(*row, "lease_id");
  out.SessionID = textOf(*row, "session_id");
  out.Packet = toolkit::asMap(row->at("packet_json"));
  return out;
}

Status ensureActivePacketLease(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                               const supervisionPacketRow& packet, std::string_view session_id) {
  auto leaseError = [](std::string m) { return rpc::NewError(rpc::codes::kLeaseError, m); };
  auto row = toolkit::oneRow(ctx, tx, kPacketLease, {repository_id, packet.LeaseID});
  if (!row.ok()) {
    if (toolkit::errorsIsNoRows(row.error())) return leaseError("lease not found");
    return std::move(row).error();
  }
  if (textOf(*row, "state") != "active") return leaseError("lease is not active");
  if (textOf(*row, "owner_session_id") != session_id) {
    return leaseError("lease is owned by another session");
  }
  if (textOf(*row, "resource_id") != packet.JobID) {
    return leaseError("lease does not belong to the job");
  }
  const auto expires = toolkit::asUnixSeconds(row->at("expires_at"));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(toolkit::clock().Now().time_since_epoch())
          .count();
  if (expires.has_value() && *expires < now) return leaseError("lease is expired");
  return OkStatus();
}

// The process and record checks before a delivery. A missing, dead or replaced agent marks the
// supervisor lost; the loss is returned in `loss_error` (to be answered after the commit that
// keeps the mark) rather than as a failure.
Status reconcileSupervisorForDelivery(Context& ctx, db::TxRunner& tx,
                                      std::string_view repository_id,
                                      const supervisorControlRow& sup, std::string_view phase,
                                      std::optional<Error>* loss_error) {
  SupervisorLoss loss{.supervisor_id = sup.SupervisorID,
                      .run_id = sup.RunID,
                      .session_id = sup.SessionID,
                      .reason = {}};
  std::string reason;
  if (!sup.HasPID) {
    reason = "pid_missing observed by " + std::string(phase);
    loss.reason = reason;
    TRY(markSupervisorLostInTx(ctx, tx, repository_id, loss));
    *loss_error = invalidTransition("supervisor cannot accept delivery: pid_missing");
    return OkStatus();
  }
  loss.pid = sup.PID;
  if (!base::pidAlive(sup.PID)) {
    loss.reason = "pid is gone before send";
    TRY(markSupervisorLostInTx(ctx, tx, repository_id, loss));
    *loss_error = invalidTransition("supervisor pid is gone: " + sup.SupervisorID);
    return OkStatus();
  }
  const std::optional<std::string> current = base::processStartToken(sup.PID);
  if (!sup.PIDStartTime.empty() && current.has_value() && *current != sup.PIDStartTime) {
    reason = "pid_identity_mismatch observed by " + std::string(phase);
    loss.reason = reason;
    loss.extra_payload = json::Obj(
        {{"phase", json::Value(phase)}, {"reattach_reason", json::Value("pid_identity_mismatch")}});
    TRY(markSupervisorLostInTx(ctx, tx, repository_id, loss));
    *loss_error = invalidTransition("supervisor cannot accept delivery: pid_identity_mismatch");
    return OkStatus();
  }
  auto reconcile = [](std::string_view word) {
    return invalidTransition("supervisor requires operator reconciliation before delivery: " +
                             std::string(word));
  };
  auto pointer = toolkit::oneRow(ctx, tx, kPointerForDelivery, {repository_id, sup.SupervisorID});
  if (!pointer.ok()) {
    if (toolkit::errorsIsNoRows(pointer.error())) return reconcile("pointer_missing");
    return std::move(pointer).error();
  }
  if (textOf(*pointer, "state") != sup.State) return reconcile("pointer_state_mismatch");
  const std::string daemon_id = textOf(*pointer, "daemon_supervisor_id");
  if (daemon_id.empty()) return reconcile("daemon_supervisor_missing");
  auto daemon = toolkit::oneRow(ctx, tx, kDaemonForDelivery, {repository_id, daemon_id});
  if (!daemon.ok()) {
    if (toolkit::errorsIsNoRows(daemon.error())) return reconcile("daemon_supervisor_missing");
    return std::move(daemon).error();
  }
  if (textOf(*daemon, "state") != sup.State) return reconcile("daemon_state_mismatch");
  return OkStatus();
}

struct supervisorDeliveryResult {
  int64_t BytesWritten = 0;
  std::string StdinDelivery;
  bool StdinClosedAfterWrite = false;
};

// A packet line the pipe took only part of leaves the agent's input in the middle of a line:
// whatever came next would be glued onto it. Such a stream is marked in the pointer's metadata
// and takes no further packet.
constexpr std::string_view kTornKey = "stdin_stream_torn";

Status refuseTornStream(const json::Value& metadata) {
  const json::Value* torn = metadata.find(kTornKey);
  if (torn == nullptr || !torn->is_map()) return OkStatus();
  auto number = [&](std::string_view key) {
    const json::Value* v = torn->find(key);
    return v != nullptr ? intValueOptional(*v).value_or(0) : 0;
  };
  const json::Value* packet = torn->find("packet_id");
  return invalidTransition(Sprintf(
      "supervisor stdin stream is broken: packet %s was cut off after %d of %d bytes; stop the "
      "supervisor and start it again",
      packet != nullptr && packet->is_string() ? packet->as_string() : std::string("<unknown>"),
      number("bytes_written"), number("bytes")));
}

// The delivery mode of the pointer's metadata, refusing a consumed one-shot pipe and a torn
// stream before anything is written.
Result<std::string> deliveryMode(const json::Value& metadata) {
  std::string mode = "persistent_fifo";
  if (const json::Value* d = metadata.find("stdin_delivery");
      d != nullptr && d->is_string() && d->as_string() == "one_shot_eof") {
    mode = "one_shot_eof";
  }
  if (mode == "one_shot_eof") {
    const json::Value* consumed = metadata.find("stdin_delivery_consumed");
    if (consumed != nullptr && consumed->is_bool() && consumed->as_bool()) {
      return invalidTransition("one-shot supervisor stdin has already been consumed");
    }
  }
  TRY(refuseTornStream(metadata));
  return mode;
}

// The mark of a packet line the pipe took only part of.
json::Value tornMark(std::string_view packet_id, int64_t written, size_t bytes) {
  return json::Obj(
      {{std::string(kTornKey),
        json::Obj({{"packet_id", json::Value(packet_id)},
                   {"bytes_written", json::Value(static_cast<long long>(written))},
                   {"bytes", json::Value(static_cast<long long>(bytes))}})}});
}

// Deliveries and stops for one session in this daemon take turns, so that the lines of two
// packets never interleave in its supervisor's pipe and no packet is written while the agent is
// being stopped, although neither holds a transaction while it writes or waits.
std::string supervisionTurnName(std::string_view repository_id, std::string_view session_id) {
  return Sprintf("supervision %s %s", repository_id, session_id);
}

// The state, end time and stop reason of one supervisor's row, one per line, the row locked
// when `lock`: what a stop compares across its two transactions.
Result<std::string> supervisorEnd(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                  std::string_view supervisor_id, bool lock) {
  return tx.QueryScalar(ctx, lock ? kSupervisorEndLocked : kSupervisorEnd,
                        {repository_id, supervisor_id});
}

// The session's active supervisor locked again in a later transaction: it must still be the
// one an earlier transaction of the same request found, else the request answers as if none
// were active.
Result<supervisorControlRow> requireSameActiveSupervisor(Context& ctx, db::TxRunner& tx,
                                                         std::string_view repository_id,
                                                         std::string_view session_id,
                                                         std::string_view supervisor_id) {
  supervisorControlRow now =
      TRY(requireActiveControlSupervisor(ctx, tx, repository_id, session_id, true));
  if (now.SupervisorID != supervisor_id) {
    return invalidTransition(Sprintf("no active supervisor for session_id=%q", session_id));
  }
  return now;
}

// Whether `pid` still names the process that was started: its stored start token says so when
// both it and the live one can be read; otherwise the registry of the daemon's children, or
// descent from the supervisor program the daemon started (`helper_pid`, 0 for none), must. A pid
// nothing vouches for may belong to a stranger that took the number over.
bool stillOurs(int64_t pid, const std::string& stored_token, int64_t helper_pid) {
  const std::optional<std::string> current = base::processStartToken(pid);
  if (current.has_value() && !stored_token.empty()) return *current == stored_token;
  if (base::IsRegisteredChild(pid) || base::IsOwnProcessGroup(pid)) return true;
  return helper_pid > 0 && base::IsRegisteredChild(helper_pid) &&
         base::isDescendantOf(pid, helper_pid, kHelperDescendantLevels);
}

// Ends a supervised process: while it is alive and still ours, the process with its group;
// once it is gone, the group it led while members of it remain and the group is known to be the
// daemon's (a lane command that exited and left a background helper running).
base::Termination endSupervised(Context& ctx, int64_t pid, const std::string& stored_token,
                                int64_t helper_pid) {
  if (base::pidAlive(pid)) {
    if (!stillOurs(pid, stored_token, helper_pid)) return base::Termination::kNone;
    return base::terminateProcess(ctx, pid);
  }
  if (base::IsOwnProcessGroup(pid)) return base::terminateProcessGroup(ctx, pid);
  return base::Termination::kNone;
}

// The session's newest ended supervisor, when it has no active one.
Result<std::optional<db::Row>> latestTerminalSupervisor(Context& ctx, db::Runner& runner,
                                                        std::string_view repository_id,
                                                        std::string_view session_id) {
  auto active = requireActiveControlSupervisor(ctx, runner, repository_id, session_id, false);
  if (active.ok()) return std::optional<db::Row>();
  const Error* rpc = active.error().AsRpc();
  if (rpc == nullptr || rpc->code() != rpc::codes::kInvalidTransition.text()) {
    return std::move(active).error();
  }
  auto row = toolkit::oneRow(ctx, runner, kLatestTerminal, {repository_id, session_id});
  if (!row.ok()) {
    if (toolkit::errorsIsNoRows(row.error())) return std::optional<db::Row>();
    return std::move(row).error();
  }
  return std::optional<db::Row>(std::move(row).value());
}

}  // namespace

json::Value laneConfig(const json::Value& workflow, std::string_view lane_id) {
  const json::Value lanes =
      toolkit::asMap(workflow.find("lanes") ? *workflow.find("lanes") : json::Value());
  const json::Value* lane = lanes.find(lane_id);
  return toolkit::asMap(lane != nullptr ? *lane : json::Value());
}

Result<std::vector<std::string>> commandArray(const json::Value& lane) {
  const json::Value* raw = lane.find("command");
  const json::Value command = toolkit::asList(raw != nullptr ? *raw : json::Value());
  if (command.as_array().empty()) {
    return invalidTransition("process lane command must be a non-empty array");
  }
  std::vector<std::string> out;
  for (const json::Value& part : command.as_array()) {
    if (!part.is_string() || part.as_string().empty()) {
      return invalidTransition("process lane command entries must be non-empty strings");
    }
    out.push_back(part.as_string());
  }
  const json::Value* adapter = lane.find("adapter");
  if (adapter == nullptr || !adapter->is_string() || adapter->as_string() != "process") {
    return invalidTransition("supervise start requires a process-adapter lane");
  }
  return out;
}

namespace {
// The lane's supervision object, or null when absent; another type is refused.
Result<const json::Value*> supervisionObject(const json::Value& lane) {
  const json::Value* s = lane.find("supervision");
  if (s == nullptr || s->is_null()) return static_cast<const json::Value*>(nullptr);
  if (!s->is_map()) return invalidTransition("lane supervision must be an object when provided");
  return s;
}
std::string nonEmptyString(const json::Value* object, std::string_view key) {
  if (object == nullptr) return "";
  const json::Value* v = object->find(key);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}
}  // namespace

Result<std::string> supervisionTransport(const json::Value& lane) {
  const json::Value* s = TRY(supervisionObject(lane));
  const std::string transport = nonEmptyString(s, "transport");
  if (transport.empty()) return std::string("pipe");
  if (transport != "pipe" && transport != "pty_helper") {
    return invalidTransition("lane supervision.transport must be 'pipe' or 'pty_helper'");
  }
  return transport;
}

Result<std::string> supervisionStdinDelivery(const json::Value& lane, std::string_view transport) {
  const json::Value* s = TRY(supervisionObject(lane));
  std::string delivery = nonEmptyString(s, "stdin_delivery");
  if (delivery.empty()) delivery = "persistent_fifo";
  if (delivery != "persistent_fifo" && delivery != "one_shot_eof") {
    return invalidTransition(
        "lane supervision.stdin_delivery must be 'persistent_fifo' or 'one_shot_eof'");
  }
  if (delivery == "one_shot_eof" && transport != "pipe") {
    return invalidTransition(
        "lane supervision.stdin_delivery='one_shot_eof' requires supervision.transport='pipe'");
  }
  return delivery;
}

Result<supervisionStartConfig> loadSupervisionStartConfig(Context& ctx, db::Queryer& runner,
                                                          std::string_view repository_id,
                                                          std::string_view session_id) {
  auto row = toolkit::oneRow(ctx, runner, kStartConfig, {repository_id, session_id});
  if (!row.ok()) {
    if (toolkit::errorsIsNoRows(row.error())) {
      return rpc::NewError(rpc::codes::kNotFound, "session not found: " + std::string(session_id));
    }
    return std::move(row).error();
  }
  if (textOf(*row, "state") != "active") {
    return invalidTransition("supervise start requires an active session");
  }
  supervisionStartConfig config;
  config.SessionID = textOf(*row, "session_id");
  config.RunID = textOf(*row, "run_id");
  config.LaneID = textOf(*row, "lane_id");
  config.RepoRoot = textOf(*row, "repo_root");
  config.WorkflowSnapshotID = textOf(*row, "workflow_snapshot_id");
  const db::Row snapshot = TRY(
      toolkit::oneRow(ctx, runner, kSnapshotWorkflow, {repository_id, config.WorkflowSnapshotID}));
  const json::Value lane = laneConfig(toolkit::asMap(snapshot.at("workflow_json")), config.LaneID);
  config.Command = TRY(commandArray(lane));
  config.Transport = TRY(supervisionTransport(lane));
  config.StdinDelivery = TRY(supervisionStdinDelivery(lane, config.Transport));
  TRY(ensureNoActiveSupervisor(ctx, runner, repository_id, session_id));
  return config;
}

Result<json::Value> HandleSuperviseStart(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string session_id =
      TRY(requiredString(envelope, "session_id", "supervise.start requires session_id"));
  const supervisionStartConfig config =
      TRY(loadSupervisionStartConfig(ctx, runner, repository_id, session_id));
  const std::string supervisor_id = TRY(toolkit::newID("sup"));
  const std::string daemon_supervisor_id = TRY(toolkit::newID("dsup"));
  const ScratchFiles files = TRY(makeScratchFiles(config.RepoRoot, supervisor_id));

  // From here on every way out but success removes the pipe again.
  bool keep_pipe = false;
  struct PipeCleanup {
    const ScratchFiles& files;
    const bool& keep;
    ~PipeCleanup() {
      if (!keep) {
        releasePipeKeeper(files.pipe_path);
        files.RemovePipe();
      }
    }
  } cleanup{files, keep_pipe};

  const std::string started_at = toolkit::nowString();
  json::Value starting_payload = json::Obj({
      {"supervisor_id", json::Value(supervisor_id)},
      {"daemon_supervisor_id", json::Value(daemon_supervisor_id)},
      {"adapter", json::Value("process")},
      {"transport", json::Value(config.Transport)},
      {"stdin_delivery", json::Value(config.StdinDelivery)},
      {"stdin_pipe_path", json::Value(files.pipe_path)},
  });
  if (config.Transport == "pty_helper") {
    starting_payload["helper_events_path"] = json::Value(files.events_path);
  }
  TRY(toolkit::withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    TRY(ensureNoActiveSupervisor(ctx, tx, repository_id, session_id));
    TRY(insertStartingSupervisorRows(ctx, tx, repository_id, supervisor_id, config,
                                     daemon_supervisor_id, files, started_at));
    TRY(toolkit::appendEvent(ctx, tx, repository_id,
                             {.run_id = config.RunID,
                              .actor_session_id = session_id,
                              .type = "supervisor.starting",
                              .payload = starting_payload}));
    return json::Value();
  }));

  // The starting rows are on disk before there is a process: a crash never leaves an agent
  // running that no row names.
  Status durable = beforeOutsideAct(ctx, runner, "launch");
  auto launched = durable.ok()
                      ? launchSupervisedProcess(ctx, config, supervisor_id, files.scratch_dir,
                                                files.pipe_path, files.events_path)
                      : Result<supervisionLaunchResult>(durable.error());
  if (!launched.ok()) {
    // Nothing was launched either way; a failed flush is answered as itself.
    const std::string text = launched.error().text();
    (void)markSupervisorLost(ctx, runner, repository_id,
                             {.supervisor_id = supervisor_id,
                              .run_id = config.RunID,
                              .session_id = session_id,
                              .reason = "start failed: " + text,
                              .extra_payload = json::Obj({{"phase", json::Value("start")},
                                                          {"error", json::Value(text)}})});
    if (!durable.ok()) return std::move(durable).error();
    return invalidTransition("supervisor could not launch lane command: " + text);
  }
  supervisionLaunchResult result = std::move(launched).value();
  if (result.PIDStartTime.empty()) {
    result.PIDStartTime = base::processStartToken(result.PID).value_or("");
  }
  // Whatever stays of a child that cannot be attached (its group included) is ended before the
  // answer; the rows say what the request did.
  auto endChild = [&] {
    Context detached;
    endSupervised(detached, result.PID, result.PIDStartTime, result.HelperPID);
    if (result.HelperPID > 0 && result.HelperPID != result.PID) {
      endSupervised(detached, result.HelperPID, result.HelperPIDStartTime, 0);
    }
  };
  if (!base::pidAlive(result.PID)) {
    endChild();
    (void)markSupervisorLost(ctx, runner, repository_id,
                             {.supervisor_id = supervisor_id,
                              .run_id = config.RunID,
                              .session_id = session_id,
                              .reason = "child exited before attach",
                              .pid = result.PID,
                              .extra_payload = json::Obj({{"phase", json::Value("start")}})});
    return invalidTransition("supervisor child exited before it could be attached");
  }

  const std::string attached_at = toolkit::nowString();
  auto attached =
      toolkit::withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
        // The program's events up to its agent_started are recorded before the attach; what it
        // wrote after that in the same read (the agent's first output, an exit at once) after
        // it, so that an exit stops the attached supervisor.
        const json::Array& initial = result.InitialHelperEvents;
        size_t before_attach = 0;
        while (before_attach < initial.size()) {
          const json::Value* type = initial[before_attach++].find("event_type");
          if (type != nullptr && type->is_string() && type->as_string() == "agent_started") break;
        }
        for (size_t i = 0; i < before_attach; ++i) {
          TRY(recordOwnHelperEvent(ctx, tx, repository_id, supervisor_id, initial[i]));
        }
        const bool has_metadata =
            result.Metadata.is_map() &&
            (result.Metadata.is_object() ? !result.Metadata.as_object().empty()
                                         : !result.Metadata.as_record().empty());
        if (has_metadata || result.InitialHelperOffset > 0) {
          json::Value overlay =
              result.Metadata.is_map() ? result.Metadata : json::Value::EmptyObject();
          if (result.InitialHelperOffset > 0) {
            overlay["helper_events_offset"] =
                json::Value(static_cast<long long>(result.InitialHelperOffset));
          }
          TRY(mergePointerMetadata(ctx, tx, repository_id, supervisor_id, overlay));
        }
        TRY(updateSupervisorState(ctx, tx, repository_id, supervisor_id, daemon_supervisor_id,
                                  {.state = "attached",
                                   .updated_at = attached_at,
                                   .pid = result.PID,
                                   .pid_start_time = result.PIDStartTime,
                                   .heartbeat_at = attached_at}));
        json::Value payload = json::Obj({
            {"supervisor_id", json::Value(supervisor_id)},
            {"daemon_supervisor_id", json::Value(daemon_supervisor_id)},
            {"pid", json::Value(static_cast<long long>(result.PID))},
            {"transport", json::Value(config.Transport)},
            {"stdin_delivery", json::Value(config.StdinDelivery)},
            {"stdin_pipe_path", json::Value(files.pipe_path)},
        });
        if (config.Transport == "pty_helper") {
          payload["helper_pid"] = pidJson(result.HelperPID);
          payload["helper_events_path"] = json::Value(files.events_path);
        }
        TRY(toolkit::appendEvent(ctx, tx, repository_id,
                                 {.run_id = config.RunID,
                                  .actor_session_id = session_id,
                                  .type = "supervisor.started",
                                  .payload = std::move(payload)}));
        for (size_t i = before_attach; i < initial.size(); ++i) {
          TRY(recordOwnHelperEvent(ctx, tx, repository_id, supervisor_id, initial[i]));
        }
        return json::Value();
      });
  if (!attached.ok()) {
    // As after a failed launch, the supervisor is marked lost, so that the session can be
    // supervised again without an operator's stop.
    endChild();
    const std::string text = attached.error().text();
    (void)markSupervisorLost(ctx, runner, repository_id,
                             {.supervisor_id = supervisor_id,
                              .run_id = config.RunID,
                              .session_id = session_id,
                              .reason = "attach failed: " + text,
                              .pid = result.PID,
                              .extra_payload = json::Obj({{"phase", json::Value("start")},
                                                          {"error", json::Value(text)}})});
    return std::move(attached).error();
  }
  keep_pipe = true;

  json::Value helper_process;
  if (config.Transport == "pty_helper") {
    helper_process = json::Obj({{"pid", pidJson(result.HelperPID)},
                                {"pid_start_time", OptText(result.HelperPIDStartTime).ToJson()},
                                {"events_path", json::Value(files.events_path)}});
  }
  return json::Obj({
      {"supervisor_id", json::Value(supervisor_id)},
      {"daemon_supervisor_id", json::Value(daemon_supervisor_id)},
      {"session_id", json::Value(session_id)},
      {"run_id", json::Value(config.RunID)},
      {"pid", json::Value(static_cast<long long>(result.PID))},
      {"pid_start_time", OptText(result.PIDStartTime).ToJson()},
      {"stdin_pipe_path", json::Value(files.pipe_path)},
      {"state", json::Value("attached")},
      {"transport", json::Value(config.Transport)},
      {"stdin_delivery", json::Value(config.StdinDelivery)},
      {"helper_process", std::move(helper_process)},
      {"lane_attestation", json::Value(result.PIDStartTime.empty() ? "unattested" : "attested")},
      {"lane_id", json::Value(config.LaneID)},
  });
}

// Delivery works in two transactions around the write: the first checks the supervisor, the
// packet, the lease and the agent's process and records the events the supervisor program wrote
// before; the write and the wait for the program's answer hold no transaction; the second records
// the outcome (heartbeat, the program's new events, the event of the delivery).
Result<json::Value> HandleSuperviseSend(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string session_id =
      TRY(requiredString(envelope, "session_id", "supervise.send requires session_id"));
  const std::string packet_id =
      TRY(requiredString(envelope, "packet_id", "supervise.send requires packet_id"));
  const base::NamedTurn turn(supervisionTurnName(repository_id, session_id));
  std::optional<Error> loss_error;
  supervisorControlRow sup;
  std::string line;
  std::string mode;
  json::Value metadata;
  TRY(toolkit::withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    sup = TRY(requireActiveControlSupervisor(ctx, tx, repository_id, session_id, true));
    if (sup.State != "attached") {
      return invalidTransition(
          Sprintf("supervise send requires an attached supervisor (supervisor_id=%s, state=%s)",
                  sup.SupervisorID, sup.State));
    }
    const supervisionPacketRow packet = TRY(loadWorkPacket(ctx, tx, repository_id, packet_id));
    if (packet.SessionID != session_id) {
      return invalidTransition(
          Sprintf("work packet does not belong to this session: packet_session=%q, "
                  "requested_session=%q",
                  packet.SessionID, session_id));
    }
    if (packet.RunID != sup.RunID) {
      return invalidTransition("work packet run does not match supervisor run");
    }
    TRY(ensureActivePacketLease(ctx, tx, repository_id, packet, session_id));
    TRY(reconcileSupervisorForDelivery(ctx, tx, repository_id, sup, "supervise.send",
                                       &loss_error));
    if (loss_error.has_value()) return json::Value();  // commit the loss mark, then refuse
    if (sup.StdinPipePath.empty()) {
      return invalidTransition("supervisor stdin pipe is missing: <unset>");
    }
    if (!base::Lstat(sup.StdinPipePath).ok()) {
      return invalidTransition("supervisor stdin pipe is missing: " + sup.StdinPipePath);
    }
    line = TRY(json::Write(packet.Packet));
    line.push_back('\n');
    // Events the supervisor program wrote before this packet are recorded first: a malformed
    // line then fails the request before anything is delivered, so a retry delivers once.
    TRY(drainHelperEvents(ctx, tx, repository_id, sup.SupervisorID));
    metadata = TRY(pointerMetadata(ctx, tx, repository_id, sup.SupervisorID));
    mode = TRY(deliveryMode(metadata));
    return json::Value();
  }));
  if (loss_error.has_value()) return std::move(*loss_error);
  // What the first transaction recorded (the program's earlier events, the offset past them) is
  // on disk before the packet reaches the agent.
  TRY(beforeOutsideAct(ctx, runner, "write"));

  const bool one_shot = mode == "one_shot_eof";
  int64_t written = 0;
  auto wrote = writeToPipe(ctx, sup.Cwd, sup.StdinPipePath, line, &written);
  if (!wrote.ok()) {
    if (written <= 0) return std::move(wrote).error();
    // Part of the line reached the pipe: the stream is marked torn and takes no further packet.
    TRY(toolkit::withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
      TRY(mergePointerMetadata(ctx, tx, repository_id, sup.SupervisorID,
                               tornMark(packet_id, written, line.size())));
      return json::Value();
    }));
    return std::move(wrote).error();
  }
  const std::string delivered_at = toolkit::nowString();
  // The line is in the pipe: letting go of the last write end gives a one-shot child its end of
  // input.
  if (one_shot) releaseSupervisorPipe(sup.Cwd, sup.StdinPipePath);
  TRY(awaitHelperEvents(ctx, sup.Cwd, metadata, std::chrono::milliseconds(250)));

  return toolkit::withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    const supervisorControlRow now =
        TRY(requireSameActiveSupervisor(ctx, tx, repository_id, session_id, sup.SupervisorID));
    if (one_shot) {
      TRY(mergePointerMetadata(ctx, tx, repository_id, sup.SupervisorID,
                               json::Obj({{"stdin_delivery_consumed", json::Value(true)}})));
    }
    TRY(refreshSupervisorHeartbeat(ctx, tx, repository_id, sup.SupervisorID,
                                   now.DaemonSupervisorID, delivered_at));
    TRY(drainHelperEvents(ctx, tx, repository_id, sup.SupervisorID));
    TRY(toolkit::appendEvent(
        ctx, tx, repository_id,
        {.run_id = sup.RunID,
         .actor_session_id = session_id,
         .type = "supervisor.packet_delivered",
         .payload = json::Obj({
             {"supervisor_id", json::Value(sup.SupervisorID)},
             {"packet_id", json::Value(packet_id)},
             {"bytes_written", json::Value(static_cast<long long>(*wrote))},
             {"stdin_delivery", json::Value(mode)},
             {"stdin_closed_after_write", json::Value(one_shot)},
         })}));
    return json::Obj({
        {"supervisor_id", json::Value(sup.SupervisorID)},
        {"packet_id", json::Value(packet_id)},
        {"delivered_at", json::Value(delivered_at)},
        {"bytes", json::Value(static_cast<long long>(*wrote))},
        {"stdin_delivery", json::Value(mode)},
        {"stdin_closed_after_write", json::Value(one_shot)},
        {"delivery_state", json::Value("delivered_unacknowledged")},
        {"control_ack_expected", json::Value(true)},
    });
  });
}

Result<json::Value> HandleSuperviseStop(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string session_id =
      TRY(requiredString(envelope, "session_id", "supervise.stop requires session_id"));
  const std::string reason =
      TRY(requiredString(envelope, "reason", "supervise.stop requires reason"));
  TRY(requireSessionExists(ctx, runner, repository_id, session_id));
  const std::optional<db::Row> ended =
      TRY(latestTerminalSupervisor(ctx, runner, repository_id, session_id));
  if (ended.has_value()) {
    const db::Row& row = *ended;
    // Whatever of its pipe and scratch directory an ended supervisor still holds goes now at
    // the latest.
    releaseSupervisorPipe(textOf(row, "cwd"), textOf(row, "stdin_pipe_path"));
    removeSupervisorScratch(textOf(row, "cwd"), textOf(row, "scratch_path"));
    const db::Value& pid = row.at("pid");
    const db::Value& ended_at = row.at("ended_at");
    return json::Obj({
        {"supervisor_id", json::Value(textOf(row, "supervisor_id"))},
        {"session_id", json::Value(session_id)},
        {"pid", pid.is_null() ? json::Value() : json::Value(static_cast<long long>(pid.as_int()))},
        {"state", json::Value("stopped")},
        {"ended_at",
         ended_at.is_null() ? json::Value() : json::Value(toolkit::timestampString(ended_at))},
        {"stop_reason", OptText(row.at("stop_reason")).ToJson()},
        {"signal", json::Value()},
        {"note", json::Value("supervisor was already " + textOf(row, "state"))},
    });
  }
  // Stopping works in two transactions around the signals: the first finds the supervisor under
  // its row lock and records the supervisor program's last events; the signals, the waits for
  // the processes to end and the removal of the pipe hold no transaction; the second records the
  // stop, provided the supervisor is still the session's active one.
  const base::NamedTurn turn(supervisionTurnName(repository_id, session_id));
  supervisorControlRow sup;
  std::string seen;
  TRY(toolkit::withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    sup = TRY(requireActiveControlSupervisor(ctx, tx, repository_id, session_id, true));
    // The supervisor program's last events are recorded when they can be; a failure here must
    // not leave the transaction unusable, nor stop the stop.
    TRY(tx.Exec(ctx, "SAVEPOINT " + std::string(kStopDrainSavepoint)));
    // The drained events' rows are written before the savepoint is left, so their failure too
    // stays inside it.
    if (drainHelperEvents(ctx, tx, repository_id, sup.SupervisorID).ok() && tx.Flush(ctx).ok()) {
      TRY(tx.Exec(ctx, "RELEASE SAVEPOINT " + std::string(kStopDrainSavepoint)));
    } else {
      TRY(tx.Exec(ctx, "ROLLBACK TO SAVEPOINT " + std::string(kStopDrainSavepoint)));
    }
    // What the supervisor's row says once its last events are recorded (they may have ended it:
    // an agent_exited); the second transaction compares.
    seen = TRY(supervisorEnd(ctx, tx, repository_id, sup.SupervisorID, false));
    return json::Value();
  }));

  // The supervisor program's last events, recorded above, are on disk before its processes are
  // signalled.
  TRY(beforeOutsideAct(ctx, runner, "signal"));

  int64_t helper_pid = 0;
  std::string helper_token;
  if (const json::Value* helper = sup.Metadata.find("helper_pid")) {
    helper_pid = intValueOptional(*helper).value_or(0);
    if (const json::Value* t = sup.Metadata.find("helper_pid_start_time");
        t != nullptr && t->is_string()) {
      helper_token = t->as_string();
    }
  }
  json::Value signal;
  if (sup.HasPID) {
    const base::Termination t = endSupervised(ctx, sup.PID, sup.PIDStartTime, helper_pid);
    if (t != base::Termination::kNone) signal = json::Value(base::TerminationName(t));
  }
  if (helper_pid != 0 && (!sup.HasPID || helper_pid != sup.PID)) {
    endSupervised(ctx, helper_pid, helper_token, 0);
  }
  releaseSupervisorPipe(sup.Cwd, sup.StdinPipePath);
  removeSupervisorScratch(sup.Cwd, sup.ScratchPath);

  // Signals sent cannot be taken back: a supervisor that another request ended meanwhile gives
  // the answer of one that is no longer active, with the processes signalled all the same.
  return toolkit::withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    const std::string now = TRY(supervisorEnd(ctx, tx, repository_id, sup.SupervisorID, true));
    if (now != seen && !isActiveSupervisorState(now.substr(0, now.find('\n')))) {
      return invalidTransition(Sprintf("no active supervisor for session_id=%q", session_id));
    }
    const std::string ended_at = toolkit::nowString();
    TRY(updateSupervisorState(
        ctx, tx, repository_id, sup.SupervisorID, sup.DaemonSupervisorID,
        {.state = "stopped", .updated_at = ended_at, .ended_at = ended_at, .stop_reason = reason}));
    const json::Value pid =
        sup.HasPID ? json::Value(static_cast<long long>(sup.PID)) : json::Value();
    TRY(toolkit::appendEvent(
        ctx, tx, repository_id,
        {.run_id = sup.RunID,
         .actor_session_id = session_id,
         .type = "supervisor.stopped",
         .payload = json::Obj({
             {"supervisor_id", json::Value(sup.SupervisorID)},
             {"daemon_supervisor_id", OptText(sup.DaemonSupervisorID).ToJson()},
             {"pid", pid},
             {"reason", json::Value(reason)},
             {"signal", signal},
         })}));
    return json::Obj({
        {"supervisor_id", json::Value(sup.SupervisorID)},
        {"daemon_supervisor_id", OptText(sup.DaemonSupervisorID).ToJson()},
        {"session_id", json::Value(session_id)},
        {"pid", pid},
        {"state", json::Value("stopped")},
        {"ended_at", json::Value(ended_at)},
        {"stop_reason", json::Value(reason)},
        {"signal", signal},
    });
  });
}

void SetOutsideActHookForTesting(OutsideActHook hook) {
  outside_act_hook.store(hook, std::memory_order_release);
}

}  // namespace corvaneld::supervisor
