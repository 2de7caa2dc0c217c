/*
 * Reads environment variables through env_raw, and builds stricter readers on it that also refuse
 * empty, blank or badly encoded values. Those readers return nullopt for a refused value just as
 * for an unset one, so a caller cannot tell the two apart.
 */
#include "support/env.hpp"

#include <cstdlib>

#include "support/text.hpp"

namespace quenvale::support {

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto value = env_raw(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> env_text(const char* name) {
  auto value = env_raw(name);
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string optional_env(const char* name) { return env_text(name).value_or("<unset>"); }

std::optional<std::string> setting_value(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  std::string trimmed = text::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> env_setting(const char* name) {
  const auto value = env_raw(name);
  if (!value) return std::nullopt;
  return setting_value(*value);
}

}  // namespace quenvale::support
