/*
 * Builds the desktop log settings, taking the program level and the log file's base folder from
 * the environment.
 */
#include "diagnostics/log_setup.hpp"

#include "support/env.hpp"

namespace quenvale::diagnostics {

using support::env_raw;
using support::env_text;

std::filesystem::path log_file_for_home(const std::filesystem::path& home) {
  return home / ".local" / "state" / "com.quenvale.desktop" / "logs" / "quenvale.log";
}

support::log::Config desktop_log_config() {
  support::log::Config config;
  config.program_level = support::log::program_level_from_env_value(env_text("QUENVALE_LOG_LEVEL"));
  config.global_level = support::log::Level::info;
  config.to_stdout = true;
  // Read raw, because a path may hold bytes that are not UTF-8.
  config.file = log_file_for_home(env_raw("HOME").value_or("."));
  return config;
}

}  // namespace quenvale::diagnostics
