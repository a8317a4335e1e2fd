/*
 * Reads one text parameter from a request's params and checks it against a fixed set of choices.
 */
#include "reads/values.h"

#include "base/format.h"

namespace corvaneld::reads {

Result<std::string> graphChoice(const rpc::Envelope& envelope, std::string_view key,
                                std::string_view fallback, const ChoiceSet& allowed) {
  std::string candidate(fallback);
  // Params that are not a map count as an absent key.
  const json::Value* v = envelope.params.is_map() ? envelope.params.find(key) : nullptr;
  if (v != nullptr && !v->is_null()) {
    if (!v->is_string() || v->as_string().empty()) {
      return rpc::NewError("schema_invalid",
                           std::string(key) + " must be a non-empty string when present");
    }
    candidate = v->as_string();
  }
  // The fallback is checked too, so one outside `allowed` is refused like a caller's value.
  if (allowed.find(candidate) != allowed.end()) return candidate;
  // The set keeps its members in byte order already.
  std::string options;
  // For {"dot", "json"} this builds "dot, json".
  for (const std::string& option : allowed) {
    if (!options.empty()) options += ", ";
    options += option;
  }
  return rpc::NewError("schema_invalid",
                       Sprintf("unknown %s: %q (valid options: %s)", key, candidate, options));
}

}  // namespace corvaneld::reads
