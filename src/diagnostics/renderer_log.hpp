#pragma once
// Intake of log lines sent by the web front end.

#include "support/result.hpp"
#include "support/time.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quenvale::diagnostics {

// The longest page line the log takes, in bytes as written (after escaping);
// a longer one is cut at a character boundary and ends with a marker. A
// message or context the page already cut ends with that same marker: it is
// taken off, so the line has one marker naming the page's sizes.
inline constexpr std::size_t kRendererLineBytes = 16 * 1024;

// Levels "debug", "info", "warn"/"warning", "error" (exact case); the context is
// appended as " context=..." unless blank. Control characters (C0, DEL, C1 and
// the line and paragraph separators) and every format character (the
// bidirectional controls among them) are escaped so a page cannot forge,
// split, hide or reorder log lines. Words holding a secret, an address or a
// home path are redacted first.
support::Status record_renderer_log(std::string_view level, std::string_view message,
                                    const std::optional<std::string>& context);

// The program's intake: record_renderer_log with a bound on the rate. A burst
// of kBurst lines passes, then kPerSecond a second; lines over the bound are
// dropped, and the next line that passes is preceded by their count.
class RendererLogIntake {
 public:
  static constexpr double kBurst = 100;
  static constexpr double kPerSecond = 10;

  explicit RendererLogIntake(const support::MonotonicClock& clock = support::steady_clock());

  // Fails only for an unknown level, like record_renderer_log; a dropped line succeeds.
  support::Status record(std::string_view level, std::string_view message, const std::optional<std::string>& context);

 private:
  const support::MonotonicClock& clock_;
  std::mutex mutex_;
  double tokens_ = kBurst;
  support::MonotonicTime refilled_at_;
  std::uint64_t dropped_ = 0;
};

}  // namespace quenvale::diagnostics
