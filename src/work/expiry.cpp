/*
 * Ends active leases whose time has run out and puts their jobs back in a state that fits. The
 * overdue leases are selected and locked first, by run or by a session's run, and
 * expireOverdueLeases then handles them one by one: lease, job and message, event, worktrees.
 * Everything runs in the caller's transaction with a single time for selection and stamps. Jobs
 * that had already ended keep their state, and jobs that write to the repository are set aside
 * instead of queued again.
 */
#include "work/expiry.h"

#include <string>
#include <utility>

#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::work {

using toolkit::appendEvent;
using toolkit::errorsIsNoRows;
using toolkit::isRepoWrite;
using toolkit::nowString;
using toolkit::oneRow;
using toolkit::queryRows;
using toolkit::rowByID;
using toolkit::textForm;
namespace {

// The comparison is strict, so a lease expiring exactly at the given time is not yet overdue.
// COLLATE "C" gives a bytewise order that does not depend on the database's locale, so
// transactions expiring the same leases lock them in the same sequence. The job's ID is read from
// resource_id.
constexpr char kSelectOverdueLeases[] =
    "SELECT lease_id, resource_id FROM corvaneld.leases WHERE repository_id = $1::text AND "
    "run_id = $2::text AND state = 'active' AND expires_at < $3::timestamptz ORDER BY lease_id "
    "COLLATE \"C\" FOR UPDATE";
// Same selection, with the run looked up from the session. An unknown session makes the subquery
// NULL, which equals nothing, so no lease is returned.
constexpr char kSelectOverdueLeasesOfSession[] =
    "SELECT lease_id, resource_id FROM corvaneld.leases WHERE repository_id = $1::text AND "
    "run_id = (SELECT run_id FROM corvaneld.sessions WHERE repository_id = $1::text AND "
    "session_id = $2::text) AND state = 'active' AND expires_at < $3::timestamptz "
    "ORDER BY lease_id COLLATE \"C\" FOR UPDATE";
constexpr char kExpireLease[] =
    "UPDATE corvaneld.leases SET state = 'expired', released_at = $3::timestamptz, "
    "release_reason = 'expired' WHERE repository_id = $1::text AND lease_id = $2::text";
// Leaves current_message_id in place, so the job and the message updated by the next statement
// stay linked.
constexpr char kRequeueJob[] =
    "UPDATE corvaneld.jobs SET state = $3::text, current_lease_id = NULL "
    "WHERE repository_id = $1::text AND job_id = $2::text";
constexpr char kRequeueMessage[] =
    "UPDATE corvaneld.queue_messages SET state = $3::text, current_lease_id = NULL, "
    "updated_at = $4::timestamptz WHERE repository_id = $1::text AND message_id = $2::text";
constexpr char kMessageState[] =
    "SELECT state FROM corvaneld.queue_messages WHERE repository_id = $1::text AND "
    "message_id = $2::text";
// Fetches lease_id so that the caller can pick out one lease's worktrees; those of other leases
// are locked but not changed.
constexpr char kSelectActiveWorktrees[] =
    "SELECT worktree_id, lease_id, base_branch FROM corvaneld.job_worktrees WHERE "
    "repository_id = $1::text AND job_id = $2::text AND state = 'active' FOR UPDATE";
constexpr char kAbandonWorktree[] =
    "UPDATE corvaneld.job_worktrees SET state = 'abandoned' WHERE repository_id = $1::text AND "
    "worktree_id = $2::text";

// The states in which a job has ended. A state missing here would be treated as open, and expiry
// would queue the job again.
bool terminalJobState(const std::string& state) {
  return state == "completed" || state == "failed" || state == "canceled" || state == "skipped";
}

// The job's and its message's current states, for a lease whose job already ended: both stay.
Result<json::Value> currentMessageState(Context& ctx, db::TxRunner& tx,
                                        std::string_view repository_id,
                                        const std::string& message_id) {
  // No message and a message row that is gone both read as JSON null; other database errors are
  // passed on.
  if (message_id.empty()) return json::Value();
  auto row = oneRow(ctx, tx, kMessageState, {repository_id, message_id});
  if (!row.ok()) {
    if (errorsIsNoRows(row.error())) return json::Value();
    return std::move(row).error();
  }
  return row->at("state").ToJson();
}

// Marks the worktrees this lease left active as abandoned, with one event each. Only the rows
// change here.
Status abandonWorktrees(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                        std::string_view run_id, const std::string& job_id,
                        const std::string& lease_id) {
  const db::Rows worktrees =
      TRY(queryRows(ctx, tx, kSelectActiveWorktrees, {repository_id, job_id}));
  for (const db::Row& worktree : worktrees) {
    if (textForm(worktree, "lease_id") != lease_id) continue;
    const std::string worktree_id = textForm(worktree, "worktree_id");
    TRY(tx.Exec(ctx, kAbandonWorktree, {repository_id, worktree_id}));
    TRY(appendEvent(
        ctx, tx, repository_id,
        {.run_id = run_id,
         .job_id = job_id,
         .lease_id = lease_id,
         .type = "worktree.abandoned",
         .payload = json::Obj({{"worktree_id", worktree_id},
                               {"base_branch", worktree.at("base_branch").ToJson()}})}));
  }
  return OkStatus();
}

}  // namespace

// Fixes the time once and passes it on, so that a lease is judged overdue and stamped as released
// by the same clock reading.
Result<json::Value> expireLeases(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                 std::string_view run_id) {
  return expireLeases(ctx, tx, repository_id, run_id, nowString());
}

Result<json::Value> expireLeases(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                                 std::string_view run_id, const std::string& now) {
  const db::Rows leases =
      TRY(queryRows(ctx, tx, kSelectOverdueLeases, {repository_id, run_id, now}));
  return expireOverdueLeases(ctx, tx, repository_id, run_id, now, leases);
}

// Builds the query without running it. Its rows are meant for expireOverdueLeases, and must be
// read in the same transaction, since the row locks end with it.
db::Statement overdueLeasesOfSession(std::string_view repository_id, std::string_view session_id,
                                     const std::string& now) {
  return {kSelectOverdueLeasesOfSession, {repository_id, session_id, now}};
}

// Takes the leases as given and checks neither state nor expiry again, so the rows must come from
// one of the locking selects above, with the same time. Returns one summary per expired lease, or
// an empty array for no rows.
Result<json::Value> expireOverdueLeases(Context& ctx, db::TxRunner& tx,
                                        std::string_view repository_id, std::string_view run_id,
                                        const std::string& now, const db::Rows& leases) {
  json::Value summaries = json::Value::EmptyArray();
  for (const db::Row& lease : leases) {
    const std::string lease_id = textForm(lease, "lease_id");
    const std::string job_id = textForm(lease, "resource_id");
    auto locked = rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true);
    if (!locked.ok()) {
      // Passed over before the first write: the lease keeps its state and gets neither event nor
      // summary.
      if (errorsIsNoRows(locked.error())) continue;
      return std::move(locked).error();
    }
    const db::Row& job = *locked;
    const db::Value& message_value = job.at("current_message_id");
    const std::string message_id = message_value.is_null() ? "" : message_value.TextForm();
    const bool repo_write = isRepoWrite(job);

    // Done before looking at the job's state, because the lease ends even if the job has already
    // finished.
    TRY(tx.Exec(ctx, kExpireLease, {repository_id, lease_id, now}));
    json::Value job_state;
    json::Value message_state;
    const std::string current_state = textForm(job, "state");
    if (terminalJobState(current_state)) {
      // A job that already ended keeps its state; re-queueing it would let it be claimed again.
      job_state = current_state;
      message_state = TRY(currentMessageState(ctx, tx, repository_id, message_id));
    } else {
      // A job that writes to the repository becomes stale_lease with its message blocked, so it is
      // not simply queued again over half-done changes; other jobs go back to queued and pending.
      job_state = repo_write ? "stale_lease" : "queued";
      message_state = repo_write ? "blocked" : "pending";
      TRY(tx.Exec(ctx, kRequeueJob, {repository_id, job_id, job_state.as_string()}));
      if (!message_id.empty()) {
        TRY(tx.Exec(ctx, kRequeueMessage,
                    {repository_id, message_id, message_state.as_string(), now}));
      }
    }
    // Must come before the summary is built, which moves both state values away.
    TRY(appendEvent(
        ctx, tx, repository_id,
        {.run_id = run_id,
         .job_id = job_id,
         .message_id = message_id,
         .lease_id = lease_id,
         .type = "lease.expired",
         .payload = json::Obj({{"job_state", job_state}, {"message_state", message_state}})}));
    // Runs for ended jobs too, so their worktrees do not stay active under an expired lease.
    TRY(abandonWorktrees(ctx, tx, repository_id, run_id, job_id, lease_id));
    summaries.push_back(
        json::Obj({{"lease_id", lease_id},
                   {"job_id", job_id},
                   {"message_id", message_id.empty() ? json::Value() : json::Value(message_id)},
                   {"job_state", std::move(job_state)},
                   {"message_state", std::move(message_state)},
                   {"repo_write", repo_write}}));
  }
  return summaries;
}

}  // namespace corvaneld::work
