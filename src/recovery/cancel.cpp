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

// The walk from the job canceled first reads, level after level, the jobs that wait on the
// jobs canceled on the level before and are blocked, with every upstream job each has and whether
// that one has ended (completed or canceled); the cascade is worked out from these in memory.
// Without the cascade only the first level is read, which is all the refusal names. Each step is
// a statement of its own, given the ids the step before found, so that the walk costs the jobs
// it finds and their dependency rows, whatever else the run or the repository holds:
//  - dependency rows are looked up per id, each lookup a subquery of its own (OFFSET 0 keeps it
//    one): by upstream job through idx_job_dependencies_upstream, by dependent through the
//    primary key (for a whole list at once, a small table read in one pass can look cheaper than
//    a lookup of each id). Without the kept index, the dependents are read for the whole list in
//    one pass instead: a lookup per id would read the repository's dependency rows for each;
//  - jobs are read for the whole list at once, never per id: statistics that count few rows of
//    the repository can make a read of the repository's jobs by another index look as cheap as
//    a lookup by key, and per id that would be once per job. The list is the statement's own
//    argument, planned as a constant, so even such a read tests each row against it in a hash
//    table, once. A state is tested only once a row is found, so that no index by state can
//    stand in for the key.
constexpr char kWalkDependents[] =
    "WITH kept AS MATERIALIZED (SELECT EXISTS (SELECT 1 FROM pg_index i WHERE i.indexrelid = "
    "to_regclass('corvaneld.idx_job_dependencies_upstream') AND i.indisvalid) AS valid) "
    "SELECT d.job_id FROM unnest($2::text[]) AS f(id) CROSS JOIN LATERAL (SELECT d.job_id FROM "
    "corvaneld.job_dependencies d WHERE d.repository_id = $1::text AND d.depends_on_job_id = f.id "
    "OFFSET 0) AS d WHERE (SELECT valid FROM kept) UNION ALL SELECT d.job_id FROM "
    "corvaneld.job_dependencies d WHERE d.repository_id = $1::text AND d.depends_on_job_id = ANY "
    "($2::text[]) AND NOT (SELECT valid FROM kept)";
// The blocked ones among the dependents $2, each with its dependency rows.
constexpr char kWalkBlocked[] =
    "WITH found AS MATERIALIZED (SELECT j.job_id, j.workflow_job_id, j.current_lease_id, "
    "j.current_message_id, j.state FROM corvaneld.jobs j WHERE j.repository_id = $1::text AND "
    "j.job_id = ANY ($2::text[])) "
    "SELECT b.job_id, b.workflow_job_id, b.current_lease_id, b.current_message_id, "
    "e.depends_on_job_id AS upstream_job_id FROM found b CROSS JOIN LATERAL (SELECT "
    "e.depends_on_job_id FROM corvaneld.job_dependencies e WHERE e.repository_id = $1::text AND "
    "e.job_id = b.job_id OFFSET 0) AS e WHERE b.state = 'blocked'";
// Whether each of the upstream jobs $2 has ended.
constexpr char kWalkUpstream[] =
    "SELECT job_id, state IN ('completed', 'canceled') AS ended FROM corvaneld.jobs WHERE "
    "repository_id = $1::text AND job_id = ANY ($2::text[])";
// The walk is read with sequential scans ruled out (a lookup per id planned as a scan, which
// statistics that count few rows make look cheapest, would read the table for each id) and with
// each statement planned for its own arguments (a plan kept for any list would test each row
// against it one id at a time); both settings are put back before the cancel's writes.
constexpr char kWalkSettings[] =
    "SELECT set_config('corvaneld.cancel_seqscan', current_setting('enable_seqscan'), true), "
    "set_config('corvaneld.cancel_plans', current_setting('plan_cache_mode'), true), "
    "set_config('enable_seqscan', 'off', true), "
    "set_config('plan_cache_mode', 'force_custom_plan', true)";
constexpr char kSettingsBack[] =
    "SELECT set_config('enable_seqscan', current_setting('corvaneld.cancel_seqscan'), true), "
    "set_config('plan_cache_mode', current_setting('corvaneld.cancel_plans'), true)";

std::vector<std::string> distinctTexts(const db::Rows& rows, std::string_view column) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const db::Row& row : rows) {
    std::string id = textForm(row, column);
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

// One level of the walk once its dependents' ids are read: the blocked ones with their
// dependency rows, then whether each of their upstream jobs has ended.
Result<std::pair<db::Rows, db::Rows>> walkLevel(Context& ctx, db::TxRunner& tx,
                                                std::string_view repository_id,
                                                const db::Rows& dependents) {
  std::pair<db::Rows, db::Rows> out;
  if (dependents.empty()) return out;
  using toolkit::textArrayLiteral;
  out.first = TRY(
      toolkit::queryRows(ctx, tx, kWalkBlocked,
                         {repository_id, textArrayLiteral(distinctTexts(dependents, "job_id"))}));
  if (out.first.empty()) return out;
  out.second = TRY(toolkit::queryRows(
      ctx, tx, kWalkUpstream,
      {repository_id, textArrayLiteral(distinctTexts(out.first, "upstream_job_id"))}));
  return out;
}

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
  size_t open_upstream = 0;  // upstream jobs neither completed nor canceled
  bool canceled = false;
};

// The cascade of one job over the blocked jobs the walk finds, worked out as the job and then
// each canceled dependent in turn would find it: a job's dependents to cancel are the blocked
// ones whose every other upstream job is completed or canceled, in workflow job id and job id
// order (bytes); each level in the order its jobs were found, level after level. The walk reads
// the dependents of a level's jobs before the level is worked out (Add), so that every dependent
// of a job is known when the job counts as canceled.
class Cascade {
 public:
  explicit Cascade(std::string root) : root_(std::move(root)) {}

  // A level of the walk: `blocked`, one row per dependency row of a job found; `upstream`,
  // whether each of their upstream jobs has ended. A job found before (it waits on jobs of two
  // levels) is counted once.
  void Add(const std::pair<db::Rows, db::Rows>& walked) {
    const auto& [blocked, upstream] = walked;
    std::unordered_set<std::string> ended;
    for (const db::Row& row : upstream) {
      if (isTrue(row.at("ended"))) ended.insert(textForm(row, "job_id"));
    }
    std::vector<size_t> added;
    for (const db::Row& row : blocked) {
      std::string job_id = textForm(row, "job_id");
      if (index_.count(job_id) != 0) continue;
      BlockedJob job;
      job.workflow_job_id = textForm(row, "workflow_job_id");
      job.lease = columnText(row, "current_lease_id");
      job.message = columnText(row, "current_message_id");
      index_.emplace(job_id, jobs_.size());
      added.push_back(jobs_.size());
      job.job_id = std::move(job_id);
      jobs_.push_back(std::move(job));
    }
    std::vector<bool> fresh(jobs_.size(), false);
    for (size_t i : added) fresh[i] = true;
    for (const db::Row& edge : blocked) {
      const size_t dependent = index_.at(textForm(edge, "job_id"));
      if (!fresh[dependent]) continue;
      const std::string upstream_id = textForm(edge, "upstream_job_id");
      auto up = index_.find(upstream_id);
      const bool canceled = (upstream_id == root_ && root_canceled_) ||
                            (up != index_.end() && jobs_[up->second].canceled);
      if (!canceled && ended.count(upstream_id) != 0) continue;
      dependents_[upstream_id].push_back(dependent);
      if (!canceled) ++jobs_[dependent].open_upstream;
    }
  }

  // The first job's dependents that wait for nothing else (they make the refusal without the
  // cascade); the first job counts as canceled.
  std::vector<size_t> First() {
    root_canceled_ = true;
    return Cancel(root_);
  }

  // Works out one level (the jobs of `level` not canceled yet, each canceled in turn, appended
  // to `order`), once Add has been given their dependents; returns the next level.
  std::vector<size_t> Level(const std::vector<size_t>& level, std::vector<size_t>& order) {
    std::vector<size_t> next;
    for (size_t d : level) {
      BlockedJob& job = jobs_[d];
      if (job.canceled) continue;
      job.canceled = true;
      order.push_back(d);
      std::vector<size_t> found = Cancel(job.job_id);
      next.insert(next.end(), found.begin(), found.end());
    }
    return next;
  }

  const BlockedJob& job(size_t i) const { return jobs_[i]; }

 private:
  // The job's dependents, one upstream job fewer each; those now waiting for nothing, sorted.
  std::vector<size_t> Cancel(const std::string& job_id) {
    std::vector<size_t> found;
    auto it = dependents_.find(job_id);
    if (it == dependents_.end()) return found;
    for (size_t d : it->second) {
      --jobs_[d].open_upstream;
      if (!jobs_[d].canceled && jobs_[d].open_upstream == 0) found.push_back(d);
    }
    std::sort(found.begin(), found.end(), [&](size_t a, size_t b) {
      const BlockedJob& x = jobs_[a];
      const BlockedJob& y = jobs_[b];
      if (x.workflow_job_id != y.workflow_job_id) return x.workflow_job_id < y.workflow_job_id;
      return x.job_id < y.job_id;
    });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  }

  std::string root_;
  bool root_canceled_ = false;
  std::vector<BlockedJob> jobs_;
  std::unordered_map<std::string, size_t> index_;
  // By upstream job id: the found jobs with a dependency row naming it that has not ended.
  std::unordered_map<std::string, std::vector<size_t>> dependents_;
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
    // The job again, as the expiry left it, and the first level of the walk from it; with the
    // cascade, each further level once the one before is known.
    std::vector<db::StatementResult> read = TRY(tx.Pipeline(
        ctx, {toolkit::rowByIDStatement(repository_id, "jobs", "job_id", job_id, true),
              {kWalkSettings, {}},
              {kWalkDependents, {repository_id, toolkit::textArrayLiteral({job_id})}}}));
    const db::Row job = TRY(toolkit::firstRow(read[0]));
    Cascade graph(job_id);
    graph.Add(TRY(walkLevel(ctx, tx, repository_id, read[2].rows)));
    std::vector<size_t> level = graph.First();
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
    std::vector<size_t> order;
    while (cascade && !level.empty()) {
      std::vector<std::string> ids;
      for (size_t i : level) ids.push_back(graph.job(i).job_id);
      const db::Rows dependents = TRY(toolkit::queryRows(
          ctx, tx, kWalkDependents, {repository_id, toolkit::textArrayLiteral(ids)}));
      graph.Add(TRY(walkLevel(ctx, tx, repository_id, dependents)));
      level = graph.Level(level, order);
    }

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
    // The jobs it cancels are counted in their tables' statistics before the writes that look
    // them up and the events checked against them (bulk_writes.h); none under a large write.
    std::vector<db::Statement> writes = {{kSettingsBack, {}}};
    for (db::Statement& statement :
         toolkit::bulkWriteBegins(toolkit::BulkWrite::kCancelCascade, order.size() + 1)) {
      writes.push_back(std::move(statement));
    }
    for (db::Statement& write : cancelWrites(repository_id, job, now)) {
      writes.push_back(std::move(write));
    }
    std::vector<db::StatementResult> drawn;
    toolkit::ChainPosition position;
    TRY(appendEvent(ctx, tx, repository_id,
                    canceledEvent(run_id, job_id, job.at("workflow_job_id").ToJson(),
                                  columnText(job, "current_lease_id"),
                                  columnText(job, "current_message_id"), reason),
                    std::move(writes), std::move(after), &drawn, &position));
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
