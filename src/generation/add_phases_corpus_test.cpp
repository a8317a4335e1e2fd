// The phase conversion checked byte for byte against recorded results: workflows made by a seeded
// generator (odd ids, repeated ids and keys, escapes, number forms, adoptable and near-adoptable
// synthesis jobs, refusals), each converted from its file bytes to the bytes the upgrade writes and
// the summary it answers. upgrade_add_phases/corpus.sha256 holds one SHA-256 per workflow of that
// result, recorded from the implementation the conversion replaced (and recorded again for the
// workflows with a synthesis-like job alone in its phase, which became that phase's ordinary
// job, for those with a synthesis-like job that is not its phase's synthesis job, which became
// an ordinary job of its phase, and for those whose adopted synthesis job an edge from another
// phase led to, which is no longer adopted); CORVANELD_UPDATE_GOLDEN=1 writes it anew. A mismatch
// prints the workflow and what it gave. The same workflows, and a corpus of workflows whose
// phases allow one order, are also checked for what the conversion must keep
// (add_phases_check.h): no dependency lost, no cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "generation/add_phases.h"
#include "generation/add_phases_check.h"
#include "generation/errors.h"
#include "runs/prepare_rules.h"
#include "testing.h"

namespace corvaneld::generation {
namespace {

// A deterministic source of choices (mt19937's sequence is fixed by the standard; the
// distributions are not, so none is used).
class Dice {
 public:
  explicit Dice(uint32_t seed) : rng_(seed) {}
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

 private:
  std::mt19937 rng_;
};

const std::vector<std::string> kWords = {
    "design", "Design", "DESIGN!", "build", "test", "draft", "review", "apply", "alpha",
    "phase", "phase_design", "p1", "01", "x", "consolidate", "synthesis", "main", " pad ",
    "caf\xC3\xA9", "a<b>&c", "tab\\tbed", "quo\\\"te", "\\u00e9t\\u00e9", "\\ud83d\\ude00",
    "line\\u2028sep", "\xE2\x80\xA8", "\\u0000nul", "big-bang", "a:b", "", "   ", "_lead",
    "trail_", "\\/slash", "x\xC2\xA0", "\xC2\xA0nbsp"};
const std::vector<std::string> kSeps = {"_", "-", ":", "__", " ", ""};
const std::vector<std::string> kNumbers = {"7",    "2.5",  "2.50", "1E2",   "-0",   "1e21",
                                           "1e-7", "0.1",  "1e400", "123456789012345678901234",
                                           "-3",   "1e-400", "0"};
const std::vector<std::string> kOdd = {"true", "false", "null", "[]", "{}", "[1,\"a\",null]",
                                       "{\"k\":1,\"a\":[true]}", "{\"z\":{},\"a\":\"<x>\"}"};

std::string str(const std::string& raw) { return "\"" + raw + "\""; }

// A JSON value of any kind, mostly small.
std::string anyValue(Dice& d, int depth = 0) {
  switch (d.below(depth > 2 ? 3 : 6)) {
    case 0:
      return str(d.pick(kWords));
    case 1:
      return d.pick(kNumbers);
    case 2:
      return d.pick(kOdd);
    case 3: {
      std::string out = "[";
      for (size_t i = 0, n = d.below(4); i < n; i++) out += (i ? "," : "") + anyValue(d, depth + 1);
      return out + "]";
    }
    default: {
      std::string out = "{";
      for (size_t i = 0, n = d.below(4); i < n; i++) {
        out += (i ? ", " : "") + str(d.pick(kWords)) + ":" + anyValue(d, depth + 1);
      }
      return out + "}";
    }
  }
}

std::string textID(Dice& d) {
  std::string id = d.pick(kWords);
  if (d.chance(80)) id += d.pick(kSeps) + d.pick(kWords);
  if (d.chance(30)) id += d.pick(kSeps) + std::to_string(d.below(5));
  return id;
}

// An id as JSON: mostly text, sometimes a number, a literal, a list or an object.
std::string idValue(Dice& d) {
  if (d.chance(88)) return str(textID(d));
  if (d.chance(50)) return d.pick(kNumbers);
  return d.pick(kOdd);
}

struct Job {
  std::string id;  // JSON text of the id, empty when the key is left out
  std::vector<std::pair<std::string, std::string>> members;
};

std::string workflow(uint32_t seed) {
  Dice d(seed);
  const size_t count = seed % 50 == 49 ? 600 + d.below(600) : d.below(24);
  std::vector<Job> jobs;
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; i++) {
    Job job;
    if (!d.chance(6)) {
      // Repeat an earlier id now and then.
      job.id = !ids.empty() && d.chance(8) ? d.pick(ids) : idValue(d);
      if (d.chance(3)) job.id = "null";
      job.members.push_back({"id", job.id});
      ids.push_back(job.id);
    }
    if (d.chance(25)) {
      job.members.push_back(
          {"parallel_group", d.chance(85) ? str(textID(d)) : anyValue(d)});
    }
    if (d.chance(20)) {
      job.members.push_back({"phase_id", d.chance(70) ? str("phase_" + d.pick(kWords))
                                                      : anyValue(d)});
    }
    if (d.chance(60)) {
      const std::vector<std::string> types = {"\"phase_synthesis\"", "\"review\"", "\"draft\"",
                                              "\"Synthesis\"", "\"CONSOLIDATE\"", "7", "null"};
      job.members.push_back({"type", d.pick(types)});
    }
    if (d.chance(50)) {
      const std::vector<std::string> titles = {"\"Consolidate results\"", "\"Synthesize it\"",
                                               "\"Plain work\"", "\"\\u0053ynthesis\"", "[\"synthesis\"]",
                                               "2.5", "\"<b>&amp;\""};
      job.members.push_back({"title", d.pick(titles)});
    }
    for (size_t k = 0, n = d.below(3); k < n; k++) {
      job.members.push_back({d.pick(kWords), anyValue(d)});
    }
    if (d.chance(5) && !job.members.empty()) job.members.push_back(job.members.front());
    jobs.push_back(std::move(job));
  }
  // Edges: between jobs, into synthesis-like jobs from many others, odd ends, duplicates.
  std::vector<std::string> edges;
  auto edge = [&](const std::string& from, const std::string& to) {
    std::string e = "{";
    bool first = true;
    auto add = [&](const std::string& k, const std::string& v) {
      e += (first ? "" : ",") + str(k) + ":" + v;
      first = false;
    };
    if (d.chance(10)) add("on", d.chance(50) ? "\"failed\"" : "\"completed\"");
    if (!from.empty()) add("from", from);
    if (!to.empty()) add("to", to);
    if (d.chance(8)) add(d.pick(kWords), anyValue(d));
    edges.push_back(e + "}");
  };
  if (!ids.empty()) {
    for (size_t i = 0, n = d.below(ids.size() * 2 + 2); i < n; i++) {
      edge(d.chance(3) ? std::string() : d.pick(ids), d.chance(3) ? std::string() : d.pick(ids));
    }
    for (size_t i = 0, n = d.below(3); i < n; i++) {
      const std::string& to = d.pick(ids);
      for (const auto& from : ids) {
        if (!d.chance(5)) edge(from, to);
      }
    }
    if (d.chance(10)) edge(d.pick(ids), d.pick(ids));
    if (d.chance(10)) edge(str(textID(d)), d.pick(ids));
    if (d.chance(5)) edges.push_back(anyValue(d));
    // Shuffle a little.
    for (size_t i = 0; i + 1 < edges.size(); i++) {
      if (d.chance(30)) std::swap(edges[i], edges[i + 1 + d.below(edges.size() - i - 1)]);
    }
    if (d.chance(20) && !edges.empty()) edges.push_back(edges.front());
  }

  std::string out = "{\n";
  std::vector<std::string> top;
  top.push_back("\"schema_version\": \"corvanel.workflow.v1\"");
  // Refusals now and then.
  const size_t refusal = d.below(40);
  if (refusal == 0) {
    top.push_back("\"jobs\": {}");
  } else {
    std::string list = "[";
    for (size_t i = 0; i < jobs.size(); i++) {
      list += i ? ",\n    " : "\n    ";
      if (refusal == 1 && i + 1 == jobs.size()) {
        list += anyValue(d);
        continue;
      }
      list += "{";
      for (size_t k = 0; k < jobs[i].members.size(); k++) {
        list += (k ? ", " : "") + str(jobs[i].members[k].first) + ": " +
                jobs[i].members[k].second;
      }
      list += "}";
    }
    top.push_back("\"jobs\": " + list + "]");
  }
  if (refusal == 2) {
    // no edges at all
  } else if (refusal == 3) {
    top.push_back("\"edges\": \"none\"");
  } else {
    std::string list = "[";
    for (size_t i = 0; i < edges.size(); i++) list += (i ? ", " : "") + edges[i];
    top.push_back("\"edges\": " + list + "]");
  }
  auto keyed = [&](const char* name) {
    if (d.chance(25)) return;
    if (d.chance(10)) {
      top.push_back(str(name) + ": " + anyValue(d));
      return;
    }
    std::string obj = "{";
    const std::vector<std::string> keys = {"author", "reviewer", "Peer_Review", "b_review",
                                           "z", "m", "REVIEW<1>", "writer", "caf\xC3\xA9"};
    for (size_t i = 0, n = d.below(4); i < n; i++) {
      obj += (i ? ", " : "") + str(d.pick(keys)) + ": {}";
    }
    top.push_back(str(name) + ": " + obj + "}");
  };
  keyed("roles");
  keyed("lanes");
  if (d.chance(30)) top.push_back("\"phases\": " + (d.chance(50) ? std::string("[]") : "null"));
  for (size_t i = 0, n = d.below(3); i < n; i++) {
    top.push_back(str(d.pick(kWords)) + ": " + anyValue(d));
  }
  if (d.chance(10)) top.push_back("\"schema_version\": \"corvanel.workflow.v1\"");
  for (size_t i = 0; i < top.size(); i++) out += (i ? ",\n  " : "  ") + top[i];
  return out + "\n}\n";
}

// What the conversion makes of a workflow file's bytes: the refusal, or the bytes written and the
// summary.
std::string convert(const std::string& text) {
  auto doc = json::ParseFlat(text);
  if (!doc.ok()) return "unreadable: " + doc.error().text();
  auto got = inferPhaseUpgrade(*doc);
  if (!got.ok()) {
    auto e = AsError(got.error());
    return "refused: " + (e ? e->Message + " @" + e->FieldPath : got.error().text());
  }
  return got->Content() + "--\n" + json::Write(got->summary).value();
}

constexpr uint32_t kCases = 600;

TEST(AddPhasesCorpus, EveryWorkflowConvertsAsRecorded) {
  const char* src = std::getenv("CORVANELD_SOURCE_DIR");
  const std::string path = std::string(src != nullptr ? src : ".") +
                           "/tests/data/generation/upgrade_add_phases/corpus.sha256";
  std::vector<std::string> got;
  for (uint32_t seed = 0; seed < kCases; seed++) {
    got.push_back(Sprintf("%d %s", seed, base::Sha256Hex(convert(workflow(seed)))));
  }
  if (std::getenv("CORVANELD_UPDATE_GOLDEN") != nullptr) {
    std::string all;
    for (const auto& line : got) all += line + "\n";
    testing::WriteTestFile(path, all);
  }
  std::istringstream want(testing::ReadTestFile(path));
  std::string line;
  uint32_t seed = 0;
  int refused = 0;
  for (; std::getline(want, line) && seed < kCases; seed++) {
    const std::string result = convert(workflow(seed));
    if (result.rfind("refused: ", 0) == 0) refused++;
    EXPECT_EQ(got[seed], line) << "workflow " << seed << ":\n"
                               << workflow(seed) << "\ngave:\n"
                               << result;
  }
  EXPECT_EQ(seed, kCases) << "the recorded corpus is short";
  // The corpus reaches the refusals and the conversions alike.
  EXPECT_GT(refused, 10);
  EXPECT_LT(refused, 100);
}

// A workflow whose phases allow one order, as a person lays one out: jobs grouped by their phase
// key, phases in order, edges forward (within a phase in an order of its own, across phases to
// later phases only), synthesis-like jobs among the jobs (several in a phase now and then), some
// of them already following every other job of their phase. With `next_only`, edges across
// phases lead to the next phase only and no job has the type phase_synthesis, as run.prepare
// wants of a workflow once phased.
std::string orderedWorkflow(uint32_t seed, bool next_only = false) {
  Dice d(seed);
  const std::vector<std::string> keys = {"design", "build", "test", "ship", "final", "review"};
  const std::vector<std::string> words = {"a",         "b",          "draft",       "impl",
                                          "synthesis", "merge",      "consolidate", "check",
                                          "summary",   "synthesize", "notes"};
  const std::vector<std::string> titles = {"", "Consolidate results", "Synthesize it", "Plain work",
                                           "Review"};
  const std::vector<std::string> types = {"",          "draft",           "review",
                                          "synthesis", "phase_synthesis", "code"};
  struct Job {
    std::string id, title, type;
  };
  std::vector<std::vector<Job>> phases;
  std::set<std::string> ids;
  const size_t count = 1 + d.below(4);
  for (size_t k = 0; k < count; k++) {
    phases.emplace_back();
    for (size_t j = 0, n = 1 + d.below(5); j < n; j++) {
      std::string id = keys[k] + "_" + d.pick(words);
      while (!ids.insert(id).second) id += std::to_string(d.below(10));
      phases[k].push_back(
          Job{id, d.chance(30) ? d.pick(titles) : "", d.chance(40) ? d.pick(types) : ""});
      if (next_only && phases[k].back().type == "phase_synthesis") {
        phases[k].back().type = "synthesis";
      }
    }
  }
  std::vector<std::string> edges;
  auto edge = [&](const std::string& from, const std::string& to) {
    edges.push_back("{\"from\": " + str(from) + ", \"to\": " + str(to) +
                    (d.chance(10) ? ", \"on\": \"failed\"" : ", \"on\": \"completed\"") + "}");
  };
  for (size_t k = 0; k < phases.size(); k++) {
    // An order within the phase: a shuffled copy; edges only run forward in it.
    std::vector<size_t> order(phases[k].size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    for (size_t i = order.size(); i > 1; i--) std::swap(order[i - 1], order[d.below(i)]);
    for (size_t a = 0; a < order.size(); a++) {
      for (size_t b = a + 1; b < order.size(); b++) {
        if (d.chance(35)) edge(phases[k][order[a]].id, phases[k][order[b]].id);
      }
    }
    // The last in that order now and then follows every other job, or all but one.
    if (order.size() > 1 && d.chance(50)) {
      const size_t skip = d.chance(30) ? d.below(order.size() - 1) : order.size();
      for (size_t a = 0; a + 1 < order.size(); a++) {
        if (a != skip) edge(phases[k][order[a]].id, phases[k][order.back()].id);
      }
    }
    // Forward to later phases.
    const size_t end = next_only ? std::min(k + 2, phases.size()) : phases.size();
    for (size_t later = k + 1; later < end; later++) {
      for (size_t i = 0, n = d.below(3); i < n; i++) {
        edge(d.pick(phases[k]).id, d.pick(phases[later]).id);
      }
    }
  }
  for (size_t i = 0; i + 1 < edges.size(); i++) {
    if (d.chance(30)) std::swap(edges[i], edges[i + 1 + d.below(edges.size() - i - 1)]);
  }
  std::string out = "{\"schema_version\": \"corvanel.workflow.v1\", \"jobs\": [";
  bool first = true;
  for (const auto& phase : phases) {
    for (const Job& job : phase) {
      out += (first ? "\n  " : ",\n  ") + std::string("{\"id\": ") + str(job.id);
      if (!job.title.empty()) out += ", \"title\": " + str(job.title);
      if (!job.type.empty()) out += ", \"type\": " + str(job.type);
      out += "}";
      first = false;
    }
  }
  out += "],\n \"edges\": [";
  for (size_t i = 0; i < edges.size(); i++) out += (i ? ",\n  " : "\n  ") + edges[i];
  return out + "]}\n";
}

// The promises of add_phases_check.h over the corpora: no dependency lost, no cycle where the
// input allowed an order (every ordered workflow does, so each is checked for a cycle), and edges
// across phases that run.prepare takes where the input's edges across phases lead to the next
// phase only. For those, run.prepare's own phase rules are asked too.
TEST(AddPhasesCorpus, EveryWorkflowKeepsItsDependenciesWithoutACycle) {
  json::ParseOptions options;
  options.exact_numbers = false;
  int prepared = 0;
  auto broken = [&](const std::string& text, bool* ordered) -> std::string {
    auto flat = json::ParseFlat(text);
    if (!flat.ok()) return "";
    auto got = inferPhaseUpgrade(*flat);
    if (!got.ok()) return "";
    auto output = json::Parse(got->Content(), options);
    if (!output.ok()) return "the converted document does not read back";
    const json::Value input = flat->root().ToValue();
    *ordered = check::Ordered(input, *output);
    const std::string promise = check::BrokenPromise(input, *output);
    if (!promise.empty() || !*ordered || !check::NextPhaseOnly(input, *output)) return promise;
    // A job without an id keeps the phase_id it had, which run.prepare refuses for its own sake.
    auto index = runs::workflowPhaseIndex(*output, runs::workflowJobDefinitions(*output),
                                          "corvanel.workflow.v1.1");
    if (!index.ok()) return "";
    prepared++;
    auto edges = runs::validatePhaseEdges(*output, *index);
    return edges.ok() ? "" : "run.prepare refuses the converted edges: " + edges.error().text();
  };
  int ordered_seeded = 0;
  for (uint32_t seed = 0; seed < kCases; seed++) {
    bool ordered = false;
    const std::string text = workflow(seed);
    EXPECT_EQ(broken(text, &ordered), "") << "workflow " << seed << ":\n" << text;
    ordered_seeded += ordered ? 1 : 0;
  }
  // Some of the seeded workflows allow an order too.
  EXPECT_GT(ordered_seeded, 10);
  for (uint32_t seed = 0; seed < 400; seed++) {
    bool ordered = false;
    const std::string text = orderedWorkflow(seed);
    EXPECT_EQ(broken(text, &ordered), "") << "ordered workflow " << seed << ":\n" << text;
    EXPECT_TRUE(ordered) << "ordered workflow " << seed << ":\n" << text;
  }
  const int before = prepared;
  for (uint32_t seed = 0; seed < 400; seed++) {
    bool ordered = false;
    const std::string text = orderedWorkflow(seed, true);
    EXPECT_EQ(broken(text, &ordered), "") << "next-phase workflow " << seed << ":\n" << text;
    EXPECT_TRUE(ordered) << "next-phase workflow " << seed << ":\n" << text;
  }
  // Every next-phase workflow reaches run.prepare's rules.
  EXPECT_EQ(prepared - before, 400);
}

}  // namespace
}  // namespace corvaneld::generation
