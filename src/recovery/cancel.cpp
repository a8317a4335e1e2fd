#include "recovery/cancel.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "db/embedded.h"
#include "recovery/answers.h"
#include "recovery/walk_budget.h"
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
// The walk's statements (sql/, built into the binary; each says what it reads): a level's
// dependents, the rows and dependency rows of dependents met the first time, the rows of upstream
// jobs not read yet, and the count of the run's blocked jobs. And the read of the run the walk
// leaves its cascade to where it stops: the run's blocked jobs, each with the upstream jobs its
// dependency rows name, and its ended jobs.
const std::string kDependents = embeddedStatement("cancel_dependents.sql");
const std::string kMet = embeddedStatement("cancel_met.sql");
const std::string kRows = embeddedStatement("cancel_rows.sql");
const std::string kCountBlocked = embeddedStatement("cancel_count.sql");
const std::string kRunBlocked = embeddedStatement("cancel_run.sql");
const std::string kRunEnded = embeddedStatement("cancel_ended.sql");
// The walk's statements and the run's read are planned with sequential scans, sorts and
// materialised inner loops ruled out (a lookup per id planned as a scan, or through an index it
// has to sort, would read the table's rows of the repository for each id), without compiling
// them to machine code, and without workers (a read of the run planned for workers from a large
// estimate waited 30 ms for them to start, to read two rows). None of their choices rests on the
// arguments or on the statistics, so each keeps one plan per connection; a new index on a table
// they read has them planned again. They stay for the first of the cancel's writes, the marking of
// the expired leases of the job and its cascade, are put back before the others, and set again
// around the update of the cascade's jobs; both look their rows up in the walk's form.
constexpr char kWalkSettings[] =
    "SELECT set_config('corvaneld.cancel_seqscan', current_setting('enable_seqscan'), true), "
    "set_config('corvaneld.cancel_sort', current_setting('enable_sort'), true), "
    "set_config('corvaneld.cancel_incremental', current_setting('enable_incremental_sort'), "
    "true), "
    "set_config('corvaneld.cancel_material', current_setting('enable_material'), true), "
    "set_config('corvaneld.cancel_plans', current_setting('plan_cache_mode'), true), "
    "set_config('corvaneld.cancel_jit', current_setting('jit'), true), "
    "set_config('corvaneld.cancel_workers', "
    "current_setting('max_parallel_workers_per_gather'), true), "
    "set_config('enable_seqscan', 'off', true), set_config('enable_sort', 'off', true), "
    "set_config('enable_incremental_sort', 'off', true), "
    "set_config('enable_material', 'off', true), "
    "set_config('plan_cache_mode', 'force_generic_plan', true), set_config('jit', 'off', true), "
    "set_config('max_parallel_workers_per_gather', '0', true)";
constexpr char kSettingsBack[] =
    "SELECT set_config('enable_seqscan', current_setting('corvaneld.cancel_seqscan'), true), "
    "set_config('enable_sort', current_setting('corvaneld.cancel_sort'), true), "
    "set_config('enable_incremental_sort', current_setting('corvaneld.cancel_incremental'), "
    "true), "
    "set_config('enable_material', current_setting('corvaneld.cancel_material'), true), "
    "set_config('plan_cache_mode', current_setting('corvaneld.cancel_plans'), true), "
    "set_config('jit', current_setting('corvaneld.cancel_jit'), true), "
    "set_config('max_parallel_workers_per_gather', current_setting('corvaneld.cancel_workers'), "
    "true)";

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
// The cascade's jobs are found by a lookup of the primary key for each, in the walk's form and
// under its settings, each only while it is still blocked, and updated by their row's place (a TID
// scan, the only path to them that is not a scan of the table, whatever its statistics say):
// joined to the list instead, a plan chosen for a large cascade read every job of the repository
// and could write its hash to temporary files; with the updated row's state checked in a form an
// index serves, a plan made while the table was small went through every blocked entry of the
// run's state index for each cascade once the table had grown. The state is checked on the row
// it updates again (a row changed since it was looked up is passed over), in a form no index
// serves; the update names the jobs it canceled.
constexpr char kCancelBlockedJobs[] =
    "UPDATE corvaneld.jobs j SET state = 'canceled', current_lease_id = NULL, "
    "current_message_id = NULL, completed_at = $3::timestamptz WHERE j.ctid = ANY (ARRAY("
    "SELECT x.ctid FROM unnest($2::text[]) AS c(job_id) CROSS JOIN LATERAL (SELECT x.ctid FROM "
    "corvaneld.jobs x WHERE x.repository_id = $1::text AND x.job_id >= c.job_id AND x.job_id <= "
    "c.job_id AND x.state = 'blocked' ORDER BY x.job_id OFFSET 0) AS x)) AND "
    "(j.state = 'blocked') IS TRUE RETURNING j.job_id";

// A job the cancel cancels after the first, in the order they are canceled.
struct CascadeJob {
  std::string job_id;
  std::string workflow_job_id;
  toolkit::OptText lease;
  toolkit::OptText message;
};

// A dependent a level of the cascade cancels: `pos`, the place in the level (from 1) of the last of
// its upstream jobs the level cancels.
struct Found {
  size_t pos;
  const std::string* workflow_job_id;
  const std::string* job_id;
  size_t job;  // the caller's own reference to it
};

// The order a level's dependents are canceled in, which the walk and the read of the run share:
// by their place, the dependents of one job of the level in workflow job id and job id order
// (bytes).
void SortLevel(std::vector<Found>& found) {
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.pos != b.pos) return a.pos < b.pos;
    if (*a.workflow_job_id != *b.workflow_job_id) return *a.workflow_job_id < *b.workflow_job_id;
    return *a.job_id < *b.job_id;
  });
}

// The cascade over the run's blocked jobs (kRunBlocked), worked out as the walk does: level after
// level, a dependent canceled once every upstream job of it that has not ended is canceled, found
// where the last of them is, the dependents of one job in workflow job id and job id order
// (bytes). A job's upstream job outside those read (and not the first job) is open and never
// canceled.
class Cascade {
 public:
  // `root`: the job canceled first; `blocked` and `ended`: the run's read (kRunBlocked,
  // kRunEnded).
  static Result<Cascade> Read(std::string root, const db::Rows& blocked, const db::Row& ended) {
    Cascade cascade(std::move(root));
    const std::vector<std::string> ended_list =
        TRY(toolkit::parseTextArray(ended.at("ended").as_text()));
    const std::unordered_set<std::string> ended_ids(ended_list.begin(), ended_list.end());
    std::vector<Node>& jobs = cascade.jobs_;
    jobs.reserve(blocked.size());
    for (const db::Row& row : blocked) {
      Node node;
      node.job = {textForm(row, "job_id"), textForm(row, "workflow_job_id"),
                  columnText(row, "current_lease_id"), columnText(row, "current_message_id")};
      cascade.index_.emplace(node.job.job_id, jobs.size());
      jobs.push_back(std::move(node));
    }
    for (size_t dependent = 0; dependent < blocked.size(); ++dependent) {
      for (const std::string& upstream :
           TRY(toolkit::parseTextArray(blocked[dependent].at("upstream").as_text()))) {
        if (ended_ids.count(upstream) != 0) continue;
        auto up = cascade.index_.find(upstream);
        if (up != cascade.index_.end()) {
          jobs[up->second].dependents.push_back(dependent);
        } else if (upstream == cascade.root_) {
          cascade.root_dependents_.push_back(dependent);
        }
        ++jobs[dependent].open;
      }
    }
    return cascade;
  }

  // The jobs that wait only for the first job, in the order they are canceled: the refusal's.
  std::vector<CascadeJob> FirstLevel() {
    std::vector<CascadeJob> out;
    for (size_t d : Cancel({&root_dependents_})) out.push_back(jobs_[d].job);
    return out;
  }

  // The whole cascade, in the order its jobs are canceled.
  std::vector<CascadeJob> Order() {
    std::vector<size_t> level = Cancel({&root_dependents_});
    std::vector<CascadeJob> out;
    while (!level.empty()) {
      std::vector<const std::vector<size_t>*> dependents;
      for (size_t d : level) {
        out.push_back(jobs_[d].job);
        dependents.push_back(&jobs_[d].dependents);
      }
      level = Cancel(dependents);
    }
    return out;
  }

 private:
  struct Node {
    CascadeJob job;
    std::vector<size_t> dependents;  // read jobs with a dependency row naming this one
    size_t open = 0;                 // upstream jobs neither ended nor canceled yet
  };
  explicit Cascade(std::string root) : root_(std::move(root)) {}
  // A level canceled, `dependents` the dependents of each of its jobs in turn: one upstream job
  // fewer for each; those now waiting for nothing, in the order they are canceled.
  std::vector<size_t> Cancel(const std::vector<const std::vector<size_t>*>& dependents) {
    std::vector<Found> found;
    for (size_t pos = 0; pos < dependents.size(); ++pos) {
      for (size_t d : *dependents[pos]) {
        if (--jobs_[d].open == 0) {
          found.push_back({pos + 1, &jobs_[d].job.workflow_job_id, &jobs_[d].job.job_id, d});
        }
      }
    }
    SortLevel(found);
    std::vector<size_t> out;
    out.reserve(found.size());
    for (const Found& f : found) out.push_back(f.job);
    return out;
  }

  std::string root_;
  std::vector<Node> jobs_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<size_t> root_dependents_;
};

// The cascade walked from the first job, level by level (the refusal's first level alone): the
// jobs that wait on a level's jobs (their dependents) are looked up, and of each dependent met the
// first time its row and, if it is blocked, its dependency rows, and the rows of its upstream jobs
// not read yet; a dependent whose every upstream job that has not ended (completed or canceled)
// is canceled joins the next level (SortLevel). Everything it reads of a job it keeps here for the
// rest of the walk: each dependency row is read once from its upstream end (a statement cut
// short by its limit inside one job's dependents goes on from the last dependent it handed back,
// which it hands back again and Lookups passes over), and each job's row and its dependency rows
// once from their dependent end, but for the last job of a statement of met dependents or of
// upstream rows cut short by its limit, which the next reads again whole (the rows of one job a
// statement at most, each read metered like any other). A dependent still waiting is kept with
// how many jobs it waits on; one that waits on a job the cascade can never cancel (open and not
// blocked, or a dependent known never to be canceled) is never walked past.
//
// What it may spend is a WalkBudget's (walk_budget.h; the bound it keeps is stated in
// ARCHITECTURE.md): each statement is sized to the room the budget leaves, the daemon's own work
// on a level is checked against it every kCheckEvery entries, and where the budget has no room
// left the walk stops (no result) and the caller reads the run. It stops too where a statement
// of dependents says the index it needs is not valid.
class Walk {
 public:
  // The level's entries the walk works through between two looks at the clock.
  static constexpr int64_t kCheckEvery = 1024;

  Walk(Context& ctx, db::TxRunner& tx, WalkBudget& budget, std::string repository_id,
       std::string run_id, std::string root)
      : ctx_(ctx),
        tx_(tx),
        budget_(budget),
        repository_id_(std::move(repository_id)),
        run_id_(std::move(run_id)),
        root_(std::move(root)) {}

  // The walk's first statements, sent with the cancel's first reads: the first level's lookup
  // of dependents and the first count of the run's blocked jobs.
  static std::vector<db::Statement> First(const std::string& repository_id,
                                          const std::string& run_id, const std::string& root) {
    return {{kDependents,
             {repository_id, toolkit::textArrayLiteral({root}), WalkBudget::FirstLimit(),
              std::string()}},
            {kCountBlocked, {repository_id, run_id, WalkBudget::kFloorBlocked}}};
  }

  // The jobs the cancel cancels after the first, in order (`whole`: the whole cascade, else the
  // first level alone), from `first` and `counted`, the results of First(), sent once the budget
  // had begun; none where the walk stopped.
  Result<std::optional<std::vector<CascadeJob>>> Run(const db::Rows& first, const db::Rows& counted,
                                                     bool whole) {
    jobs_[root_].as = As::kCanceled;
    std::vector<std::string> level = {root_};
    std::vector<CascadeJob> out;
    const Sent first_sent{&first, WalkBudget::FirstLimit(), intValue(counted.at(0).at("blocked"))};
    const Sent* sent = &first_sent;
    while (!level.empty()) {
      std::unordered_set<std::string> in_level;
      in_level.reserve(level.size());
      for (const std::string& id : level) {
        if (!TRY(Tick())) return std::nullopt;
        in_level.insert(id);
      }
      // The level's dependents: how many of its jobs each waits on, and where the last is.
      std::unordered_map<std::string, Fired> fired;
      std::vector<std::string> order;
      const bool dependents_read = TRY(Lookups(
          kDependents, level.size(), 1,
          [&](size_t from, size_t to, int64_t limit, const std::string& after) -> db::Args {
            return {repository_id_, Slice(level, from, to), limit, after};
          },
          [&](const db::Row& row, size_t from) {
            return from + static_cast<size_t>(intValue(row.at("pos"))) - 1;
          },
          [&](const db::Row& row, size_t from) {
            const std::string dependent = textForm(row, "job_id");
            auto [it, added] = fired.try_emplace(dependent);
            if (added) order.push_back(dependent);
            ++it->second.fires;
            it->second.pos =
                std::max(it->second.pos, from + static_cast<size_t>(intValue(row.at("pos"))));
          },
          [](const db::Row& row) { return textForm(row, "job_id"); }, sent));
      sent = nullptr;
      if (!dependents_read) return std::nullopt;

      // Dependents met before are counted down; those met the first time are read.
      std::vector<Found> found;
      std::vector<std::string> with_row, deps_only;
      for (const std::string& id : order) {
        if (!TRY(Tick())) return std::nullopt;
        Job& job = jobs_[id];
        if (job.as == As::kWaiting) {
          job.waiting -= fired[id].fires;
          if (job.waiting == 0) Place(found, fired[id].pos, id);
        } else if (job.as == As::kUnmet) {
          if (job.state.empty()) {
            with_row.push_back(id);
          } else if (job.state == "blocked") {
            deps_only.push_back(id);
          } else {
            job.as = As::kNever;
          }
        }
      }
      const size_t with_rows = with_row.size();
      std::vector<std::string> met = std::move(with_row);
      met.insert(met.end(), std::make_move_iterator(deps_only.begin()),
                 std::make_move_iterator(deps_only.end()));
      std::unordered_map<std::string, std::vector<std::string>> upstream;
      if (!met.empty()) {
        std::unordered_map<std::string, size_t> place;
        if (!TRY(Places(met, place))) return std::nullopt;
        const bool read = TRY(Lookups(
            kMet, met.size(), 2,
            [&](size_t from, size_t to, int64_t limit, const std::string&) -> db::Args {
              const size_t split = std::min(to, with_rows);
              return {repository_id_, Slice(met, from, std::max(from, split)),
                      Slice(met, std::max(from, split), to), limit};
            },
            [&](const db::Row& row, size_t) { return place.at(textForm(row, "id")); },
            [&](const db::Row& row, size_t) {
              const std::string id = textForm(row, "id");
              if (!row.at("state").is_null()) Learn(id, row);
              if (!row.at("up").is_null()) upstream[id].push_back(textForm(row, "up"));
            }));
        if (!read) return std::nullopt;
      }

      // Of the blocked ones, the upstream jobs not read yet, unless one already read says the
      // dependent can never be canceled.
      std::vector<std::string> unknown, judged;
      std::unordered_set<std::string> asked;
      for (const std::string& id : met) {
        if (!TRY(Tick())) return std::nullopt;
        Job& job = jobs_[id];
        if (job.state != "blocked" || Holds(upstream[id], in_level, false)) {
          job.as = As::kNever;
          continue;
        }
        for (const std::string& up : upstream[id]) {
          if (in_level.count(up) != 0) continue;
          auto it = jobs_.find(up);
          if ((it == jobs_.end() || it->second.state.empty()) && asked.insert(up).second) {
            unknown.push_back(up);
          }
        }
        judged.push_back(id);
      }
      if (!unknown.empty()) {
        std::unordered_map<std::string, size_t> place;
        if (!TRY(Places(unknown, place))) return std::nullopt;
        const bool read = TRY(Lookups(
            kRows, unknown.size(), 1,
            [&](size_t from, size_t to, int64_t limit, const std::string&) -> db::Args {
              return {repository_id_, Slice(unknown, from, to), limit};
            },
            [&](const db::Row& row, size_t) { return place.at(textForm(row, "id")); },
            [&](const db::Row& row, size_t) { Learn(textForm(row, "id"), row); }));
        if (!read) return std::nullopt;
      }
      for (const std::string& id : judged) {
        if (!TRY(Tick())) return std::nullopt;
        Job& job = jobs_[id];
        if (Holds(upstream[id], in_level, true)) {
          job.as = As::kNever;
          continue;
        }
        int64_t open = 0;
        for (const std::string& up : upstream[id]) {
          if (in_level.count(up) != 0 || !Ended(jobs_.at(up).state)) ++open;
        }
        const Fired& f = fired[id];
        if (open == f.fires) {
          Place(found, f.pos, id);
        } else {
          job.as = As::kWaiting;
          job.waiting = open - f.fires;
        }
      }

      // The next level, in order.
      SortLevel(found);
      level.clear();
      for (const Found& f : found) {
        if (!TRY(Tick())) return std::nullopt;
        const std::string& id = *f.job_id;
        Job& job = jobs_[id];
        job.as = As::kCanceled;
        out.push_back({id, job.workflow_job_id, job.lease, job.message});
        level.push_back(id);
      }
      if (!whole) break;
    }
    return out;
  }

 private:
  enum class As : uint8_t {
    kUnmet,     // not met as a dependent (its row may have been read as an upstream job's)
    kWaiting,   // blocked, waiting on `waiting` jobs the cascade may still cancel
    kCanceled,  // in the cascade
    kNever,     // can never be canceled
  };
  struct Job {
    std::string state;  // as read; empty until its row is
    std::string workflow_job_id;
    toolkit::OptText lease, message;
    As as = As::kUnmet;
    int64_t waiting = 0;
  };
  struct Fired {
    int64_t fires = 0;  // the level's jobs it waits on
    size_t pos = 0;     // the place in the level of the last of them (from 1)
  };
  // The first statement of Lookups, sent already: its rows and its limit, and the first count.
  struct Sent {
    const db::Rows* rows;
    int64_t limit;
    int64_t blocked;
  };

  static bool Ended(const std::string& state) {
    return state == "completed" || state == "canceled";
  }
  static std::string Slice(const std::vector<std::string>& ids, size_t from, size_t to) {
    return toolkit::textArrayLiteral(
        std::vector<std::string>(ids.begin() + from, ids.begin() + to));
  }
  // The place of each of `ids` in the list, into `place`; false where the walk must stop.
  Result<bool> Places(const std::vector<std::string>& ids,
                      std::unordered_map<std::string, size_t>& place) {
    place.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!TRY(Tick())) return false;
      place.emplace(ids[i], i);
    }
    return true;
  }
  // `id` (whose row was read) found at `pos` of the level.
  void Place(std::vector<Found>& found, size_t pos, const std::string& id) {
    auto it = jobs_.find(id);
    found.push_back({pos, &it->second.workflow_job_id, &it->first, 0});
  }
  void Learn(const std::string& id, const db::Row& row) {
    Job& job = jobs_[id];
    job.state = textForm(row, "state");
    job.workflow_job_id = textForm(row, "workflow_job_id");
    job.lease = columnText(row, "current_lease_id");
    job.message = columnText(row, "current_message_id");
  }
  // Whether one of `upstream` (outside the level) holds its dependent back for good: read, not
  // ended, and not blocked or known never to be canceled; with `all_read`, also one whose row is
  // missing.
  bool Holds(const std::vector<std::string>& upstream,
             const std::unordered_set<std::string>& in_level, bool all_read) const {
    for (const std::string& up : upstream) {
      if (in_level.count(up) != 0) continue;
      auto it = jobs_.find(up);
      if (it == jobs_.end() || it->second.state.empty()) {
        if (all_read) return true;
        continue;
      }
      const Job& job = it->second;
      if (!Ended(job.state) && (job.state != "blocked" || job.as == As::kNever)) return true;
    }
    return false;
  }

  // The count of the run's blocked jobs the budget asks for where it runs short.
  Result<int64_t> CountBlocked() {
    const db::Rows rows = TRY(
        toolkit::queryRows(ctx_, tx_, kCountBlocked, {repository_id_, run_id_, db::Arg::Null()}));
    return intValue(rows.at(0).at("blocked"));
  }
  WalkBudget::Count Counter() {
    return [this] { return CountBlocked(); };
  }
  // One more entry of a level's work: every kCheckEvery of them, whether the budget lets the
  // walk go on.
  Result<bool> Tick() {
    if (++ticks_ % kCheckEvery != 0) return true;
    return budget_.Going(Counter());
  }

  // Looks up `count` ids in statements of `sql`, `per_id` lookups each, each statement sized by
  // the budget (WalkBudget::Next). `args(from, to, limit, after)` makes a statement's arguments,
  // `index(row, from)` tells the place of a row's id, and `take(row, from)` takes a row in. A
  // limit reached cuts the rows of the statement's last id: with `after` (where the statement
  // orders an id's rows by that key and can start from one), the next statement goes on from the
  // key of the last row taken, which it hands back again first and which is passed over; without,
  // the rows of that id are dropped and the next statement reads them again whole. `sent`: the
  // first statement, sent already. False where the walk must stop: the budget has no room left, or
  // a statement of dependents says the index it needs is not valid.
  template <class Args, class Index, class Take>
  Result<bool> Lookups(const std::string& sql, size_t count, int64_t per_id, const Args& args,
                       const Index& index, const Take& take,
                       const std::function<std::string(const db::Row&)>& after = nullptr,
                       const Sent* sent = nullptr) {
    size_t at = 0;
    std::string from_key;  // where the rows of the id at `at` go on from; empty: the start
    while (at < count) {
      db::Rows rows;
      int64_t limit = 0;
      size_t end = at + 1;
      if (sent != nullptr) {
        rows = *sent->rows;
        limit = sent->limit;
        budget_.FirstSent(sent->blocked, static_cast<int64_t>(rows.size()));
        sent = nullptr;
      } else {
        // A statement that goes on from a key hands that row back again: room for one more.
        const int64_t least = from_key.empty() ? 1 : 2;
        const std::optional<WalkBudget::Size> size =
            TRY(budget_.Next(static_cast<int64_t>(count - at), per_id, least, Counter()));
        if (!size) return false;
        const size_t n = static_cast<size_t>(size->ids);
        limit = size->limit;
        rows = TRY(toolkit::queryRows(ctx_, tx_, sql, args(at, at + n, limit, from_key)));
        budget_.Sent(size->ids * per_id, static_cast<int64_t>(rows.size()));
        end = at + n;
      }
      if (KeptIndexLost(rows)) return false;
      size_t done = end;
      std::string next_key;
      if (static_cast<int64_t>(rows.size()) >= limit) {
        done = index(rows.back(), at);
        if (after) next_key = after(rows.back());
      }
      for (const db::Row& row : rows) {
        const size_t i = index(row, at);
        if (i == at && !from_key.empty() && after(row) == from_key) continue;
        if (i < done || !next_key.empty()) take(row, at);
      }
      at = done;
      from_key = std::move(next_key);
    }
    return true;
  }
  // A statement of dependents that found its index not valid hands back one row, without a job.
  static bool KeptIndexLost(const db::Rows& rows) {
    if (rows.empty()) return false;
    const auto pos = rows.front().find("pos");
    return pos != rows.front().end() && pos->second.is_null();
  }

  Context& ctx_;
  db::TxRunner& tx_;
  WalkBudget& budget_;
  const std::string repository_id_, run_id_, root_;
  std::unordered_map<std::string, Job> jobs_;
  int64_t ticks_ = 0;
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
    // The job again, as the expiry left it, and the first step of the walk from it: its
    // dependents, and a first count of the run's blocked jobs; then the rest of the walk (the first
    // level alone without the cascade), or, where it stops, the run's read, worked out in memory.
    WalkBudget budget(WalkBudget::SteadyMicroseconds);
    std::vector<db::Statement> first_reads = {
        toolkit::rowByIDStatement(repository_id, "jobs", "job_id", job_id, true),
        {kWalkSettings, {}}};
    for (db::Statement& statement : Walk::First(repository_id, run_id, job_id)) {
      first_reads.push_back(std::move(statement));
    }
    std::vector<db::StatementResult> read = TRY(tx.Pipeline(ctx, first_reads));
    const db::Row job = TRY(toolkit::firstRow(read[0]));
    Walk walk(ctx, tx, budget, repository_id, run_id, job_id);
    std::optional<std::vector<CascadeJob>> walked =
        TRY(walk.Run(read[2].rows, read[3].rows, cascade));
    if (!walked) {
      std::vector<db::StatementResult> run_read =
          TRY(tx.Pipeline(ctx, {{kRunBlocked, {repository_id, run_id, job_id}},
                                {kRunEnded, {repository_id, run_id}}}));
      Cascade run =
          TRY(Cascade::Read(job_id, run_read[0].rows, TRY(toolkit::firstRow(run_read[1]))));
      walked = cascade ? run.Order() : run.FirstLevel();
    }
    if (!walked->empty() && !cascade) {
      std::string names;
      for (const CascadeJob& dependent : *walked) {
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
    const std::vector<std::string> cascade_ids = cascadeIDs(*walked);
    std::vector<db::Statement> after;
    if (!walked->empty()) {
      after.push_back({kDrawEventIDs, {static_cast<int64_t>(walked->size())}});
      after.push_back({kWalkSettings, {}});
      after.push_back(
          {kCancelBlockedJobs, {repository_id, toolkit::textArrayLiteral(cascade_ids), now}});
      after.push_back({kSettingsBack, {}});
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
         toolkit::bulkWriteBegins(toolkit::BulkWrite::kCancelCascade, walked->size() + 1)) {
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
    if (!walked->empty()) {
      // Every writer of jobs holds the repository's lock, as this one does, so a job the walk
      // found blocked still is; one that is not fails the whole cancel rather than be reported
      // canceled.
      if (drawn[2].rows.size() != walked->size()) {
        return Error::Text(Sprintf("%d of the cascade's %d jobs were no longer blocked",
                                   static_cast<int>(walked->size() - drawn[2].rows.size()),
                                   static_cast<int>(walked->size())));
      }
      for (const db::Row& id : drawn[0].rows) {
        position.spare_ids.push_back(intValue(id.at("event_id")));
      }
      std::sort(position.spare_ids.begin(), position.spare_ids.end());
      TRY(cancelCascade(tx, repository_id, run_id, *walked, "cascade:" + reason, now, position,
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
