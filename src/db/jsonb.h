#pragma once
// JSONBArg: the one way handlers hand JSON to a placeholder that the statement casts to jsonb.
// Pure functions, safe from any thread.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"

namespace corvaneld::db {

// A JSON value as its compact canonical text (null becomes the JSON text null, not SQL NULL).
// Fails only for values the writer cannot encode (NaN, the infinities).
Result<Arg> JSONBArg(const json::Value& v);
// Text the caller already encoded as JSON (raw bytes): passed on unchanged, not checked.
Result<Arg> JSONBArg(std::string_view raw_json);
Result<Arg> JSONBArg(const std::string& raw_json);
// A null pointer is the JSON text null.
Result<Arg> JSONBArg(const char* raw_json);

}  // namespace corvaneld::db
