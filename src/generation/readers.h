#pragma once
// Typed readers that take one value out of a decoded specification, check its type and shape,
// and word their failures alike, each at the field path its caller builds. Copies are shallow
// in meaning (a new object or list holding the same member values). Pure functions.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvaneld::generation {

// A set of allowed texts, iterated in ascending byte order.
using TextSet = std::set<std::string, std::less<>>;

// The member `key` of a map, or nullptr (also when `obj` is no map).
const json::Value* member(const json::Value& obj, std::string_view key);
// The member's text, or "" when it is absent or not text.
std::string textOf(const json::Value& obj, std::string_view key);
// A value's text form: a text as it is, other values in their plain printed form (objects and
// lists as compact JSON).
std::string textForm(const json::Value& v);

Result<std::string> requiredString(const json::Value& obj, std::string_view key,
                                   std::string_view prefix);
Result<std::string> choice(const json::Value& obj, std::string_view key, const TextSet& allowed,
                           std::string_view prefix);
// `value` may be null for an absent value.
Result<json::Object> object(const json::Value* value, std::string_view field_path);
Result<json::Array> objectList(const json::Value* value, std::string_view field_path);
Result<std::vector<std::string>> stringList(const json::Value* value, std::string_view field_path);
// The specification's lanes for `lane_set`: lane id to lane object.
Result<json::Object> lanesFrom(const json::Value* lanes, std::string_view lane_set);

// A whole number: an integer, exact decimal text of a signed 64-bit integer, or a whole double
// in range. Text is never parsed.
std::optional<int64_t> intFrom(const json::Value* value);
std::vector<std::string> uniqueSortedStrings(std::vector<std::string> texts);
// The texts with `separator` between them.
std::string joinTexts(const std::vector<std::string>& texts, std::string_view separator);
json::Object cloneMap(const json::Object& obj);
// The value, or `fallback` when it is absent or null.
json::Value defaultAny(const json::Value* value, json::Value fallback);

}  // namespace corvaneld::generation
