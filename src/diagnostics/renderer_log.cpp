#include "diagnostics/renderer_log.hpp"

#include "support/log.hpp"
#include "support/text.hpp"

#include <fmt/core.h>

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

// C0 controls, DEL and C1 controls (U+0080..U+009F, two bytes in UTF-8).
std::string escape_controls(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(line[i + 1]));
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

support::Status record_renderer_log(std::string_view level, std::string_view message,
                                    const std::optional<std::string>& context) {
  const auto mapped = renderer_level(level);
  if (!mapped) return support::make_error(fmt::format("unsupported renderer log level: {}", level));
  std::string line(message);
  if (context && !support::text::is_blank(*context)) {
    line += " context=";
    line += *context;
  }
  log::emit(*mapped, log::target::kRenderer, "{}", escape_controls(line));
  return {};
}

}  // namespace quenvale::diagnostics
