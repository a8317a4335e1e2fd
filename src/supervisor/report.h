#pragma once
// Supervisor event reports: a supervised agent's supervisor program writes events as JSON lines,
// and a client hands them to the daemon with supervise.report, one event or a batch (inline
// objects, JSON-lines text, or a JSON-lines file inside the repository's scratch directory). An
// event never starts or attaches a supervisor: agent_exited stops it, every other event only
// refreshes its heartbeat; each is appended to the repository's event log as "supervisor.<type>".
// A batch, of at most kMaxReportEvents events, is checked whole before anything is written and
// recorded in one transaction, whole or not at all. Any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::supervisor {

inline constexpr std::string_view kHelperEventSchema = "corvanel.supervisor_helper.event.v1";
// The most bytes of an events file supervise.report reads.
inline constexpr size_t kMaxEventsFileBytes = 8 << 20;
// The most events one supervise.report records: each locks the supervisor's row and extends the
// repository's event chain inside one transaction that holds the repository lock.
inline constexpr size_t kMaxReportEvents = 500;

// One checked event with its defaults filled in.
struct superviseReportEvent {
  std::string EventType;
  std::string SessionID;     // may be empty
  std::string SupervisorID;  // may be empty; at least one of the two is not
  std::string PacketID;
  json::Value Payload;     // always an object
  std::string ReportedAt;  // as given, never parsed
};

// True for the six report event types.
bool isSuperviseReportEventType(std::string_view type);

// Checks one raw event and fills in its defaults. `index` is the event's 1-based position in a
// batch (its messages then start with "helper event <index> "), 0 for a single event.
Result<superviseReportEvent> normalizeSuperviseReportEvent(const json::Value& raw,
                                                           std::string_view default_session_id,
                                                           std::string_view default_supervisor_id,
                                                           size_t index);

// Objects of JSON-lines text: each line trimmed, blank lines skipped, every other line one JSON
// object (numbers as doubles). Lines are counted from 1, blank ones included; the first line that
// is not an object fails with schema_invalid "invalid helper event JSON on line <n>: <fault>".
Result<json::Array> parseHelperJSONL(std::string_view text);
// One line of such text (`line_no` for the message): nothing when it is blank.
Result<std::optional<json::Value>> parseHelperJSONLine(std::string_view line, size_t line_no);

// A batch source as objects: a list of objects copied, text read with parseHelperJSONL.
Result<json::Array> parseHelperEvents(const json::Value& source);

// Applies one event to its supervisor inside `tx` and appends it to the event log; the result
// object holds supervisor_id, session_id, event_type, recorded_at and state.
Result<json::Value> recordSuperviseReportEvent(Context& ctx, db::TxRunner& tx,
                                               std::string_view repository_id,
                                               const superviseReportEvent& event);

// The events of a supervise.report request, and whether it was the batch form. An events_path is
// read beneath the repository's root and must lie in its .corvanel/scratch directory.
struct parsedReport {
  std::vector<superviseReportEvent> events;
  bool batch = false;
};
Result<parsedReport> parseSuperviseReportEvents(Context& ctx, db::Runner& runner,
                                                std::string_view repository_id,
                                                const json::Value& params);

// supervise.report (capability claim).
Result<json::Value> HandleSuperviseReport(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope);

}  // namespace corvaneld::supervisor
