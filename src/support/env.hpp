#pragma once
// Reading the process environment, the one way. Texts that are not valid
// UTF-8 count as absent wherever a value is shown or compared as text.

#include <optional>
#include <string>
#include <string_view>

namespace quenvale::support {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// The variable's raw bytes when it is set (paths).
std::optional<std::string> env_raw(const char* name);
// The raw bytes when set and not empty: a folder or a list that an empty
// value leaves at its default.
std::optional<std::string> env_nonempty(const char* name);
// The value for display, or "<unset>" when absent or not valid UTF-8.
std::string optional_env(const char* name);
// A setting's value: valid UTF-8, trimmed, none when blank.
std::optional<std::string> env_setting(const char* name);
// The same rule for a value that comes from elsewhere (a compiled-in default).
std::optional<std::string> setting_value(std::string_view raw);

}  // namespace quenvale::support
