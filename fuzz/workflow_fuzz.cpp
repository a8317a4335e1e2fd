// A workflow file's bytes through loading (parse, then validate), the claim-order plan, the
// graph data and both renderings. Every failure must be a document problem, a document that
// loads must graph in every format, a plan must place every job exactly once, and the renderers
// (which the run graph view also feeds) must take any JSON value without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "fuzz_check.h"
#include "workflowauthoring/document.h"
#include "workflowauthoring/plan.h"
#include "workflowauthoring/render.h"
#include "workflowauthoring/validate.h"

namespace corvaneld::fuzz {
namespace {

using namespace workflowauthoring;

void CheckDocumentError(const Error& e, std::string_view input) {
  Check(AsDocumentError(e).has_value(), "failure is not a workflow document error", input);
}

void CheckRendering(const std::string& text, std::string_view first_line, std::string_view input) {
  Check(text.size() > first_line.size() && text.compare(0, first_line.size(), first_line) == 0 &&
            text[first_line.size()] == '\n',
        "rendering does not start with its header line", input);
  Check(text.back() == '\n', "rendering does not end with a line feed", input);
}

// The renderers read any value as a graph: lists of objects where they expect them, anything
// else as empty.
void RenderAnything(const json::Value& v, std::string_view input) {
  CheckRendering(Mermaid(v), "flowchart TD", input);
  CheckRendering(DOT(v), "digraph corvanel_workflow {", input);
}

size_t Count(const json::Value& v, std::string_view key) {
  const json::Value* list = v.find(key);
  return list != nullptr && list->is_array() ? list->as_array().size() : 0;
}

void CheckLoaded(const json::Value& doc, std::string_view input) {
  Check(Validate(doc).ok(), "a loaded document fails validation again", input);
  const size_t jobs = Count(doc, "jobs");

  Result<json::Value> data = GraphData(doc);
  Check(data.ok(), "a loaded document has no graph data", input);
  const json::Value* graph = data->find("graph");
  Check(graph != nullptr && Count(*graph, "nodes") == jobs, "graph nodes are not the jobs", input);
  Check(json::Write(*data).ok(), "graph data cannot be written", input);

  for (std::string_view format : {"", "json", "mermaid", "dot"}) {
    Result<json::Value> g = Graph(doc, format);
    Check(g.ok(), "a loaded document does not graph", input);
    Check(json::Write(*g).ok(), "graph result cannot be written", input);
  }
  Result<json::Value> mermaid = Graph(doc, "mermaid");
  const json::Value* source = mermaid->find("source");
  Check(source && source->is_string() && source->as_string() == Mermaid(*graph),
        "mermaid graph differs from the rendering of the graph data", input);
  CheckRendering(DOT(*graph), "digraph corvanel_workflow {", input);

  Result<json::Value> bad = Graph(doc, "JSON");
  Check(!bad.ok(), "an unknown format was accepted", input);
  auto bad_error = AsDocumentError(bad.error());
  Check(bad_error && bad_error->field_path == "format", "unknown format error", input);

  Result<json::Value> plan = Plan(doc);
  if (!plan.ok()) {
    // Validation accepts dependency loops; planning is where they are refused.
    auto e = AsDocumentError(plan.error());
    Check(e && e->message.rfind("workflow edges contain a dependency cycle involving: ", 0) == 0,
          "plan failed for another reason than a dependency loop", input);
    return;
  }
  Check(json::Write(*plan).ok(), "plan cannot be written", input);
  size_t placed = 0;
  const json::Value* order = plan->find("claim_order");
  Check(order && order->is_array(), "plan without claim_order", input);
  for (const auto& step : order->as_array()) {
    size_t n = Count(step, "claimable");
    Check(n > 0, "empty claim step", input);
    placed += n;
  }
  // Job ids are unique in a valid document, so every job sits in exactly one step.
  Check(placed == jobs, "plan does not place every job once", input);
}

}  // namespace
}  // namespace corvaneld::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvaneld;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  Result<json::Value> doc = workflowauthoring::ParseDocument(input);
  if (doc.ok()) {
    fuzz::CheckLoaded(doc.value(), input);
  } else {
    fuzz::CheckDocumentError(doc.error(), input);
  }

  // Whatever JSON the bytes hold also goes to the renderers, as a graph and as a document whose
  // `graph` member is one.
  Result<json::Value> any = json::Parse(input, json::ParseOptions{true, true});
  if (any.ok()) {
    fuzz::RenderAnything(any.value(), input);
    if (const json::Value* g = any->find("graph")) fuzz::RenderAnything(*g, input);
  }
  return 0;
}
