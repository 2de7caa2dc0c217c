#pragma once
// Unicode text helpers (ICU, root locale). All texts are UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace quenvale::support::text {

bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD (for paths answered to the page).
std::string to_valid_utf8_lossy(std::string_view bytes);

// Trims characters with the Unicode White_Space property at both ends.
std::string trim(std::string_view s);
std::string trim_start(std::string_view s);
std::string trim_end(std::string_view s);
bool is_blank(std::string_view s);

// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view s);

// Full Unicode lower-casing in the root locale ("İ" becomes "i̇", "ẞ" "ß").
std::string to_lower_full(std::string_view s);
// Lower-cases ASCII letters only, like SQLite's lower().
std::string to_lower_ascii(std::string_view s);

// Keeps at most n scalar values.
std::string truncate_scalars(std::string_view s, std::size_t n);

// Outside text (an id, an entry name) as it may appear in an error message:
// line feed, carriage return and tab as \n \r \t, other controls (C0, DEL,
// C1) as \u{1b}, ill-formed UTF-8 as U+FFFD, and cut after `max_scalars`
// scalar values with "…", so one message can never hold a line break or
// megabytes.
inline constexpr std::size_t kPrintableScalars = 80;
std::string printable(std::string_view s, std::size_t max_scalars = kPrintableScalars);

}  // namespace quenvale::support::text
