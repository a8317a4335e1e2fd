#pragma once
// The small pieces of the recovery room's answers: its invalid_transition refusals and its lists
// of next-action identifiers (from the toolkit's table). Pure; safe from any thread.
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"
#include "toolkit/next_actions.h"

namespace corvaneld::recovery {

inline Error invalidTransition(std::string message) {
  return rpc::NewError(rpc::codes::kInvalidTransition, std::move(message));
}

using toolkit::NextAction;
using toolkit::nextActions;

}  // namespace corvaneld::recovery
