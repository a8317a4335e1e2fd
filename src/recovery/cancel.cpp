#include "recovery/cancel.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "db/embedded.h"
#include "recovery/answers.h"
#include "rpc/codes.h"
#include "runs/transitions.h"
#include "toolkit/bulk_writes.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"
#include "work/expiry.h"

namespace corvaneld::db {
// The statements of src/recovery/sql, built into the binary (cmake/embed.cmake).
const EmbeddedFile* CancelSqlFiles();
size_t CancelSqlCount();
}  // namespace corvaneld::db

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

// The cascade is worked out by the database in one statement, whatever the run's depth: the
// walk of sql/cancel_walk.sql, which says what it reads and how often. Where it stops early (no
// kept index, or a memo grown too large to carry), the run's blocked jobs are read instead, with
// sql/cancel_run.sql, and the cascade (or the refusal's first level) worked out from them here
// (Cascade). Both files are built into the binary.
std::string embeddedStatement(std::string_view name) {
  const db::EmbeddedFile* files = db::CancelSqlFiles();
  for (size_t i = 0; i < db::CancelSqlCount(); ++i) {
    if (files[i].name != nullptr && name == files[i].name) {
      std::string text(reinterpret_cast<const char*>(files[i].data), files[i].size);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == ';')) {
        text.pop_back();
      }
      return text;
    }
  }
  return {};
}
const std::string kWalk = embeddedStatement("cancel_walk.sql");
const std::string kRunBlocked = embeddedStatement("cancel_run.sql");
// The walk is read with sequential scans, sorts and materialised inner loops ruled out (a lookup
// per id planned as a scan, or through an index it has to sort, would read the table's rows of
// the repository for each id), and without compiling it to machine code (a recursive
// statement's estimates are large enough to have it compiled, which takes longer than a walk of
// thousands of jobs). None of its choices rests on the arguments or
// on the statistics, so it is planned once per connection (planning it anew took longer than a
// cancel of one job); a new index on a table it reads has it planned again. The settings are put
// back before the cancel's writes.
constexpr char kWalkSettings[] =
    "SELECT set_config('corvaneld.cancel_seqscan', current_setting('enable_seqscan'), true), "
    "set_config('corvaneld.cancel_sort', current_setting('enable_sort'), true), "
    "set_config('corvaneld.cancel_material', current_setting('enable_material'), true), "
    "set_config('corvaneld.cancel_plans', current_setting('plan_cache_mode'), true), "
    "set_config('corvaneld.cancel_jit', current_setting('jit'), true), "
    "set_config('enable_seqscan', 'off', true), set_config('enable_sort', 'off', true), "
    "set_config('enable_material', 'off', true), "
    "set_config('plan_cache_mode', 'force_generic_plan', true), set_config('jit', 'off', true)";
constexpr char kSettingsBack[] =
    "SELECT set_config('enable_seqscan', current_setting('corvaneld.cancel_seqscan'), true), "
    "set_config('enable_sort', current_setting('corvaneld.cancel_sort'), true), "
    "set_config('enable_material', current_setting('corvaneld.cancel_material'), true), "
    "set_config('plan_cache_mode', current_setting('corvaneld.cancel_plans'), true), "
    "set_config('jit', current_setting('corvaneld.cancel_jit'), true)";
// The walk's depth without the cascade: the first level, which the refusal names.
constexpr int64_t kRefusalDepth = 1;
constexpr int64_t kWholeCascade = 2147483647;

// One event id per job of the cascade after the first job's.
const std::string kDrawEventIDs = "SELECT " + std::string(toolkit::kNextEventIDExpression) +
                                  " AS event_id FROM generate_series(1, $1::integer)";

constexpr char kReleaseCurrentLease[] =
    "UPDATE corvaneld.leases SET state = 'released', released_at = $3::timestamptz, "
    "release_reason = 'canceled' WHERE repository_id = $1::text AND lease_id = $2::text AND "
    "state = 'active'";
constexpr char kCancelMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'canceled', current_lease_id = NULL, "
    "updated_at = $3::timestamptz WHERE repository_id = $1::text AND message_id = $2::text";
constexpr char kCancelJob[] =
    "UPDATE corvaneld.jobs SET state = 'canceled', current_lease_id = NULL, "
    "current_message_id = NULL, completed_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND job_id = $2::text";

// The same for the cascade's many jobs, each a statement over a list of ids ($2::text[]). The
// expired leases of the first job and of its cascade are looked up by job
// (idx_leases_expired_job), a lookup of its own for each job, and updated by their row's place:
// joined to the list instead, a plan made while the table held few expired leases read every
// expired lease of the repository for each cascade. Until that index is built they are found in one
// pass over the repository's leases, each told from the list as a JSON object (a lookup for each
// job would read them all for each job, and a join planned for a list of a few ids would go through
// the list for each lease). It runs under the walk's settings (below), its lookup in the walk's
// form (a range on the job, in the index's order), so that it is never planned as a scan of the
// table or of the repository's leases in another index, whatever the statistics of a small table
// say. Each job is canceled only while it is still blocked, the state the walk found it in: the
// update names the jobs it canceled, and any job it passed over fails the request.
constexpr char kReleaseCurrentLeases[] =
    "UPDATE corvaneld.leases l SET state = 'released', released_at = $3::timestamptz, "
    "release_reason = 'canceled' FROM unnest($2::text[]) AS c(lease_id) WHERE "
    "l.repository_id = $1::text AND l.lease_id = c.lease_id AND l.state = 'active'";
constexpr char kMarkExpiredLeasesOfJobs[] =
    "UPDATE corvaneld.leases l SET release_reason = COALESCE(l.release_reason, 'canceled') "
    "WHERE l.ctid = ANY (CASE WHEN EXISTS (SELECT 1 FROM pg_index i WHERE i.indexrelid = "
    "to_regclass('corvaneld.idx_leases_expired_job') AND i.indisvalid) THEN ARRAY(SELECT x.ctid "
    "FROM unnest($2::text[]) AS c(job_id) CROSS JOIN LATERAL (SELECT x.ctid FROM "
    "corvaneld.leases x WHERE x.repository_id = $1::text AND x.resource_id >= c.job_id AND "
    "x.resource_id <= c.job_id AND x.state = 'expired' ORDER BY x.resource_id OFFSET 0) AS x) "
    "ELSE ARRAY(SELECT x.ctid FROM corvaneld.leases x WHERE "
    "x.repository_id = $1::text AND x.state = 'expired' AND (SELECT jsonb_object_agg(c.job_id, "
    "true) FROM unnest($2::text[]) AS c(job_id)) ? x.resource_id) END)";
constexpr char kCancelMessages[] =
    "UPDATE corvaneld.queue_messages m SET state = 'canceled', current_lease_id = NULL, "
    "updated_at = $3::timestamptz FROM unnest($2::text[]) AS c(message_id) WHERE "
    "m.repository_id = $1::text AND m.message_id = c.message_id";
constexpr char kCancelBlockedJobs[] =
    "UPDATE corvaneld.jobs j SET state = 'canceled', current_lease_id = NULL, "
    "current_message_id = NULL, completed_at = $3::timestamptz FROM unnest($2::text[]) AS "
    "c(job_id) WHERE j.repository_id = $1::text AND j.job_id = c.job_id AND j.state = 'blocked' "
    "RETURNING j.job_id";

// A job the cancel cancels after the first, in the order they are canceled.
struct CascadeJob {
  std::string job_id;
  std::string workflow_job_id;
  toolkit::OptText lease;
  toolkit::OptText message;
};

// The walk's rows (kWalk, without its row of depth -1).
std::vector<CascadeJob> walkedJobs(const db::Rows& rows) {
  std::vector<CascadeJob> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    out.push_back({textForm(row, "job_id"), textForm(row, "workflow_job_id"),
                   columnText(row, "current_lease_id"), columnText(row, "current_message_id")});
  }
  return out;
}

// The cascade over the run's blocked jobs (kRunBlocked), worked out as the walk does: level after
// level, a dependent canceled once every upstream job of it that has not ended is canceled, found
// where the last of them is, the dependents of one job in workflow job id and job id order
// (bytes). A job's upstream job outside those read (and not the first job) is open and never
// canceled.
class Cascade {
 public:
  Cascade(std::string root, const db::Rows& edges) : root_(std::move(root)) {
    for (const db::Row& edge : edges) {
      std::string job_id = textForm(edge, "job_id");
      if (index_.count(job_id) == 0) {
        index_.emplace(job_id, jobs_.size());
        Node node;
        node.job = {std::move(job_id), textForm(edge, "workflow_job_id"),
                    columnText(edge, "current_lease_id"), columnText(edge, "current_message_id")};
        jobs_.push_back(std::move(node));
      }
    }
    for (const db::Row& edge : edges) {
      const size_t dependent = index_.at(textForm(edge, "job_id"));
      const std::string upstream = textForm(edge, "upstream_job_id");
      const db::Value& ended = edge.at("upstream_ended");
      if (ended.kind() == db::Value::Kind::kBool && ended.as_bool()) continue;
      auto up = index_.find(upstream);
      if (up != index_.end()) {
        jobs_[up->second].dependents.push_back(dependent);
      } else if (upstream == root_) {
        root_dependents_.push_back(dependent);
      }
      ++jobs_[dependent].open;
    }
  }

  // The jobs that wait only for the first job, in the order they are canceled: the refusal's.
  std::vector<CascadeJob> FirstLevel() {
    std::vector<CascadeJob> out;
    for (size_t d : Cancel(root_dependents_)) out.push_back(jobs_[d].job);
    return out;
  }

  // The whole cascade, in the order its jobs are canceled.
  std::vector<CascadeJob> Order() {
    std::vector<size_t> level = Cancel(root_dependents_);
    std::vector<CascadeJob> out;
    while (!level.empty()) {
      std::vector<size_t> next;
      for (size_t d : level) {
        out.push_back(jobs_[d].job);
        std::vector<size_t> found = Cancel(jobs_[d].dependents);
        next.insert(next.end(), found.begin(), found.end());
      }
      level = std::move(next);
    }
    return out;
  }

 private:
  struct Node {
    CascadeJob job;
    std::vector<size_t> dependents;  // read jobs with a dependency row naming this one
    size_t open = 0;                 // upstream jobs neither ended nor canceled yet
  };
  // One upstream job fewer for each of `dependents`: those now waiting for nothing, sorted.
  std::vector<size_t> Cancel(const std::vector<size_t>& dependents) {
    std::vector<size_t> found;
    for (size_t d : dependents) {
      if (--jobs_[d].open == 0) found.push_back(d);
    }
    std::sort(found.begin(), found.end(), [&](size_t a, size_t b) {
      const CascadeJob& x = jobs_[a].job;
      const CascadeJob& y = jobs_[b].job;
      if (x.workflow_job_id != y.workflow_job_id) return x.workflow_job_id < y.workflow_job_id;
      return x.job_id < y.job_id;
    });
    return found;
  }

  std::string root_;
  std::vector<Node> jobs_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<size_t> root_dependents_;
};

// The first job's writes: its lease released, its message and itself canceled (its expired
// leases are marked with the cascade's).
std::vector<db::Statement> cancelWrites(std::string_view repository_id, const db::Row& job,
                                        const std::string& now) {
  const std::string job_id = textForm(job, "job_id");
  const toolkit::OptText lease = columnText(job, "current_lease_id");
  const toolkit::OptText message = columnText(job, "current_message_id");
  std::vector<db::Statement> writes;
  if (!lease.is_null())
    writes.push_back({kReleaseCurrentLease, {repository_id, *lease.get(), now}});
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
std::vector<std::string> cascadeIDs(const std::vector<CascadeJob>& cascade) {
  std::vector<std::string> ids;
  ids.reserve(cascade.size());
  for (const CascadeJob& job : cascade) ids.push_back(job.job_id);
  return ids;
}

// The rest of the cascade's jobs' cancellation, once the jobs themselves are canceled, and their
// events after the first job's event at `position`: a statement each for their leases and their
// messages, and one for the events, all queued.
Status cancelCascade(db::TxRunner& tx, std::string_view repository_id, const std::string& run_id,
                     const std::vector<CascadeJob>& cascade, const std::string& reason,
                     const std::string& now, toolkit::ChainPosition& position,
                     json::Value& answer) {
  std::vector<std::string> leases, messages;
  std::vector<toolkit::Event> events;
  events.reserve(cascade.size());
  for (const CascadeJob& job : cascade) {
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
    // The job again, as the expiry left it, and the walk from it: the jobs its cancel cancels, in
    // the order they are canceled, level by level (the first level alone without the cascade).
    std::vector<db::StatementResult> read = TRY(tx.Pipeline(
        ctx, {toolkit::rowByIDStatement(repository_id, "jobs", "job_id", job_id, true),
              {kWalkSettings, {}},
              {kWalk, {repository_id, job_id, cascade ? kWholeCascade : kRefusalDepth, run_id}}}));
    const db::Row job = TRY(toolkit::firstRow(read[0]));
    std::vector<CascadeJob> walked;
    const db::Rows& rows = read[2].rows;
    if (!rows.empty() && intValue(rows.front().at("depth")) < 0) {
      Cascade run(job_id,
                  TRY(toolkit::queryRows(ctx, tx, kRunBlocked, {repository_id, run_id, job_id})));
      walked = cascade ? run.Order() : run.FirstLevel();
    } else {
      walked = walkedJobs(rows);
    }
    if (!walked.empty() && !cascade) {
      std::string names;
      for (const CascadeJob& dependent : walked) {
        names += (names.empty() ? "" : ", ") + dependent.workflow_job_id;
      }
      return invalidTransition(
          "job has blocked dependents whose only path is through this job; rerun with --cascade "
          "or cancel them explicitly: " +
          names);
    }

    // The job's writes and event in the chain head's round trip, which also draws the event ids
    // of the cascade and cancels its jobs, each only while it is still blocked; the rest of the
    // cascade's writes and its events follow queued, a statement each for all its jobs.
    const std::string now = nowString();
    const std::vector<std::string> cascade_ids = cascadeIDs(walked);
    std::vector<db::Statement> after;
    if (!walked.empty()) {
      after.push_back({kDrawEventIDs, {static_cast<int64_t>(walked.size())}});
      after.push_back(
          {kCancelBlockedJobs, {repository_id, toolkit::textArrayLiteral(cascade_ids), now}});
    }
    // The jobs it cancels are counted in their tables' statistics before the writes that look
    // them up and the events checked against them (bulk_writes.h); none under a large write.
    // The expired leases of the job and its cascade are marked first, planned under the walk's
    // settings: planned under the usual ones while the table was small, the lookup of each job's
    // leases became a scan of the repository's leases for each job.
    std::vector<std::string> canceled_ids = {job_id};
    canceled_ids.insert(canceled_ids.end(), cascade_ids.begin(), cascade_ids.end());
    std::vector<db::Statement> writes = {
        {kMarkExpiredLeasesOfJobs, {repository_id, toolkit::textArrayLiteral(canceled_ids)}},
        {kSettingsBack, {}}};
    for (db::Statement& statement :
         toolkit::bulkWriteBegins(toolkit::BulkWrite::kCancelCascade, walked.size() + 1)) {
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
    if (!walked.empty()) {
      // Every writer of jobs holds the repository's lock, as this one does, so a job the walk
      // found blocked still is; one that is not fails the whole cancel rather than be reported
      // canceled.
      if (drawn[1].rows.size() != walked.size()) {
        return Error::Text(Sprintf("%d of the cascade's %d jobs were no longer blocked",
                                   static_cast<int>(walked.size() - drawn[1].rows.size()),
                                   static_cast<int>(walked.size())));
      }
      for (const db::Row& id : drawn[0].rows) {
        position.spare_ids.push_back(intValue(id.at("event_id")));
      }
      std::sort(position.spare_ids.begin(), position.spare_ids.end());
      TRY(cancelCascade(tx, repository_id, run_id, walked, "cascade:" + reason, now, position,
                        downstream));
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
