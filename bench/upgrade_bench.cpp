// Google Benchmark cases of the workflow upgrade that adds phases: a version 1 document of 100,000
// jobs converted into phases, in memory and from file bytes to file bytes (read with numbers as
// doubles, converted, written as the upgrade writes). Three layouts: every job in one phase, a
// thousand phases of a hundred jobs, and one phase per job. Each job follows the one before it,
// so every phase boundary is an edge to rewrite.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "generation/add_phases.h"
#include "generation/render.h"

namespace {

using corvaneld::Sprintf;
namespace json = corvaneld::json;
namespace generation = corvaneld::generation;

constexpr int kJobs = 100000;

json::Value Workflow(int jobs_per_phase) {
  json::Array jobs, edges;
  jobs.reserve(kJobs);
  edges.reserve(kJobs);
  for (int i = 0; i < kJobs; i++) {
    const int phase = i / jobs_per_phase;
    const std::string id = Sprintf("p%d_j%d", phase, i);
    jobs.push_back(json::Obj({{"id", id},
                              {"type", i % 10 == 9 ? "review" : "draft"},
                              {"title", Sprintf("Job %d", i)},
                              {"role_id", i % 10 == 9 ? "reviewer" : "author"},
                              {"estimate", 2.5}}));
    if (i > 0) {
      edges.push_back(json::Obj({{"from", Sprintf("p%d_j%d", (i - 1) / jobs_per_phase, i - 1)},
                                 {"to", id},
                                 {"on", "completed"}}));
    }
  }
  return json::Obj({{"schema_version", "corvanel.workflow.v1"},
                    {"workflow_id", "large"},
                    {"roles", json::Obj({{"author", json::Obj({})}, {"reviewer", json::Obj({})}})},
                    {"lanes", json::Obj({{"author", json::Obj({})}, {"reviewer", json::Obj({})}})},
                    {"jobs", std::move(jobs)},
                    {"edges", std::move(edges)}});
}

void BM_AddPhasesConvert(benchmark::State& state) {
  const json::Value doc = Workflow(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    json::Value copy = doc;
    state.ResumeTiming();
    auto converted = generation::inferPhaseUpgrade(std::move(copy));
    if (!converted.ok()) std::abort();
    benchmark::DoNotOptimize(converted);
  }
  state.counters["jobs"] = kJobs;
}
BENCHMARK(BM_AddPhasesConvert)->Arg(kJobs)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AddPhasesFileToFile(benchmark::State& state) {
  const std::string bytes =
      generation::workflowFileContent(Workflow(static_cast<int>(state.range(0)))).value();
  json::ParseOptions options;
  options.exact_numbers = false;
  for (auto _ : state) {
    auto doc = json::Parse(bytes, options);
    if (!doc.ok()) std::abort();
    auto converted = generation::inferPhaseUpgrade(std::move(doc).value());
    if (!converted.ok()) std::abort();
    auto out = generation::workflowFileContent(converted->document);
    if (!out.ok()) std::abort();
    benchmark::DoNotOptimize(out);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_AddPhasesFileToFile)->Arg(kJobs)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
