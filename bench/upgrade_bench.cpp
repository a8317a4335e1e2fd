// Google Benchmark cases of the workflow upgrade that adds phases: a version 1 document of 100,000
// jobs converted into phases, in memory (the document already read; the summary built, the new
// document's plan made, nothing written) and from file bytes to file bytes (the bytes copied into
// the reader as the daemon's file read hands them over, read with numbers as doubles, converted,
// the new file content written). Three layouts: every job in one phase, a thousand phases of a
// hundred jobs, and one phase per job. Each job follows the one before it, so every phase
// boundary is an edge to rewrite.
#include <benchmark/benchmark.h>
#include <malloc.h>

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

std::string WorkflowFile(int jobs_per_phase) {
  return generation::workflowFileContent(Workflow(jobs_per_phase)).value();
}

void BM_AddPhasesConvert(benchmark::State& state) {
  const json::Flat doc = json::ParseFlat(WorkflowFile(static_cast<int>(state.range(0)))).value();
  for (auto _ : state) {
    auto converted = generation::inferPhaseUpgrade(doc);
    if (!converted.ok()) std::abort();
    benchmark::DoNotOptimize(converted);
  }
  state.counters["jobs"] = kJobs;
}
BENCHMARK(BM_AddPhasesConvert)->Arg(kJobs)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AddPhasesFileToFile(benchmark::State& state) {
  const std::string bytes = WorkflowFile(static_cast<int>(state.range(0)));
  size_t written = 0;
  for (auto _ : state) {
    auto doc = json::ParseFlat(bytes);
    if (!doc.ok()) std::abort();
    auto converted = generation::inferPhaseUpgrade(*doc);
    if (!converted.ok()) std::abort();
    const std::string out = converted->Content();
    written = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  state.counters["written_bytes"] = static_cast<double>(written);
}
BENCHMARK(BM_AddPhasesFileToFile)->Arg(kJobs)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// As the daemon does (cmd/corvaneld/daemon.cpp): every block of 128 KiB or more comes fresh from
// the system and goes back to it, so each conversion pays for the pages it touches.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
