/*
 * Reads request parameters and loosely typed values, turning unexpected shapes into empty or null
 * results except where a request parameter is wrong. graphChoice() builds on
 * optionalNonEmptyString() and passes its error on. writeScopeMode() chains objectFromJSONish()
 * and nullableStringValue(), so a write_scope or mode of the wrong shape ends in null.
 */
#include "toolkit/values.h"

#include "base/format.h"
#include "db/connection.h"
#include "rpc/codes.h"
#include "toolkit/toolkit.h"

namespace corvaneld::toolkit {

Result<std::optional<std::string>> optionalNonEmptyString(const rpc::Envelope& envelope,
                                                          std::string_view key) {
  // Params that are not a map count as an absent key, not as an error.
  const json::Value* v = envelope.params.is_map() ? envelope.params.find(key) : nullptr;
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string() || v->as_string().empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         std::string(key) + " must be a non-empty string when present");
  }
  return std::optional<std::string>(v->as_string());
}

Result<std::string> graphChoice(const rpc::Envelope& envelope, std::string_view key,
                                std::string_view fallback, const ChoiceSet& allowed) {
  // The fallback goes through the same check as a given value, so one outside the allowed set is
  // refused too. With the set {dot, json} and the value svg under the key format, the error reads:
  // unknown format: "svg" (valid options: dot, json).
  const std::string candidate =
      TRY(optionalNonEmptyString(envelope, key)).value_or(std::string(fallback));
  if (allowed.find(candidate) != allowed.end()) return candidate;
  // The set keeps its members in byte order already.
  std::string options;
  for (const std::string& option : allowed) {
    if (!options.empty()) options += ", ";
    options += option;
  }
  return rpc::NewError(rpc::codes::kSchemaInvalid,
                       Sprintf("unknown %s: %q (valid options: %s)", key, candidate, options));
}

json::Value objectFromJSONish(const json::Value& value) { return toolkit::asMap(value); }
json::Value objectFromJSONish(const db::Value& value) { return toolkit::asMap(value); }

json::Value writeScopeMode(const json::Value& job) {
  const json::Value* scope = job.find("write_scope");
  // A missing write_scope is passed on as null, which reads as an empty object, so the lookup of
  // mode needs no case of its own.
  const json::Value object = objectFromJSONish(scope != nullptr ? *scope : json::Value());
  const json::Value* mode = object.find("mode");
  return mode != nullptr ? nullableStringValue(*mode) : json::Value();
}

std::string stringValue(const json::Value& value) {
  return value.is_string() ? value.as_string() : std::string();
}

std::string stringValue(const db::Value& value) {
  // Only the text kind counts: bytes give "" even when they hold readable characters.
  return value.kind() == db::Value::Kind::kText ? value.as_text() : std::string();
}

json::Array anySlice(const json::Value& value) {
  return value.is_array() ? value.as_array() : json::Array();
}

std::string defaultString(const json::Value& value, std::string_view fallback) {
  if (value.is_string() && !value.as_string().empty()) return value.as_string();
  return std::string(fallback);
}

json::Value nullableStringValue(const json::Value& value) {
  if (value.is_string() && !value.as_string().empty()) return value;
  return json::Value();
}

}  // namespace corvaneld::toolkit
