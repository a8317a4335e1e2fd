/*
 * Reads typed values out of JSON for the generation code. Some readers are lenient and turn a
 * missing or mistyped member into empty text, a fallback or no value. Others are strict and return
 * an error that carries the field path, so the caller need only pass on the path of the object it
 * is reading. The pointer readers accept null, which lets the result of a find() go straight in.
 */
#include "generation/readers.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "generation/errors.h"

namespace corvaneld::generation {

const json::Value* member(const json::Value& obj, std::string_view key) { return obj.find(key); }

// Missing, mistyped and empty members all give "", so a caller that must tell them apart needs
// requiredString or find().
std::string textOf(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Text comes back without quotes, and lists and maps as JSON. If writing the JSON fails, the value
// falls through to PlainValue.
std::string textForm(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_array() || v.is_map()) {
    auto written = json::Write(v);
    if (written.ok()) return std::move(written).value();
  }
  return PlainValue(v);
}

// The error path joins prefix and key: "spec.plan.blocks[0]" and "id" give
// "spec.plan.blocks[0].id". Text made only of blanks is accepted.
Result<std::string> requiredString(const json::Value& obj, std::string_view key,
                                   std::string_view prefix) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || !v->is_string() || v->as_string().empty()) {
    return genErr(Sprintf("%s must be a non-empty string", key), Sprintf("%s.%s", prefix, key));
  }
  return v->as_string();
}

Result<std::string> choice(const json::Value& obj, std::string_view key, const TextSet& allowed,
                           std::string_view prefix) {
  std::string text = TRY(requiredString(obj, key, prefix));
  if (allowed.count(text) != 0) return text;
  std::string listed = "[";
  for (const auto& a : allowed) {
    // The size exceeds 1 once something follows the bracket, so blanks fall between entries only:
    // "[a b]".
    if (listed.size() > 1) listed += " ";
    listed += a;
  }
  listed += "]";
  return genErr(Sprintf("%s must be one of %s", key, listed), Sprintf("%s.%s", prefix, key));
}

Result<json::Object> object(const json::Value* value, std::string_view field_path) {
  if (value == nullptr || !value->is_object()) {
    return genErr("value must be an object", std::string(field_path));
  }
  return value->as_object();
}

// An empty list is accepted, so callers that need an element must test for that themselves. The
// error names the first element that is not an object.
Result<json::Array> objectList(const json::Value* value, std::string_view field_path) {
  constexpr char kMessage[] = "value must be a list of objects";
  if (value == nullptr || !value->is_array()) return genErr(kMessage, std::string(field_path));
  const json::Array& list = value->as_array();
  for (size_t i = 0; i < list.size(); i++) {
    if (!list[i].is_object()) return genErr(kMessage, Sprintf("%s[%d]", field_path, i));
  }
  return list;
}

Result<std::vector<std::string>> stringList(const json::Value* value, std::string_view field_path) {
  constexpr char kMessage[] = "value must be a list of non-empty strings";
  if (value == nullptr || !value->is_array()) return genErr(kMessage, std::string(field_path));
  std::vector<std::string> out;
  const json::Array& list = value->as_array();
  for (size_t i = 0; i < list.size(); i++) {
    if (!list[i].is_string() || list[i].as_string().empty()) {
      return genErr(kMessage, Sprintf("%s[%d]", field_path, i));
    }
    out.push_back(list[i].as_string());
  }
  return out;
}

Result<json::Object> lanesFrom(const json::Value* lanes, std::string_view lane_set) {
  // Tested before the type, so absent lanes get their own message. For "local" the result is an
  // empty object, and no default lanes are filled in here.
  if (lanes == nullptr || lanes->is_null()) {
    if (lane_set == "local") return json::Object{};
    return genErr("lanes are required for this lane_set", "spec.lanes");
  }
  if (!lanes->is_object()) return genErr("value must be an object", "spec.lanes");
  // Members are walked in byte order, so the first bad lane by that order is the one reported.
  for (const auto& [id, body] : lanes->as_object()) {
    if (!body.is_object()) return genErr("value must be an object", "spec.lanes." + id);
  }
  return lanes->as_object();
}

// Numeric text such as "3" is not converted. Callers must test for a value before comparing it, as
// customCycles does.
std::optional<int64_t> intFrom(const json::Value* value) {
  int64_t out = 0;
  if (value == nullptr || !value->is_number() || !value->AsInt64(&out)) return std::nullopt;
  return out;
}

// Sorting has to come first because std::unique drops only neighbouring repeats: b, a, b becomes
// a, b.
std::vector<std::string> uniqueSortedStrings(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

json::Object cloneMap(const json::Object& obj) { return obj; }

// An explicit null counts as absent, while false, 0 and empty text are real values and are kept.
json::Value defaultAny(const json::Value* value, json::Value fallback) {
  if (value == nullptr || value->is_null()) return fallback;
  return *value;
}

std::string joinTexts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(texts[i]);
  }
  return out;
}

}  // namespace corvaneld::generation
