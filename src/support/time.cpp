/*
 * Supplies the real clocks behind the Clock and MonotonicClock interfaces and turns instants into
 * UTC text or milliseconds. The three text functions share split_utc, which separates calendar
 * fields from the fraction of a second, so they agree on instants before 1970 as well.
 */
#include "support/time.hpp"

#include <fmt/core.h>

#include <ctime>

namespace quenvale::support {
namespace {

class SystemClock final : public Clock {
 public:
  SystemTime now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

struct Split {
  std::tm tm{};
  std::int64_t nanos = 0;  // 0 .. 999'999'999, also before 1970
};

Split split_utc(SystemTime t) {
  using namespace std::chrono;
  // floor keeps the fraction positive for instants before the epoch.
  const auto secs = floor<seconds>(t);
  Split out;
  // A quarter second before the epoch floors to second -1 and leaves 750'000'000 here, which reads
  // as 23:59:59.750 on 1969-12-31.
  out.nanos = (t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  gmtime_r(&tt, &out.tm);
  return out;
}

}  // namespace

const Clock& system_clock() {
  // Built once on first use, even with several threads calling, and valid until the program's
  // static objects are destroyed.
  static const SystemClock clock;
  return clock;
}

namespace {
class SteadyClock final : public MonotonicClock {
 public:
  MonotonicTime now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const MonotonicClock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

std::string format_rfc3339_utc(SystemTime t) {
  const Split s = split_utc(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  // Uses the shortest of three, six or nine digits that loses nothing: 1'500'000 ns gives
  // ".001500", and a whole second gets no fraction.
  if (s.nanos != 0) {
    if (s.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", s.nanos / 1'000'000);
    } else if (s.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", s.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", s.nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::int64_t unix_millis(SystemTime t) {
  // Rounds down, not towards zero: one nanosecond before the epoch is -1.
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::string compact_utc_stamp(SystemTime t) {
  const Split s = split_utc(t);
  // The fraction always has three digits and is cut, not rounded, so 999'999'999 ns gives .999 and
  // instants within one millisecond share a stamp.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                     s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.nanos / 1'000'000);
}

std::string format_utc(SystemTime t, const char* strftime_pattern) {
  const Split s = split_utc(t);
  char buf[128];
  // strftime takes the pattern from the caller by design; callers pass constants only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const std::size_t n = std::strftime(buf, sizeof buf, strftime_pattern, &s.tm);
#pragma GCC diagnostic pop
  // strftime returns 0 when the text does not fit in the buffer, and the result is then empty.
  return std::string(buf, n);
}

}  // namespace quenvale::support
