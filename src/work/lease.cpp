/*
 * Carries claimed work through its lease: an acknowledgement turns claimed into running, a
 * heartbeat sets a new expiry, and a release puts the job back in the queue or blocks it. Each
 * handler refuses a request that lacks a needed id before a transaction opens; inside it the rows
 * are read, the session's hold on the lease is checked, and the changes are written together with
 * one event on the repository's chain. Acknowledgement and heartbeat send their reads along with
 * BEGIN and pick the results by position, while a release reads row by row because each row names
 * the next.
 */
#include "work/lease.h"

#include <string>
#include <vector>

#include "rpc/codes.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::work {

using runs::activeLeaseFor;
using runs::checkActiveLease;

using toolkit::appendEvent;
using toolkit::boolParam;
using toolkit::expiresAfter;
using toolkit::firstRow;
using toolkit::intParam;
using toolkit::isRepoWrite;
using toolkit::nowString;
using toolkit::oneRow;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::rowByIDStatement;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// ---------------------------------------------------------------------------------------------
// Statements.

constexpr char kAckMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'acked', acked_at = $3::timestamptz, "
    "updated_at = $3::timestamptz WHERE repository_id = $1::text AND message_id = $2::text";
// The job of a message, read by the message's id so that it can travel in the same round trip.
constexpr char kJobOfMessage[] =
    "SELECT * FROM corvaneld.jobs WHERE repository_id = $1::text AND job_id = (SELECT job_id "
    "FROM corvaneld.queue_messages WHERE repository_id = $1::text AND message_id = $2::text) "
    "FOR UPDATE";
// started_at becomes the moment of the acknowledgement and replaces any earlier value, as when a
// job returned to the queue is claimed and acknowledged again.
constexpr char kStartJob[] =
    "UPDATE corvaneld.jobs SET state = 'running', started_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND job_id = $2::text";

// Matches by id alone. HandleHeartbeat has already checked, on the locked lease row, that the
// lease is the session's and active.
constexpr char kHeartbeatSession[] =
    "UPDATE corvaneld.sessions SET last_heartbeat_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND session_id = $2::text";
// The expiry is overwritten, not added to, so a short extension can also bring it nearer.
constexpr char kHeartbeatLease[] =
    "UPDATE corvaneld.leases SET last_heartbeat_at = $3::timestamptz, "
    "expires_at = $4::timestamptz WHERE repository_id = $1::text AND lease_id = $2::text";

// The message a lease is bound to, when the caller names none.
constexpr char kMessageOfLease[] =
    "SELECT * FROM corvaneld.queue_messages WHERE repository_id = $1::text AND "
    "current_lease_id = $2::text LIMIT 1 FOR UPDATE";
constexpr char kReleaseLease[] =
    "UPDATE corvaneld.leases SET state = 'released', released_at = $3::timestamptz, "
    "release_reason = $4::text WHERE repository_id = $1::text AND lease_id = $2::text";
constexpr char kReleaseJob[] =
    "UPDATE corvaneld.jobs SET state = $3::text, current_lease_id = NULL "
    "WHERE repository_id = $1::text AND job_id = $2::text";
// Once current_lease_id is cleared, kMessageOfLease no longer finds the message by this lease.
constexpr char kReleaseMessage[] =
    "UPDATE corvaneld.queue_messages SET state = $3::text, current_lease_id = NULL, "
    "updated_at = $4::timestamptz WHERE repository_id = $1::text AND message_id = $2::text";

// Counted from the time of the heartbeat: at 10:20:00 the default gives an expiry of 10:50:00,
// whatever the old one was.
constexpr int64_t kDefaultExtendSeconds = 1800;

constexpr char kRequeueRepoWrite[] =
    "release --requeue is not supported for repo_write jobs; use corvanel recovery "
    "requeue-stale after operator inspection";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Acknowledge.

namespace {

// The message, its job and the lease, locked in that order: the acknowledgement's reads, in one
// round trip.
std::vector<db::Statement> ackReads(std::string_view repository_id, std::string_view message_id,
                                    std::string_view lease_id) {
  // ackFrom takes the results by position: 0 the message, 1 the job, 2 the lease. A statement
  // added or moved here has to be matched there, including its test on the number of results.
  return {rowByIDStatement(repository_id, "queue_messages", "message_id", message_id, true),
          {kJobOfMessage, {repository_id, message_id}},
          rowByIDStatement(repository_id, "leases", "lease_id", lease_id, true)};
}

// The acknowledgement from the results of ackReads, followed by those of chainHeadStatements
// when the head was read with them.
Result<std::string> ackFrom(Context& ctx, db::TxRunner& tx, std::vector<db::StatementResult>& read,
                            std::string_view repository_id, std::string_view session_id,
                            std::string_view message_id, std::string_view lease_id) {
  db::Row message = TRY(firstRow(read[0]));
  const std::string job_id = textForm(message, "job_id");
  db::Row job = TRY(firstRow(read[1]));
  // This comes before any look at the states, so a session without the lease gets the lease error
  // even for a message already acknowledged. Passing job_id ties the lease to this message's job.
  TRY(checkActiveLease(firstRow(read[2]), session_id, job_id));

  const std::string message_state = textForm(message, "state");
  // A repeated request succeeds without writing: started_at keeps its first value and no second
  // queue.acked is appended.
  if (message_state == "acked") return job_id;
  // Both rows must still be claimed; a claimed message whose job is already running, for example,
  // is refused.
  if (message_state != "claimed" || textForm(job, "state") != "claimed") {
    return rpc::NewError(rpc::codes::kInvalidTransition, "work must be claimed before ack");
  }
  const std::string now = nowString();
  const toolkit::Event event{.run_id = textForm(job, "run_id"),
                             .job_id = job_id,
                             .message_id = message_id,
                             .lease_id = lease_id,
                             .actor_session_id = session_id,
                             .type = "queue.acked",
                             .payload = json::Value::EmptyObject()};
  std::vector<db::Statement> writes = {{kAckMessage, {repository_id, message_id, now}},
                                       {kStartJob, {repository_id, job_id, now}}};
  // Five results are the three of ackReads plus two for the chain's head, as HandleAckWork asks
  // for. ackInline reads only the three, and its event goes through appendEvent, which is given no
  // position. Either way the writes are handed over with the event, so the rows and the event
  // change in the same transaction.
  if (read.size() == 5) {
    // The chain's head came with the reads: the writes and the event go with the COMMIT.
    toolkit::ChainPosition position = TRY(toolkit::chainPositionFrom(read[3], read[4]));
    TRY(toolkit::appendEventAt(tx, repository_id, event, position, std::move(writes)));
  } else {
    TRY(appendEvent(ctx, tx, repository_id, event, std::move(writes)));
  }
  return job_id;
}

}  // namespace

// Acknowledges within the caller's transaction and returns the job's id; committing is left to the
// caller. The ids have to be filled in already, as the check for empty ones is made in
// HandleAckWork.
Result<std::string> ackInline(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                              std::string_view session_id, std::string_view message_id,
                              std::string_view lease_id) {
  std::vector<db::StatementResult> read =
      TRY(tx.Pipeline(ctx, ackReads(repository_id, message_id, lease_id)));
  return ackFrom(ctx, tx, read, repository_id, session_id, message_id, lease_id);
}

Result<json::Value> HandleAckWork(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string session_id = stringParam(envelope, "session_id");
  const std::string message_id = stringParam(envelope, "message_id");
  const std::string lease_id = stringParam(envelope, "lease_id");
  if (session_id.empty() || message_id.empty() || lease_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "work.ack requires session_id, message_id, and lease_id");
  }
  // The reads and the chain's head travel with BEGIN and the lock; the writes and the event row
  // with the COMMIT.
  std::vector<db::Statement> first = ackReads(repository_id, message_id, lease_id);
  // These go after the three reads, so that ackFrom finds them at 3 and 4.
  for (db::Statement& stmt : toolkit::chainHeadStatements(repository_id)) {
    first.push_back(std::move(stmt));
  }
  return withTx(
      ctx, runner, repository_id, std::move(first),
      [&](db::TxRunner& tx, std::vector<db::StatementResult>& read) -> Result<json::Value> {
        const std::string job_id =
            TRY(ackFrom(ctx, tx, read, repository_id, session_id, message_id, lease_id));
        return json::Obj({{"status", "acked"}, {"job_id", job_id}});
      });
}

// ---------------------------------------------------------------------------------------------
// Heartbeat.

Result<json::Value> HandleHeartbeat(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const int64_t extend_seconds = intParam(envelope, "extend_seconds", kDefaultExtendSeconds);
  const std::string session_id = stringParam(envelope, "session_id");
  const std::string lease_id = stringParam(envelope, "lease_id");
  if (session_id.empty() || lease_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "work.heartbeat requires session_id and lease_id");
  }
  // The lease and the chain's head are read with BEGIN and the lock; the writes and the event
  // row go with the COMMIT.
  std::vector<db::Statement> first = {
      rowByIDStatement(repository_id, "leases", "lease_id", lease_id, /*for_update=*/true)};
  for (db::Statement& stmt : toolkit::chainHeadStatements(repository_id)) {
    first.push_back(std::move(stmt));
  }
  return withTx(
      ctx, runner, repository_id, std::move(first),
      [&](db::TxRunner& tx, std::vector<db::StatementResult>& read) -> Result<json::Value> {
        db::Row lease = TRY(firstRow(read[0]));
        // The session's own lease that has been released (its job completed, blocked or given back,
        // perhaps by a request whose answer it never heard) is named as such, so that the agent
        // does not take it for work lost to another session.
        if (textForm(lease, "state") == "released" &&
            textForm(lease, "owner_session_id") == session_id) {
          // A missing, null or empty reason gives the short text. A release without a reason
          // stores "released", so its session later reads "lease is released: released".
          auto reason = lease.find("release_reason");
          if (reason == lease.end() || reason->second.is_null() ||
              textForm(reason->second).empty()) {
            return rpc::NewError(rpc::codes::kLeaseError, "lease is released");
          }
          return rpc::NewError(rpc::codes::kLeaseError,
                               "lease is released: " + textForm(reason->second));
        }
        // Another session's released lease passes the branch above and is judged here like any
        // other. The job id is empty because a heartbeat names no job.
        lease = TRY(checkActiveLease(std::move(lease), session_id, ""));
        const std::string now = nowString();
        // One text goes into the lease row, the event and the answer, so the client is told the
        // expiry that is stored.
        const std::string expires_at = expiresAfter(extend_seconds);
        // The lease is result 0 here, so the chain's head is at 1 and 2, not at 3 and 4 as in an
        // acknowledgement.
        toolkit::ChainPosition position = TRY(toolkit::chainPositionFrom(read[1], read[2]));
        TRY(toolkit::appendEventAt(
            tx, repository_id,
            {.run_id = textForm(lease, "run_id"),
             .job_id = textForm(lease, "resource_id"),
             .lease_id = lease_id,
             .actor_session_id = session_id,
             .type = "lease.heartbeat",
             .payload = json::Obj({{"expires_at", expires_at}})},
            position,
            {{kHeartbeatSession, {repository_id, session_id, now}},
             {kHeartbeatLease, {repository_id, lease_id, now, expires_at}}}));
        return json::Obj({{"status", "heartbeat"}, {"expires_at", expires_at}});
      });
}

// ---------------------------------------------------------------------------------------------
// Release.

Result<json::Value> HandleReleaseWork(Context& ctx, db::Runner& runner,
                                      const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string session_id = stringParam(envelope, "session_id");
  const std::string lease_id = stringParam(envelope, "lease_id");
  if (session_id.empty() || lease_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "work.release requires session_id and lease_id");
  }
  const std::string given_message_id = stringParam(envelope, "message_id");
  std::string reason = stringParam(envelope, "reason");
  // Filled in here so that the lease row and the event both carry a reason that is not empty.
  if (reason.empty()) reason = "released";
  const bool requeue = boolParam(envelope, "requeue");

  // No statement travels with BEGIN: the job's id is known only from the message, and the message
  // may itself have to be found through the lease.
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    db::Row message;
    if (given_message_id.empty()) {
      message = TRY(oneRow(ctx, tx, kMessageOfLease, {repository_id, lease_id}));
    } else {
      message = TRY(
          rowByID(ctx, tx, repository_id, "queue_messages", "message_id", given_message_id, true));
    }
    const std::string message_id = textForm(message, "message_id");
    const std::string job_id = textForm(message, "job_id");
    // Message, job, lease: the order of ackReads is kept, so an acknowledgement and a release of
    // the same work take their locks the same way round.
    db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
    TRY(activeLeaseFor(ctx, tx, repository_id, lease_id, session_id, job_id));
    // A message of an earlier attempt of the same job passes the job check above; releasing it
    // would leave the live message acked under a released lease, or put a second live message
    // beside it. Only the message the lease holds can be released.
    if (textForm(message, "current_lease_id") != lease_id) {
      return rpc::NewError(rpc::codes::kLeaseError, "lease does not belong to the job");
    }
    // Without requeue a repository-writing job can still be released and ends up blocked. The
    // refusal comes before the first write, so nothing has changed.
    if (requeue && isRepoWrite(job))
      return rpc::NewError(rpc::codes::kInvalidTransition, kRequeueRepoWrite);

    const std::string job_state = requeue ? "queued" : "blocked";
    const std::string message_state = requeue ? "pending" : "blocked";
    const std::string now = nowString();
    // Lease, job and message change in one transaction. If the job or the message were left out,
    // it would still name a released lease.
    TRY(tx.Exec(ctx, kReleaseLease, {repository_id, lease_id, now, reason}));
    TRY(tx.Exec(ctx, kReleaseJob, {repository_id, job_id, job_state}));
    TRY(tx.Exec(ctx, kReleaseMessage, {repository_id, message_id, message_state, now}));
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = textForm(job, "run_id"),
                     .job_id = job_id,
                     .message_id = message_id,
                     .lease_id = lease_id,
                     .actor_session_id = session_id,
                     .type = "lease.released",
                     .payload = json::Obj({{"reason", reason}, {"job_state", job_state}})}));
    return json::Obj({{"status", "released"}, {"job_state", job_state}});
  });
}

}  // namespace corvaneld::work
