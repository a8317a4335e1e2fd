#pragma once
// The generation driver: a checked specification becomes the workflow document, its scaffold
// files, metadata, warnings, a validation summary and a lint report, all in memory. Nothing here
// touches the database or the disk; harness profiles read the template catalog as it is at the
// time of the call. Safe from any thread.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "generation/generator_input.h"

namespace corvaneld::generation {

struct Generated {
  json::Value Workflow;
  json::Array Files;
  json::Value Metadata;
  std::vector<std::string> Warnings;
  json::Value Validation;
  json::Value Lint;

  // {workflow, files, metadata, warnings, validation, lint}.
  json::Value Map() const&;
  // The same, taking the members instead of copying them.
  json::Value Map() &&;
};

Result<Generated> Generate(const Spec& spec);
Result<Generated> GenerateFromMap(const json::Value& doc);

// The roles object of a job list: each distinct role_id with its definition_path.
json::Object rolesFor(const json::Array& jobs);
// The metadata graph: nodes {id, label, type} in job order, the edges and the cycles.
json::Value graphData(const json::Value& document);

}  // namespace corvaneld::generation
