#pragma once
// What an agent does with the lease it claimed a job under: acknowledge the work (the job starts
// running), heartbeat (the lease lives longer) and release (the job goes back to the queue or
// waits blocked). Every method checks the caller's lease under the lease row's lock before it
// changes anything. ackInline is the one acknowledge transition; review submission and
// auto-finalize call it inside their own transactions. Handlers may run on any thread, each with
// its own transaction.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::work {

// work.ack, ack. Parameters: repository_id, session_id, message_id, lease_id.
// Result: {status "acked", job_id}.
Result<json::Value> HandleAckWork(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope);
// work.heartbeat, heartbeat. Parameters: repository_id, session_id, lease_id, extend_seconds
// (default 1800). Result: {status "heartbeat", expires_at}.
Result<json::Value> HandleHeartbeat(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope);
// work.release, release. Parameters: repository_id, session_id, lease_id, message_id (optional),
// reason (default "released"), requeue (default false). Result: {status "released", job_state}.
Result<json::Value> HandleReleaseWork(Context& ctx, db::Runner& runner,
                                      const rpc::Envelope& envelope);

// Acknowledges the claimed work message inside `tx`: locks the message, then its job, then
// checks the lease against the session and that job. A message already acked is success with
// nothing written; a claimed message of a claimed job becomes acked and the job running, with
// "queue.acked"; anything else is invalid_transition. Returns the message's job id.
Result<std::string> ackInline(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                              std::string_view session_id, std::string_view message_id,
                              std::string_view lease_id);

}  // namespace corvaneld::work
