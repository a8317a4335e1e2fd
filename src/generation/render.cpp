/*
 * Turns a finished workflow document into a list of scaffold files, each a path with its text. The
 * document is serialized first, and a failure there ends the call before any stub is made. Role
 * stubs follow in the order of the role map, then one prompt stub for each distinct prompt path
 * that the jobs name. promptStub picks the text from the file name alone.
 */
#include "generation/render.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "generation/readers.h"

namespace corvaneld::generation {

namespace {

constexpr char kReviewerStub[] =
    "# Reviewer Role\n\nYou are the reviewer for this workflow. Read the upstream draft and write "
    "a single review-only finding artifact at the declared path; do not modify other files.\n";
constexpr char kAuthorStub[] =
    "# Author Role\n\nYou are the author for this workflow. Produce the expected handoff artifact "
    "at the path declared in the workflow. Stay inside the declared write scope.\n";

json::Value file(std::string path, std::string content) {
  // Moved in: a workflow file can be many megabytes.
  json::Value f = json::Value::EmptyObject();
  f["path"] = std::move(path);
  f["content"] = std::move(content);
  return f;
}

}  // namespace

Result<std::string> workflowFileContent(const json::Value& document) {
  std::string text = TRY(json::WriteIndented(document));
  text += "\n";
  return text;
}

std::string promptStub(std::string_view name) {
  if (name == "apply.md") {
    return "Apply the accepted review by producing the final synthesis artifact. Replace this "
           "stub with concrete apply instructions.\n";
  }
  if (name == "draft.md") {
    return "Draft the initial artifact described by the workflow. Replace this stub with the "
           "concrete authoring instructions for your team.\n";
  }
  if (name == "review.md") {
    return "Review the upstream draft and record a finding with one of the supported verdicts. "
           "Replace this stub with reviewer guidance.\n";
  }
  std::string step(name);
  // "support_ledger.md" loses its ending here and its underscore below, giving "Complete the
  // support ledger step declared by the workflow."
  if (step.size() >= 3 && step.compare(step.size() - 3, 3, ".md") == 0) step.resize(step.size() - 3);
  for (char& c : step) {
    if (c == '_') c = ' ';
  }
  return Sprintf("Complete the %s step declared by the workflow.\n", step);
}

Result<json::Array> renderFiles(const json::Value& document, const json::Object& roles,
                                const Spec& spec) {
  const std::string& root = spec.ScaffoldRoot;
  json::Array files;
  files.push_back(file(root + "/workflow.json", TRY(workflowFileContent(document))));
  for (const auto& [id, role] : roles) {
    // Any role other than "reviewer" gets the author text.
    files.push_back(file(root + "/roles/" + id + ".md", id == "reviewer" ? kReviewerStub : kAuthorStub));
  }
  std::vector<std::string> prompts;
  if (const json::Value* jobs = document.find("jobs"); jobs && jobs->is_array()) {
    constexpr std::string_view kPrefix = "prompts/";
    for (const auto& job : jobs->as_array()) {
      const json::Value* prompt = job.is_object() ? job.find("task_prompt") : nullptr;
      // A job without a prompt object is passed over, not refused, and so is a path outside
      // prompts/.
      if (prompt == nullptr || !prompt->is_object()) continue;
      std::string path = textOf(*prompt, "path");
      // "prompts/" alone names no file: a stub there would be a directory path.
      if (path.size() > kPrefix.size() && path.compare(0, kPrefix.size(), kPrefix) == 0) prompts.push_back(path.substr(kPrefix.size()));
    }
  }
  // Jobs may share a prompt, as all reviews use prompts/review.md, so repeats are dropped to keep
  // each path in the list once.
  for (const auto& name : uniqueSortedStrings(std::move(prompts))) {
    files.push_back(file(root + "/prompts/" + name, promptStub(name)));
  }
  return files;
}

}  // namespace corvaneld::generation
