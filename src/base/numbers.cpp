/*
 * Turns text and doubles into int64 values, pinning what does not fit to the nearest limit. The
 * text reader reports that case as out of range; the double reader returns the limit with no sign
 * of it.
 */
#include "base/numbers.h"

#include <cmath>
#include <limits>

namespace corvaneld::base {

IntParse ParseInt64(std::string_view text, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return IntParse::kInvalid;
  // Accumulate as a negative number so that the int64 minimum fits.
  int64_t acc = 0;
  bool overflow = false;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return IntParse::kInvalid;
    const int digit = c - '0';
    // Keeps scanning after an overflow, so a stray character further on still makes the whole text
    // invalid.
    if (overflow) continue;
    // Division truncates toward zero, which gives the smallest acc that can still take this digit:
    // at -922337203685477580 an 8 lands exactly on the minimum, while a 9 overflows.
    if (acc < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - digit;
  }
  if (overflow) {
    *out = negative ? kMin : std::numeric_limits<int64_t>::max();
    return IntParse::kOutOfRange;
  }
  if (!negative) {
    if (acc == kMin) {
      *out = std::numeric_limits<int64_t>::max();
      return IntParse::kOutOfRange;
    }
    acc = -acc;
  }
  *out = acc;
  return IntParse::kOk;
}

std::optional<int64_t> TruncateDouble(double d) {
  if (std::isnan(d)) return std::nullopt;
  // 2^63 is exactly representable; everything at or above it saturates.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace corvaneld::base
