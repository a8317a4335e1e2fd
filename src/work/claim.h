#pragma once
// work.claim_next (and its deprecated name claim_next): hands a session the next job of its run
// under a time-limited lease with its work packet. One transaction: the session row, then the run
// row (so the claims of one run follow one another), the run's overdue leases expired, one
// pending work message picked without ever waiting on a row another transaction holds, its job,
// the new lease, the stored packet and the "queue.claimed" event. Handlers may run on any thread,
// each with its own transaction.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::work {

// The lease length when lease_seconds is absent, not a whole number, or not positive.
inline constexpr int64_t kDefaultLeaseSeconds = 3600;

// Parameters: repository_id, session_id, lease_seconds.
// Result: {status "claimed", packet_id, packet, next_steps: {supervise_send}}, or
// {status "no_work"} (with paused true for a paused run).
Result<json::Value> HandleClaimNext(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope);

}  // namespace corvaneld::work
