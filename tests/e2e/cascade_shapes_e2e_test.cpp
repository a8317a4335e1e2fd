// A cancel's walk over workflows of many shapes, through the daemon, against a model of the
// cascade written here from its rules alone: deep chains, wide hubs, ladders whose jobs wait on
// jobs of different depths, and random graphs whose jobs were moved to other states first; each
// cancel's answer (the refusal, or the canceled dependents in their order), the rows and the
// events after it must be what the model says. And what cancels read: of the dependency rows once
// the statistics describe a repository whose every dependency row names one upstream job, and of
// jobs and dependency rows where the walk meets join jobs and many jobs waiting at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "large_writes_fixture.h"

namespace corvaneld::e2e {
namespace {

using Strings = std::vector<std::string>;

constexpr char kRefusalPrefix[] =
    "invalid_transition: job has blocked dependents whose only path is through this job; rerun "
    "with --cascade or cancel them explicitly: ";

// A seeded source of choices (the engine's own output only, so a seed gives the same graph
// wherever the test runs).
class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  size_t Below(size_t n) { return static_cast<size_t>(engine_() % n); }
  bool Chance(int percent) { return static_cast<int>(Below(1000)) < percent * 10; }
  bool PerMille(int per_mille) { return static_cast<int>(Below(1000)) < per_mille; }

 private:
  std::mt19937_64 engine_;
};

// A workflow: its jobs in document order, each with the jobs it waits on.
struct Graph {
  Strings names;
  std::vector<std::vector<int>> upstream;
  int start = 0;    // the job the shape's cancels begin from
  int second = -1;  // another job some of them name (Pick::kSecond), if any

  int Add(std::string name, std::vector<int> waits_on = {}) {
    std::sort(waits_on.begin(), waits_on.end());
    waits_on.erase(std::unique(waits_on.begin(), waits_on.end()), waits_on.end());
    names.push_back(std::move(name));
    upstream.push_back(std::move(waits_on));
    return static_cast<int>(names.size()) - 1;
  }
  int size() const { return static_cast<int>(names.size()); }
  std::vector<std::vector<int>> Downstream() const {
    std::vector<std::vector<int>> down(names.size());
    for (int j = 0; j < size(); ++j) {
      for (int u : upstream[j]) down[u].push_back(j);
    }
    return down;
  }
};

// Distinct workflow job ids of mixed case, digits, '_' and '-', some the prefix of another, so
// that byte order differs from document order and from any order that folds case.
class Names {
 public:
  explicit Names(Rng& rng) : rng_(rng) {}
  std::string Next() {
    static const std::string kFirst =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static const std::string kRest = kFirst + "_-";
    for (;;) {
      std::string name;
      if (!used_.empty() && rng_.Chance(10)) {
        // A longer form of a name already taken.
        auto it = used_.begin();
        std::advance(it, rng_.Below(std::min<size_t>(used_.size(), 64)));
        name = *it;
      } else {
        name += kFirst[rng_.Below(kFirst.size())];
      }
      const size_t more = 1 + rng_.Below(6);
      for (size_t i = 0; i < more; ++i) name += kRest[rng_.Below(kRest.size())];
      if (used_.insert(name).second) return name;
    }
  }

 private:
  Rng& rng_;
  std::set<std::string> used_;
};

// A chain: each job waits on the one before.
Graph Chain(Rng& rng, int n) {
  Names names(rng);
  Graph g;
  for (int i = 0; i < n; ++i) g.Add(names.Next(), i == 0 ? std::vector<int>{} : std::vector{i - 1});
  return g;
}

// A chain of `n` jobs under its first, each with a side job that also waits on a gate: the gate
// waits on a job that waits on the chain's last job (so a cascade from the head reaches the side
// jobs only at its end) or, for an odd `n`, on a root of its own (so it never does). Hundreds of
// side jobs wait at once while the cascade goes down the chain, more than the walk carries from
// level to level.
Graph Gated(Rng& rng, int n) {
  Names names(rng);
  Graph g;
  std::vector<int> chain;
  for (int i = 0; i < n; ++i) {
    chain.push_back(g.Add(names.Next(), i == 0 ? std::vector<int>{} : std::vector{chain.back()}));
  }
  const int before_gate = n % 2 != 0 ? g.Add(names.Next()) : chain.back();
  const int above = g.Add(names.Next(), {before_gate});
  const int gate = g.Add(names.Next(), {above});
  for (int i = 1; i < n; ++i) g.Add(names.Next(), {chain[i], gate});
  return g;
}

// Phases of eight to fifteen tracks under one root: a gate waits on every job of a phase, and
// each job of the next phase waits on the gate and on its track's job of the phase before; after
// the last gate, a phase of jobs waiting on it and their tracks. For an odd `n` the middle gate
// also waits on a root of its own (the shape's second job), so that a cascade from the first
// root stops there, and one from that root goes on only where the first has been.
Graph Phased(Rng& rng, int n) {
  Names names(rng);
  Graph g;
  const int tracks = 8 + static_cast<int>(rng.Below(8));
  const int phases = std::max(2, n / (tracks + 1));
  g.start = g.Add(names.Next());
  std::vector<int> previous(tracks, g.start);
  int gate = g.start;
  for (int p = 0; p < phases; ++p) {
    std::vector<int> phase;
    for (int t = 0; t < tracks; ++t) phase.push_back(g.Add(names.Next(), {previous[t], gate}));
    std::vector<int> waits_on = phase;
    if (n % 2 != 0 && p == phases / 2) {
      g.second = g.Add(names.Next());
      waits_on.push_back(g.second);
    }
    gate = g.Add(names.Next(), waits_on);
    previous = std::move(phase);
  }
  for (int t = 0; t < tracks; ++t) g.Add(names.Next(), {previous[t], gate});
  return g;
}

// A join: a root's fan of n/3 jobs, a join job waiting on every one of them (and, for an odd
// `n`, on a root of its own too), a job behind each fan job that also waits on the join, and a
// second root (the shape's second job) whose n/3 dependents each wait on it and on the join, some
// on a fan job too. A cancel of the second root alone finds dependents that wait on the join
// while it is open.
Graph Joined(Rng& rng, int n) {
  Names names(rng);
  Graph g;
  g.start = g.Add(names.Next());
  g.second = g.Add(names.Next());
  const int fan = std::max(2, n / 3);
  std::vector<int> spokes;
  for (int i = 0; i < fan; ++i) spokes.push_back(g.Add(names.Next(), {g.start}));
  std::vector<int> waits_on = spokes;
  if (n % 2 != 0) waits_on.push_back(g.Add(names.Next()));
  const int join = g.Add(names.Next(), waits_on);
  for (int i = 0; i < fan; ++i) g.Add(names.Next(), {spokes[i], join});
  for (int i = 0; i < fan; ++i) {
    std::vector<int> also = {g.second, join};
    if (rng.Chance(20)) also.push_back(spokes[rng.Below(spokes.size())]);
    g.Add(names.Next(), also);
  }
  return g;
}

// A join over the start and `n` - 3 other roots, and a job after it: in a run that has
// progressed, most roots have ended or are under way, so the join's many upstream jobs are looked
// up, or found among the run's ended jobs, when the start is canceled.
Graph FanOverRoots(Rng& rng, int n) {
  Names names(rng);
  Graph g;
  g.start = g.Add(names.Next());
  std::vector<int> waits_on = {g.start};
  for (int i = 0; i + 3 < n; ++i) waits_on.push_back(g.Add(names.Next()));
  const int join = g.Add(names.Next(), waits_on);
  g.Add(names.Next(), {join});
  return g;
}

// A hub with `n` dependents. Some of them also wait on a second root (queued, so never
// canceled), some on an earlier dependent of the hub, and some have dependents of their own that
// wait on another of them too.
Graph Hub(Rng& rng, int n) {
  Names names(rng);
  Graph g;
  const int hub = g.Add(names.Next());
  const int other_root = g.Add(names.Next());
  std::vector<int> spokes;
  for (int i = 0; i < n; ++i) {
    std::vector<int> waits_on = {hub};
    if (rng.Chance(5)) waits_on.push_back(other_root);
    if (!spokes.empty() && rng.Chance(10)) waits_on.push_back(spokes[rng.Below(spokes.size())]);
    spokes.push_back(g.Add(names.Next(), waits_on));
  }
  for (int i = 0; i < n; ++i) {
    if (!rng.Chance(30)) continue;
    std::vector<int> waits_on = {spokes[i]};
    if (rng.Chance(50)) waits_on.push_back(spokes[rng.Below(spokes.size())]);
    g.Add(names.Next(), waits_on);
  }
  g.start = hub;
  return g;
}

// A ladder of `n` jobs in two or three lanes under one root: job k of a lane waits on job k-1 of
// its lane and on a job one to four steps back in the next lane, and now and then on job k-3 of
// its own lane; so a job waits on jobs of different depths.
Graph Ladder(Rng& rng, int n) {
  Names names(rng);
  Graph g;
  const int lanes = 2 + static_cast<int>(rng.Below(2));
  const int length = n / lanes;
  const int root = g.Add(names.Next());
  std::vector<std::vector<int>> at(lanes, std::vector<int>(length));
  for (int k = 0; k < length; ++k) {
    for (int l = 0; l < lanes; ++l) {
      std::vector<int> waits_on = {k == 0 ? root : at[l][k - 1]};
      const int back = 1 + static_cast<int>(rng.Below(4));
      if (k >= back && lanes > 1) waits_on.push_back(at[(l + 1) % lanes][k - back]);
      if (k >= 3 && rng.Chance(20)) waits_on.push_back(at[l][k - 3]);
      at[l][k] = g.Add(names.Next(), waits_on);
    }
  }
  g.start = root;
  return g;
}

// A random graph of `n` jobs: one to four roots, then jobs that wait on one to three earlier
// ones, mostly recent ones (depth), some anywhere before (jobs of different depths).
Graph RandomDag(Rng& rng, int n) {
  Names names(rng);
  Graph g;
  const int roots = 1 + static_cast<int>(rng.Below(4));
  for (int i = 0; i < n; ++i) {
    std::vector<int> waits_on;
    if (i >= roots) {
      const size_t count = 1 + rng.Below(3);
      for (size_t c = 0; c < count; ++c) {
        waits_on.push_back(rng.Chance(60) ? i - 1 - static_cast<int>(rng.Below(std::min(i, 10)))
                                          : static_cast<int>(rng.Below(i)));
      }
    }
    g.Add(names.Next(), waits_on);
  }
  g.start = static_cast<int>(rng.Below(roots));
  return g;
}

bool Ended(const std::string& state) { return state == "completed" || state == "canceled"; }
bool Cancelable(const std::string& state) {
  return state == "blocked" || state == "queued" || state == "claimed" || state == "running" ||
         state == "stale_lease" || state == "waiting_human";
}

// What a cancel of `first` does, worked out from the rules: level after level, each job of the
// level in turn counts as canceled, and its blocked dependents that now wait only on ended jobs
// and on jobs this cancel has canceled so far follow in the next level, sorted by workflow job id
// (bytes; the job ids of one run differ only there), after those found under the level's jobs
// before it. `levels[0]` is the first level after the job itself.
std::vector<std::vector<int>> ModelLevels(const Graph& g, const Strings& states, int first,
                                          bool cascade) {
  const std::vector<std::vector<int>> down = g.Downstream();
  std::vector<char> canceled(g.size(), 0), placed(g.size(), 0);
  std::vector<std::vector<int>> levels;
  std::vector<int> level = {first};
  while (!level.empty()) {
    std::vector<int> next;
    for (int job : level) {
      canceled[job] = 1;
      std::vector<int> found;
      for (int d : down[job]) {
        if (placed[d] || states[d] != "blocked") continue;
        const bool ready = std::all_of(g.upstream[d].begin(), g.upstream[d].end(),
                                       [&](int u) { return Ended(states[u]) || canceled[u]; });
        if (!ready) continue;
        placed[d] = 1;
        found.push_back(d);
      }
      std::sort(found.begin(), found.end(), [&](int a, int b) { return g.names[a] < g.names[b]; });
      next.insert(next.end(), found.begin(), found.end());
    }
    if (next.empty()) break;
    levels.push_back(next);
    if (!cascade) break;
    level = std::move(next);
  }
  return levels;
}

// "" when the lists are equal, or where they first differ.
std::string FirstDifference(const Strings& got, const Strings& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto at = [&](const Strings& v) { return i < v.size() ? v[i] : std::string("<end>"); };
  return "lengths " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         "; first difference at " + std::to_string(i) + ": got " + at(got) + ", want " + at(want);
}

std::string Join(const Strings& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + parts[i];
  return out;
}

// What the daemon's sessions have read so far of corvaneld.jobs and of corvaneld.job_dependencies:
// pages of each table and its indexes (read or found in the buffers), and rows (index entries
// that index scans returned, and rows that sequential scans read).
struct Reads {
  long long job_pages = 0, job_rows = 0, dependency_pages = 0, dependency_rows = 0;
  Reads operator-(const Reads& o) const {
    return {job_pages - o.job_pages, job_rows - o.job_rows, dependency_pages - o.dependency_pages,
            dependency_rows - o.dependency_rows};
  }
  std::string Text() const {
    return "jobs: " + std::to_string(job_pages) + " pages, " + std::to_string(job_rows) +
           " rows; job_dependencies: " + std::to_string(dependency_pages) + " pages, " +
           std::to_string(dependency_rows) + " rows";
  }
};

// A workflow, the job a cancel names, whether it cascades, and the jobs it cancels after that one
// in the order of its answer, as the shape says.
struct BoundShape {
  Graph g;
  int first = 0;
  bool cascade = false;
  Strings downstream;
  std::vector<std::pair<int, std::string>> moves;  // states set once the run is started
};

// What a read of the run reads: its blocked jobs with their dependency rows, and its ended jobs.
struct RunSize {
  long long blocked = 0, dependencies = 0, ended = 0;
  std::string Text() const {
    return "the run: " + std::to_string(blocked) + " blocked jobs, " +
           std::to_string(dependencies) + " of their dependency rows, " +
           std::to_string(ended) + " ended jobs";
  }
};
class CascadeShapesE2E : public LargeWritesTest {
 protected:
  void StartDaemon() {
    DaemonOptions options;
    options.extra_args = {"--sweep-interval-seconds", "3600"};
    ASSERT_TRUE(daemon_->Start(options)) << daemon_->stderr_text();
    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  // Writes the graph as the workflow `name`.json and prepares and starts a run of it; "" when
  // either step failed.
  std::string StartGraph(const TempDir& repo, const std::string& name, const Graph& g) {
    const json::Value lanes = json::Obj({{"main", json::Value::EmptyObject()}});
    json::Value jobs = json::Value::EmptyArray();
    json::Value edges = json::Value::EmptyArray();
    for (int j = 0; j < g.size(); ++j) {
      jobs.push_back(json::Obj({{"id", g.names[j]}, {"role_id", "writer"}, {"lane_id", "main"}}));
      for (int u : g.upstream[j]) {
        edges.push_back(json::Obj({{"from", g.names[u]}, {"to", g.names[j]}, {"on", "completed"}}));
      }
    }
    WriteTestFile(repo.Join(name + ".json"), WorkflowText("wf-" + name, name, "feat/" + name, lanes,
                                                          std::move(jobs), std::move(edges)));
    const json::Value prepared = Raw("run.prepare", json::Obj({{"workflow", name + ".json"}}));
    const std::string run_id = Str(prepared, {"data", "run_id"});
    if (!IsOk(prepared) || run_id.empty()) {
      ADD_FAILURE() << "run.prepare: " << CanonicalText(prepared).substr(0, 300);
      return "";
    }
    const json::Value started = Raw("run.start", json::Obj({{"run_id", run_id}}));
    if (!IsOk(started) || Str(started, {"data", "state"}) != "running") {
      ADD_FAILURE() << "run.start: " << CanonicalText(started).substr(0, 300);
      return "";
    }
    return run_id;
  }

  // The run's jobs' states, in the graph's order ("<missing>" for a job the run lacks).
  Strings States(const std::string& run_id, const Graph& g) {
    auto rows = runner().Query(ctx(),
                               "SELECT workflow_job_id, state FROM corvaneld.jobs WHERE "
                               "repository_id = $1::text AND run_id = $2::text",
                               {repo_id_, run_id});
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::map<std::string, std::string> by_name;
    if (rows.ok()) {
      for (const db::Row& row : *rows) {
        by_name[row.at("workflow_job_id").as_text()] = row.at("state").as_text();
      }
    }
    EXPECT_EQ(by_name.size(), g.names.size());
    Strings states;
    for (const std::string& name : g.names) {
      auto it = by_name.find(name);
      states.push_back(it == by_name.end() ? "<missing>" : it->second);
    }
    return states;
  }

  // Moves the jobs to the states given (by job), a statement per state; false when one failed.
  bool SetStates(const std::string& run_id, const Graph& g,
                 const std::vector<std::pair<int, std::string>>& moves) {
    std::map<std::string, Strings> by_state;
    for (const auto& [job, state] : moves) {
      by_state[state].push_back("job_" + run_id + "_" + g.names[job]);
    }
    for (const auto& [state, ids] : by_state) {
      Status st = runner().Exec(ctx(),
                                "UPDATE corvaneld.jobs SET state = $3::text WHERE repository_id "
                                "= $1::text AND job_id = ANY (string_to_array($2::text, ','))",
                                {repo_id_, Join(ids, ","), state});
      if (!st.ok()) {
        ADD_FAILURE() << "moving jobs to " << state << ": " << st.error().text();
        return false;
      }
    }
    return true;
  }

  // What the daemon's sessions have read so far of jobs and job_dependencies (counted once the
  // sessions are gone: StopAndAwaitCounts).
  Reads ReadsSoFar() {
    // This session's own reads are reported before the counts are taken.
    Exec("SELECT pg_stat_force_next_flush()");
    const std::string text = Scalar(
        "SELECT string_agg(concat_ws(' ', s.pages, s.rows), ' ' ORDER BY s.relname DESC) FROM "
        "(SELECT t.relname, io.heap_blks_read + io.heap_blks_hit + coalesce(io.idx_blks_read, 0) "
        "+ coalesce(io.idx_blks_hit, 0) AS pages, coalesce(t.seq_tup_read, 0) + (SELECT "
        "coalesce(sum(i.idx_tup_read), 0) FROM pg_stat_user_indexes i WHERE i.relid = t.relid) "
        "AS rows FROM pg_stat_user_tables t JOIN pg_statio_user_tables io ON io.relid = t.relid "
        "WHERE t.schemaname = 'corvaneld' AND t.relname IN ('jobs', 'job_dependencies')) s");
    Reads r;
    std::istringstream in(text);
    in >> r.job_pages >> r.job_rows >> r.dependency_pages >> r.dependency_rows;
    EXPECT_FALSE(in.fail()) << text;
    return r;
  }

  // The bytes of temporary files the database's sessions have written so far.
  long long TempBytes() {
    Exec("SELECT pg_stat_force_next_flush()");
    return std::stoll(Scalar(
        "SELECT temp_bytes::text FROM pg_stat_database WHERE datname = current_database()"));
  }

  RunSize SizeOf(const std::string& run_id) {
    const std::string text = Scalar(
        "SELECT (SELECT count(*) FROM corvaneld.jobs WHERE repository_id = $1::text AND run_id = "
        "$2::text AND state = 'blocked') || ' ' || (SELECT count(*) FROM corvaneld.jobs j JOIN "
        "corvaneld.job_dependencies d ON d.repository_id = j.repository_id AND d.job_id = "
        "j.job_id WHERE j.repository_id = $1::text AND j.run_id = $2::text AND j.state = "
        "'blocked') || ' ' || (SELECT count(*) FROM corvaneld.jobs WHERE repository_id = $1::text "
        "AND run_id = $2::text AND state IN ('completed', 'canceled'))",
        {repo_id_, run_id});
    RunSize size;
    std::istringstream(text) >> size.blocked >> size.dependencies >> size.ended;
    return size;
  }

  // The shape's answer is the model's too, from the run's states `before` the cancel.
  static void ExpectTheModelSays(const BoundShape& shape, const Strings& before) {
    Strings modelled;
    for (const std::vector<int>& level :
         ModelLevels(shape.g, before, shape.first, shape.cascade)) {
      for (int d : level) modelled.push_back(shape.g.names[d]);
    }
    EXPECT_EQ(FirstDifference(modelled, shape.downstream), "") << "the model's cascade";
  }

  // The answer names the shape's cascade in its order, and the run's jobs' states after it
  // (`after`, against `before`) are the job and its cascade canceled, every other job as it was.
  void ExpectCanceledAsTheShapeSays(const json::Value& answer, const BoundShape& shape,
                                    const Strings& before, const Strings& after) {
    ASSERT_TRUE(IsOk(answer)) << CanonicalText(answer).substr(0, 300);
    Strings got;
    const json::Value& downstream = At(answer, {"data", "downstream_canceled"});
    EXPECT_TRUE(downstream.is_array()) << CanonicalText(answer).substr(0, 300);
    if (downstream.is_array()) {
      for (const json::Value& d : downstream.as_array()) got.push_back(Str(d, {"workflow_job_id"}));
    }
    EXPECT_EQ(FirstDifference(got, shape.downstream), "") << "downstream_canceled";
    const Graph& g = shape.g;
    std::set<std::string> canceled(shape.downstream.begin(), shape.downstream.end());
    canceled.insert(g.names[shape.first]);
    Strings wrong;
    for (int j = 0; j < g.size() && wrong.size() < 10; ++j) {
      const std::string want = canceled.count(g.names[j]) != 0 ? "canceled" : before[j];
      if (after[j] != want) wrong.push_back(g.names[j] + " is " + after[j] + ", want " + want);
    }
    EXPECT_TRUE(wrong.empty()) << Join(wrong, "; ");
  }

  // Starts the daemon for a repository of its own and waits for the index the walk looks
  // dependents up through (its build reads the table); no vacuum or analysis runs on their own
  // afterwards, so that each case's counts are the cancel's.
  void StartForBounds(const TempDir& repo, const std::string& name) {
    DaemonOptions options;
    options.extra_args = {"--sweep-interval-seconds", "3600"};
    ASSERT_NO_FATAL_FAILURE(StartForRepository("repo_" + name, repo.path(), "identity:" + name,
                                               name, options));
    ASSERT_TRUE(Eventually([&] {
      return Scalar(
                 "SELECT count(*)::text FROM pg_index WHERE indexrelid = "
                 "to_regclass('corvaneld.idx_job_dependencies_upstream') AND indisvalid") == "1";
    })) << daemon_->stderr_text();
    Exec("ALTER TABLE corvaneld.jobs SET (autovacuum_enabled = off)");
    Exec("ALTER TABLE corvaneld.job_dependencies SET (autovacuum_enabled = off)");
  }

  std::string LastEventID() {
    return Scalar(
        "SELECT coalesce(max(event_id), 0)::text FROM corvaneld.events WHERE repository_id = "
        "$1::text",
        {repo_id_});
  }

  // The job.canceled events after `after`, as "<workflow job id>|<reason>|<job id>".
  Strings CanceledEventsAfter(const std::string& run_id, const std::string& after) {
    Strings out;
    auto rows = runner().Query(
        ctx(),
        "SELECT (payload_json->>'workflow_job_id') || '|' || (payload_json->>'reason') || '|' || "
        "coalesce(job_id, '<none>') AS line FROM corvaneld.events WHERE repository_id = $1::text "
        "AND run_id = $2::text AND event_type = 'job.canceled' AND event_id > $3::bigint ORDER BY "
        "event_id",
        {repo_id_, run_id, after});
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    if (rows.ok()) {
      for (const db::Row& row : *rows) out.push_back(row.at("line").as_text());
    }
    return out;
  }

  // Cancels `first` and compares the answer, the rows and the events with the model; `states`
  // (the run's jobs' states before) becomes the states after. False when anything differed.
  bool CancelAndCompare(const std::string& run_id, const Graph& g, Strings& states, int first,
                        bool cascade, const std::string& reason) {
    const std::vector<std::vector<int>> levels = ModelLevels(g, states, first, cascade);
    const std::string job_id = "job_" + run_id + "_" + g.names[first];
    SCOPED_TRACE("cancel of " + g.names[first] + " (" + states[first] + ")" +
                 (cascade ? " with the cascade" : " alone"));
    const std::string events_before = LastEventID();
    const json::Value params = json::Obj(
        {{"run_id", run_id}, {"job_id", job_id}, {"reason", reason}, {"cascade", cascade}});
    Strings want_states = states;
    Strings want_events;
    if (!cascade && !levels.empty()) {
      // Refused, naming the first level in its order.
      Strings want;
      for (int d : levels[0]) want.push_back(g.names[d]);
      const std::string refusal = Refusal("recovery.cancel_job", params);
      const std::string prefix = kRefusalPrefix;
      if (refusal.compare(0, prefix.size(), prefix) != 0) {
        ADD_FAILURE() << "not the refusal wanted: " << refusal.substr(0, 300);
        return false;
      }
      Strings named;
      for (size_t at = prefix.size(); at <= refusal.size();) {
        const size_t end = std::min(refusal.find(", ", at), refusal.size());
        named.push_back(refusal.substr(at, end - at));
        at = end + 2;
      }
      const std::string difference = FirstDifference(named, want);
      EXPECT_EQ(difference, "") << "the jobs the refusal names";
      if (!difference.empty()) return false;
    } else {
      const json::Value answer = Ok("recovery.cancel_job", params);
      EXPECT_EQ(Str(answer, {"status"}) + " " + Str(answer, {"job_id"}) + " " +
                    Str(answer, {"previous_state"}),
                "canceled " + job_id + " " + states[first]);
      Strings want, got;
      want_events.push_back(g.names[first] + "|" + reason + "|" + job_id);
      want_states[first] = "canceled";
      for (const std::vector<int>& level : levels) {
        for (int d : level) {
          want.push_back("job_" + run_id + "_" + g.names[d] + " " + g.names[d] + " blocked");
          want_events.push_back(g.names[d] + "|cascade:" + reason + "|job_" + run_id + "_" +
                                g.names[d]);
          want_states[d] = "canceled";
        }
      }
      const json::Value& downstream = At(answer, {"downstream_canceled"});
      EXPECT_TRUE(downstream.is_array()) << Text(answer);
      if (downstream.is_array()) {
        for (const json::Value& d : downstream.as_array()) {
          got.push_back(Str(d, {"job_id"}) + " " + Str(d, {"workflow_job_id"}) + " " +
                        Str(d, {"previous_state"}));
        }
      }
      const std::string difference = FirstDifference(got, want);
      EXPECT_EQ(difference, "") << "downstream_canceled";
      if (!difference.empty()) return false;
    }
    // The rows: the canceled jobs canceled, every other job as it was.
    const Strings after = States(run_id, g);
    Strings wrong;
    for (int j = 0; j < g.size() && wrong.size() < 10; ++j) {
      if (after[j] != want_states[j]) {
        wrong.push_back(g.names[j] + " is " + after[j] + ", want " + want_states[j]);
      }
    }
    EXPECT_TRUE(wrong.empty()) << Join(wrong, "; ");
    const std::string events =
        FirstDifference(CanceledEventsAfter(run_id, events_before), want_events);
    EXPECT_EQ(events, "") << "job.canceled events";
    states = after;
    return wrong.empty() && events.empty();
  }
};

// Which job a cancel names.
enum class Pick {
  kStart,    // the shape's start, while it can be canceled
  kLinked,   // any job that can be canceled and has a blocked dependent
  kAny,      // any job that can be canceled
  kLargest,  // the job that can be canceled whose cascade, as the model has it, is the largest
  kSecond,   // the shape's second job, while it can be canceled
};
struct Cancel {
  Pick pick;
  bool cascade;
};
struct ShapeCase {
  const char* name;
  uint64_t seed;
  Graph (*build)(Rng&, int);
  int jobs;  // the size the shape is built to
  // Whether the run has progressed before the cancels: jobs whose upstream jobs all completed
  // completed too, now and then, and the jobs then ready moved to the states such jobs are in.
  bool progressed;
  // Per mille of the jobs moved to any state besides.
  int moved_per_mille;
  std::vector<Cancel> cancels;
};

// The states jobs are moved to at random, a few of them more often.
constexpr const char* kMovedStates[] = {"completed", "completed",     "canceled",    "canceled",
                                        "queued",    "failed",        "skipped",     "running",
                                        "claimed",   "waiting_human", "stale_lease", "blocked"};
// The states of jobs ready to run in a run that has progressed.
constexpr const char* kReadyStates[] = {"queued",  "queued",  "queued",        "running",
                                        "running", "claimed", "waiting_human", "stale_lease",
                                        "failed",  "skipped", "canceled",      "blocked"};

// The moves of the case's jobs (the start excepted) away from the states the run's start gave.
std::vector<std::pair<int, std::string>> Moves(Rng& rng, const Graph& g, const ShapeCase& c) {
  std::vector<std::pair<int, std::string>> moves;
  std::vector<char> completed(g.size(), 0);
  for (int j = 0; j < g.size(); ++j) {
    if (j == g.start) continue;
    if (c.progressed) {
      const bool ready = std::all_of(g.upstream[j].begin(), g.upstream[j].end(),
                                     [&](int u) { return completed[u] != 0; });
      if (ready && rng.Chance(40)) {
        completed[j] = 1;
        moves.emplace_back(j, "completed");
        continue;
      }
      if (ready) moves.emplace_back(j, kReadyStates[rng.Below(std::size(kReadyStates))]);
    }
    if (rng.PerMille(c.moved_per_mille)) {
      moves.emplace_back(j, kMovedStates[rng.Below(std::size(kMovedStates))]);
    }
  }
  return moves;
}

int PickJob(Rng& rng, const Graph& g, const Strings& states, Pick pick) {
  if (pick == Pick::kStart && Cancelable(states[g.start])) return g.start;
  if (pick == Pick::kSecond) {
    return g.second >= 0 && Cancelable(states[g.second]) ? g.second : -1;
  }
  if (pick == Pick::kLargest) {
    int best = -1;
    size_t largest = 0;
    for (int j = 0; j < g.size(); ++j) {
      if (!Cancelable(states[j])) continue;
      size_t canceled = 0;
      for (const std::vector<int>& level : ModelLevels(g, states, j, true)) {
        canceled += level.size();
      }
      if (best < 0 || canceled > largest) {
        best = j;
        largest = canceled;
      }
    }
    return best;
  }
  const std::vector<std::vector<int>> down = g.Downstream();
  std::vector<int> candidates;
  for (int pass = 0; pass < 2 && candidates.empty(); ++pass) {
    const bool linked = pass == 0 && pick != Pick::kAny;
    for (int j = 0; j < g.size(); ++j) {
      if (!Cancelable(states[j])) continue;
      if (linked && std::none_of(down[j].begin(), down[j].end(),
                                 [&](int d) { return states[d] == "blocked"; })) {
        continue;
      }
      candidates.push_back(j);
    }
  }
  return candidates.empty() ? -1 : candidates[rng.Below(candidates.size())];
}

TEST_F(CascadeShapesE2E, CancelsOfManyShapesDoWhatTheModelSays) {
  std::vector<ShapeCase> cases = {
      // A chain of 3,000: refused, then one cascade 2,999 levels deep.
      {"chain", 101, Chain, 3000, false, 0, {{Pick::kStart, false}, {Pick::kStart, true}}},
      // A chain with a few jobs in other states: cascades stop at them, and a later cascade at
      // the jobs an earlier one canceled.
      {"broken_chain",
       102,
       Chain,
       1500,
       false,
       3,
       {{Pick::kLinked, false},
        {Pick::kLinked, true},
        {Pick::kStart, true},
        {Pick::kAny, false},
        {Pick::kLinked, true}}},
      {"hub", 201, Hub, 1500, false, 0, {{Pick::kStart, false}, {Pick::kStart, true}}},
      {"hub_moved",
       202,
       Hub,
       1200,
       false,
       30,
       {{Pick::kStart, false}, {Pick::kAny, false}, {Pick::kStart, true}, {Pick::kLinked, true}}},
      {"ladder", 301, Ladder, 1400, false, 0, {{Pick::kStart, false}, {Pick::kStart, true}}},
      // Side jobs that wait for a gate behind the chain's end, then for a gate behind a root.
      {"gated", 501, Gated, 400, false, 0, {{Pick::kStart, false}, {Pick::kStart, true}}},
      {"gated", 502, Gated, 401, false, 0, {{Pick::kStart, true}}},
      // So many side jobs waiting, level after level, that carrying them would cost more than it
      // saves: the walk leaves these cascades to the run's read.
      {"gated", 503, Gated, 1600, false, 0, {{Pick::kStart, true}}},
      {"gated", 504, Gated, 1601, false, 0, {{Pick::kStart, true}}},
      {"fan_over_roots",
       801,
       FanOverRoots,
       80,
       true,
       0,
       {{Pick::kStart, false}, {Pick::kStart, true}}},
      {"fan_over_roots", 802, FanOverRoots, 80, true, 0, {{Pick::kStart, true}}},
      {"fan_over_roots", 803, FanOverRoots, 120, true, 0, {{Pick::kStart, true}}},
      {"ladder_moved",
       302,
       Ladder,
       900,
       false,
       5,
       {{Pick::kLinked, true}, {Pick::kStart, false}, {Pick::kStart, true}, {Pick::kAny, true}}},
      // Phases joined by gates: a cascade from a track's job stops at the gate that waits on the
      // other tracks too; the root's cascade goes through every gate, or up to the one that also
      // waits on a root of its own, whose cascade then goes on behind it.
      {"phased",
       601,
       Phased,
       300,
       false,
       0,
       {{Pick::kStart, false},
        {Pick::kLinked, true},
        {Pick::kStart, true},
        {Pick::kLargest, true}}},
      {"phased", 602, Phased, 301, false, 0, {{Pick::kStart, true}, {Pick::kSecond, true}}},
      // A join: the second root canceled alone while its dependents wait on the open join; the
      // root's refusal and cascade, through the join or (odd size) stopped at it; the second
      // root again, after the cascade.
      {"joined",
       701,
       Joined,
       300,
       false,
       0,
       {{Pick::kSecond, false}, {Pick::kStart, false}, {Pick::kStart, true}, {Pick::kAny, true}}},
      {"joined",
       702,
       Joined,
       301,
       false,
       0,
       {{Pick::kStart, true}, {Pick::kSecond, false}, {Pick::kLargest, true}}},
      {"joined", 703, Joined, 300, false, 0, {{Pick::kStart, true}, {Pick::kSecond, false}}},
  };
  for (uint64_t seed : {401, 402, 403, 404, 405, 406}) {
    cases.push_back({"random",
                     seed,
                     RandomDag,
                     300,
                     true,
                     30,
                     {{Pick::kLargest, false},
                      {Pick::kAny, false},
                      {Pick::kLinked, false},
                      {Pick::kLargest, true},
                      {Pick::kLinked, true},
                      {Pick::kLargest, true},
                      {Pick::kAny, true}}});
  }

  TempDir repo;
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};
  ASSERT_NO_FATAL_FAILURE(
      StartForRepository("repo_shapes", repo.path(), "identity:shapes", "Shapes", options));
  // The last cases run once the daemon's index of dependency rows by upstream job is gone (as
  // before the daemon has built it): the walk then takes no step, and the cancel reads its run's
  // blocked jobs instead, for a refusal as for a cascade.
  const size_t with_index = cases.size();
  for (const ShapeCase& c :
       {cases[0], cases[3], cases[4], cases[5], cases[9], cases[11], cases[13]}) {
    cases.push_back(c);
    cases.back().seed += 1000;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const ShapeCase& c = cases[i];
    if (i == with_index) {
      ASSERT_TRUE(testing::Eventually([&] {
        return Scalar(
                   "SELECT count(*)::text FROM pg_index WHERE indexrelid = "
                   "to_regclass('corvaneld.idx_job_dependencies_upstream') AND indisvalid") == "1";
      }));
      Exec("DROP INDEX corvaneld.idx_job_dependencies_upstream");
    }
    const std::string name = std::string(c.name) + "_" + std::to_string(c.seed);
    SCOPED_TRACE("case " + name + " (seed " + std::to_string(c.seed) + ")");
    Rng rng(c.seed);
    const Graph g = c.build(rng, c.jobs);
    // A case whose run could not be set up is given up; the others go on.
    const std::string run_id = StartGraph(repo, name, g);
    if (run_id.empty() || !SetStates(run_id, g, Moves(rng, g, c))) continue;
    Strings states = States(run_id, g);
    if (std::count(states.begin(), states.end(), "<missing>") != 0) continue;
    int step = 0;
    for (const Cancel& cancel : c.cancels) {
      const int first = PickJob(rng, g, states, cancel.pick);
      if (first < 0) continue;
      if (!CancelAndCompare(run_id, g, states, first, cancel.cascade,
                            "shape " + name + " step " + std::to_string(step++))) {
        break;
      }
    }
  }
  ExpectChainHolds(repo_id_);
}

// The statistics of a repository whose first run is one hub that every dependency row names:
// they count a single upstream job, so a lookup of a job's dependents by equality looks as if it
// returned every dependency row of the repository through either index of the table, and one
// that takes the primary key (which leads with the dependent) reads the repository's entries for
// each id while returning only the few it names. Rows read would not show that; pages do. The
// cancels of a later run, with these statistics and the table not vacuumed since its rows were
// written, must read a few pages per job they walk.
constexpr int kHubDependents = 5000;
// The later run: a root "top" with kSpokes dependents, each the head of a chain of kTail more;
// "lone", a root nothing waits on; "other", a root with the one dependent "w".
constexpr int kSpokes = 40;
constexpr int kTail = 9;
// Pages of job_dependencies (its table and its indexes, read or found in the buffers) that the
// three cancels, with the start-up and shutdown of the daemon around them, may read. The cascade
// walks 400 jobs: when this was written the cancels read 3,190 pages, about eight a job; the
// repository's dependency rows fill 132 pages of the table and about 165 of each index, and a
// walk that read the primary key's entries of the repository for each id read over 65,000.
constexpr long long kPagesBound = 12000;

TEST_F(CascadeShapesE2E, AfterAHubsStatisticsTheWalkReadsFewPagesOfDependencyRows) {
  TempDir repo;
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};
  ASSERT_NO_FATAL_FAILURE(StartForRepository("repo_hub_statistics", repo.path(),
                                             "identity:hub-statistics", "Hub statistics", options));
  auto index_valid = [&](const std::string& name) {
    return Scalar(
               "SELECT coalesce((SELECT i.indisvalid::text FROM pg_index i JOIN pg_class c ON "
               "c.oid = i.indexrelid WHERE c.relname = $1::text AND c.relnamespace = "
               "'corvaneld'::regnamespace), 'missing')",
               {name}) == "true";
  };
  // The index the walk looks dependents up through is built on the empty table before anything
  // is written or analysed.
  ASSERT_TRUE(Eventually([&] { return index_valid("idx_job_dependencies_upstream"); }))
      << daemon_->stderr_text();
  Exec("ALTER TABLE corvaneld.jobs SET (autovacuum_enabled = off)");
  Exec("ALTER TABLE corvaneld.job_dependencies SET (autovacuum_enabled = off)");

  const json::Value lanes = json::Obj({{"main", json::Value::EmptyObject()}});
  auto job = [](const std::string& id) {
    return json::Obj({{"id", id}, {"role_id", "writer"}, {"lane_id", "main"}});
  };
  auto edge = [](const std::string& from, const std::string& to) {
    return json::Obj({{"from", from}, {"to", to}, {"on", "completed"}});
  };
  json::Value hub_jobs = json::Value::EmptyArray();
  json::Value hub_edges = json::Value::EmptyArray();
  hub_jobs.push_back(job("hub"));
  for (int i = 0; i < kHubDependents; ++i) {
    hub_jobs.push_back(job("d" + std::to_string(i)));
    hub_edges.push_back(edge("hub", "d" + std::to_string(i)));
  }
  WriteTestFile(repo.Join("hub.json"), WorkflowText("wf-hub", "Hub", "feat/hub", lanes,
                                                    std::move(hub_jobs), std::move(hub_edges)));
  StartRun("hub.json");
  ASSERT_FALSE(HasFailure());
  Exec("ANALYZE corvaneld.jobs, corvaneld.job_dependencies");

  json::Value jobs = json::Value::EmptyArray();
  json::Value edges = json::Value::EmptyArray();
  for (const char* root : {"top", "lone", "other"}) jobs.push_back(job(root));
  jobs.push_back(job("w"));
  edges.push_back(edge("other", "w"));
  Strings cascade_order;  // the cascade from "top": the spokes, then their chains level by level
  for (int s = 0; s < kSpokes; ++s) {
    const std::string spoke = "s" + std::to_string(100 + s);
    jobs.push_back(job(spoke));
    edges.push_back(edge("top", spoke));
    cascade_order.push_back(spoke);
    std::string previous = spoke;
    for (int t = 1; t <= kTail; ++t) {
      const std::string next = "t" + std::to_string(100 + s) + "_" + std::to_string(t);
      jobs.push_back(job(next));
      edges.push_back(edge(previous, next));
      previous = next;
    }
  }
  for (int t = 1; t <= kTail; ++t) {
    for (int s = 0; s < kSpokes; ++s) {
      cascade_order.push_back("t" + std::to_string(100 + s) + "_" + std::to_string(t));
    }
  }
  WriteTestFile(repo.Join("later.json"), WorkflowText("wf-later", "Later", "feat/later", lanes,
                                                      std::move(jobs), std::move(edges)));
  const std::string run_id = StartRun("later.json");
  ASSERT_FALSE(HasFailure());
  // What the cancels must meet: statistics of one upstream job over the hub's rows, taken after
  // they were written, and no vacuum since.
  ASSERT_EQ(Scalar("SELECT n_distinct::text || ' ' || (SELECT (reltuples >= $1::integer)::text "
                   "FROM pg_class WHERE oid = 'corvaneld.job_dependencies'::regclass) || ' ' || "
                   "(SELECT (vacuum_count + autovacuum_count)::text FROM pg_stat_user_tables "
                   "WHERE relid = 'corvaneld.job_dependencies'::regclass) FROM pg_stats WHERE "
                   "schemaname = 'corvaneld' AND tablename = 'job_dependencies' AND attname = "
                   "'depends_on_job_id'",
                   {kHubDependents}),
            "1 true 0");
  auto pages = [&] {
    return std::stoll(
        Scalar("SELECT (heap_blks_read + heap_blks_hit + coalesce(idx_blks_read, 0) + "
               "coalesce(idx_blks_hit, 0))::text FROM pg_statio_user_tables WHERE schemaname = "
               "'corvaneld' AND relname = 'job_dependencies'"));
  };
  auto pages_by_relation = [&] {
    return Scalar(
        "SELECT string_agg(name || '=' || n, ' ' ORDER BY name) FROM (SELECT 'heap' AS name, "
        "heap_blks_read + heap_blks_hit AS n FROM pg_statio_user_tables WHERE schemaname = "
        "'corvaneld' AND relname = 'job_dependencies' UNION ALL SELECT indexrelname, "
        "idx_blks_read + idx_blks_hit FROM pg_statio_user_indexes WHERE schemaname = "
        "'corvaneld' AND relname = 'job_dependencies' UNION ALL SELECT c.relname || '(pages)', "
        "pg_relation_size(c.oid) / 8192 FROM pg_class c WHERE c.relnamespace = "
        "'corvaneld'::regnamespace AND c.relname IN ('job_dependencies', "
        "'job_dependencies_pkey', 'idx_job_dependencies_upstream') UNION ALL SELECT "
        "'vacuumed', vacuum_count + autovacuum_count FROM pg_stat_user_tables WHERE schemaname "
        "= 'corvaneld' AND relname = 'job_dependencies') r");
  };
  auto params = [&](const std::string& workflow_job_id, bool cascade) {
    return json::Obj({{"run_id", run_id},
                      {"job_id", "job_" + run_id + "_" + workflow_job_id},
                      {"reason", "not needed"},
                      {"cascade", cascade}});
  };

  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  const long long before = pages();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const json::Value cascaded = Ok("recovery.cancel_job", params("top", true));
  const json::Value alone = Ok("recovery.cancel_job", params("lone", false));
  const std::string refusal = Refusal("recovery.cancel_job", params("other", false));
  ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
  const long long read = pages() - before;
  EXPECT_LT(read, kPagesBound) << "pages of job_dependencies read by the cancels: " << read
                               << "; read so far: " << pages_by_relation();

  Strings order;
  const json::Value& downstream = At(cascaded, {"downstream_canceled"});
  EXPECT_TRUE(downstream.is_array()) << Text(cascaded);
  if (downstream.is_array()) {
    for (const json::Value& d : downstream.as_array()) order.push_back(Str(d, {"workflow_job_id"}));
  }
  EXPECT_EQ(FirstDifference(order, cascade_order), "");
  EXPECT_EQ(Text(alone.find("downstream_canceled")), "[]");
  EXPECT_EQ(refusal, std::string(kRefusalPrefix) + "w");
  EXPECT_EQ(Scalar("SELECT string_agg(state || '=' || n, ' ' ORDER BY state) FROM (SELECT state, "
                   "count(*) AS n FROM corvaneld.jobs WHERE run_id = $1::text GROUP BY state) s",
                   {run_id}),
            "blocked=1 canceled=" + std::to_string(2 + kSpokes * (1 + kTail)) + " queued=1");
}


// A workflow job id of a numbered family, whose byte order is its numbers' order.
std::string Numbered(const std::string& prefix, int i, size_t width = 4) {
  const std::string digits = std::to_string(i);
  return prefix + std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

// A grid of blocked jobs "uNNNNN" behind `tops`, a column under each: a job waits on the one
// above it (the column's top in the first row) and on the one to its left.
void AddGrid(Graph& g, const std::vector<int>& tops, int rows) {
  std::vector<int> above = tops;
  int n = 0;
  for (int row = 0; row < rows; ++row) {
    int left = -1;
    for (size_t column = 0; column < tops.size(); ++column) {
      std::vector<int> waits_on = {above[column]};
      if (left >= 0) waits_on.push_back(left);
      left = above[column] = g.Add(Numbered("u", n++, 5), waits_on);
    }
  }
}




// "s" (queued) with n blocked jobs "t" waiting on it and a join job "f" waiting on every t; "r"
// (queued) with n blocked jobs "k", each waiting on r and on f. Every k waits on f, which the
// cancel of r leaves open: r is canceled alone.
BoundShape PlainCancelOverAJoin(int n) {
  BoundShape s;
  Graph& g = s.g;
  const int root = g.Add("s");
  std::vector<int> ts;
  for (int i = 0; i < n; ++i) ts.push_back(g.Add(Numbered("t", i), {root}));
  const int f = g.Add("f", ts);
  s.first = g.Add("r");
  for (int i = 0; i < n; ++i) g.Add(Numbered("k", i), {s.first, f});
  return s;
}

// "r" (queued) with n blocked jobs "t", a join job "f" waiting on every t, and n blocked jobs "k",
// each waiting on its t and on f: the cascade from r cancels the t's, then f (found under the
// last t), then the k's (under f).
BoundShape CascadeOverAJoin(int n) {
  BoundShape s;
  Graph& g = s.g;
  s.first = g.Add("r");
  s.cascade = true;
  std::vector<int> ts;
  for (int i = 0; i < n; ++i) ts.push_back(g.Add(Numbered("t", i), {s.first}));
  const int f = g.Add("f", ts);
  for (int i = 0; i < n; ++i) g.Add(Numbered("k", i), {ts[i], f});
  for (int i = 0; i < n; ++i) s.downstream.push_back(Numbered("t", i));
  s.downstream.push_back("f");
  for (int i = 0; i < n; ++i) s.downstream.push_back(Numbered("k", i));
  return s;
}

// A chain c0000 … of n jobs (the first queued), each c_i but the last with a dependent d_i that
// also waits on c_(i+1), so that a d waits at every level of the cascade down the chain. Behind a
// gate "g" that waits on a queued job "q": `heads` blocked jobs "h", each waiting on g and on a
// job of the chain, and a grid of `heads` columns and `rows` rows under them; blocked and
// reachable from the chain's first job, never canceled. The cascade from c0000 cancels c0001,
// then c0002 d0000, c0003 d0001, … and d(n-2) last.
BoundShape LongWaitingChain(int n, int heads, int rows) {
  BoundShape s;
  Graph& g = s.g;
  s.cascade = true;
  std::vector<int> chain;
  for (int i = 0; i < n; ++i) {
    chain.push_back(
        g.Add(Numbered("c", i), i == 0 ? std::vector<int>{} : std::vector{chain.back()}));
  }
  for (int i = 0; i + 1 < n; ++i) g.Add(Numbered("d", i), {chain[i], chain[i + 1]});
  const int gate = g.Add("g", {g.Add("q")});
  std::vector<int> tops;
  for (int h = 0; h < heads; ++h) {
    tops.push_back(g.Add(Numbered("h", h, 2), {gate, chain[h * n / heads]}));
  }
  AddGrid(g, tops, rows);
  s.first = chain[0];
  s.downstream.push_back(Numbered("c", 1));
  for (int i = 2; i < n; ++i) {
    s.downstream.push_back(Numbered("c", i));
    s.downstream.push_back(Numbered("d", i - 2));
  }
  s.downstream.push_back(Numbered("d", n - 2));
  return s;
}

// "r" (queued) with a chain a01 … a10 behind it; 300 jobs "p", each waiting on r and on a10 (all
// waiting at once while the cascade goes down the chain); and "e", waiting on r and on a queued
// job "x", with a grid of `columns` by `rows` blocked jobs behind it. The cascade from r cancels
// the chain and then the p's, 311 jobs with r, and nothing behind e.
BoundShape CrowdBesideAnUncanceledTail(int columns, int rows) {
  BoundShape s;
  Graph& g = s.g;
  s.cascade = true;
  s.first = g.Add("r");
  int last = s.first;
  for (int i = 1; i <= 10; ++i) {
    last = g.Add(Numbered("a", i, 2), {last});
    s.downstream.push_back(Numbered("a", i, 2));
  }
  for (int i = 0; i < 300; ++i) {
    g.Add(Numbered("p", i, 3), {s.first, last});
    s.downstream.push_back(Numbered("p", i, 3));
  }
  AddGrid(g, std::vector<int>(columns, g.Add("e", {s.first, g.Add("x")})), rows);
  return s;
}

// What a cancel that reads each job it meets a bounded number of times may read, per job met: the
// job by its id (a few pages of the primary key, one of the table), the dependency rows that name
// it as their upstream job and its own (a few pages of an index each, a row each), and for a job
// it cancels its new row, written through the four indexes of jobs and looked up by the check of
// its event. When this was written, cancels that met each job a bounded number of times (the
// chain and the crowd below with nothing behind g or e, or a chain of 200 or 250, where the walk
// still went level by level) read 12 to 19 pages and 4 to 9 rows of job_dependencies, and 33 to
// 45 pages and 6 to 9 rows of jobs, per job met.
constexpr long long kDependencyPagesPerJob = 30;
constexpr long long kDependencyRowsPerJob = 20;
constexpr long long kJobPagesPerJob = 80;
constexpr long long kJobRowsPerJob = 20;
// Besides, of jobs: what the daemon's start-up and shutdown read (a few hundred rows). No pass
// over the table: the cascade's jobs are canceled through a lookup of each by key.
constexpr long long kStartAndStop = 2000;

// What a read of a vacuumed run reads, at most: for each blocked job its row, found through the
// run's state index, and a lookup of its dependency rows (a page of the table at most, the run's
// jobs lying together, three of the primary key of job_dependencies and one of its table; about
// three pages a job in all where each job waits on one); a page for each fifty of those; a page for
// each ended job. Besides the run's read a cancel walks at most its fixed allowance (within
// kStartAndStop) and two pages for each blocked job the walk counts, and counts the run's blocked
// jobs, at most twice (256 of them, then all), through the run's state index (a fraction of a page
// each); it reads and writes the jobs it cancels. So of pages it may read one and a half times this
// estimate (7.5 pages a blocked job, where the read, the walk and the counts spend some 5.2), with
// kJobPagesPerJob for each job it cancels; of rows, the entries of the run's state index for its
// blocked and ended jobs five times, and of dependency rows three times. When this was written the
// cancels of the crowd on a gate and of the long waiting chain, which read their run, read about
// half the pages allowed (89,190 of 170,793, and 64,870 to 75,000 of 130,410), the others less; a
// walk that carried the crowd's 20,000 waiting jobs from level to level before it read the run read
// 208,977 to 249,811.
constexpr long long kRunPagesPerBlocked = 5;
constexpr long long kRunDependencyRowsPerPage = 50;

// The rows of jobs a cancel may read by what it meets, and by what a read of its run reads.
long long JobRowsOfMet(long long met) { return kJobRowsPerJob * met + kStartAndStop; }
long long JobRowsOfRun(const RunSize& run, long long canceled) {
  return 5 * (run.blocked + run.ended) + kJobRowsPerJob * canceled + kStartAndStop;
}

bool WithinReadsOfTheRun(const Reads& read, const RunSize& run,
                         long long canceled) {
  return read.job_pages + read.dependency_pages <=
             3 * (kRunPagesPerBlocked * run.blocked +
                  run.dependencies / kRunDependencyRowsPerPage + run.ended) / 2 +
                 kJobPagesPerJob * canceled + kStartAndStop &&
         read.job_rows <= JobRowsOfRun(run, canceled) &&
         read.dependency_rows <=
             3 * run.dependencies + kDependencyRowsPerJob * canceled + kStartAndStop;
}

struct BoundCase {
  const char* name;
  BoundShape (*build)();
  // The jobs the cancel meets: those it cancels and the dependents and upstream jobs it must
  // look at to know which.
  long long met;
};

// Cancels whose walk meets join jobs, or hundreds of jobs waiting at once, in workflows of
// thousands of jobs: each must give the answer and leave the rows the shape says, and read of
// jobs and job_dependencies a bounded number of pages and rows per job it meets, never a product
// of two families of jobs nor what lies behind a job it leaves open; or, where its walk spends
// its allowance first (the chain's 300 levels, a statement or two each), no more than a read of
// the run a few times over. The counts are read with
// the daemon stopped before and after (a session reports what it read once it is gone), with
// statistics as the database's own analysis leaves them. The repository holds in earlier runs
// more jobs than either bound lets the cancel read of jobs, so that a pass over them shows.
TEST_F(CascadeShapesE2E, CancelsOverJoinsAndWaitingCrowdsReadWhatTheyMeet) {
  const std::vector<BoundCase> cases = {
      // r, its 2,500 k's and f. Allows 75,060 pages and 50,040 rows of job_dependencies. When
      // this was written the cancel read f's 2,500 dependency rows again for each k: 675,251
      // pages and 12,507,500 rows of job_dependencies (of jobs 22,554 pages, 7,512 rows), in 5
      // to 7 seconds.
      {"plain_over_join", [] { return PlainCancelOverAJoin(2500); }, 2502},
      // All 4,002 jobs. Allows 120,060 pages and 80,040 rows of job_dependencies. When this was
      // written the cascade read f's dependency rows again for each k: 486,587 pages and
      // 8,030,000 rows of job_dependencies (of jobs 177,233 pages, 41,027 rows), in about 5
      // seconds.
      {"cascade_over_join", [] { return CascadeOverAJoin(2000); }, 4002},
      // The chain, the d's, the 50 h's, g and q: 651 jobs. Allows 19,530 pages and 13,020 rows
      // of job_dependencies, and of jobs 52,080 pages and 13,020 rows besides the start-up. When
      // this was written the walk, once it counted more than 256 d's as waiting, read instead
      // every blocked job reachable from c0000, the 10,000 of the grid too: 101,979 pages and
      // 43,814 rows of job_dependencies, 149,140 pages and 54,783 rows of jobs.
      {"long_waiting_chain", [] { return LongWaitingChain(300, 50, 200); }, 651},
      // r, the a's, the p's, e and x: 313 jobs. Allows 9,390 pages and 6,260 rows of
      // job_dependencies, and of jobs 25,040 pages and 6,260 rows besides the start-up. When
      // this was written the walk, with 300 p's waiting at once, read instead every blocked job
      // reachable from r, the 8,000 behind e too: 77,853 pages and 34,328 rows of
      // job_dependencies, 108,675 pages and 54,029 rows of jobs.
      {"crowd_beside_uncanceled_tail", [] { return CrowdBesideAnUncanceledTail(40, 200); }, 313},
  };
  TempDir repo;
  // The tables are analysed before each cancel.
  ASSERT_NO_FATAL_FAILURE(StartForBounds(repo, "bounds"));

  for (const BoundCase& c : cases) {
    SCOPED_TRACE(std::string("shape ") + c.name);
    const BoundShape shape = c.build();
    const Graph& g = shape.g;
    if (!client_) {
      ASSERT_NO_FATAL_FAILURE(StartDaemon());
    }
    const std::string run_id = StartGraph(repo, c.name, g);
    if (run_id.empty()) continue;
    const Strings before = States(run_id, g);
    ExpectTheModelSays(shape, before);
    const RunSize run = SizeOf(run_id);
    const long long canceled = 1 + static_cast<long long>(shape.downstream.size());
    ASSERT_NO_FATAL_FAILURE(
        AddEarlierRuns(run_id, std::max(JobRowsOfMet(c.met), JobRowsOfRun(run, canceled))));
    Exec("ANALYZE corvaneld.jobs, corvaneld.job_dependencies");

    ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
    const Reads start = ReadsSoFar();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    const json::Value answer = Raw(
        "recovery.cancel_job", json::Obj({{"run_id", run_id},
                                          {"job_id", "job_" + run_id + "_" + g.names[shape.first]},
                                          {"reason", "not needed"},
                                          {"cascade", shape.cascade}}));
    ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
    const Reads read = ReadsSoFar() - start;
    // What it meets a bounded number of times each, or, where its walk spent its allowance
    // first, no more than a read of the run a few times over.
    const bool within_met =
        read.dependency_pages <= kDependencyPagesPerJob * c.met &&
        read.dependency_rows <= kDependencyRowsPerJob * c.met &&
        read.job_pages <= kJobPagesPerJob * c.met + kStartAndStop &&
        read.job_rows <= JobRowsOfMet(c.met);
    EXPECT_TRUE(within_met || WithinReadsOfTheRun(read, run, canceled))
        << read.Text() << "; " << run.Text();

    ExpectCanceledAsTheShapeSays(answer, shape, before, States(run_id, g));
  }
  ExpectChainHolds(repo_id_);
}

// A chain c0000 … of n jobs (the first queued), each c_i with a dependent k_i that waits on it and
// on every job of a set s0000 … of n jobs, which wait on a queued job "q". With the set blocked,
// the cascade from c0000 cancels the chain alone; with the set and `completed` more jobs "d"
// completed (`done`), it cancels each k_i with its c_i: c0001 k0000, c0002 k0001, … k(n-1).
BoundShape SharedUpstream(int n, bool done, int completed) {
  BoundShape s;
  Graph& g = s.g;
  s.cascade = true;
  const int q = g.Add("q");
  std::vector<int> set;
  for (int i = 0; i < n; ++i) set.push_back(g.Add(Numbered("s", i), {q}));
  std::vector<int> chain;
  for (int i = 0; i < n; ++i) {
    chain.push_back(
        g.Add(Numbered("c", i), i == 0 ? std::vector<int>{} : std::vector{chain.back()}));
  }
  for (int i = 0; i < n; ++i) {
    std::vector<int> waits_on = set;
    waits_on.push_back(chain[i]);
    g.Add(Numbered("k", i), waits_on);
  }
  s.first = chain[0];
  if (done) {
    for (int j : set) s.moves.push_back({j, "completed"});
    for (int i = 0; i < completed; ++i) {
      s.moves.push_back({g.Add(Numbered("d", i, 5)), "completed"});
    }
  }
  for (int i = 1; i < n; ++i) {
    s.downstream.push_back(Numbered("c", i));
    if (done) s.downstream.push_back(Numbered("k", i - 1));
  }
  if (done) s.downstream.push_back(Numbered("k", n - 1));
  return s;
}

// A queued hub "h"; n blocked jobs "a" that each wait on h and on a gate "y", which waits on a
// queued job "g"; and a chain c000 … c199 behind h. The cascade from h cancels the chain alone,
// every a still waiting on y.
BoundShape CrowdOnAGate(int n) {
  BoundShape s;
  Graph& g = s.g;
  s.cascade = true;
  s.first = g.Add("h");
  const int gate = g.Add("y", {g.Add("g")});
  for (int i = 0; i < n; ++i) g.Add(Numbered("a", i, 5), {s.first, gate});
  int last = s.first;
  for (int i = 0; i < 200; ++i) {
    last = g.Add(Numbered("c", i, 3), {last});
    s.downstream.push_back(Numbered("c", i, 3));
  }
  return s;
}

// A queued job "r" whose n dependents "x" were all skipped, beside one blocked job "b" that waits
// on r and on a queued job "z": the cascade from r cancels r alone. A read of the run reads one
// blocked job; a walk that read every dependent it meets would read the n.
BoundShape SkippedDependents(int n) {
  BoundShape s;
  Graph& g = s.g;
  s.cascade = true;
  s.first = g.Add("r");
  for (int i = 0; i < n; ++i) s.moves.push_back({g.Add(Numbered("x", i, 5), {s.first}), "skipped"});
  g.Add("b", {s.first, g.Add("z")});
  return s;
}

struct RunBoundCase {
  const char* name;
  BoundShape (*build)();
};

// Cancels whose walk would cost more than reading the run: hundreds of dependents that share one
// set of upstream jobs, blocked or completed; a crowd that waits, level after level, on a gate the
// cascade never reaches; dependents that all ended. Each must give the answer and leave the rows
// the shape says, read of jobs and job_dependencies no more than a read of the run's blocked jobs
// with their dependency rows and its ended jobs would, one and a half times over in pages and a
// few times over in rows, and write no temporary files. The last one reads far less than its
// dependents only because the walk stops once it has spent its allowance. The repository holds
// in earlier runs more jobs than the bound lets the cancel read of jobs, so that a pass over them
// shows.
TEST_F(CascadeShapesE2E, CancelsReadNoMoreThanTheirRunAFewTimesOver) {
  const std::vector<RunBoundCase> cases = {
      {"shared_blocked", [] { return SharedUpstream(300, false, 0); }},
      {"shared_completed", [] { return SharedUpstream(300, true, 10000); }},
      {"crowd_on_a_gate", [] { return CrowdOnAGate(20000); }},
      {"skipped_dependents", [] { return SkippedDependents(20000); }},
  };
  TempDir repo;
  // The tables are vacuumed and analysed before each cancel.
  ASSERT_NO_FATAL_FAILURE(StartForBounds(repo, "run_bounds"));

  for (const RunBoundCase& c : cases) {
    SCOPED_TRACE(std::string("shape ") + c.name);
    const BoundShape shape = c.build();
    const Graph& g = shape.g;
    if (!client_) {
      ASSERT_NO_FATAL_FAILURE(StartDaemon());
    }
    const std::string run_id = StartGraph(repo, c.name, g);
    if (run_id.empty()) continue;
    ASSERT_TRUE(SetStates(run_id, g, shape.moves));
    const Strings before = States(run_id, g);
    ExpectTheModelSays(shape, before);
    const RunSize run = SizeOf(run_id);
    const long long canceled = 1 + static_cast<long long>(shape.downstream.size());
    ASSERT_NO_FATAL_FAILURE(AddEarlierRuns(run_id, JobRowsOfRun(run, canceled)));
    Exec("VACUUM ANALYZE corvaneld.jobs, corvaneld.job_dependencies");

    ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
    const Reads start = ReadsSoFar();
    const long long temp_start = TempBytes();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    const json::Value answer = Raw(
        "recovery.cancel_job", json::Obj({{"run_id", run_id},
                                          {"job_id", "job_" + run_id + "_" + g.names[shape.first]},
                                          {"reason", "not needed"},
                                          {"cascade", shape.cascade}}));
    ASSERT_NO_FATAL_FAILURE(StopAndAwaitCounts());
    const Reads read = ReadsSoFar() - start;
    const long long temp = TempBytes() - temp_start;
    const std::string why = read.Text() + "; " + run.Text();
    EXPECT_TRUE(WithinReadsOfTheRun(read, run, canceled)) << why;
    EXPECT_EQ(temp, 0) << "bytes of temporary files written; " << why;

    ExpectCanceledAsTheShapeSays(answer, shape, before, States(run_id, g));
  }
  ExpectChainHolds(repo_id_);
}

}  // namespace
}  // namespace corvaneld::e2e
