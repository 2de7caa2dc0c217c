#include "diagnostics/renderer_log.hpp"

#include "diagnostics/private_text.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <fmt/core.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

namespace quenvale::diagnostics {
namespace {

namespace log = support::log;

std::optional<log::Level> renderer_level(std::string_view level) {
  if (level == "debug") return log::Level::debug;
  if (level == "info") return log::Level::info;
  if (level == "warn" || level == "warning") return log::Level::warn;
  if (level == "error") return log::Level::error;
  return std::nullopt;
}

// Bytes of the UTF-8 sequence that `lead` starts (1 for a stray byte, which is copied as it is).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc2) return 2;
  return 1;
}

// The code point of a well-formed sequence of `length` (2 to 4) bytes, or
// nothing for an ill-formed one, which is copied as it is.
std::optional<UChar32> code_point(std::string_view sequence, std::size_t length) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (length != sequence_length(lead)) return std::nullopt;  // cut short by the text's end
  UChar32 code = lead & (length == 2 ? 0x1f : length == 3 ? 0x0f : 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(sequence[i]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3f);
  }
  return code;
}

// The escaped form of the character at the start of `rest`, or nothing when it is kept.
// C0 controls, DEL, C1 controls (U+0080..U+009F), the line and paragraph separators
// (U+2028, U+2029, which some viewers take as line breaks) and every format
// character (general category Cf: the bidirectional marks, embeddings,
// overrides and isolates, U+061C, U+FEFF, the invisible joiners and tags),
// which reorder or hide how the rest of a line reads.
std::optional<std::string> escaped(std::string_view rest, std::size_t length) {
  const auto c = static_cast<unsigned char>(rest[0]);
  if (length == 1) {
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if (c == '\t') return "\\t";
    if (c < 0x20 || c == 0x7f) return fmt::format("\\u{{{:x}}}", c);
    return std::nullopt;
  }
  const auto code = code_point(rest, length);
  if (!code) return std::nullopt;
  if ((*code >= 0x80 && *code <= 0x9f) || *code == 0x2028 || *code == 0x2029 || u_charType(*code) == U_FORMAT_CHAR) {
    return fmt::format("\\u{{{:x}}}", static_cast<unsigned>(*code));
  }
  return std::nullopt;
}

// Escapes the line and keeps at most kRendererLineBytes of it, cut between
// characters, the marker included, which names the `whole` line's size. Stops
// reading once the bound is passed. A line `cut` before it came here ends with
// the marker whatever its length.
std::string bounded_log_line(std::string_view line, std::size_t whole, bool cut) {
  const std::string marker = fmt::format(" [cut: {} bytes in all]", whole);
  const std::size_t room = kRendererLineBytes - marker.size();
  std::string out;
  out.reserve(std::min(line.size(), kRendererLineBytes) + 16);
  std::size_t fits = 0;  // the length of `out` at the last character boundary within `room`
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(line[i])), line.size() - i);
    const std::string_view character = line.substr(i, length);
    if (const auto replacement = escaped(character, length)) {
      out += *replacement;
    } else {
      out += character;
    }
    i += length;
    if (out.size() <= room) fits = out.size();
    if (out.size() > kRendererLineBytes) {
      out.resize(fits);
      out += marker;
      return out;
    }
  }
  if (cut) {
    out.resize(fits);
    out += marker;
  }
  return out;
}

// The page cuts a huge text before it sends it, ending it with
// " [cut: N bytes in all]". That marker is taken off here and the line is cut
// and marked once, with the size the page's text had; a marker naming fewer
// bytes than it follows is the text's own and stays.
std::size_t take_page_marker(std::string_view& text, bool& cut) {
  constexpr std::string_view kOpen = " [cut: ";
  constexpr std::string_view kClose = " bytes in all]";
  if (!text.ends_with(kClose)) return text.size();
  const std::string_view head = text.substr(0, text.size() - kClose.size());
  const std::size_t open = head.rfind(kOpen);
  if (open == std::string_view::npos) return text.size();
  const std::string_view digits = head.substr(open + kOpen.size());
  std::uint64_t whole = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || whole < open) {
    return text.size();
  }
  text = text.substr(0, open);
  cut = true;
  return static_cast<std::size_t>(whole);
}

// At most the line's bound of `text`, private words redacted. A word the
// bound cuts is left out: a secret's first half is not what the check knows.
std::string redacted_part(std::string_view text, bool& cut) {
  if (text.size() > kRendererLineBytes + 1) {
    cut = true;
    text = text.substr(0, kRendererLineBytes + 1);
    if (const auto space = text.rfind(' '); space != std::string_view::npos) text = text.substr(0, space);
  }
  return redact_private_words(text);
}

// A line far over the bound is not copied whole: the bound is reached within
// its first kRendererLineBytes bytes, whatever escaping does.
void write_line(log::Level level, std::string_view message, const std::optional<std::string>& context) {
  if (!log::enabled(level, log::target::kRenderer)) return;
  bool cut = false;
  std::size_t whole = take_page_marker(message, cut);
  std::string line = redacted_part(message, cut);
  if (context && !support::text::is_blank(*context)) {
    std::string_view context_text = *context;
    line += " context=";
    whole += std::string_view(" context=").size() + take_page_marker(context_text, cut);
    line += redacted_part(context_text, cut);
  }
  log::emit(level, log::target::kRenderer, "{}", bounded_log_line(line, whole, cut));
}

}  // namespace

support::Status record_renderer_log(std::string_view level, std::string_view message,
                                    const std::optional<std::string>& context) {
  const auto mapped = renderer_level(level);
  if (!mapped) return support::make_error(fmt::format("unsupported renderer log level: {}", level));
  write_line(*mapped, message, context);
  return {};
}

RendererLogIntake::RendererLogIntake(const support::MonotonicClock& clock) : clock_(clock), refilled_at_(clock.now()) {}

support::Status RendererLogIntake::record(std::string_view level, std::string_view message,
                                          const std::optional<std::string>& context) {
  const auto mapped = renderer_level(level);
  if (!mapped) return support::make_error(fmt::format("unsupported renderer log level: {}", level));
  std::uint64_t dropped_before = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    const std::chrono::duration<double> passed = now - refilled_at_;
    refilled_at_ = now;
    tokens_ = std::min(kBurst, tokens_ + passed.count() * kPerSecond);
    if (tokens_ < 1) {
      ++dropped_;
      return {};
    }
    tokens_ -= 1;
    dropped_before = std::exchange(dropped_, 0);
  }
  if (dropped_before != 0) {
    log::warn(log::target::kRenderer, "dropped {} page log lines over the rate bound of {} a second", dropped_before,
              kPerSecond);
  }
  write_line(*mapped, message, context);
  return {};
}

}  // namespace quenvale::diagnostics
