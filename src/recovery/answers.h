#pragma once
// The small pieces of the recovery room's answers: its invalid_transition refusals and its lists
// of next-action identifiers. Pure; safe from any thread.
#include <initializer_list>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"

namespace corvaneld::recovery {

inline Error invalidTransition(std::string message) {
  return rpc::NewError(rpc::codes::kInvalidTransition, std::move(message));
}

// A list of next-action identifiers, in the given order.
inline json::Value actionList(std::initializer_list<const char*> names) {
  json::Value out = json::Value::EmptyArray();
  for (const char* name : names) out.push_back(name);
  return out;
}

}  // namespace corvaneld::recovery
