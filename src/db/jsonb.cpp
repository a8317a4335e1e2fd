/*
 * Wraps JSON as a text Arg, encoding values through the writer and passing raw text along
 * unparsed.
 */
#include "db/jsonb.h"

namespace corvaneld::db {

Result<Arg> JSONBArg(const json::Value& v) {
  auto text = json::Write(v);
  if (!text.ok()) return text.error();
  return Arg(std::move(text).value());
}

Result<Arg> JSONBArg(std::string_view raw_json) { return Arg(raw_json); }

Result<Arg> JSONBArg(const std::string& raw_json) { return Arg(raw_json); }

Result<Arg> JSONBArg(const char* raw_json) {
  // A null pointer given to Arg would become SQL NULL.
  if (raw_json == nullptr) return Arg("null");
  return Arg(raw_json);
}

}  // namespace corvaneld::db
