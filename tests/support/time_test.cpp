/*
 * Checks how instants become RFC 3339 text, file name stamps and milliseconds, mostly from one
 * fixed base second plus a chosen fraction. A manual clock makes the "now" test repeatable; only
 * the last test reads the real clock.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

namespace quenvale::support {
namespace {

using namespace std::chrono;

// 2026-03-01T09:15:02Z
constexpr std::int64_t kBase = 1772356502;

SystemTime at(std::int64_t secs, nanoseconds frac = nanoseconds(0)) { return SystemTime(seconds(secs)) + frac; }

TEST(Rfc3339, FractionUsesFewestExactDigits) {
  // Fractions print in groups of three digits: 120 ms stays .120, and 1000 µs shortens to .001.
  struct Case {
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "2026-03-01T09:15:02+00:00"},
      {milliseconds(120), "2026-03-01T09:15:02.120+00:00"},
      {microseconds(123456), "2026-03-01T09:15:02.123456+00:00"},
      {microseconds(1000), "2026-03-01T09:15:02.001+00:00"},
      {nanoseconds(1), "2026-03-01T09:15:02.000000001+00:00"},
      {nanoseconds(999'999'999), "2026-03-01T09:15:02.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(at(kBase, c.frac)), c.want) << c.frac.count();
  }
}

TEST(Rfc3339, InstantBeforeEpochKeepsPositiveFraction) {
  // The second must round down to -1, leaving 999 ms; rounding toward zero would leave a negative
  // fraction.
  EXPECT_EQ(format_rfc3339_utc(SystemTime(milliseconds(-1))), "1969-12-31T23:59:59.999+00:00");
}

TEST(Rfc3339, NowReadsTheGivenClock) {
  ManualClock clock(at(kBase));
  clock.advance(milliseconds(250));
  EXPECT_EQ(now_rfc3339(clock), "2026-03-01T09:15:02.250+00:00");
  EXPECT_EQ(unix_millis(clock.now()), kBase * 1000 + 250);
}

TEST(FileStamps, CompactAndPatternForms) {
  const auto t = at(kBase, milliseconds(42) + microseconds(999));
  // The fraction is cut, not rounded: 42.999 ms prints as 042.
  EXPECT_EQ(compact_utc_stamp(t), "20260301T091502.042Z");
  EXPECT_EQ(format_utc(t, "%Y%m%d-%H%M%S"), "20260301-091502");
  EXPECT_EQ(format_utc(t, "%Y-%m-%d"), "2026-03-01");
}

TEST(SystemClock, IsNearTheStandardClock) {
  const auto before = std::chrono::system_clock::now();
  const auto now = system_clock().now();
  // Holds only because `before` was read first.
  EXPECT_GE(now, before);
}

}  // namespace
}  // namespace quenvale::support
