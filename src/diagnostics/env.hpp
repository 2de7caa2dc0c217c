#pragma once
// Reading the process environment. Texts that are not valid UTF-8 count as
// absent wherever a value is shown or compared as text.

#include <optional>
#include <string>

namespace quenvale::diagnostics {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// The variable's raw bytes when it is set (paths).
std::optional<std::string> env_raw(const char* name);
// The value for display, or "<unset>" when absent or not valid UTF-8.
std::string optional_env(const char* name);

}  // namespace quenvale::diagnostics
