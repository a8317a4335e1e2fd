/*
 * Turns database columns and request parameters into int64 values under two different policies.
 * Column values are read leniently, ending in 0 where no integer can be had, while parameters are
 * read strictly and yield nothing unless they are whole and non-negative. boundedLimit builds on
 * the strict reader, and collectRows hands its query straight to the runner.
 */
#include "toolkit/reads.h"

#include <cmath>
#include <limits>
#include <string>

#include "base/numbers.h"

namespace corvaneld::toolkit {
namespace {

using base::IntParse;
using base::ParseInt64;
using base::TruncateDouble;

int64_t textInt(std::string_view text) {
  int64_t out = 0;
  // Only unreadable text becomes 0; for a number out of range the parser has left the nearest
  // int64 limit in `out`, and that is kept.
  return ParseInt64(text, &out) == IntParse::kInvalid ? 0 : out;
}

}  // namespace

Result<db::Rows> collectRows(Context& ctx, db::Queryer& runner, std::string_view sql,
                             const db::Args& args) {
  return runner.Query(ctx, sql, args);
}

int64_t intFrom(const db::Row& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end()) return 0;
  const db::Value& v = it->second;
  switch (v.kind()) {
    case db::Value::Kind::kInt:
      return v.as_int();
    case db::Value::Kind::kDouble:
      return TruncateDouble(v.as_double()).value_or(0);
    case db::Value::Kind::kText:
      return textInt(v.as_text());
    case db::Value::Kind::kNumeric: {
      // sum() and friends answer numeric: its exact text, truncated toward zero.
      std::string_view text = v.as_text();
      // "15.9" is cut to "15"; without a point, find gives npos and the whole text is parsed.
      return textInt(text.substr(0, text.find('.')));
    }
    case db::Value::Kind::kJson: {
      const json::Value& j = v.as_json();
      if (j.is_string()) return textInt(j.as_string());
      if (j.is_number() && j.as_number().kind == json::NumberKind::kDouble) {
        return TruncateDouble(j.as_number().d).value_or(0);
      }
      if (j.is_number() && j.as_number().kind == json::NumberKind::kInt) return j.as_number().i;
      return 0;
    }
    default:
      return 0;
  }
}

std::optional<int64_t> nonNegativeIntParam(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const json::Number& n = v->as_number();
  int64_t out = 0;
  switch (n.kind) {
    case json::NumberKind::kText:
      // Unlike textInt, this refuses a number out of range instead of clamping it.
      if (ParseInt64(n.text, &out) != IntParse::kOk) return std::nullopt;
      break;
    case json::NumberKind::kInt:
      out = n.i;
      break;
    case json::NumberKind::kDouble: {
      if (!std::isfinite(n.d) || std::trunc(n.d) != n.d) return std::nullopt;
      // The bound is 2^63, the first double above the int64 range; casting it would be undefined
      // behaviour.
      if (n.d >= 9223372036854775808.0) return std::nullopt;
      out = static_cast<int64_t>(n.d);
      break;
    }
  }
  if (out < 0) return std::nullopt;
  return out;
}

int64_t boundedLimit(const rpc::Envelope& envelope, int64_t fallback, int64_t maximum) {
  auto limit = nonNegativeIntParam(envelope.params, "limit");
  // The fallback is returned as given, without being held to `maximum`.
  if (!limit || *limit == 0) return fallback;
  return *limit < maximum ? *limit : maximum;
}

}  // namespace corvaneld::toolkit
