#include "views/limits.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/numbers.h"

namespace corvaneld::views {
namespace {

// A JSON number as an integer, the fraction dropped toward zero.
std::optional<int64_t> truncatedNumber(const json::Number& n) {
  switch (n.kind) {
    case json::NumberKind::kInt:
      return n.i;
    case json::NumberKind::kDouble:
      return base::TruncateDouble(n.d);
    default: {
      int64_t whole = 0;
      if (base::ParseInt64(n.text, &whole) == base::IntParse::kOk) return whole;
      // Fractions and exponents: the exact text read as a double is precise enough for a range
      // check of 1 to 1000.
      char* end = nullptr;
      const double d = std::strtod(n.text.c_str(), &end);
      if (end == n.text.c_str() || *end != '\0') return std::nullopt;
      return base::TruncateDouble(d);
    }
  }
}

}  // namespace

int64_t limitClause(const rpc::Envelope& envelope, int64_t fallback) {
  const json::Value* v = envelope.params.find("limit");
  std::optional<int64_t> limit;
  if (v != nullptr && v->is_number()) {
    limit = truncatedNumber(v->as_number());
  } else if (v != nullptr && v->is_string()) {
    int64_t parsed = 0;
    if (base::ParseInt64(v->as_string(), &parsed) == base::IntParse::kOk) limit = parsed;
  }
  if (!limit || *limit < 1 || *limit > kMaxListLimit) return fallback;
  return *limit;
}

}  // namespace corvaneld::views
