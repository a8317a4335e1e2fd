/*
 * Ends a session's leased work on a job in one of two ways: blocked, with a blocker row recorded,
 * or completed, which also enqueues dependents and may end the run. Both handlers check the
 * envelope's required fields first, then work inside withTx, where they lock the job, prove the
 * session's lease on it, update job, message and lease together, and append one event describing
 * the change. Blocking runs its statements one after another. Completing batches its reads up
 * front and finds each result by position, so the order in which those reads are queued must match
 * the indexes used later.
 */
#include "work/complete.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "rpc/codes.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::work {

using runs::activeLeaseFor;
using runs::checkActiveLease;
using runs::completeRunFrom;
using runs::downstreamReads;
using runs::DownstreamReads;
using runs::enqueueDownstream;
using runs::runCompletionReadsOfJob;
using runs::verifyRequiredArtifactsOf;

using toolkit::appendEvent;
using toolkit::columnText;
using toolkit::firstRow;
using toolkit::newID;
using toolkit::nowString;
using toolkit::OptText;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::rowByIDStatement;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// ---------------------------------------------------------------------------------------------
// Statements.

constexpr char kInsertBlocker[] =
    "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, job_id, session_id, "
    "severity, blocker_kind, description, state, created_at) VALUES ($1::text, $2::text, "
    "$3::text, $4::text, $5::text, $6::text, $7::text, $8::text, 'open', $9::timestamptz)";
// The state is a parameter because a block can leave the job in either of two states. The WHERE
// clause doesn't test the old state, here or in the other updates, so callers must have checked
// the locked job and its lease beforehand.
constexpr char kBlockJob[] =
    "UPDATE corvaneld.jobs SET state = $3::text, current_lease_id = NULL "
    "WHERE repository_id = $1::text AND job_id = $2::text";
// A blocked message keeps its updated_at: nothing about the message itself was decided.
constexpr char kBlockMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'blocked', current_lease_id = NULL "
    "WHERE repository_id = $1::text AND message_id = $2::text";

constexpr char kCompleteJob[] =
    "UPDATE corvaneld.jobs SET state = 'completed', completed_at = $3::timestamptz, "
    "current_lease_id = NULL WHERE repository_id = $1::text AND job_id = $2::text";
constexpr char kCompleteMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'completed', completed_at = $3::timestamptz, "
    "updated_at = $3::timestamptz, current_lease_id = NULL "
    "WHERE repository_id = $1::text AND message_id = $2::text";

// Shared by both handlers, which differ in the reason: 'blocked' or 'completed'. completedBy reads
// that reason back, so the text has to stay in step with it.
constexpr char kReleaseLease[] =
    "UPDATE corvaneld.leases SET state = 'released', released_at = $3::timestamptz, "
    "release_reason = $4::text WHERE repository_id = $1::text AND lease_id = $2::text";

// Builds the answer for a first completion and for a repeated one, which keeps the two identical
// to the caller.
json::Value completed(const std::string& job_id) {
  return json::Obj({{"status", "completed"}, {"job_id", job_id}});
}

// Whether `lease` is the session's own lease of `job` that an earlier complete already released,
// and the job still stands completed by it (a complete writes the same time to the job's
// completed_at and the lease's released_at). An agent that lost that complete's answer and
// completes again is told the same success, and nothing is written twice.
bool completedBy(const db::Row& job, const db::Row& lease, std::string_view session_id) {
  // Being released is not enough, since blocking releases the lease too; the reason tells the two
  // apart.
  return textForm(lease, "state") == "released" &&
         textForm(lease, "release_reason") == "completed" &&
         textForm(lease, "owner_session_id") == session_id &&
         textForm(lease, "resource_id") == textForm(job, "job_id") &&
         textForm(job, "state") == "completed" &&
         textForm(job, "completed_at") == textForm(lease, "released_at");
}

}  // namespace

Result<json::Value> HandleBlockWork(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string session_id = stringParam(envelope, "session_id");
  const std::string job_id = stringParam(envelope, "job_id");
  const std::string lease_id = stringParam(envelope, "lease_id");
  const std::string kind = stringParam(envelope, "kind");
  const std::string severity = stringParam(envelope, "severity");
  const std::string description = stringParam(envelope, "description");
  if (session_id.empty() || job_id.empty() || lease_id.empty() || kind.empty() ||
      severity.empty() || description.empty()) {
    return rpc::NewError(
        rpc::codes::kSchemaInvalid,
        "work.block requires session_id, job_id, lease_id, kind, severity, and description");
  }
  // The lease is checked after the job row is read and before the first write, so a session
  // without a valid lease on this job changes nothing.
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
    TRY(activeLeaseFor(ctx, tx, repository_id, lease_id, session_id, job_id));
    const std::string blocker_id = TRY(newID("blk"));
    // A severity of "human_checkpoint" gives "waiting_human"; any other non-empty severity, say
    // "high", gives "blocked". The message state, the event type and the answer say blocked in
    // both cases.
    const std::string job_state = severity == "human_checkpoint" ? "waiting_human" : "blocked";
    const std::string run_id = textForm(job, "run_id");
    const std::string now = nowString();
    // The values bind by position, with severity ahead of kind, the reverse of the order in the
    // required-field check. Both are text, so a swap would not be caught by the casts.
    TRY(tx.Exec(
        ctx, kInsertBlocker,
        {repository_id, blocker_id, run_id, job_id, session_id, severity, kind, description, now}));
    TRY(tx.Exec(ctx, kBlockJob, {repository_id, job_id, job_state}));
    TRY(tx.Exec(ctx, kReleaseLease, {repository_id, lease_id, now, "blocked"}));
    // Read from the row fetched before the updates. The column can be null, and then there is no
    // message to block.
    const OptText message_id = columnText(job, "current_message_id");
    if (!message_id.is_null()) TRY(tx.Exec(ctx, kBlockMessage, {repository_id, *message_id.get()}));
    // The payload holds just the blocker's id and severity; the kind and the description are kept
    // in the blocker row.
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id,
                     .job_id = job_id,
                     .lease_id = lease_id,
                     .actor_session_id = session_id,
                     .type = "job.blocked",
                     .payload = json::Obj({{"blocker_id", blocker_id}, {"severity", severity}})}));
    return json::Obj({{"status", "blocked"}, {"blocker_id", blocker_id}});
  });
}

Result<json::Value> HandleCompleteWork(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string session_id = stringParam(envelope, "session_id");
  const std::string job_id = stringParam(envelope, "job_id");
  const std::string lease_id = stringParam(envelope, "lease_id");
  if (session_id.empty() || job_id.empty() || lease_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "work.complete requires session_id, job_id, and lease_id");
  }
  // Optional, unlike the three ids: an empty summary is accepted and passed on to the event
  // payload, the one place it is written.
  const std::string summary = stringParam(envelope, "summary");
  // One round trip with BEGIN and the lock: the job and the lease, locked in that order, the
  // event chain's head and an event id, one event id per dependent (their count deciding whether
  // the fan-out is a large write), the dependents locked (with which of them to enqueue, the job
  // counting as completed), and the run locked with what decides its end. The writes and the
  // events go with the COMMIT (a run's end takes a round trip more).
  std::vector<db::Statement> first = {
      rowByIDStatement(repository_id, "jobs", "job_id", job_id, true),
      rowByIDStatement(repository_id, "leases", "lease_id", lease_id, true)};
  for (db::Statement& stmt : toolkit::chainHeadStatements(repository_id)) {
    first.push_back(std::move(stmt));
  }
  // The offsets in DownstreamReads count from its own first statement, so the number of statements
  // already queued is added to them. With 4 queued and offsets 0 and 1, the results would be
  // read[4] and read[5].
  const size_t fan_out = first.size();
  DownstreamReads downstream =
      downstreamReads(repository_id, job_id, /*being_completed=*/true);
  for (db::Statement& stmt : downstream.statements) first.push_back(std::move(stmt));
  const size_t event_ids = fan_out + downstream.event_ids;
  // The dependents must be the last of the downstream statements, because the run's reads are
  // later taken from dependents + 1 to the end. Anything queued after the run's reads would be
  // handed to completeRunFrom as well.
  const size_t dependents = fan_out + downstream.dependents;
  for (db::Statement& stmt : runCompletionReadsOfJob(repository_id, job_id)) {
    first.push_back(std::move(stmt));
  }
  return withTx(
      ctx, runner, repository_id, std::move(first),
      [&](db::TxRunner& tx, std::vector<db::StatementResult>& read) -> Result<json::Value> {
        db::Row job = TRY(firstRow(read[0]));
        db::Row lease = TRY(firstRow(read[1]));
        // Must come before the checks below: a repeated complete finds the job completed, not
        // running, and the next call moves the lease row away.
        if (completedBy(job, lease, session_id)) return completed(job_id);
        TRY(checkActiveLease(std::move(lease), session_id, job_id));
        if (textForm(job, "state") != "running") {
          return rpc::NewError(rpc::codes::kInvalidTransition,
                               "job must be running before completion");
        }
        // Runs before any write is built, so a job whose required artifacts fail the check stays
        // running with its lease held.
        TRY(verifyRequiredArtifactsOf(ctx, tx, repository_id, job));
        const std::string run_id = textForm(job, "run_id");
        // One timestamp serves the job and the lease. Taking the time twice could make them
        // differ, and completedBy would then no longer recognise a repeated complete.
        const std::string now = nowString();
        std::vector<db::Statement> writes = {{kCompleteJob, {repository_id, job_id, now}}};
        const OptText message_id = columnText(job, "current_message_id");
        if (!message_id.is_null()) {
          writes.push_back({kCompleteMessage, {repository_id, *message_id.get(), now}});
        }
        writes.push_back({kReleaseLease, {repository_id, lease_id, now, "completed"}});
        // Depends on the chain head's statements sitting directly after the job and the lease, at
        // indexes 2 and 3.
        toolkit::ChainPosition position = TRY(toolkit::chainPositionFrom(read[2], read[3]));
        // The updates travel with the event: three when the job has a message, otherwise two. The
        // vector is moved from here and must not be used again.
        TRY(toolkit::appendEventAt(tx, repository_id,
                                   {.run_id = run_id,
                                    .job_id = job_id,
                                    .message_id = message_id,
                                    .lease_id = lease_id,
                                    .actor_session_id = session_id,
                                    .type = "job.completed",
                                    .payload = json::Obj({{"summary", summary}})},
                                   position, std::move(writes)));
        for (const db::Row& drawn : read[event_ids].rows) {
          position.spare_ids.push_back(toolkit::intValue(drawn.at("event_id")));
        }
        // Puts the ids in ascending order whatever order the rows came in: 43, 41, 42 becomes 41,
        // 42, 43.
        std::sort(position.spare_ids.begin(), position.spare_ids.end());
        TRY(enqueueDownstream(tx, repository_id, read[dependents].rows, toolkit::BulkWrite::kFanOut,
                              position));
        // Enqueueing a blocked dependent leaves it open, so the run's end reads the same before
        // and after it.
        std::vector<db::StatementResult> run_read(
            std::make_move_iterator(read.begin() + dependents + 1),
            std::make_move_iterator(read.end()));
        TRY(completeRunFrom(ctx, tx, repository_id, run_id, run_read));
        return completed(job_id);
      });
}

}  // namespace corvaneld::work
