#pragma once
// The supervision read views: supervise.status (a session's newest supervisor with its liveness,
// lease progress, stall state and lane attestation), supervise.list (a run's supervisors) and
// supervise.reattach_status (whether each supervisor's three records agree with each other and
// with its live process). They only read, statement by statement on the shared runner, and every
// age is decided against the daemon's clock (toolkit::clock()). Also the small readers and the
// stall rule the status and dashboard views share. Any thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::supervisor {

// The stall threshold of the supervision views, in seconds.
inline constexpr int64_t kSupervisorStallSeconds = 300;
// A lease longer than this never stalls by age (one day).
inline constexpr int64_t kTrackedLeaseSeconds = 86400;

// Supervisor states: terminal (lost, stopped) and active (starting, attached, detached).
const std::set<std::string, std::less<>>& supervisorTerminalStates();
const std::set<std::string, std::less<>>& supervisorActiveStates();

// True when the query returns at least one row; a failure of the statement is returned.
Result<bool> rowExists(Context& ctx, db::Queryer& runner, std::string_view sql,
                       const db::Args& args = {});

// An integer out of a row value: integers, doubles without fraction, non-empty text that reads
// as a base-10 integer with an optional sign. Nothing for everything else (null, other text,
// fractions, booleans, exact JSON-number text).
// (Its own namespace: supervision's records read integers more leniently under the same name.)
namespace readviews {
std::optional<int64_t> intValueOptional(const db::Value& value);
std::optional<int64_t> intValueOptional(const json::Value& value);
}  // namespace readviews

// "" for null, text unchanged, any other value in its plain text form.
std::string superviseString(const db::Value& value);
// A time value as RFC 3339 text in UTC, whole seconds; null for null; anything else as it is.
json::Value timestampValue(const db::Value& value);
// A time from a time value or from non-empty RFC 3339 text; nothing for anything else.
std::optional<base::TimePoint> parseTimeValue(const db::Value& value);

// The stall rule. A copy of every column of `row` (as JSON), the three heartbeat columns as
// whole-second UTC texts, and last_progress_at, last_progress_age_seconds, stall_after_seconds,
// lease_duration_seconds, lease_expired, stalled and lease_expires_at. Stalled: the lease has
// expired, or the last progress is at least `stall_after_seconds` old and the lease lasts at most
// one day (or its length is unknown). `now` is whole seconds in UTC. Never fails.
json::Value enrichSupervisorProgress(const db::Row& row, base::TimePoint now,
                                     int64_t stall_after_seconds);

// The reattach classification of one reattach row (see supervise.reattach_status).
struct reattachClass {
  std::string state;
  std::string reason;  // "" is answered as null
  std::string action;
};
reattachClass reattachState(const db::Row& row, bool pid_alive,
                            const std::optional<std::string>& current_start_token);
std::string pidIdentity(const db::Row& row, bool pid_alive,
                        const std::optional<std::string>& current_start_token);

Result<json::Value> HandleSuperviseStatus(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope);
Result<json::Value> HandleSuperviseList(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope);
Result<json::Value> HandleSuperviseReattachStatus(Context& ctx, db::Runner& runner,
                                                  const rpc::Envelope& envelope);

}  // namespace corvaneld::supervisor
