// A workflow file's bytes through the phase conversion of workflow.upgrade: read by the flat
// reader, converted, and written straight from the flat document. Every refusal must be one of
// the conversion's own, and a conversion must write a document that reads back, that the tree
// writer writes byte for byte alike, whose phases each name a synthesis job of their own, whose
// edges are unique, never loops and always "completed", and whose summary matches what it wrote.
// And it keeps what add_phases_check.h states: every dependency of the input remains a path of the
// output's edges, the edges with the phase pairs have no cycle where the input allows an order of
// its phases, and there every edge across phases is one run.prepare takes when the input's edges
// across phases lead to the next phase only.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "fuzz_check.h"
#include "generation/add_phases.h"
#include "generation/add_phases_check.h"
#include "generation/errors.h"
#include "generation/render.h"

namespace corvaneld::fuzz {
namespace {

const json::Value* List(const json::Value& v, std::string_view key) {
  const json::Value* list = v.find(key);
  return list != nullptr && list->is_array() ? list : nullptr;
}

std::string TextOf(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

void CheckRefusal(const Error& e, std::string_view input) {
  auto refusal = generation::AsError(e);
  Check(refusal.has_value(), "the conversion failed with no generator error", input);
  const std::string& m = refusal->Message;
  Check(m == "workflow jobs must be a list" || m == "workflow edges must be a list" ||
            m == "each job must be an object",
        "the conversion refused for an unknown reason", input);
}

void CheckConverted(const json::Value& input_doc, const generation::PhaseUpgrade& got,
                    std::string_view input) {
  const std::string content = got.Content();
  json::ParseOptions options;
  options.exact_numbers = false;
  Result<json::Value> doc = json::Parse(content, options);
  Check(doc.ok(), "the converted document does not read back", input);
  Result<std::string> canonical = generation::workflowFileContent(*doc);
  Check(canonical.ok() && *canonical == content,
        "the converted document is not written as the tree writer writes it", input);
  Check(TextOf(*doc, "schema_version") == "corvanel.workflow.v1.1", "wrong schema_version", input);
  // Every other member of the top object stays as it was.
  for (const auto& [key, value] : input_doc.as_object()) {
    if (key == "schema_version" || key == "phases" || key == "jobs" || key == "edges") continue;
    const json::Value* kept = doc->find(key);
    Check(kept != nullptr && *kept == value, "a member of the document changed", input);
  }

  const json::Value* jobs = List(*doc, "jobs");
  const json::Value* edges = List(*doc, "edges");
  const json::Value* phases = List(*doc, "phases");
  Check(jobs && edges && phases, "the converted document lacks jobs, edges or phases", input);
  const json::Value* inserted = List(got.summary, "jobs_inserted");
  const json::Value* added = List(got.summary, "phases_added");
  Check(inserted && added && List(got.summary, "jobs_relabelled") &&
            List(got.summary, "edges_rewritten") && List(got.summary, "warnings"),
        "the summary lacks a list", input);
  Check(jobs->as_array().size() ==
            List(input_doc, "jobs")->as_array().size() + inserted->as_array().size(),
        "the jobs are not the given ones and the inserted ones", input);
  Check(*added == *phases, "phases_added differs from the phases written", input);

  const std::string broken = generation::check::BrokenPromise(input_doc, *doc);
  if (!broken.empty()) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    Fail("a dependency was lost, the phases wait on themselves, or run.prepare refuses an edge",
         input);
  }

  std::set<std::pair<std::string, std::string>> pairs;
  for (const json::Value& e : edges->as_array()) {
    Check(e.is_object() && e.as_object().size() == 3 && TextOf(e, "on") == "completed",
          "an edge is not exactly from, to and on completed", input);
    const std::string from = TextOf(e, "from");
    const std::string to = TextOf(e, "to");
    Check(!from.empty() && !to.empty() && from != to, "an edge lacks an end or loops", input);
    Check(pairs.emplace(from, to).second, "an edge is written twice", input);
  }

  // When no two jobs share a text id, every phase holds its synthesis job and at least one other
  // job (a job whose id is no text is never adopted, so it needs no such care).
  std::set<std::string> ids;
  bool unique = true;
  for (const json::Value& j : jobs->as_array()) {
    const json::Value* id = j.find("id");
    if (id != nullptr && id->is_string() && !ids.insert(id->as_string()).second) unique = false;
  }
  std::set<std::string> phase_ids;
  for (const json::Value& phase : phases->as_array()) {
    const std::string id = TextOf(phase, "id");
    Check(phase_ids.insert(id).second, "a phase id is given twice", input);
    if (!unique) continue;
    const std::string synthesis = TextOf(phase, "synthesis_job_id");
    size_t members = 0;
    bool found = false;
    for (const json::Value& j : jobs->as_array()) {
      if (TextOf(j, "phase_id") != id) continue;
      members++;
      if (TextOf(j, "id") == synthesis) found = TextOf(j, "type") == "phase_synthesis";
    }
    Check(found, "a phase's synthesis job is missing, elsewhere or of another type", input);
    Check(members >= 2, "a phase's synthesis job has no peer", input);
  }
}

}  // namespace
}  // namespace corvaneld::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvaneld;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Result<json::Flat> flat = json::ParseFlat(text);
  if (!flat.ok()) return 0;
  Result<generation::PhaseUpgrade> got = generation::inferPhaseUpgrade(*flat);
  if (!got.ok()) {
    fuzz::CheckRefusal(got.error(), text);
    return 0;
  }
  const json::Value input_doc = flat->root().ToValue();
  fuzz::Check(input_doc.is_object() && fuzz::List(input_doc, "jobs") != nullptr,
              "a document without a list of jobs was converted", text);
  fuzz::CheckConverted(input_doc, *got, text);
  return 0;
}
