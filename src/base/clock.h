#pragma once
// The daemon's UTC clock behind an interface, so expiry and time-outs can be tested without
// sleeping, and the RFC 3339 texts the daemon writes. Thread-safe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvaneld::base {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class SystemClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until told to move (tests).
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint t) : t_(t) {}
  TimePoint Now() const override { return t_; }
  void Set(TimePoint t) { t_ = t; }
  void Advance(std::chrono::nanoseconds d) {
    t_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }

 private:
  TimePoint t_;
};

// The process-wide system clock.
const Clock& DefaultClock();

// UTC, whole seconds: 2026-01-02T03:04:05Z.
std::string RFC3339Seconds(TimePoint t);
// UTC, whole seconds, of a count of seconds since 1970 in 0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59Z (values outside are clamped into it): times beyond the clock's own range.
std::string UnixSecondsRFC3339(int64_t unix_seconds);
inline constexpr int64_t kMinRFC3339Seconds = -62135596800;  // 0001-01-01T00:00:00Z
inline constexpr int64_t kMaxRFC3339Seconds = 253402300799;  // 9999-12-31T23:59:59Z
// UTC with the fraction of a second, trailing zeros dropped (none when whole):
// 2026-01-02T03:04:05.25Z.
std::string RFC3339Nano(TimePoint t);
// Reads RFC 3339 text (with "Z" or a numeric offset, optional fraction).
Result<TimePoint> ParseRFC3339(std::string_view text);

// The whole second of RFC 3339 text (the fraction dropped, the offset applied), for any year 0
// to 9999: stored times reach beyond the clock's own range (see UnixSecondsRFC3339).
Result<int64_t> ParseRFC3339UnixSeconds(std::string_view text);
// Local time for log lines: 2026/01/02 03:04:05
std::string LogTimestamp(TimePoint t);

}  // namespace corvaneld::base
