#pragma once
// The one logging facade. Every line has a target naming the module and a
// message that is a sentence followed by key=value pairs. Outside text is
// always an argument, never the format string.

#include <fmt/core.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quenvale::support::log {

enum class Level { trace, debug, info, warn, error, off };

// Targets of the program; every one starts with "quenvale_desktop".
namespace target {
inline constexpr std::string_view kStartup = "quenvale_desktop::startup";
inline constexpr std::string_view kDiagnostics = "quenvale_desktop::diagnostics";
inline constexpr std::string_view kWindow = "quenvale_desktop::window";
inline constexpr std::string_view kTray = "quenvale_desktop::tray";
inline constexpr std::string_view kQuickCapture = "quenvale_desktop::quick_capture";
inline constexpr std::string_view kShortcuts = "quenvale_desktop::shortcuts";
inline constexpr std::string_view kPanic = "quenvale_desktop::panic";
inline constexpr std::string_view kRenderer = "quenvale_desktop::renderer";
inline constexpr std::string_view kStorage = "quenvale_desktop::storage";
inline constexpr std::string_view kAssets = "quenvale_desktop::assets";
inline constexpr std::string_view kSearch = "quenvale_desktop::search";
inline constexpr std::string_view kItems = "quenvale_desktop::items";
inline constexpr std::string_view kSync = "quenvale_desktop::sync";
inline constexpr std::string_view kAutoSync = "quenvale_desktop::auto_sync";
inline constexpr std::string_view kUpdates = "quenvale_desktop::updates";
inline constexpr std::string_view kFeedback = "quenvale_desktop::feedback";
inline constexpr std::string_view kBackup = "quenvale_desktop::backup";
inline constexpr std::string_view kCommands = "quenvale_desktop::commands";
inline constexpr std::string_view kHost = "quenvale_desktop::host";
}  // namespace target

struct Config {
  // Level of every target that is "quenvale_desktop" or starts with "quenvale_desktop::".
  Level program_level = Level::info;
  // Level of every other target (the host, libraries).
  Level global_level = Level::info;
  bool to_stdout = true;
  // Rotating log file; nothing is written to a file when empty.
  std::optional<std::filesystem::path> file;
  std::size_t rotate_bytes = 1'048'576;
  std::size_t rotated_files = 5;
};

// Replaces the outputs and levels. Until the first call, lines go to standard
// output at info level so nothing written early in start-up is lost. A log file
// that cannot be opened is reported on standard error and left out.
void configure(const Config& config);

// Level of the program's targets from QUENVALE_LOG_LEVEL's value (nullopt when unset).
Level program_level_from_env_value(const std::optional<std::string>& value);

bool enabled(Level level, std::string_view target);
// Safe from any thread; never throws.
void write(Level level, std::string_view target, std::string_view message);
// Writes whatever is buffered to every output.
void flush();

// Secrets the program holds, its live tokens: every line is written with
// each of them replaced by "[redacted]" wherever it stands, since a bare
// token carries no label to find it by. The latest kRedactedValues are kept;
// a value under kMinRedactedBytes is not (it would cut ordinary words).
inline constexpr std::size_t kRedactedValues = 16;
inline constexpr std::size_t kMinRedactedBytes = 16;
void redact_value(std::string_view secret);
// `text` with every such value replaced.
std::string without_redacted_values(std::string_view text);
bool holds_redacted_value(std::string_view text);

// Writes `line` and a line break to standard error, whatever the levels: for
// the few messages that must be seen even when no logger is installed yet or
// its outputs are elsewhere.
void to_stderr(std::string_view line);

// A descriptor open on the current log file (appending), or -1 without one:
// for a fatal-signal handler, which may only write(2). Valid until the next
// rotation or configure; never closed by the reader.
int file_descriptor_for_signal_handlers();

template <class... Args>
void emit(Level level, std::string_view tgt, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, tgt)) return;
  // Logging never fails the caller, not even when formatting runs out of memory.
  try {
    write(level, tgt, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
  }
}

template <class... Args>
void trace(std::string_view tgt, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::trace, tgt, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view tgt, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::debug, tgt, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view tgt, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::info, tgt, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view tgt, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::warn, tgt, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view tgt, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::error, tgt, format, std::forward<Args>(args)...);
}

}  // namespace quenvale::support::log
