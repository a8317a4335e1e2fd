/*
 * Turns clock instants into RFC 3339 text and back, and formats local timestamps for the log. The
 * UTC writers bring their instant down to a whole second, share UtcDateTime for the date and time,
 * and add the fraction and the "Z" themselves. Both readers go through ParseParts, which keeps
 * seconds and nanoseconds apart as 64-bit counts. ParseRFC3339 then narrows these to the clock's
 * range, while ParseRFC3339UnixSeconds returns the seconds alone and so still accepts years the
 * clock cannot hold.
 */
#include "base/clock.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <limits>

#include "base/format.h"

namespace corvaneld::base {
namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// "2006-01-02T15:04:05" of a UTC instant; the caller adds any fraction and the zone.
std::string UtcDateTime(std::chrono::sys_seconds s) {
  // Rounding down keeps the time of day non-negative before 1970: for s = -1 the day is -1 and s -
  // days is 86399 seconds, printed as 23:59:59.
  const auto days = floor<std::chrono::days>(s);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(s - days);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Reads s[at, at+n) as a decimal number within [lo, hi].
bool Digits(std::string_view s, size_t at, size_t n, int lo, int hi, int* out) {
  // This check comes before any indexing, so a caller may ask for a field the text is too short to
  // have.
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

Error BadTime(std::string_view text, std::string_view why) {
  return Error::Text("parsing time " + Quote(text) + ": " + std::string(why));
}

}  // namespace

const Clock& DefaultClock() {
  static const SystemClock clock;
  return clock;
}

std::string RFC3339Seconds(TimePoint t) { return UtcDateTime(floor<seconds>(t)) + "Z"; }

std::string UnixSecondsRFC3339(int64_t unix_seconds) {
  if (unix_seconds < kMinRFC3339Seconds) unix_seconds = kMinRFC3339Seconds;
  if (unix_seconds > kMaxRFC3339Seconds) unix_seconds = kMaxRFC3339Seconds;
  return UtcDateTime(std::chrono::sys_seconds(seconds(unix_seconds))) + "Z";
}

std::string RFC3339Nano(TimePoint t) {
  const auto s = floor<seconds>(t);
  std::string out = UtcDateTime(s);
  const auto ns = duration_cast<nanoseconds>(t - s).count();
  if (ns != 0) {
    char frac[16];
    // Nine padded digits keep the place value: 250000000 gives ".250000000", then ".25". Since ns
    // is not zero, the cut finds a digit to stop at and never leaves a bare dot.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string_view f(frac);
    out += f.substr(0, f.find_last_not_of('0') + 1);
  }
  return out + "Z";
}

namespace {

struct ParsedTime {
  int64_t unix_seconds = 0;  // the whole second, offset applied
  int64_t nanos = 0;         // the fraction
};

// Accepts YYYY-MM-DDTHH:MM:SS, an optional "." and one or more fraction digits (digits past the
// ninth are dropped), then "Z" or +hh:mm / -hh:mm. Fields must be in range (day for its month,
// second at most 59).
Result<ParsedTime> ParseParts(std::string_view text) {
  int year, month, day, hour, minute, second;
  const std::string_view s = text;
  const bool fields = Digits(s, 0, 4, 0, 9999, &year) && Digits(s, 5, 2, 1, 12, &month) &&
                      Digits(s, 8, 2, 1, 31, &day) && Digits(s, 11, 2, 0, 23, &hour) &&
                      Digits(s, 14, 2, 0, 59, &minute) && Digits(s, 17, 2, 0, 59, &second);
  // When fields holds, the text has at least 19 characters, so the separators can be indexed; for
  // shorter text the || stops before them.
  if (!fields || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return BadTime(text, "not an RFC 3339 time");
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return BadTime(text, "day out of range");

  ParsedTime out;
  size_t at = 19;
  // A dot with no digit after it is not consumed, so it stays in the zone part and is refused
  // there.
  if (at + 1 < s.size() && s[at] == '.' && s[at + 1] >= '0' && s[at + 1] <= '9') {
    // The first digit is worth 100000000 ns, so ".25" adds 200000000 and 50000000. After nine
    // digits scale is 0 and later ones add nothing.
    int64_t scale = 100000000;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      out.nanos += (s[at] - '0') * scale;
      scale /= 10;
    }
  }
  int64_t offset = 0;  // seconds east of UTC
  const std::string_view zone = s.substr(at);
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !Digits(zone, 1, 2, 0, 23, &oh) || !Digits(zone, 4, 2, 0, 59, &om)) {
      return BadTime(text, "not an RFC 3339 time");
    }
    // East of UTC counts as positive and is subtracted below: 23:13:20+01:00 becomes 22:13:20 UTC.
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  out.unix_seconds =
      static_cast<int64_t>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  return out;
}

}  // namespace

// The instant must also fit the clock's range.
Result<TimePoint> ParseRFC3339(std::string_view text) {
  const ParsedTime t = TRY(ParseParts(text));
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (t.unix_seconds > kLimit || t.unix_seconds < -kLimit) return BadTime(text, "out of range");
  return TimePoint(
      duration_cast<TimePoint::duration>(seconds(t.unix_seconds) + nanoseconds(t.nanos)));
}

Result<int64_t> ParseRFC3339UnixSeconds(std::string_view text) {
  const ParsedTime t = TRY(ParseParts(text));
  // The fraction counts forward from the whole second, so dropping it rounds down before 1970 too.
  return t.unix_seconds;
}


std::string LogTimestamp(TimePoint t) {
  const time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace corvaneld::base
