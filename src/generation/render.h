#pragma once
// The scaffold files of a generated workflow, in memory: the document as workflow.json, one
// Markdown stub per role and one per task prompt, all below the scaffold root. Pure functions.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "generation/generator_input.h"

namespace corvaneld::generation {

// File objects {path, content}: workflow.json, the role stubs, the prompt stubs.
Result<json::Array> renderFiles(const json::Value& document, const json::Object& roles,
                                const Spec& spec);
std::string promptStub(std::string_view file_name);
// The document's file bytes: two-space indented, keys in byte order, one closing newline.
Result<std::string> workflowFileContent(const json::Value& document);

}  // namespace corvaneld::generation
