// A cancel's walk over workflows of many shapes, through the daemon, against a model of the
// cascade written here from its rules alone: deep chains, wide hubs, ladders whose jobs wait on
// jobs of different depths, and random graphs whose jobs were moved to other states first; each
// cancel's answer (the refusal, or the canceled dependents in their order), the rows and the
// events after it must be what the model says. And what the walk reads of the dependency rows once
// the statistics describe a repository whose every dependency row names one upstream job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <set>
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
  int start = 0;  // the job the shape's cancels begin from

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
      {"ladder_moved",
       302,
       Ladder,
       900,
       false,
       5,
       {{Pick::kLinked, true}, {Pick::kStart, false}, {Pick::kStart, true}, {Pick::kAny, true}}},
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
  // before the daemon has built it): the walk then reads the first level alone, and the run's
  // blocked jobs for a cascade.
  const size_t with_index = cases.size();
  for (const ShapeCase& c : {cases[0], cases[3], cases[4], cases[5], cases[8]}) {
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

}  // namespace
}  // namespace corvaneld::e2e
