/*
 * Reads environment variables in layers, each built on the one before: raw bytes, checked text,
 * display text.
 */
#include "diagnostics/env.hpp"

#include "support/text.hpp"

#include <cstdlib>

namespace quenvale::diagnostics {

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  // Only an unset variable is absent; an empty one gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = env_raw(name);
  if (value && !support::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string optional_env(const char* name) { return env_text(name).value_or("<unset>"); }

}  // namespace quenvale::diagnostics
