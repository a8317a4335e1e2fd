/*
 * Takes reports about supervised agents, as one event or a batch, and writes them to the
 * supervisor rows and the event log. The handler first turns the request into normalized events,
 * reading an events file or JSONL text where given, and opens a transaction once the whole batch
 * has parsed. Inside it each event in turn locks its supervisor's row, requires an active state,
 * then either stops the three records (agent_exited) or refreshes the heartbeat, and appends one
 * supervisor.* event. Later events see the writes of earlier ones, and the first failure fails the
 * whole request.
 */
#include "supervisor/report.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "rpc/codes.h"
#include "supervisor/records.h"
#include "supervisor/transport.h"
#include "toolkit/events.h"
#include "toolkit/repository.h"
#include "toolkit/toolkit.h"

namespace corvaneld::supervisor {
namespace {

using toolkit::OptText;

// Shown in the refusal message; a type added to isSuperviseReportEventType has to be added here
// too, as nothing ties the two together.
constexpr std::string_view kEventTypesList =
    "agent_exited, agent_started, artifact_observed, helper_error, packet_accepted, progress";

// The LEFT JOIN keeps a supervisor that has no pointer row, with a null daemon_supervisor_id; the
// macro lets both lookups stay compile-time literals.
#define CV_REPORT_SELECT                                                                      \
  "SELECT ps.supervisor_id, ps.run_id, ps.session_id, ps.state, ps.stdin_pipe_path, ps.cwd, " \
  "p.daemon_supervisor_id "                                                                   \
  "FROM corvaneld.process_supervisors ps LEFT JOIN corvaneld.process_supervisor_pointers p "  \
  "ON p.repository_id = ps.repository_id AND p.supervisor_id = ps.supervisor_id "             \
  "WHERE ps.repository_id = $1::text "
// Matches in any state, so that the caller can name the state it refuses. The lock names ps
// because PostgreSQL rejects FOR UPDATE on the nullable side of an outer join.
constexpr std::string_view kReportSupervisorByID =
    CV_REPORT_SELECT "AND ps.supervisor_id = $2::text FOR UPDATE OF ps";
// A session may have had several supervisors; this takes the latest started one still active, the
// higher id breaking a tie.
constexpr std::string_view kReportSupervisorBySession = CV_REPORT_SELECT
    "AND ps.session_id = $2::text AND ps.state IN ('starting', 'attached', 'detached') "
    "ORDER BY ps.started_at DESC, ps.supervisor_id DESC LIMIT 1 FOR UPDATE OF ps";
#undef CV_REPORT_SELECT

constexpr std::string_view kStopSupervisor =
    "UPDATE corvaneld.process_supervisors SET state = 'stopped', ended_at = $3::timestamptz, "
    "stop_reason = $4::text WHERE repository_id = $1::text AND supervisor_id = $2::text";
constexpr std::string_view kStopPointer =
    "UPDATE corvaneld.process_supervisor_pointers SET state = 'stopped', "
    "updated_at = $3::timestamptz WHERE repository_id = $1::text AND supervisor_id = $2::text";
constexpr std::string_view kStopDaemon =
    "UPDATE corvaneld.daemon_supervisors SET state = 'stopped', ended_at = $3::timestamptz, "
    "stop_reason = $4::text WHERE repository_id = $1::text AND daemon_supervisor_id = $2::text";

Error schemaInvalid(std::string message) {
  return rpc::NewError(rpc::codes::kSchemaInvalid, std::move(message));
}

// An optional text field: "" when absent or null, the text when it is one, else
// "<key> must be a string".
Result<std::string> optionalString(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return schemaInvalid(std::string(key) + " must be a string");
  return v->as_string();
}

// Includes the carriage return, so JSONL with CRLF line ends parses once the lines are trimmed.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The supervisor an event applies to, its row locked.
struct supervisorReportRow {
  std::string SupervisorID;
  std::string RunID;
  std::string SessionID;
  std::string State;
  std::string StdinPipePath;       // "" when null
  std::string Cwd;                 // "" when null
  std::string DaemonSupervisorID;  // "" without a pointer row
};

Result<supervisorReportRow> findReportSupervisor(Context& ctx, db::TxRunner& tx,
                                                 std::string_view repository_id,
                                                 const superviseReportEvent& event) {
  // A supervisor id decides the lookup even when a session id is given too; the session is
  // compared afterwards in recordSuperviseReportEvent.
  const bool by_id = !event.SupervisorID.empty();
  auto found = toolkit::oneRow(ctx, tx, by_id ? kReportSupervisorByID : kReportSupervisorBySession,
                               {repository_id, by_id ? event.SupervisorID : event.SessionID});
  if (!found.ok()) {
    // No row becomes not_found for an id but invalid_transition for a session, which may exist
    // without an active supervisor; a database failure is passed on unchanged.
    if (!toolkit::errorsIsNoRows(found.error())) return std::move(found).error();
    if (by_id) {
      return rpc::NewError(
          rpc::codes::kNotFound,
          Sprintf("no supervisor recorded for supervisor_id=%q", event.SupervisorID));
    }
    return rpc::NewError(rpc::codes::kInvalidTransition,
                         Sprintf("no active supervisor for session_id=%q", event.SessionID));
  }
  auto text = [&](std::string_view column) {
    auto it = found->find(column);
    return it == found->end() || it->second.is_null() ? std::string() : it->second.TextForm();
  };
  // Filled by position, so the order here must follow the fields of supervisorReportRow; all are
  // strings, and a swap would still compile.
  return supervisorReportRow{
      text("supervisor_id"),   text("run_id"), text("session_id"),          text("state"),
      text("stdin_pipe_path"), text("cwd"),    text("daemon_supervisor_id")};
}

// The stop reason of agent_exited: with the payload's exit_code in its plain form when given.
std::string exitReason(const json::Value& payload) {
  const json::Value* code = payload.find("exit_code");
  if (code == nullptr || code->is_null()) return "agent exited";
  // For exit_code 2 this reads "agent exited with code 2".
  return Sprintf("agent exited with code %v", *code);
}

// Reads an events file: the path is taken against the repository root and must lie beneath its
// scratch directory once cleaned; it is opened beneath the root without following a symbolic
// link anywhere, without blocking, and must be a regular file of at most kMaxEventsFileBytes.
Result<std::string> readEventsFile(Context& ctx, db::Runner& runner, std::string_view repository_id,
                                   const std::string& path) {
  const std::string root = TRY(toolkit::activeRepositoryRoot(ctx, runner, repository_id));
  const std::string target = base::IsAbs(path) ? base::Clean(path) : base::Join(root, path);
  // Rel gives the path as seen from the scratch directory: scratch/a/b.jsonl becomes a/b.jsonl,
  // while a sibling x of scratch becomes ../x and is refused.
  auto within = base::Rel(base::Join(root, kScratchRel), target);
  // The prefix test includes the slash, so a file named "..notes" inside scratch still passes; "."
  // is the scratch directory itself.
  if (!within.ok() || *within == "." || *within == ".." || within->rfind("../", 0) == 0) {
    return rpc::NewError(rpc::codes::kPathOutsideScope,
                         "events_path must lie inside the repository's .corvanel/scratch "
                         "directory");
  }
  const std::string rel = std::string(kScratchRel) + "/" + *within;
  // ELOOP is how the open reports a symbolic link on the way; other errors keep their own code and
  // text.
  auto refuse = [](const Error& e) -> Error {
    if (e.errnum() == ELOOP) {
      return rpc::NewError(rpc::codes::kSymlinkRefused, "events_path must not be a symbolic link");
    }
    return e;
  };
  // Looked at before it is opened for reading, so a named pipe is never opened as one.
  auto handle = base::OpenBeneath(root, rel, O_PATH);
  if (!handle.ok()) return refuse(handle.error());
  struct stat st;
  if (::fstat(handle->get(), &st) != 0) return base::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return schemaInvalid("events_path must be a regular file");
  // Opens the path a second time, now for its bytes; an EINVAL from here is answered like a failed
  // type check above.
  auto text = base::ReadFileBeneath(root, rel, kMaxEventsFileBytes);
  if (!text.ok()) {
    if (text.error().errnum() == EINVAL) return schemaInvalid("events_path must be a regular file");
    return refuse(text.error());
  }
  return std::move(text).value();
}

// The batch source: events_path (read), else events, else events_jsonl (a null value counts as
// given); none of them: "event_type is required".
Result<json::Value> helperEventSource(Context& ctx, db::Runner& runner,
                                      std::string_view repository_id, const json::Value& params) {
  if (const json::Value* path = params.find("events_path")) {
    // Presence decides, so a null or empty events_path is refused instead of falling through to
    // events.
    if (!path->is_string() || path->as_string().empty()) {
      return schemaInvalid("events_path must be a string path");
    }
    // The file's text goes on as a string value, which parseHelperEvents reads as JSONL.
    return json::Value(TRY(readEventsFile(ctx, runner, repository_id, path->as_string())));
  }
  if (const json::Value* events = params.find("events")) return *events;
  if (const json::Value* jsonl = params.find("events_jsonl")) return *jsonl;
  return schemaInvalid("event_type is required");
}

}  // namespace

bool isSuperviseReportEventType(std::string_view type) {
  return type == "packet_accepted" || type == "agent_started" || type == "artifact_observed" ||
         type == "progress" || type == "agent_exited" || type == "helper_error";
}

Result<superviseReportEvent> normalizeSuperviseReportEvent(const json::Value& raw,
                                                           std::string_view default_session_id,
                                                           std::string_view default_supervisor_id,
                                                           size_t index) {
  // Index 0 marks a single report, whose messages carry no prefix; batch items count from 1,
  // giving for example "helper event 2 requires event_type".
  const std::string prefix = index > 0 ? Sprintf("helper event %d ", index) : std::string();

  // An absent, null or empty schema_version is accepted; any other value must equal
  // kHelperEventSchema.
  const json::Value* schema = raw.find("schema_version");
  if (schema != nullptr && !schema->is_null() &&
      !(schema->is_string() && schema->as_string().empty())) {
    if (!schema->is_string() || schema->as_string() != kHelperEventSchema) {
      const std::string shown = schema->is_string() ? schema->as_string() : PlainValue(*schema);
      return schemaInvalid(Sprintf("%shas unsupported schema_version %q", prefix, shown));
    }
  }

  const json::Value* type = raw.find("event_type");
  if (type == nullptr || !type->is_string() || type->as_string().empty()) {
    return schemaInvalid(prefix + "requires event_type");
  }
  if (!isSuperviseReportEventType(type->as_string())) {
    return schemaInvalid(prefix + "event_type must be one of: " + std::string(kEventTypesList));
  }

  superviseReportEvent event;
  event.EventType = type->as_string();
  const std::string supervisor_id = TRY(optionalString(raw, "supervisor_id"));
  const std::string session_id = TRY(optionalString(raw, "session_id"));
  // The two ids fall back separately: an event that names just a supervisor still takes the
  // batch's session_id, and recording fails if that supervisor belongs to another session.
  event.SupervisorID = supervisor_id.empty() ? std::string(default_supervisor_id) : supervisor_id;
  event.SessionID = session_id.empty() ? std::string(default_session_id) : session_id;
  if (event.SupervisorID.empty() && event.SessionID.empty()) {
    return schemaInvalid(prefix + "requires supervisor_id or session_id");
  }

  event.PacketID = TRY(optionalString(raw, "packet_id"));
  event.ReportedAt = TRY(optionalString(raw, "reported_at"));
  // timestamp is a second name for the same fact, looked at when reported_at is absent, null or
  // empty.
  if (event.ReportedAt.empty()) event.ReportedAt = TRY(optionalString(raw, "timestamp"));

  const json::Value* payload = raw.find("payload");
  if (payload == nullptr || payload->is_null()) {
    event.Payload = json::Value::EmptyObject();
  } else if (payload->is_map()) {
    event.Payload = *payload;
  } else {
    return schemaInvalid(index > 0 ? Sprintf("helper event %d payload must be an object", index)
                                   : std::string("payload must be an object when provided"));
  }
  return event;
}

Result<std::optional<json::Value>> parseHelperJSONLine(std::string_view line, size_t line_no) {
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  // Blank is success without an event, so the caller skips the line but still counts it.
  if (line.empty()) return std::optional<json::Value>();
  json::ParseOptions options;
  options.exact_numbers = false;
  auto value = json::Parse(line, options);
  if (!value.ok()) {
    return schemaInvalid(
        Sprintf("invalid helper event JSON on line %d: %s", line_no, value.error().text()));
  }
  if (!value->is_object()) {
    return schemaInvalid(Sprintf("invalid helper event JSON on line %d: %s", line_no,
                                 "the line is not a JSON object"));
  }
  return std::optional<json::Value>(std::move(value).value());
}

Result<json::Array> parseHelperJSONL(std::string_view text) {
  json::Array out;
  size_t line_no = 0;
  size_t start = 0;
  // start may equal the size: empty text or a final newline gives one last blank line, and the
  // break at the end of the text closes the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::optional<json::Value> event =
        TRY(parseHelperJSONLine(text.substr(start, end - start), ++line_no));
    if (event.has_value()) out.push_back(std::move(*event));
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

// A list is checked for shape and returned as it is, while text goes through the JSONL parser; an
// empty list or blank text is valid and gives no events.
Result<json::Array> parseHelperEvents(const json::Value& source) {
  if (source.is_array()) {
    const json::Array& items = source.as_array();
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_map())
        return schemaInvalid(Sprintf("helper event %d must be an object", i + 1));
    }
    return items;
  }
  if (source.is_string()) return parseHelperJSONL(source.as_string());
  return schemaInvalid(
      "helper events must be provided as JSONL text, a path, or a list of objects");
}

// Works on the caller's transaction: finds and locks the supervisor, changes its records, then
// appends the event. The refusals come before the first write.
Result<json::Value> recordSuperviseReportEvent(Context& ctx, db::TxRunner& tx,
                                               std::string_view repository_id,
                                               const superviseReportEvent& event) {
  const supervisorReportRow sup = TRY(findReportSupervisor(ctx, tx, repository_id, event));
  // Can fail for a lookup by id alone, since a lookup by session already matched it.
  if (!event.SessionID.empty() && event.SessionID != sup.SessionID) {
    return rpc::NewError(rpc::codes::kInvalidTransition, "session_id does not match supervisor_id");
  }
  // Also stops a batch from going on after an exit: an agent_exited followed by progress for the
  // same supervisor_id finds the state stopped here.
  if (!isActiveSupervisorState(sup.State)) {
    return rpc::NewError(
        rpc::codes::kInvalidTransition,
        Sprintf("supervise report requires an active supervisor (state=%s)", sup.State));
  }
  const std::string now = toolkit::nowString();
  std::string state = sup.State;
  if (event.EventType == "agent_exited") {
    const std::string reason = exitReason(event.Payload);
    TRY(tx.Exec(ctx, kStopSupervisor, {repository_id, sup.SupervisorID, now, reason}));
    TRY(tx.Exec(ctx, kStopPointer, {repository_id, sup.SupervisorID, now}));
    // Without a pointer row kStopPointer changes nothing and there is no daemon id to stop by.
    if (!sup.DaemonSupervisorID.empty()) {
      TRY(tx.Exec(ctx, kStopDaemon, {repository_id, sup.DaemonSupervisorID, now, reason}));
    }
    state = "stopped";
    releaseSupervisorPipe(sup.Cwd, sup.StdinPipePath);
  } else {
    TRY(refreshSupervisorHeartbeat(ctx, tx, repository_id, sup.SupervisorID, sup.DaemonSupervisorID,
                                   now));
  }

  json::Value payload = json::Obj({
      {"supervisor_id", json::Value(sup.SupervisorID)},
      {"daemon_supervisor_id", OptText(sup.DaemonSupervisorID).ToJson()},
      {"session_id", json::Value(sup.SessionID)},
      {"control_event_type", json::Value(event.EventType)},
  });
  if (!event.PacketID.empty()) payload["packet_id"] = json::Value(event.PacketID);
  if (!event.ReportedAt.empty()) payload["reported_at"] = json::Value(event.ReportedAt);
  // A map value comes in two forms, object and record, each with its own accessor; an empty one is
  // left out of the stored event.
  const bool has_payload = event.Payload.is_object()   ? !event.Payload.as_object().empty()
                           : event.Payload.is_record() ? !event.Payload.as_record().empty()
                                                       : false;
  if (has_payload) payload["payload"] = event.Payload;
  const std::string type = "supervisor." + event.EventType;
  // Run and session come from the locked row, not from the request, so the event is tied to the
  // supervisor's own session.
  TRY(toolkit::appendEvent(ctx, tx, repository_id,
                           {.run_id = sup.RunID,
                            .actor_session_id = sup.SessionID,
                            .type = type,
                            .payload = std::move(payload)}));

  return json::Obj({{"supervisor_id", json::Value(sup.SupervisorID)},
                    {"session_id", json::Value(sup.SessionID)},
                    {"event_type", json::Value(event.EventType)},
                    {"recorded_at", json::Value(now)},
                    {"state", json::Value(state)}});
}

Result<parsedReport> parseSuperviseReportEvents(Context& ctx, db::Runner& runner,
                                                std::string_view repository_id,
                                                const json::Value& params) {
  parsedReport out;
  // Presence of the key selects the single form, so a null event_type is refused as missing rather
  // than read as a batch.
  if (params.find("event_type") != nullptr) {
    out.events.push_back(TRY(normalizeSuperviseReportEvent(params, "", "", 0)));
    return out;
  }
  out.batch = true;
  // The source is read before the ids are checked, so a refused events_path is reported ahead of a
  // missing id.
  const json::Value source = TRY(helperEventSource(ctx, runner, repository_id, params));
  const std::string session_id = TRY(optionalString(params, "session_id"));
  const std::string supervisor_id = TRY(optionalString(params, "supervisor_id"));
  if (session_id.empty() && supervisor_id.empty()) {
    return schemaInvalid("session_id or supervisor_id is required");
  }
  const json::Array raw = TRY(parseHelperEvents(source));
  if (raw.size() > kMaxReportEvents) {
    return schemaInvalid(Sprintf("supervise.report takes at most %d events per request (got %d)",
                                 static_cast<int64_t>(kMaxReportEvents),
                                 static_cast<int64_t>(raw.size())));
  }
  out.events.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    out.events.push_back(
        TRY(normalizeSuperviseReportEvent(raw[i], session_id, supervisor_id, i + 1)));
  }
  return out;
}

Result<json::Value> HandleSuperviseReport(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  // Parsing, with its file read, is finished before the transaction opens, so no supervisor row is
  // locked meanwhile.
  const parsedReport parsed =
      TRY(parseSuperviseReportEvents(ctx, runner, repository_id, envelope.params));
  // Reached by an empty batch, as a single report yields one event; below this point front() and
  // back() have an item.
  if (parsed.events.empty()) {
    return json::Obj({{"events_recorded", json::Value(0)},
                      {"results", json::Value::EmptyArray()},
                      {"state", json::Value()}});
  }
  const json::Value results =
      TRY(toolkit::withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
        json::Value list = json::Value::EmptyArray();
        for (const superviseReportEvent& event : parsed.events) {
          list.push_back(TRY(recordSuperviseReportEvent(ctx, tx, repository_id, event)));
        }
        return list;
      }));
  const json::Array& items = results.as_array();
  if (!parsed.batch) return items.front();
  // The batch's state is that of the last event, even if its items named different supervisors.
  const json::Value* last_state = items.back().find("state");
  return json::Obj({{"events_recorded", json::Value(static_cast<long long>(items.size()))},
                    {"results", results},
                    {"state", last_state != nullptr ? *last_state : json::Value()}});
}

}  // namespace corvaneld::supervisor
