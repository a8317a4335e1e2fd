#include "views/limits.h"

#include <charconv>
#include <optional>

#include "base/json.h"
#include "base/numbers.h"

namespace corvaneld::views {

namespace {

// The integer a JSON number stands for, its fraction dropped; nothing when it has none that an
// int64 holds (NaN, text that is no number).
std::optional<int64_t> truncatedNumber(const json::Number& n) {
  switch (n.kind) {
    case json::NumberKind::kInt:
      return n.i;
    case json::NumberKind::kDouble:
      return base::TruncateDouble(n.d);
    case json::NumberKind::kText: {
      int64_t whole = 0;
      const base::IntParse parsed = base::ParseInt64(n.text, &whole);
      if (parsed == base::IntParse::kOk) return whole;
      if (parsed == base::IntParse::kOutOfRange) return std::nullopt;
      double d = 0;
      const char* end = n.text.data() + n.text.size();
      auto [ptr, ec] = std::from_chars(n.text.data(), end, d);
      if (ec != std::errc() || ptr != end) return std::nullopt;
      return base::TruncateDouble(d);
    }
  }
  return std::nullopt;
}

}  // namespace

LimitClause limitClause(const rpc::Envelope& envelope, int64_t fallback) {
  std::optional<int64_t> asked;
  const json::Value* v = envelope.params.find("limit");
  if (v != nullptr && v->is_number()) {
    asked = truncatedNumber(v->as_number());
  } else if (v != nullptr && v->is_string()) {
    int64_t whole = 0;
    if (base::ParseInt64(v->as_string(), &whole) == base::IntParse::kOk) asked = whole;
  }
  const int64_t limit = asked && *asked >= 1 && *asked <= 1000 ? *asked : fallback;
  return {limit, " LIMIT " + std::to_string(limit)};
}

}  // namespace corvaneld::views
