#pragma once
// The job and run transitions that many methods share once they hold a transaction: the lease
// check, the required-artifact check, enqueueing a job as a work message, enqueueing the
// dependents whose dependency and verdict gates opened after a job completed, finishing a run
// (completed, failed or canceled) with its idle sessions closed, and three small rules (a
// session's lane attestation, the operator label rule, fresh reviewers).
//
// Each runs on the caller's transaction, locks the rows it changes with FOR UPDATE in the order
// of its steps, appends its own events and returns failures without committing or rolling back:
// the caller's withTx undoes everything on failure. Callers append their own event (say
// "job.completed") before they call maybeEnqueueDownstream and maybeCompleteRun, so the chain
// reads cause first, consequences after. A transaction belongs to one thread; the functions keep
// no state.
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "toolkit/bulk_writes.h"
#include "toolkit/events.h"

namespace corvaneld::runs {

// The lease row, locked, when it is active, owned by `session_id`, bound to `job_id` (when that
// is non-empty) and not expired by the daemon's clock (an expiry before the current whole second);
// lease_error otherwise. A missing lease is
// the no-rows error.
Result<db::Row> activeLeaseFor(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                               std::string_view lease_id, std::string_view session_id,
                               std::string_view job_id);
// The same checks on a lease row the caller read itself (rowByIDStatement with FOR UPDATE in a
// pipeline); a failed read is returned as it is.
Result<db::Row> checkActiveLease(Result<db::Row> lease, std::string_view session_id,
                                 std::string_view job_id);

// Whether the job has an artifact row with the logical name, kind and path of the expected
// artifact entry (an object of the job's expected_artifacts_json).
Result<bool> expectedArtifactPublished(Context& ctx, db::Queryer& tx,
                                       std::string_view repository_id, std::string_view job_id,
                                       const json::Value& entry);

// invalid_transition "required artifact is missing: ..." for the first expected artifact whose
// `required` is the boolean true and that has no matching artifact row of the job.
Status verifyRequiredArtifacts(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                               std::string_view job_id);
// The same for a job row the caller holds (read in this transaction).
Status verifyRequiredArtifactsOf(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                                 const db::Row& job);

// Gives a blocked or queued job a new pending work message, marks it queued and appends
// "queue.message_enqueued"; returns the message id. A job that still has a live work message
// fails on the schema's one-live-work-message rule.
Result<std::string> enqueueJob(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                               std::string_view job_id);

// After `completed_job_id` completed, the caller's own events appended: enqueues each blocked
// dependent whose gates all pass. The dependents' reads take a round trip of their own.
Status maybeEnqueueDownstream(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                              std::string_view completed_job_id);
// The same in two halves, for a caller that sends the reads in a round trip of its own making:
// the statements that draw an event id for each dependent (to send after the chain's head, into
// the position's spare ids) and so count them (as the rule of large writes asks, bulk_writes.h:
// their jobs and dependency rows counted in the statistics before they are read), then lock them
// in job id order and tell which to enqueue; and the enqueueing from the read's rows, whose
// events follow the caller's at that position.
//
// `being_completed`: the read is made in the transaction that completes the job, before its row
// is marked; the job then counts as completed for its dependents' gates.
struct DownstreamReads {
  std::vector<db::Statement> statements;
  size_t event_ids = 0;   // the statement whose rows are the drawn ids (`event_id`)
  size_t dependents = 0;  // the dependents' read, the last statement
};
DownstreamReads downstreamReads(std::string_view repository_id, std::string_view completed_job_id,
                                bool being_completed);
// The columns of a job (alias j) that enqueueing reads from its row, for the statements whose
// rows enqueueDownstream takes: a row of every column would cost a large start more to decode
// than everything else it does.
#define CV_ENQUEUE_JOB_COLUMNS                                                    \
  "j.job_id, j.run_id, j.workflow_job_id, j.role_id, j.state, j.max_attempts, " \
  "j.lane_selector_json"
// `write`: the start's enqueueing of its roots, or a completion's fan-out (bulk_writes.h).
// `position` holds an event id to spare for each job to enqueue: their messages, the jobs' moves
// and their events go as a statement each, queued.
Status enqueueDownstream(db::TxRunner& tx, std::string_view repository_id, db::Rows& dependents,
                         toolkit::BulkWrite write, toolkit::ChainPosition& position);

// True when every dependency of the job has its upstream job completed with, where the gate
// asks for verdicts, an accepting latest verdict (decided in one statement, the same rule the
// downstream read applies).
Result<bool> dependenciesSatisfied(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                                   std::string_view job_id);

// The verdict names a gate's `requires_verdict` lists; anything but a list gives none.
std::set<std::string> requiredVerdicts(const json::Value& gate_value);

// The job's newest verdict (ties: the highest verdict id); "" when it has none.
Result<std::string> latestVerdict(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                                  std::string_view job_id);

// Every state a job can be in but completed, skipped and canceled, as a SQL list: the jobs that
// keep a run from completing.
inline constexpr std::string_view kOpenJobStatesSQL =
    "'blocked', 'queued', 'claimed', 'running', 'stale_lease', 'waiting_human', 'failed'";

// Fails a running run with a failed job, completes (or, with nothing completed, cancels) a
// running run whose jobs are all completed, skipped or canceled; otherwise changes nothing.
Status maybeCompleteRun(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                        std::string_view run_id);
// The same in two halves: the run locked and whether it has failed and open jobs (three
// statements for a caller's round trip), and the decision from their results.
std::vector<db::Statement> runCompletionReads(std::string_view repository_id,
                                              std::string_view run_id);
// The same reads for the run of a job that the transaction is completing, made before the job's
// row is marked (so the job is not counted open), by the job's id alone.
std::vector<db::Statement> runCompletionReadsOfJob(std::string_view repository_id,
                                                   std::string_view completing_job_id);
Status completeRunFrom(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                       std::string_view run_id, std::vector<db::StatementResult>& read);

// Closes, in registration order, each active session of the run that holds no active lease.
Status closeRemainingSessions(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                              std::string_view run_id, std::string_view source,
                              std::string_view reason);

// {attested, state, reason, supervisor_id, pid} from the session's newest attached supervisor.
// Never fails: inside a transaction the lookup runs under a savepoint, so a failing statement
// answers "unattested" without spoiling the caller's transaction.
json::Value sessionLaneAttestation(Context& ctx, db::Queryer& runner,
                                   std::string_view repository_id, std::string_view session_id);
// The same lookup as one statement, for a caller that sends it in a pipeline of its own outside
// any transaction, and the attestation from that statement's rows.
db::Statement laneAttestationStatement(std::string_view repository_id, std::string_view session_id);
json::Value laneAttestationFrom(const db::Rows& rows);

// The label trimmed and lower-cased; invalid_transition when it does not match
// ^[a-z0-9._-]{1,64}$ or is reserved (the fixed words and the workflow's lane ids).
Result<std::string> validateOperatorLabel(std::string_view label, const json::Value& workflow);

// True when some review job asks for a fresh reviewer session.
bool workflowDeclaresFreshReviewer(const json::Value& workflow);

}  // namespace corvaneld::runs
