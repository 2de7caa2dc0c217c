#pragma once
// The one clock. Store and sync timestamps are RFC 3339 text in UTC with the
// offset "+00:00" and a fraction only when it is not zero (3, 6 or 9 digits,
// the fewest that hold it exactly).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quenvale::support {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
};

// The real clock.
const Clock& system_clock();

// A clock that tests set and advance by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start) : now_(start) {}
  SystemTime now() const override { return now_; }
  void set(SystemTime t) { now_ = t; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  SystemTime now_;
};

// The monotonic clock, for schedules: never set back, unrelated to the wall time.
using MonotonicTime = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonotonicTime now() const = 0;
};

// The real monotonic clock.
const MonotonicClock& steady_clock();

// A monotonic clock that tests advance by hand.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  ManualMonotonicClock() = default;
  MonotonicTime now() const override { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  MonotonicTime now_{};
};

// "2026-03-01T09:15:02+00:00", "2026-03-01T09:15:02.120+00:00", ...
std::string format_rfc3339_utc(SystemTime t);
inline std::string now_rfc3339(const Clock& clock = system_clock()) { return format_rfc3339_utc(clock.now()); }

// Milliseconds since the Unix epoch, for file names and back-off bookkeeping.
std::int64_t unix_millis(SystemTime t);

// Compact UTC stamp with milliseconds, usable in file names
// ("20260301T091502.042Z").
std::string compact_utc_stamp(SystemTime t);

// The UTC time to the second through a strftime pattern ("%Y%m%d-%H%M%S",
// "%Y-%m-%d"). The pattern is the program's own constant, never outside text.
std::string format_utc(SystemTime t, const char* strftime_pattern);

}  // namespace quenvale::support
