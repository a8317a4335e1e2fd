#pragma once
// Parameter and value functions shared by the read views: the choice of one text parameter from
// a fixed set (graph formats and their kin), and the small readers of loosely typed JSON values
// (snapshot documents, jsonb columns) that the graph, status and supervision views share. Pure
// functions over their arguments; safe from any thread.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "rpc/envelope.h"

namespace corvaneld::db {
class Value;
}  // namespace corvaneld::db

namespace corvaneld::toolkit {

using ChoiceSet = std::set<std::string, std::less<>>;

// params[key] when it is non-empty text; nothing when the key is absent or null; any other value
// is refused with schema_invalid "<key> must be a non-empty string when present".
Result<std::optional<std::string>> optionalNonEmptyString(const rpc::Envelope& envelope,
                                                          std::string_view key);

// The value of params[key] from `allowed`: the fallback when the key is absent or null;
// otherwise it must be non-empty text (schema_invalid "<key> must be a non-empty string when
// present") taken as it is, and one of `allowed` (schema_invalid "unknown <key>: "<value>"
// (valid options: a, b, ...)" with the set in byte order). No error has details.
Result<std::string> graphChoice(const rpc::Envelope& envelope, std::string_view key,
                                std::string_view fallback, const ChoiceSet& allowed);

// Always an object: an object (or record) as it is; text or bytes holding a JSON object decoded
// (numbers as doubles); a new empty object for everything else (invalid JSON, other JSON values,
// the JSON null, null).
json::Value objectFromJSONish(const json::Value& value);
json::Value objectFromJSONish(const db::Value& value);

// The `mode` of the job's `write_scope` (read with objectFromJSONish) when it is non-empty text,
// else null.
json::Value writeScopeMode(const json::Value& job);

// The text when the value is text, else "".
std::string stringValue(const json::Value& value);
std::string stringValue(const db::Value& value);

// The list when the value is a JSON list, else an empty list.
json::Array anySlice(const json::Value& value);

// The text when the value is non-empty text, else the fallback.
std::string defaultString(const json::Value& value, std::string_view fallback);

// The text when the value is non-empty text, else null.
json::Value nullableStringValue(const json::Value& value);

}  // namespace corvaneld::toolkit
