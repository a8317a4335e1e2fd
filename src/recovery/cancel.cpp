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

// The cascade is worked out by the database in one statement, whatever the run's depth: a
// recursive walk that takes one level a step, from the job canceled first (level 0). A step
// reads the jobs that wait on the level's jobs (the dependents, each found from as many of its
// upstream jobs as the level holds), keeps the blocked ones, and counts for each how many of its
// upstream jobs are still open (neither completed nor canceled); the next level is the dependents
// whose last open upstream job was just canceled, in the order the level's jobs were canceled
// (the dependents of one job in workflow job id and job id order, bytes), a dependent found where
// its last upstream job in that order is. A dependent still waiting for others is carried to
// later steps with how many (`fresh`, a JSON object by job id rebuilt each step, folded into
// `pend` once it holds more than a few dozen, so that a step rebuilds only what changed lately);
// one that waits for a job the cascade cannot cancel (open and not blocked, other than the first
// job, or blocked behind such a job) is never canceled nor walked past, and is remembered (as -1)
// only where another of its upstream jobs may still meet it.
// Without the cascade the walk stops after level 1, all the refusal names. So the walk costs the
// jobs it cancels, the dependents it meets and their dependency rows, whatever else the run or
// the repository holds, in one round trip; where it stops early (below), one more:
//  - every lookup is a subquery of its own per id (OFFSET 0 keeps it one), never a join the
//    planner may turn into a scan of the repository;
//  - each lookup takes a form only the index meant for it can serve without a sort, and the walk
//    is read with sorts off: a range on the column that index leads with after the repository
//    (`>= id AND <= id`, the same rows as `= id`, but never folded into a constant the way an
//    equality is) and the rows ordered as that index holds them. Dependents by upstream job go
//    through idx_job_dependencies_upstream, dependency rows by dependent and jobs by id through
//    their primary keys. Another index that leads with the repository reads the repository's
//    entries for each id and hands them in another order, so the planner never takes it,
//    whatever the statistics say: statistics that count one upstream job for every dependency
//    row (a first fan-out from a hub) make a lookup by upstream job look as costly through
//    either index, and statistics that count few rows of the repository make every index look
//    as cheap as its key.
// Without the kept index, the dependents of the first level are read in one pass over the
// repository's dependency rows instead (a lookup per id would read them all for each id), and the
// walk stops there (kRunBlocked). It stops too once more than a few hundred dependents wait at
// once (kReach).
constexpr char kWalk[] =
    "WITH RECURSIVE kept AS MATERIALIZED (SELECT EXISTS (SELECT 1 FROM pg_index i WHERE "
    "i.indexrelid = to_regclass('corvaneld.idx_job_dependencies_upstream') AND i.indisvalid) AS "
    "valid), "
    "walk (depth, jobs, pend, fresh, pend_n, fresh_n) AS ("
    "SELECT 0, ARRAY[ARRAY[$2::text, NULL, NULL, NULL]], '{}'::jsonb, '{}'::jsonb, 0::bigint, "
    "0::bigint UNION ALL "
    "SELECT w.depth + 1, n.jobs, n.pend, n.fresh, n.pend_n, n.fresh_n FROM walk w CROSS JOIN "
    "LATERAL ("
    // The level's dependents: which of their upstream jobs the level holds, and where the last.
    "WITH fired AS MATERIALIZED (SELECT f.job_id, max(f.pos) AS pos, count(*)::integer AS fires, "
    "array_agg(f.id) AS ids FROM (SELECT d.job_id, l.pos, l.id FROM unnest(w.jobs[:][1:1]) WITH "
    "ORDINALITY AS l(id, pos) CROSS JOIN LATERAL (SELECT d.job_id FROM "
    "corvaneld.job_dependencies d WHERE d.repository_id = $1::text AND d.depends_on_job_id >= "
    "l.id AND d.depends_on_job_id <= l.id ORDER BY d.depends_on_job_id, d.job_id OFFSET 0) AS d "
    "WHERE (SELECT valid FROM kept) UNION ALL SELECT d.job_id, l.pos, l.id FROM "
    "unnest(w.jobs[:][1:1]) "
    "WITH ORDINALITY AS l(id, pos) JOIN corvaneld.job_dependencies d ON d.repository_id = "
    "$1::text AND d.depends_on_job_id = l.id WHERE NOT (SELECT valid FROM kept)) AS f GROUP BY "
    "f.job_id), "
    // The blocked ones, each with how many of its upstream jobs are still open before the level
    // is canceled: as carried, or counted the first time it is met. There it is -1 when it waits
    // for a job the cascade cannot cancel (one open and not blocked, or blocked behind such a
    // one) but may be met again, -2 when it will not be: only what may be met again is carried.
    "counted AS MATERIALIZED (SELECT t.job_id, t.pos, j.workflow_job_id, j.current_lease_id, "
    "j.current_message_id, m.known, x.open, CASE WHEN x.open >= 0 THEN x.open - t.fires END AS "
    "remaining FROM fired t CROSS JOIN LATERAL (SELECT j.state, j.workflow_job_id, "
    "j.current_lease_id, j.current_message_id FROM corvaneld.jobs j WHERE j.repository_id = "
    "$1::text AND j.job_id >= t.job_id AND j.job_id <= t.job_id ORDER BY j.job_id OFFSET 0) AS j "
    "CROSS JOIN LATERAL (SELECT coalesce((w.fresh ->> t.job_id)::integer, (w.pend ->> "
    "t.job_id)::integer) AS known OFFSET 0) AS m CROSS JOIN LATERAL (SELECT coalesce(m.known, "
    "(SELECT "
    "CASE WHEN bool_and(a.waits IS NOT FALSE) THEN count(*) FILTER (WHERE NOT a.ended) WHEN "
    "bool_or(a.waits) THEN -1 ELSE -2 END FROM (SELECT u.ended, CASE WHEN u.ended OR u.job_id = "
    "ANY (t.ids) OR u.job_id = $2::text THEN NULL WHEN u.state <> 'blocked' THEN false ELSE NOT "
    "EXISTS (SELECT 1 FROM (SELECT v.depends_on_job_id FROM corvaneld.job_dependencies v WHERE "
    "v.repository_id = $1::text AND v.job_id >= u.job_id AND v.job_id <= u.job_id ORDER BY "
    "v.job_id, v.depends_on_job_id OFFSET 0) AS v CROSS JOIN LATERAL (SELECT y.state FROM "
    "corvaneld.jobs y WHERE y.repository_id = $1::text AND y.job_id >= v.depends_on_job_id AND "
    "y.job_id <= v.depends_on_job_id AND y.job_id <> $2::text ORDER BY y.job_id OFFSET 0) AS y "
    "WHERE y.state NOT IN ('completed', 'canceled', 'blocked')) END AS waits FROM (SELECT "
    "u.job_id, u.state, u.state IN ('completed', 'canceled') AS ended FROM (SELECT "
    "e.depends_on_job_id FROM corvaneld.job_dependencies e WHERE e.repository_id = $1::text AND "
    "e.job_id >= t.job_id AND e.job_id <= t.job_id ORDER BY e.job_id, e.depends_on_job_id OFFSET "
    "0) AS e CROSS JOIN LATERAL (SELECT u.job_id, u.state FROM corvaneld.jobs u WHERE "
    "u.repository_id = $1::text AND u.job_id >= e.depends_on_job_id AND u.job_id <= "
    "e.depends_on_job_id ORDER BY u.job_id OFFSET 0) AS u) AS u) AS a)) AS open OFFSET 0) AS x "
    "WHERE "
    "j.state = 'blocked'), "
    // What the dependents met so far still wait for: those met here and still waiting (or never
    // to be canceled) over those carried in `fresh` (the last value of a key is the one kept).
    // `fresh` is folded into `pend` once it holds more than a few dozen, so that a step rebuilds
    // only what changed lately and `pend` is rebuilt only now and then.
    "carried AS MATERIALIZED (SELECT coalesce(jsonb_object_agg(q.k, q.v ORDER BY q.o), "
    "'{}'::jsonb) AS fresh, count(*) AS n, count(*) > 64 AS fold FROM (SELECT p.key AS k, p.value "
    "AS v, 0 AS o "
    "FROM jsonb_each(w.fresh) AS p UNION ALL SELECT c.job_id, to_jsonb(coalesce(c.remaining, "
    "-1)), 1 FROM counted c WHERE c.remaining > 0 OR (c.known IS NULL AND c.open = -1)) AS q) "
    // The next level: those whose last open upstream job the level held, a row of four each
    // (job id, workflow job id, lease, message), put in order once.
    "SELECT r.jobs, CASE WHEN k.fold THEN w.pend || k.fresh ELSE w.pend END, CASE WHEN k.fold "
    "THEN '{}'::jsonb ELSE k.fresh END, CASE WHEN k.fold THEN w.pend_n + k.n ELSE w.pend_n END, "
    "CASE WHEN k.fold THEN 0 ELSE k.n END FROM carried k CROSS JOIN (SELECT "
    "coalesce(array_agg(ARRAY[c.job_id, c.workflow_job_id, c.current_lease_id, "
    "c.current_message_id] ORDER BY c.pos, c.workflow_job_id COLLATE \"C\", c.job_id COLLATE "
    "\"C\"), '{}') AS jobs FROM counted c WHERE c.remaining = 0) AS r) AS n (jobs, pend, fresh, "
    "pend_n, fresh_n) WHERE cardinality(w.jobs) > 0 AND w.depth < $3::integer AND (w.depth = 0 "
    "OR ((SELECT valid FROM kept) AND w.pend_n + w.fresh_n <= 256))) "
    // The cascade level by level; or, where the walk stopped with more than a few hundred
    // dependents waiting or past the first level without the kept index, only a row of depth -1
    // whose job id says how the cascade is read instead ('reach' or 'run').
    "SELECT w.depth, u.job_id, u.workflow_job_id, u.current_lease_id, u.current_message_id, "
    "u.ord FROM walk w CROSS JOIN LATERAL unnest(w.jobs[:][1:1], w.jobs[:][2:2], "
    "w.jobs[:][3:3], w.jobs[:][4:4]) WITH ORDINALITY AS u(job_id, workflow_job_id, "
    "current_lease_id, current_message_id, ord) WHERE w.depth > 0 AND NOT EXISTS (SELECT 1 FROM "
    "walk s WHERE cardinality(s.jobs) > 0 AND s.depth > 0 AND s.depth < $3::integer AND (NOT "
    "(SELECT valid FROM kept) OR s.pend_n + s.fresh_n > 256)) UNION ALL SELECT -1, CASE WHEN "
    "(SELECT valid FROM kept) THEN 'reach' ELSE 'run' END, NULL, NULL, NULL, 0 FROM walk s WHERE "
    "cardinality(s.jobs) > 0 AND s.depth > 0 AND s.depth < $3::integer AND (NOT (SELECT valid "
    "FROM kept) OR s.pend_n + s.fresh_n > 256) ORDER BY 1, 6";
// Where the walk stopped with many dependents waiting for jobs outside the level (a long chain
// whose every job has a dependent that also waits for a blocked job the cascade does not reach),
// carrying them from step to step would cost them once a level: the blocked jobs that wait on the
// first job, directly or through other blocked jobs, are read instead, each once, with every
// dependency row and whether its upstream job has ended, and the cascade is worked out from
// them here (Cascade). This reads the jobs behind dependents that wait for others too, at most
// the run's blocked jobs. The lookups are those of the walk; it runs only with the kept index.
// The blocked jobs `SOURCE` names (as `j`), one row per dependency row of each, with whether its
// upstream job has ended: kReach and kRunBlocked differ only in their source.
std::string blockedJobsWithUpstream(std::string_view source) {
  return "SELECT j.job_id, j.workflow_job_id, j.current_lease_id, j.current_message_id, "
         "e.depends_on_job_id AS upstream_job_id, u.state IN ('completed', 'canceled') AS "
         "upstream_ended FROM " +
         std::string(source) +
         " AS j CROSS JOIN LATERAL (SELECT e.depends_on_job_id FROM corvaneld.job_dependencies "
         "e WHERE e.repository_id = $1::text AND e.job_id >= j.job_id AND e.job_id <= j.job_id "
         "ORDER BY e.job_id, e.depends_on_job_id OFFSET 0) AS e CROSS JOIN LATERAL (SELECT "
         "u.state FROM corvaneld.jobs u WHERE u.repository_id = $1::text AND u.job_id >= "
         "e.depends_on_job_id AND u.job_id <= e.depends_on_job_id ORDER BY u.job_id OFFSET 0) "
         "AS u";
}
const std::string kReach =
    "WITH RECURSIVE reach (job_id) AS (SELECT $2::text UNION SELECT j.job_id FROM reach r CROSS "
    "JOIN LATERAL (SELECT d.job_id FROM corvaneld.job_dependencies d WHERE d.repository_id = "
    "$1::text AND d.depends_on_job_id >= r.job_id AND d.depends_on_job_id <= r.job_id ORDER BY "
    "d.depends_on_job_id, d.job_id OFFSET 0) AS d CROSS JOIN LATERAL (SELECT j.job_id, j.state "
    "FROM corvaneld.jobs j WHERE j.repository_id = $1::text AND j.job_id >= d.job_id AND "
    "j.job_id <= d.job_id ORDER BY j.job_id OFFSET 0) AS j WHERE j.state = 'blocked') " +
    blockedJobsWithUpstream(
        "(SELECT j.job_id, j.workflow_job_id, j.current_lease_id, j.current_message_id FROM "
        "reach r CROSS JOIN LATERAL (SELECT j.job_id, j.workflow_job_id, j.current_lease_id, "
        "j.current_message_id FROM corvaneld.jobs j WHERE j.repository_id = $1::text AND "
        "j.job_id >= r.job_id AND j.job_id <= r.job_id ORDER BY j.job_id OFFSET 0) AS j WHERE "
        "r.job_id <> $2::text)");
// Without the kept index the walk stops after the first level (each further level would read
// the repository's dependency rows again): the run's blocked jobs are read instead, through the
// run's state index, each with every dependency row (by key) and whether its upstream job has
// ended, and the cascade worked out from them here, costing the run's blocked jobs once.
const std::string kRunBlocked = blockedJobsWithUpstream(
    "(SELECT j.job_id, j.workflow_job_id, j.current_lease_id, j.current_message_id FROM "
    "corvaneld.jobs j WHERE j.repository_id = $1::text AND j.run_id = $2::text AND j.state = "
    "'blocked' AND j.job_id <> $3::text OFFSET 0)");
// The walk is read with sequential scans, sorts and materialised inner loops ruled out (a lookup
// per id planned as a scan, or through an index it has to sort, would read the table's rows of
// the repository for each id; without the kept index a level's dependents are joined through a
// hash, never a loop over a stored copy of the repository's rows), and without compiling it to
// machine code (a recursive statement's estimates are large enough to have it compiled, which
// takes longer than a walk of thousands of jobs). None of its choices rests on the arguments or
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

// The cascade over the blocked jobs kReach read, worked out as the walk does: level after level,
// a dependent canceled once every upstream job of it that has not ended is canceled, found where
// the last of them is, the dependents of one job in workflow job id and job id order (bytes). A
// job's upstream job outside those read (and not the first job) is open and never canceled.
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
std::vector<std::string> cascadeIDs(const std::vector<CascadeJob>& cascade) {
  std::vector<std::string> ids;
  ids.reserve(cascade.size());
  for (const CascadeJob& job : cascade) ids.push_back(job.job_id);
  return ids;
}

// The rest of the cascade's jobs' cancellation, once the jobs themselves are canceled, and their
// events after the first job's event at `position`: a statement each for their leases, their
// expired leases and their messages, and one for the events, all queued.
Status cancelCascade(db::TxRunner& tx, std::string_view repository_id, const std::string& run_id,
                     const std::vector<CascadeJob>& cascade,
                     const std::vector<std::string>& job_ids, const std::string& reason,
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
    // The job again, as the expiry left it, and the walk from it: the jobs its cancel cancels, in
    // the order they are canceled, level by level (the first level alone without the cascade).
    std::vector<db::StatementResult> read = TRY(tx.Pipeline(
        ctx, {toolkit::rowByIDStatement(repository_id, "jobs", "job_id", job_id, true),
              {kWalkSettings, {}},
              {kWalk, {repository_id, job_id, cascade ? kWholeCascade : kRefusalDepth}}}));
    const db::Row job = TRY(toolkit::firstRow(read[0]));
    std::vector<CascadeJob> walked;
    const db::Rows& rows = read[2].rows;
    if (!rows.empty() && intValue(rows.front().at("depth")) < 0) {
      const bool reach = textForm(rows.front(), "job_id") == "reach";
      walked =
          Cascade(job_id, TRY(toolkit::queryRows(ctx, tx, reach ? kReach : kRunBlocked,
                                                 reach ? db::Args{repository_id, job_id}
                                                       : db::Args{repository_id, run_id, job_id})))
              .Order();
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
    std::vector<db::Statement> writes = {{kSettingsBack, {}}};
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
      TRY(cancelCascade(tx, repository_id, run_id, walked, cascade_ids, "cascade:" + reason, now,
                        position, downstream));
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
