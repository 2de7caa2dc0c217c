#pragma once
// Path text helpers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quenvale::support::paths {

// The last component of a path text when it is a plain name (not "", ".", "..").
// Only '/' separates; a backslash is an ordinary character of a name. Trailing
// and repeated separators and inner "." parts are skipped as path parsing does
// ("a/b/" and "a/b/." give "b"; "a/.." and "/" give nothing).
std::optional<std::string> last_plain_component(std::string_view path);

// Lower-cased extension without the dot ("report.PDF" -> "pdf"); empty when none.
std::string extension_lower(std::string_view file_name);

// True when the text is a relative path of plain components (no "", ".", "..",
// no leading '/', no '\\', no NUL).
bool is_plain_relative(std::string_view relative);

// Fails with "{what} contains a NUL byte" when the text holds one: the C
// calls a path reaches would silently cut it there and act on another file.
Status refuse_nul(std::string_view text, std::string_view what);

// The path's bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& p);

// Creates every missing folder of `dir` with mode 0700 (folders already there
// are left as they are): what goes in holds the user's data or its traces.
Status create_private_directories(const std::filesystem::path& dir);

}  // namespace quenvale::support::paths
