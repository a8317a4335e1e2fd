#pragma once
// Lease expiry. There is no timer: the claim (and the recovery methods) expire a run's overdue
// leases inside their own transaction before they look at its work. An expired lease's job goes
// back to the queue, or is parked as stale_lease when it writes the repository and waits for an
// operator's recovery decision; a worktree bound to the lease is marked abandoned. Runs on the
// caller's transaction, from any thread that owns one.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"

namespace corvaneld::work {

// Expires every active lease of the run whose expires_at lies strictly before the daemon's clock
// (whole seconds) and returns one summary per expired lease: {lease_id, job_id, message_id,
// job_state, message_state, repo_write}. Locks the overdue leases together, then per lease its
// job and the job's active worktrees; appends "lease.expired" and, per abandoned worktree,
// "worktree.abandoned". A lease whose job row is missing stays active and is not reported. A job
// already completed, failed, canceled or skipped keeps its state and its message keeps theirs;
// the summary and event then carry those current states.
Result<json::Value> expireLeases(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                 std::string_view run_id);
// The same as of `now` (a time text), for a caller that reads the run's work at that same time
// afterwards. Leases are locked in lease id order, as every other locker of several leases does.
Result<json::Value> expireLeases(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                 std::string_view run_id, const std::string& now);

// The same in two halves, for a caller that reads the overdue leases in a round trip of its own
// making: the statement that reads and locks the overdue leases of the run of a session (as of
// `now`, a time text), and the expiry of the leases it returned.
db::Statement overdueLeasesOfSession(std::string_view repository_id, std::string_view session_id,
                                     const std::string& now);
Result<json::Value> expireOverdueLeases(Context& ctx, db::TxRunner& tx,
                                        std::string_view repository_id, std::string_view run_id,
                                        const std::string& now, const db::Rows& overdue);

}  // namespace corvaneld::work
