#include "recovery/cancel.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "recovery/answers.h"
#include "rpc/codes.h"
#include "runs/transitions.h"
#include "toolkit/bulk_writes.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"
#include "work/expiry.h"

namespace corvaneld::recovery {

using toolkit::appendEvent;
using toolkit::boolParam;
using toolkit::columnText;
using toolkit::intValue;
using toolkit::nowString;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// The run's blocked jobs, their dependency rows, and the run's jobs that have ended (completed or
// canceled): the cascade is worked out from these in memory. Each costs the run's jobs whatever
// else the repository holds, and each is a read of one table by run or by key, so that statistics
// that do not know the repository leave the planner no join to get wrong. The jobs are read each
// on their own on jobs, where the run's state index is the cheapest path. Each blocked job's
// dependency rows are a subquery of their own (OFFSET 0 keeps it one) on job_dependencies alone,
// looked up by key. A job's upstream jobs are all of its run, so whether one has ended is looked
// up in memory. Written as one join with a lookup of each upstream job, statistics that did not
// yet know the repository made the planner read the run's jobs through the primary key, or each
// upstream job through the run's state index, filtering every job of the repository each time.
constexpr char kBlockedJobs[] =
    "SELECT job_id, workflow_job_id, current_lease_id, current_message_id FROM corvaneld.jobs "
    "WHERE repository_id = $1::text AND run_id = $2::text AND state = 'blocked'";
constexpr char kBlockedJobsUpstream[] =
    "WITH blocked AS MATERIALIZED (SELECT job_id FROM corvaneld.jobs WHERE repository_id = "
    "$1::text AND run_id = $2::text AND state = 'blocked') "
    "SELECT blocked.job_id, e.depends_on_job_id FROM blocked CROSS JOIN LATERAL (SELECT "
    "d.depends_on_job_id FROM corvaneld.job_dependencies d WHERE d.repository_id = $1::text AND "
    "d.job_id = blocked.job_id OFFSET 0) AS e";
constexpr char kEndedJobsOfRun[] =
    "SELECT job_id FROM corvaneld.jobs WHERE repository_id = $1::text AND run_id = $2::text AND "
    "state IN ('completed', 'canceled')";
// What the cascade names in jobs and job_dependencies (the run's blocked jobs, each read with its
// dependency rows), counted before it reads them (bulk_writes.h).
const std::string kCountBlockedJobs =
    "SELECT " + toolkit::bulkRowsSetting("count(*)") +
    " AS counted FROM corvaneld.jobs WHERE repository_id = $1::text AND run_id = $2::text AND "
    "state = 'blocked'";

// One event id per job of the cascade after the first job's.
const std::string kDrawEventIDs = "SELECT " + std::string(toolkit::kNextEventIDExpression) +
                                  " AS event_id FROM generate_series(1, $1::integer)";
// The run's expired leases: those of the jobs the cascade cancels are marked by lease id. Leases
// have no index by run or job, so this reads the repository's leases, once for the whole cascade
// (as the first job's own mark does).
constexpr char kExpiredLeasesOfRun[] =
    "SELECT lease_id, resource_id FROM corvaneld.leases WHERE repository_id = $1::text AND "
    "run_id = $2::text AND state = 'expired'";

constexpr char kReleaseCurrentLease[] =
    "UPDATE corvaneld.leases SET state = 'released', released_at = $3::timestamptz, "
    "release_reason = 'canceled' WHERE repository_id = $1::text AND lease_id = $2::text AND "
    "state = 'active'";
constexpr char kMarkExpiredLeases[] =
    "UPDATE corvaneld.leases SET release_reason = COALESCE(release_reason, 'canceled') "
    "WHERE repository_id = $1::text AND resource_id = $2::text AND state = 'expired'";
constexpr char kCancelMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'canceled', current_lease_id = NULL, "
    "updated_at = $3::timestamptz WHERE repository_id = $1::text AND message_id = $2::text";
constexpr char kCancelJob[] =
    "UPDATE corvaneld.jobs SET state = 'canceled', current_lease_id = NULL, "
    "current_message_id = NULL, completed_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND job_id = $2::text";

// The same for the cascade's many jobs, each a statement over a list of ids ($2::text[]).
constexpr char kReleaseCurrentLeases[] =
    "UPDATE corvaneld.leases l SET state = 'released', released_at = $3::timestamptz, "
    "release_reason = 'canceled' FROM unnest($2::text[]) AS c(lease_id) WHERE "
    "l.repository_id = $1::text AND l.lease_id = c.lease_id AND l.state = 'active'";
constexpr char kMarkExpiredLeasesByID[] =
    "UPDATE corvaneld.leases l SET release_reason = COALESCE(l.release_reason, 'canceled') "
    "FROM unnest($2::text[]) AS c(lease_id) WHERE l.repository_id = $1::text AND "
    "l.lease_id = c.lease_id AND l.state = 'expired'";
constexpr char kCancelMessages[] =
    "UPDATE corvaneld.queue_messages m SET state = 'canceled', current_lease_id = NULL, "
    "updated_at = $3::timestamptz FROM unnest($2::text[]) AS c(message_id) WHERE "
    "m.repository_id = $1::text AND m.message_id = c.message_id";
constexpr char kCancelJobs[] =
    "UPDATE corvaneld.jobs j SET state = 'canceled', current_lease_id = NULL, "
    "current_message_id = NULL, completed_at = $3::timestamptz FROM unnest($2::text[]) AS "
    "c(job_id) WHERE j.repository_id = $1::text AND j.job_id = c.job_id";

// A blocked job of the run, as the cascade sees it.
struct BlockedJob {
  std::string job_id;
  std::string workflow_job_id;
  toolkit::OptText lease;
  toolkit::OptText message;
  std::vector<size_t> dependents;  // the blocked jobs with a dependency row naming this one
  size_t open_upstream = 0;        // upstream jobs neither completed nor canceled
  bool canceled = false;
};

// The cascade of one job over the run's blocked jobs, worked out as the job and then each
// canceled dependent in turn would find it: a job's dependents to cancel are the blocked ones
// whose every other upstream job is completed or canceled, in workflow job id and job id order
// (bytes); each level in the order its jobs were found, level after level.
class Cascade {
 public:
  // `root`: the job canceled first. `blocked`, `upstream`, `ended`: the reads above.
  Cascade(std::string root, db::Rows& blocked, const db::Rows& upstream, const db::Rows& ended)
      : root_(std::move(root)) {
    std::unordered_set<std::string> ended_ids;
    ended_ids.reserve(ended.size());
    for (const db::Row& row : ended) ended_ids.insert(textForm(row, "job_id"));
    jobs_.reserve(blocked.size());
    for (db::Row& row : blocked) {
      BlockedJob job;
      job.job_id = textForm(row, "job_id");
      job.workflow_job_id = textForm(row, "workflow_job_id");
      job.lease = columnText(row, "current_lease_id");
      job.message = columnText(row, "current_message_id");
      index_.emplace(job.job_id, jobs_.size());
      jobs_.push_back(std::move(job));
    }
    for (const db::Row& edge : upstream) {
      auto dependent = index_.find(textForm(edge, "job_id"));
      if (dependent == index_.end()) continue;
      const std::string upstream_id = textForm(edge, "depends_on_job_id");
      auto up = index_.find(upstream_id);
      if (up != index_.end()) {
        jobs_[up->second].dependents.push_back(dependent->second);
      } else if (upstream_id == root_) {
        root_dependents_.push_back(dependent->second);
      } else if (ended_ids.count(upstream_id) != 0) {
        continue;
      }
      ++jobs_[dependent->second].open_upstream;
    }
  }

  // The first job's dependents that wait for nothing else (they make the refusal without the
  // cascade); the first job then counts as canceled.
  std::vector<size_t> First() {
    const std::vector<size_t>& dependents = DependentsOf(root_);
    for (size_t d : dependents) --jobs_[d].open_upstream;
    std::vector<size_t> found = Ready(dependents);
    auto root = index_.find(root_);
    if (root != index_.end()) jobs_[root->second].canceled = true;
    return found;
  }

  // The whole cascade from the first level, in the order its jobs are canceled.
  std::vector<size_t> From(std::vector<size_t> level) {
    std::vector<size_t> out;
    while (!level.empty()) {
      std::vector<size_t> next;
      for (size_t d : level) {
        BlockedJob& job = jobs_[d];
        if (job.canceled) continue;
        job.canceled = true;
        out.push_back(d);
        for (size_t e : job.dependents) --jobs_[e].open_upstream;
        std::vector<size_t> found = Ready(job.dependents);
        next.insert(next.end(), found.begin(), found.end());
      }
      level = std::move(next);
    }
    return out;
  }

  const BlockedJob& job(size_t i) const { return jobs_[i]; }

 private:
  const std::vector<size_t>& DependentsOf(const std::string& job_id) {
    auto it = index_.find(job_id);
    return it == index_.end() ? root_dependents_ : jobs_[it->second].dependents;
  }
  // The blocked, not yet canceled dependents among `dependents` whose upstream jobs have all
  // ended, sorted.
  std::vector<size_t> Ready(const std::vector<size_t>& dependents) const {
    std::vector<size_t> found;
    for (size_t d : dependents) {
      if (!jobs_[d].canceled && jobs_[d].open_upstream == 0) found.push_back(d);
    }
    std::sort(found.begin(), found.end(), [&](size_t a, size_t b) {
      const BlockedJob& x = jobs_[a];
      const BlockedJob& y = jobs_[b];
      if (x.workflow_job_id != y.workflow_job_id) return x.workflow_job_id < y.workflow_job_id;
      return x.job_id < y.job_id;
    });
    return found;
  }

  std::string root_;
  std::vector<BlockedJob> jobs_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<size_t> root_dependents_;  // when the first job is not blocked itself
};

// The first job's writes: its lease released, its expired leases marked, its message and itself
// canceled.
std::vector<db::Statement> cancelWrites(std::string_view repository_id, const db::Row& job,
                                        const std::string& now) {
  const std::string job_id = textForm(job, "job_id");
  const toolkit::OptText lease = columnText(job, "current_lease_id");
  const toolkit::OptText message = columnText(job, "current_message_id");
  std::vector<db::Statement> writes;
  if (!lease.is_null())
    writes.push_back({kReleaseCurrentLease, {repository_id, *lease.get(), now}});
  writes.push_back({kMarkExpiredLeases, {repository_id, job_id}});
  if (!message.is_null()) writes.push_back({kCancelMessage, {repository_id, *message.get(), now}});
  writes.push_back({kCancelJob, {repository_id, job_id, now}});
  return writes;
}

toolkit::Event canceledEvent(const std::string& run_id, const std::string& job_id,
                             const json::Value& workflow_job_id, const toolkit::OptText& lease,
                             const toolkit::OptText& message, const std::string& reason) {
  return {.run_id = run_id,
          .job_id = job_id,
          .message_id = message,
          .lease_id = lease,
          .type = "job.canceled",
          .payload = json::Obj({{"reason", reason}, {"workflow_job_id", workflow_job_id}})};
}

// The cascade's jobs canceled as the first job is, and their events after its event at
// `position`: a statement each for their leases, their expired leases (`expired`: the run's, by
// lease id and job), their messages and the jobs, and one for the events, all queued.
Status cancelCascade(db::TxRunner& tx, std::string_view repository_id, const std::string& run_id,
                     const Cascade& cascade, const std::vector<size_t>& order,
                     const db::Rows& expired, const std::string& reason, const std::string& now,
                     toolkit::ChainPosition& position, json::Value& answer) {
  std::vector<std::string> job_ids, leases, messages, expired_leases;
  std::set<std::string_view> canceled;
  std::vector<toolkit::Event> events;
  job_ids.reserve(order.size());
  events.reserve(order.size());
  for (size_t i : order) {
    const BlockedJob& job = cascade.job(i);
    job_ids.push_back(job.job_id);
    canceled.insert(job.job_id);
    if (!job.lease.is_null()) leases.push_back(*job.lease.get());
    if (!job.message.is_null()) messages.push_back(*job.message.get());
    events.push_back(canceledEvent(run_id, job.job_id, json::Value(job.workflow_job_id), job.lease,
                                   job.message, reason));
    answer.push_back(json::Obj({{"job_id", job.job_id},
                                {"workflow_job_id", job.workflow_job_id},
                                {"previous_state", "blocked"}}));
  }
  for (const db::Row& lease : expired) {
    if (canceled.count(textForm(lease, "resource_id")) != 0) {
      expired_leases.push_back(textForm(lease, "lease_id"));
    }
  }
  using toolkit::textArrayLiteral;
  if (!leases.empty()) {
    tx.Defer({kReleaseCurrentLeases, {repository_id, textArrayLiteral(leases), now}});
  }
  if (!expired_leases.empty()) {
    tx.Defer({kMarkExpiredLeasesByID, {repository_id, textArrayLiteral(expired_leases)}});
  }
  if (!messages.empty()) {
    tx.Defer({kCancelMessages, {repository_id, textArrayLiteral(messages), now}});
  }
  tx.Defer({kCancelJobs, {repository_id, textArrayLiteral(job_ids), now}});
  return toolkit::appendEventsAt(tx, repository_id, events, position);
}

}  // namespace

const std::set<std::string, std::less<>>& cancelableJobStates() {
  static const std::set<std::string, std::less<>> kStates = {
      "blocked", "queued", "claimed", "running", "stale_lease", "waiting_human"};
  return kStates;
}

const std::set<std::string, std::less<>>& terminalJobStates() {
  static const std::set<std::string, std::less<>> kStates = {"completed", "failed", "canceled",
                                                             "skipped"};
  return kStates;
}

Result<json::Value> HandleRecoveryCancelJob(Context& ctx, db::Runner& runner,
                                            const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  const std::string job_id = stringParam(envelope, "job_id");
  if (run_id.empty() || job_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "recovery.cancel_job requires run_id and job_id");
  }
  const std::string reason = base::TrimSpace(stringParam(envelope, "reason"));
  if (reason.empty()) return invalidTransition("cancel reason must not be empty");
  const bool cascade = boolParam(envelope, "cascade");

  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, true));
    const db::Row first = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
    if (textForm(first, "run_id") != run_id) {
      return invalidTransition("job does not belong to the requested run");
    }
    const std::string first_state = textForm(first, "state");
    if (cancelableJobStates().count(first_state) == 0) {
      return invalidTransition(
          Sprintf("job state %q is terminal and cannot be canceled", first_state));
    }
    TRY(work::expireLeases(ctx, tx, repository_id, run_id));
    // The job again, as the expiry left it, and the run's blocked jobs with their dependency
    // rows, counted first (a large cascade's tables counting them in their statistics).
    std::vector<db::Statement> reads = {
        toolkit::rowByIDStatement(repository_id, "jobs", "job_id", job_id, true)};
    for (db::Statement& statement : toolkit::bulkWriteBeginsCounted(
             toolkit::BulkWrite::kCancelCascade, {kCountBlockedJobs, {repository_id, run_id}})) {
      reads.push_back(std::move(statement));
    }
    const size_t blocked_at = reads.size();
    reads.push_back({kBlockedJobs, {repository_id, run_id}});
    reads.push_back({kBlockedJobsUpstream, {repository_id, run_id}});
    reads.push_back({kEndedJobsOfRun, {repository_id, run_id}});
    std::vector<db::StatementResult> read = TRY(tx.Pipeline(ctx, reads));
    const db::Row job = TRY(toolkit::firstRow(read[0]));
    Cascade graph(job_id, read[blocked_at].rows, read[blocked_at + 1].rows,
                  read[blocked_at + 2].rows);
    const std::vector<size_t> level = graph.First();
    if (!level.empty() && !cascade) {
      std::string names;
      for (size_t dependent : level) {
        names += (names.empty() ? "" : ", ") + graph.job(dependent).workflow_job_id;
      }
      return invalidTransition(
          "job has blocked dependents whose only path is through this job; rerun with --cascade "
          "or cancel them explicitly: " +
          names);
    }
    const std::vector<size_t> order = cascade ? graph.From(level) : std::vector<size_t>();

    // The job's writes and event in the chain head's round trip, which also draws the event ids
    // of the cascade and reads the run's expired leases its jobs may have; the cascade's writes
    // and events follow queued, a statement each for all its jobs.
    const std::string now = nowString();
    std::vector<db::Statement> after;
    if (!order.empty()) {
      after.push_back({kDrawEventIDs, {static_cast<int64_t>(order.size())}});
      after.push_back({kExpiredLeasesOfRun, {repository_id, run_id}});
    }
    std::vector<db::StatementResult> drawn;
    toolkit::ChainPosition position;
    TRY(appendEvent(ctx, tx, repository_id,
                    canceledEvent(run_id, job_id, job.at("workflow_job_id").ToJson(),
                                  columnText(job, "current_lease_id"),
                                  columnText(job, "current_message_id"), reason),
                    cancelWrites(repository_id, job, now), std::move(after), &drawn, &position));
    json::Value downstream = json::Value::EmptyArray();
    if (!order.empty()) {
      for (const db::Row& id : drawn[0].rows) {
        position.spare_ids.push_back(intValue(id.at("event_id")));
      }
      std::sort(position.spare_ids.begin(), position.spare_ids.end());
      TRY(cancelCascade(tx, repository_id, run_id, graph, order, drawn[1].rows, "cascade:" + reason,
                        now, position, downstream));
    }
    TRY(runs::maybeCompleteRun(ctx, tx, repository_id, run_id));
    const db::Row run = TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, false));
    return json::Obj({{"status", "canceled"},
                      {"run_id", run_id},
                      {"job_id", job_id},
                      {"workflow_job_id", job.at("workflow_job_id").ToJson()},
                      {"previous_state", job.at("state").ToJson()},
                      {"reason", reason},
                      {"cascade", cascade},
                      {"downstream_canceled", std::move(downstream)},
                      {"run_state", run.at("state").ToJson()},
                      {"next_actions", nextActions({NextAction::kInspectRunState,
                                                    NextAction::kExportRunEvidence})}});
  });
}

}  // namespace corvaneld::recovery
