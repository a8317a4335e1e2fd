#pragma once
// The generator's own checks of a generated workflow document: a structural validation that
// stops at the first failure, and a lint report that never fails. Pure functions.
#include "base/error.h"
#include "base/json.h"

namespace corvaneld::generation {

Status ValidateWorkflow(const json::Value& document);
// {valid, warnings, warning_count, coverage {level, score, max_score}}.
json::Value lintWorkflow(const json::Value& document);

}  // namespace corvaneld::generation
