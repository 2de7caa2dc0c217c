#pragma once
// Intake of log lines sent by the web front end.

#include "support/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quenvale::diagnostics {

// Levels "debug", "info", "warn"/"warning", "error" (exact case); the context is
// appended as " context=..." unless blank. Control characters are escaped so a
// page cannot forge or split log lines.
support::Status record_renderer_log(std::string_view level, std::string_view message,
                                    const std::optional<std::string>& context);

}  // namespace quenvale::diagnostics
