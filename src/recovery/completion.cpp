/*
 * Completes a recovered job inside the caller's transaction. Required artifacts are checked first,
 * then the job, message and lease updates go to appendEvent together with the job.completed event,
 * and after that come downstream jobs and the run. A failing step returns early, so the caller
 * must not commit after an error.
 */
#include "recovery/completion.h"

#include <string>
#include <utility>
#include <vector>

#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::recovery {
namespace {

// No check of the previous state here: the caller must already know the job may complete.
constexpr char kCompleteJob[] =
    "UPDATE corvaneld.jobs SET state = 'completed', completed_at = $3::timestamptz, "
    "current_lease_id = NULL WHERE repository_id = $1::text AND job_id = $2::text";
constexpr char kCompleteMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'completed', completed_at = $3::timestamptz, "
    "updated_at = $3::timestamptz, current_lease_id = NULL WHERE repository_id = $1::text AND "
    "message_id = $2::text";

}  // namespace

Result<json::Value> completeRecoveredJobRow(Context& ctx, db::TxRunner& tx,
                                            std::string_view repository_id, const db::Row& job,
                                            const Completion& completion) {
  const std::string job_id = toolkit::textForm(job, "job_id");
  const std::string run_id = toolkit::textForm(job, "run_id");
  TRY(runs::verifyRequiredArtifactsOf(ctx, tx, repository_id, job));
  // One timestamp for all the updates, so job, message and lease agree.
  const std::string now = toolkit::nowString();
  std::vector<db::Statement> writes;
  writes.push_back({kCompleteJob, {repository_id, job_id, now}});
  // An empty message_id skips this update, leaving two statements instead of three.
  if (!completion.message_id.empty()) {
    writes.push_back({kCompleteMessage, {repository_id, completion.message_id, now}});
  }
  // The caller's lease_sql must take $1 repository, $2 lease id, $3 time.
  writes.push_back({completion.lease_sql, {repository_id, completion.lease_id, now}});
  TRY(toolkit::appendEvent(ctx, tx, repository_id,
                           {.run_id = run_id,
                            .job_id = job_id,
                            .message_id = completion.message_id,
                            .lease_id = completion.lease_id,
                            .actor_session_id = completion.session_id,
                            .type = "job.completed",
                            .payload = json::Obj({{"summary", completion.summary}})},
                           std::move(writes)));
  TRY(runs::maybeEnqueueDownstream(ctx, tx, repository_id, job_id));
  // With decide_run false the run is not decided here, even after its last job.
  if (completion.decide_run) TRY(runs::maybeCompleteRun(ctx, tx, repository_id, run_id));
  return json::Obj({{"status", "completed"}, {"job_id", job_id}});
}

}  // namespace corvaneld::recovery
