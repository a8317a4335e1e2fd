/*
 * Checks the clock's writers and readers against fixed texts, with round trips where a text can be
 * read back. Instants are built by At from Unix seconds and nanoseconds, and the larger sets are
 * tables whose rows name the failing text. The log timestamp depends on the process's time zone,
 * so its test runs in a fixture that changes TZ and restores it afterwards.
 */
#include "base/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvaneld::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Both parts are summed before the cast to the clock's tick, so nanos may be negative: At(0, -1)
// is the last nanosecond before 1970. The single-nanosecond cases need a system_clock that ticks
// in nanoseconds, as the one in libstdc++ does.
TimePoint At(int64_t secs, int64_t nanos = 0) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(ClockTest, RFC3339SecondsTruncatesToUtcSeconds) {
  EXPECT_EQ(RFC3339Seconds(At(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(RFC3339Seconds(At(1700000000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(RFC3339Seconds(At(1700000000, 999999999)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(RFC3339Seconds(At(951782400)), "2000-02-29T00:00:00Z");
  EXPECT_EQ(RFC3339Seconds(At(0, -1)), "1969-12-31T23:59:59Z");  // floor, not toward zero
}

TEST(ClockTest, RFC3339NanoDropsTrailingZeros) {
  EXPECT_EQ(RFC3339Nano(At(1700000000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(RFC3339Nano(At(1700000000, 250000000)), "2023-11-14T22:13:20.25Z");
  // The zeros before the last non-zero digit carry place value and must stay; only those after it
  // go.
  EXPECT_EQ(RFC3339Nano(At(1700000000, 1)), "2023-11-14T22:13:20.000000001Z");
  EXPECT_EQ(RFC3339Nano(At(1700000000, 123456789)), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(RFC3339Nano(At(1700000000, 100000)), "2023-11-14T22:13:20.0001Z");
  EXPECT_EQ(RFC3339Nano(At(0, -1)), "1969-12-31T23:59:59.999999999Z");
}

TEST(ClockTest, UnixSecondsCoverYearOneToNineThousandNineHundredNinetyNine) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {kMinRFC3339Seconds, "0001-01-01T00:00:00Z"},
      {kMaxRFC3339Seconds, "9999-12-31T23:59:59Z"},
      {kMinRFC3339Seconds - 1, "0001-01-01T00:00:00Z"},  // clamped
      {kMaxRFC3339Seconds + 1, "9999-12-31T23:59:59Z"},  // clamped
      {std::numeric_limits<int64_t>::min(), "0001-01-01T00:00:00Z"},
      {std::numeric_limits<int64_t>::max(), "9999-12-31T23:59:59Z"},
  };
  for (const auto& [secs, text] : cases) {
    EXPECT_EQ(UnixSecondsRFC3339(secs), text) << secs;
    // Clamped inputs come back as the limit and not as themselves, so only values inside the range
    // make the round trip.
    if (secs >= kMinRFC3339Seconds && secs <= kMaxRFC3339Seconds) {
      auto back = ParseRFC3339UnixSeconds(text);
      ASSERT_TRUE(back.ok()) << text;
      EXPECT_EQ(*back, secs) << text;
    }
  }
  // Beyond the nanosecond clock, but still a time: only the seconds reader takes it.
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z").ok());
  // One o'clock at +01:00 is midnight UTC, so the offset leads exactly to the earliest second the
  // writer can print, and the half second is dropped.
  auto offset = ParseRFC3339UnixSeconds("0001-01-01T01:00:00.5+01:00");
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(*offset, kMinRFC3339Seconds);
  EXPECT_FALSE(ParseRFC3339UnixSeconds("9999-12-31 23:59:59Z").ok());
}

struct ParseCase {
  std::string text;
  std::optional<TimePoint> want;  // nullopt: refused
};

TEST(ClockTest, ParseRFC3339) {
  const TimePoint t = At(1700000000);
  // The first rows spell instants in several ways, with offsets, fractions and a leap day; the
  // rows with nullopt each break a rule of form or range, such as a lower-case "t", an offset
  // without its colon or 29 February in 2023.
  const std::vector<ParseCase> cases = {
      {"2023-11-14T22:13:20Z", t},
      {"2023-11-14T23:13:20+01:00", t},
      {"2023-11-14T21:43:20-00:30", t},
      {"2023-11-14T22:13:20+00:00", t},
      {"2023-11-14T22:13:20.5Z", t + milliseconds(500)},
      {"2023-11-14T22:13:20.000000001Z", t + nanoseconds(1)},
      {"2023-11-14T22:13:20.1234567891234Z", t + nanoseconds(123456789)},
      {"2023-11-15T00:13:20.25+02:00", t + milliseconds(250)},
      {"2024-02-29T00:00:00Z", At(1709164800)},
      {"1969-12-31T23:59:59Z", At(-1)},
      {"", std::nullopt},
      {"2023-11-14", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14t22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20z", std::nullopt},
      {"2023-11-14T22:13:20Zjunk", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20,5Z", std::nullopt},
      {"2023-11-14T22:13:20+0100", std::nullopt},
      {"2023-11-14T22:13:20+1:00", std::nullopt},
      {"2023-11-14T22:13:20+24:00", std::nullopt},
      {"2023-11-14T22:13:20+01:60", std::nullopt},
      {"2023-1-14T22:13:20Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-04-31T00:00:00Z", std::nullopt},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-00-01T00:00:00Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:60:00Z", std::nullopt},
      {"2023-11-14T22:13:60Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},  // before the clock's range
      {"9999-12-31T23:59:59Z", std::nullopt},  // after it
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    if (c.want) {
      // A failed ASSERT leaves the test here, so value() is not reached for a text that was
      // refused.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
      EXPECT_EQ(r.value(), *c.want) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
  EXPECT_EQ(ParseRFC3339("soon").error().text(), "parsing time \"soon\": not an RFC 3339 time");
}

TEST(ClockTest, WrittenTextsReadBack) {
  // The last instant is 1969-12-30T23:59:59.000000005Z. It tells rounding down (-86401) from
  // rounding toward zero (-86400), which the instants after 1970 cannot do.
  for (const TimePoint t : {At(0), At(1700000000, 1), At(1700000000, 120000000), At(-86401, 5)}) {
    EXPECT_EQ(ParseRFC3339(RFC3339Nano(t)).value(), t);
    EXPECT_EQ(ParseRFC3339(RFC3339Seconds(t)).value(), std::chrono::floor<seconds>(t));
  }
}

// Sets TZ for one test and puts the old value back.
class LocalZone : public ::testing::Test {
 protected:
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ itself, so the C library is told to read the new
    // value.
    tzset();
  }
  // GoogleTest also calls this after a failed assertion, so a changed zone does not leak into
  // later tests.
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Saved while the fixture is constructed, before a test body can call Use. The text is copied
  // because setenv may invalidate the pointer from getenv, and nullopt keeps an unset TZ apart
  // from an empty one.
  std::optional<std::string> old_ =
      getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

TEST_F(LocalZone, LogTimestampIsLocalAndZeroPadded) {
  const TimePoint t = At(1672628645, 900000000);  // 2023-01-02T03:04:05.9Z
  Use("UTC0");
  EXPECT_EQ(LogTimestamp(t), "2023/01/02 03:04:05");
  // POSIX zone texts count hours west of Greenwich: EST5 is five hours behind UTC, which moves
  // 03:04:05 to the evening before, and XYZ-9 is nine hours ahead.
  Use("EST5");
  EXPECT_EQ(LogTimestamp(t), "2023/01/01 22:04:05");
  Use("XYZ-9");
  EXPECT_EQ(LogTimestamp(t), "2023/01/02 12:04:05");
}

}  // namespace
}  // namespace corvaneld::base
