#pragma once
// Whole numbers out of text and doubles, with the saturation rules the request readers and the
// row readers share. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvaneld::base {

enum class IntParse { kOk, kOutOfRange, kInvalid };
// Base-10 signed 64-bit integer with an optional sign and nothing else; on kOutOfRange *out is
// the nearest limit.
IntParse ParseInt64(std::string_view text, int64_t* out);
// A double truncated toward zero, saturating at the int64 limits; NaN gives nothing.
std::optional<int64_t> TruncateDouble(double d);

}  // namespace corvaneld::base
