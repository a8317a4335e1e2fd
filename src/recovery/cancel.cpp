#include "recovery/cancel.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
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

// The walk from the job canceled first: the blocked jobs that wait on it and, with the cascade
// ($3), the blocked jobs that wait on those in turn, each once, with every upstream job it has and
// whether that one has ended (completed or canceled); one row per dependency row. The cascade is
// worked out from these in memory. A job with an upstream job that can neither end nor be
// canceled by this walk (queued, running, skipped, failed...) can never be canceled by it, so the
// walk does not go past it. Every step is a lookup: the dependents of a job through the
// dependency rows by upstream job (idx_job_dependencies_upstream), a job and a job's own
// dependency rows by primary key, each a subquery of its own (OFFSET 0 keeps it one) made per row
// found. So the walk costs the jobs it finds and their dependency rows, whatever else the run or
// the repository holds, and without the cascade it reads the first level only, which is all the
// refusal names. (Without the kept index, each step reads the repository's dependency rows.)
#define CV_WALK_STEP_SQL(from, upstream)                                                         \
  "SELECT j.job_id, j.workflow_job_id, j.current_lease_id, j.current_message_id, a.upstream, "   \
  "a.ended FROM " from                                                                           \
  "(SELECT d.job_id FROM corvaneld.job_dependencies d WHERE "                                    \
  "d.repository_id = $1::text AND d.depends_on_job_id = " upstream                               \
  " OFFSET 0) AS d CROSS JOIN "                                                                  \
  "LATERAL "                                                                                     \
  "(SELECT j.job_id, j.workflow_job_id, j.current_lease_id, j.current_message_id, j.state FROM " \
  "corvaneld.jobs j WHERE j.repository_id = $1::text AND j.job_id = d.job_id OFFSET 0) AS j "    \
  "CROSS JOIN LATERAL (SELECT array_agg(u.job_id ORDER BY u.job_id) AS "                         \
  "upstream, array_agg(u.state IN ('completed', 'canceled') ORDER BY u.job_id) AS ended, "       \
  "bool_and(u.job_id = $2::text OR u.state IN ('completed', 'canceled', 'blocked')) AS viable "  \
  "FROM (SELECT e.depends_on_job_id FROM corvaneld.job_dependencies e WHERE e.repository_id = "  \
  "$1::text AND e.job_id = j.job_id OFFSET 0) AS e CROSS JOIN LATERAL (SELECT u.job_id, "        \
  "u.state FROM corvaneld.jobs u WHERE u.repository_id = $1::text AND u.job_id = "               \
  "e.depends_on_job_id OFFSET 0) AS u) AS a WHERE j.state = 'blocked' AND a.viable"
// What the cascade names in jobs and job_dependencies before it walks (bulk_writes.h): the first
// job's dependents, counted through their dependency rows by upstream job, so that a cascade
// that fans out widely is walked, and its writes checked, with statistics that count its jobs.
const std::string kCountDependents =
    "SELECT " + toolkit::bulkRowsSetting("count(*)") +
    " AS counted FROM corvaneld.job_dependencies WHERE repository_id = $1::text AND "
    "depends_on_job_id = $2::text";
const std::string kWalk =
    "WITH RECURSIVE walk AS (" CV_WALK_STEP_SQL("", "$2::text") " UNION " CV_WALK_STEP_SQL(
        "walk w CROSS JOIN LATERAL ", "w.job_id AND $3::boolean") ") SELECT w.job_id, "
    "w.workflow_job_id, "
    "w.current_lease_id, w.current_message_id, e.upstream_job_id, e.ended FROM walk w CROSS JOIN "
    "LATERAL unnest(w.upstream, w.ended) AS e(upstream_job_id, ended)";
#undef CV_WALK_STEP_SQL
// The walk is planned with sequential scans ruled out, and without compiling its plan to machine
// code, and both settings are put back after it. Its lookups are made once per job found, so a
// sequential scan chosen for one would read the whole table for each job: statistics that count
// a few rows where the table holds many (an analysis that landed while a large write filled it)
// make such a scan look cheapest. Each lookup's conditions name a whole key of one index, or the
// leading columns of the one it is meant for, so that index is the cheapest left. A recursive
// query's estimates are large whatever it finds, and the compilation they would set off costs
// half a second, far more than the walk itself.
constexpr char kWalkWithoutScans[] =
    "SELECT set_config('corvaneld.cancel_seqscan', current_setting('enable_seqscan'), true), "
    "set_config('corvaneld.cancel_jit', current_setting('jit'), true), "
    "set_config('enable_seqscan', 'off', true), set_config('jit', 'off', true)";
constexpr char kWalkScansBack[] =
    "SELECT set_config('enable_seqscan', current_setting('corvaneld.cancel_seqscan'), true), "
    "set_config('jit', current_setting('corvaneld.cancel_jit'), true)";

// One event id per job of the cascade after the first job's.
const std::string kDrawEventIDs = "SELECT " + std::string(toolkit::kNextEventIDExpression) +
                                  " AS event_id FROM generate_series(1, $1::integer)";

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

// The same for the cascade's many jobs, each a statement over a list of ids ($2::text[]). A
// job's expired leases are looked up by job (idx_leases_expired_job), and each job is canceled
// only while it is still blocked, the state the walk found it in: the update names the jobs it
// canceled, and any job it passed over fails the request.
constexpr char kReleaseCurrentLeases[] =
    "UPDATE corvaneld.leases l SET state = 'released', released_at = $3::timestamptz, "
    "release_reason = 'canceled' FROM unnest($2::text[]) AS c(lease_id) WHERE "
    "l.repository_id = $1::text AND l.lease_id = c.lease_id AND l.state = 'active'";
constexpr char kMarkExpiredLeasesOfJobs[] =
    "UPDATE corvaneld.leases l SET release_reason = COALESCE(l.release_reason, 'canceled') "
    "FROM unnest($2::text[]) AS c(job_id) WHERE l.repository_id = $1::text AND "
    "l.resource_id = c.job_id AND l.state = 'expired'";
constexpr char kCancelMessages[] =
    "UPDATE corvaneld.queue_messages m SET state = 'canceled', current_lease_id = NULL, "
    "updated_at = $3::timestamptz FROM unnest($2::text[]) AS c(message_id) WHERE "
    "m.repository_id = $1::text AND m.message_id = c.message_id";
constexpr char kCancelBlockedJobs[] =
    "UPDATE corvaneld.jobs j SET state = 'canceled', current_lease_id = NULL, "
    "current_message_id = NULL, completed_at = $3::timestamptz FROM unnest($2::text[]) AS "
    "c(job_id) WHERE j.repository_id = $1::text AND j.job_id = c.job_id AND j.state = 'blocked' "
    "RETURNING j.job_id";

bool isTrue(const db::Value& v) { return v.kind() == db::Value::Kind::kBool && v.as_bool(); }

// A blocked job the walk found, as the cascade sees it.
struct BlockedJob {
  std::string job_id;
  std::string workflow_job_id;
  toolkit::OptText lease;
  toolkit::OptText message;
  std::vector<size_t> dependents;  // the found jobs with a dependency row naming this one
  size_t open_upstream = 0;        // upstream jobs neither completed nor canceled
  bool canceled = false;
};

// The cascade of one job over the blocked jobs the walk found, worked out as the job and then
// each canceled dependent in turn would find it: a job's dependents to cancel are the blocked
// ones whose every other upstream job is completed or canceled, in workflow job id and job id
// order (bytes); each level in the order its jobs were found, level after level. An upstream job
// the walk did not find and that has not ended never will within this cancel.
class Cascade {
 public:
  // `root`: the job canceled first. `walked`: the walk's rows, one per dependency row of a found
  // job.
  Cascade(std::string root, const db::Rows& walked) : root_(std::move(root)) {
    for (const db::Row& row : walked) {
      std::string job_id = textForm(row, "job_id");
      if (index_.count(job_id) != 0) continue;
      BlockedJob job;
      job.workflow_job_id = textForm(row, "workflow_job_id");
      job.lease = columnText(row, "current_lease_id");
      job.message = columnText(row, "current_message_id");
      index_.emplace(job_id, jobs_.size());
      job.job_id = std::move(job_id);
      jobs_.push_back(std::move(job));
    }
    for (const db::Row& edge : walked) {
      const size_t dependent = index_.at(textForm(edge, "job_id"));
      const std::string upstream_id = textForm(edge, "upstream_job_id");
      auto up = index_.find(upstream_id);
      if (up != index_.end()) {
        jobs_[up->second].dependents.push_back(dependent);
      } else if (upstream_id == root_) {
        root_dependents_.push_back(dependent);
      } else if (isTrue(edge.at("ended"))) {
        continue;
      }
      ++jobs_[dependent].open_upstream;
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

// The cascade's jobs' ids, in the order they are canceled.
std::vector<std::string> cascadeIDs(const Cascade& cascade, const std::vector<size_t>& order) {
  std::vector<std::string> ids;
  ids.reserve(order.size());
  for (size_t i : order) ids.push_back(cascade.job(i).job_id);
  return ids;
}

// The rest of the cascade's jobs' cancellation, once the jobs themselves are canceled, and their
// events after the first job's event at `position`: a statement each for their leases, their
// expired leases and their messages, and one for the events, all queued.
Status cancelCascade(db::TxRunner& tx, std::string_view repository_id, const std::string& run_id,
                     const Cascade& cascade, const std::vector<size_t>& order,
                     const std::vector<std::string>& job_ids, const std::string& reason,
                     const std::string& now, toolkit::ChainPosition& position,
                     json::Value& answer) {
  std::vector<std::string> leases, messages;
  std::vector<toolkit::Event> events;
  events.reserve(order.size());
  for (size_t i : order) {
    const BlockedJob& job = cascade.job(i);
    if (!job.lease.is_null()) leases.push_back(*job.lease.get());
    if (!job.message.is_null()) messages.push_back(*job.message.get());
    events.push_back(canceledEvent(run_id, job.job_id, json::Value(job.workflow_job_id), job.lease,
                                   job.message, reason));
    answer.push_back(json::Obj({{"job_id", job.job_id},
                                {"workflow_job_id", job.workflow_job_id},
                                {"previous_state", "blocked"}}));
  }
  using toolkit::textArrayLiteral;
  if (!leases.empty()) {
    tx.Defer({kReleaseCurrentLeases, {repository_id, textArrayLiteral(leases), now}});
  }
  tx.Defer({kMarkExpiredLeasesOfJobs, {repository_id, textArrayLiteral(job_ids)}});
  if (!messages.empty()) {
    tx.Defer({kCancelMessages, {repository_id, textArrayLiteral(messages), now}});
  }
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
    // The job again, as the expiry left it, its dependents counted, and the walk from it (its
    // first level only without the cascade).
    std::vector<db::Statement> reads = {
        toolkit::rowByIDStatement(repository_id, "jobs", "job_id", job_id, true)};
    for (db::Statement& statement : toolkit::bulkWriteBeginsCounted(
             toolkit::BulkWrite::kCancelCascade, {kCountDependents, {repository_id, job_id}})) {
      reads.push_back(std::move(statement));
    }
    reads.push_back({kWalkWithoutScans, {}});
    const size_t walk_at = reads.size();
    reads.push_back({kWalk, {repository_id, job_id, cascade}});
    reads.push_back({kWalkScansBack, {}});
    std::vector<db::StatementResult> read = TRY(tx.Pipeline(ctx, reads));
    const db::Row job = TRY(toolkit::firstRow(read[0]));
    Cascade graph(job_id, read[walk_at].rows);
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
    // of the cascade and cancels its jobs, each only while it is still blocked; the rest of the
    // cascade's writes and its events follow queued, a statement each for all its jobs.
    const std::string now = nowString();
    const std::vector<std::string> cascade_ids = cascadeIDs(graph, order);
    std::vector<db::Statement> after;
    if (!order.empty()) {
      after.push_back({kDrawEventIDs, {static_cast<int64_t>(order.size())}});
      after.push_back(
          {kCancelBlockedJobs, {repository_id, toolkit::textArrayLiteral(cascade_ids), now}});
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
      // Every writer of jobs holds the repository's lock, as this one does, so a job the walk
      // found blocked still is; one that is not fails the whole cancel rather than be reported
      // canceled.
      if (drawn[1].rows.size() != order.size()) {
        return Error::Text(Sprintf("%d of the cascade's %d jobs were no longer blocked",
                                   static_cast<int>(order.size() - drawn[1].rows.size()),
                                   static_cast<int>(order.size())));
      }
      for (const db::Row& id : drawn[0].rows) {
        position.spare_ids.push_back(intValue(id.at("event_id")));
      }
      std::sort(position.spare_ids.begin(), position.spare_ids.end());
      TRY(cancelCascade(tx, repository_id, run_id, graph, order, cascade_ids, "cascade:" + reason,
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
